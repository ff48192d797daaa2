#include "platform/Network/LoopbackSockets.h"

#include <algorithm>
#include <climits>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace ferrovel::platform {
namespace {

void makeNonBlocking(int descriptor) {
    const int flags = ::fcntl(descriptor, F_GETFL, 0);
    if (flags >= 0)
        ::fcntl(descriptor, F_SETFL, flags | O_NONBLOCK);
}

std::optional<NetworkEndpoint> endpointOf(const sockaddr_storage& address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(address);
        if (!::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text))
            return std::nullopt;
        return NetworkEndpoint::hostPort(text, ntohs(in.sin_port));
    }
    if (address.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
        if (!::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text))
            return std::nullopt;
        return NetworkEndpoint::hostPort(text, ntohs(in6.sin6_port));
    }
    return std::nullopt;
}

// The address of a host-and-port endpoint as the kernel's diagnostic request wants it.
bool diagAddress(const NetworkEndpoint& endpoint, int& family, uint32_t (&words)[4]) {
    std::memset(words, 0, sizeof words);
    if (::inet_pton(AF_INET, endpoint.host.c_str(), &words[0]) == 1) {
        family = AF_INET;
        return true;
    }
    if (::inet_pton(AF_INET6, endpoint.host.c_str(), words) == 1) {
        family = AF_INET6;
        return true;
    }
    return false;
}

}  // namespace

std::string errnoDescription(int error) {
    return "errno " + std::to_string(error) + " (" + std::strerror(error) + ")";
}

LoopbackBinding bindLoopbackListener(bool ipv6, uint16_t port, int backlog) {
    LoopbackBinding result;
    auto fail = [&](int descriptor, std::string prefix, bool withErrno = true) {
        const int error = errno;
        if (descriptor >= 0)
            ::close(descriptor);
        result.descriptor = -1;
        result.failure = withErrno ? prefix + errnoDescription(error) : std::move(prefix);
        return result;
    };
    const int descriptor = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0)
        return fail(-1, "socket() failed: ");
    if (ipv6) {
        const int one = 1;
        if (::setsockopt(descriptor, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) {
            return fail(descriptor, "IPV6_V6ONLY failed: ");
        }
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(port);
        address.sin6_addr = in6addr_loopback;
        if (::bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            return fail(descriptor, "bind() to loopback failed: ");
        }
    } else {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            return fail(descriptor, "bind() to loopback failed: ");
        }
    }
    if (::listen(descriptor, backlog) != 0)
        return fail(descriptor, "listen() failed: ");
    makeNonBlocking(descriptor);
    const auto bound = localEndpoint(descriptor);
    if (!bound)
        return fail(descriptor, "getsockname() failed: ");
    if (!isLoopback(*bound)) {
        errno = 0;
        return fail(descriptor, "refusing a non-loopback binding: " + bound->description(), false);
    }
    result.descriptor = descriptor;
    result.port = bound->port;
    result.endpoint = *bound;
    return result;
}

int acceptConnection(int listeningDescriptor) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    const int descriptor = ::accept4(listeningDescriptor, reinterpret_cast<sockaddr*>(&address), &length,
                                     SOCK_NONBLOCK | SOCK_CLOEXEC);
    return descriptor;
}

void sendWithoutDelay(int descriptor) {
    const int one = 1;
    ::setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void wakeReaderAt(int descriptor, size_t bytes) {
    const int value = static_cast<int>(std::clamp<size_t>(bytes, 1, INT32_MAX));
    ::setsockopt(descriptor, SOL_SOCKET, SO_RCVLOWAT, &value, sizeof value);
}

SocketRead readSocket(int descriptor, size_t maxBytes) {
    SocketRead result;
    if (maxBytes == 0)
        return result;
    // Read into this thread's scratch space and keep only what arrived: a buffer of maxBytes made
    // for every read would be zero-filled each time, however few bytes came.
    thread_local std::vector<uint8_t> scratch;
    if (scratch.size() < maxBytes)
        scratch.resize(maxBytes);
    const SocketReadInto read = readSocketInto(descriptor, std::span<uint8_t>(scratch.data(), maxBytes));
    result.kind = read.kind;
    if (read.kind == SocketRead::Kind::data)
        result.bytes.assign(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(read.count));
    return result;
}

SocketReadInto readSocketInto(int descriptor, std::span<uint8_t> into) {
    const std::span<uint8_t> parts[] = {into};
    return readSocketInto(descriptor, std::span<const std::span<uint8_t>>(parts));
}

SocketReadInto readSocketInto(int descriptor, std::span<const std::span<uint8_t>> parts) {
    SocketReadInto result;
    std::array<iovec, 64> vectors{};
    size_t count = 0;
    for (const auto& part : parts) {
        if (count == vectors.size())
            break;
        if (!part.empty())
            vectors[count++] = iovec{part.data(), part.size()};
    }
    if (count == 0)
        return result;
    ssize_t n;
    do {
        n = ::readv(descriptor, vectors.data(), static_cast<int>(count));
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        result.kind = SocketRead::Kind::data;
        result.count = static_cast<size_t>(n);
        return result;
    }
    result.kind = (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ? SocketRead::Kind::wouldBlock
                                                                       : SocketRead::Kind::ended;
    return result;
}

size_t socketBytesWaiting(int descriptor) {
    int waiting = 0;
    if (::ioctl(descriptor, FIONREAD, &waiting) != 0 || waiting < 0)
        return 0;
    return static_cast<size_t>(waiting);
}

SocketWrite writeSocket(int descriptor, std::span<const uint8_t> bytes) {
    const ssize_t n = ::send(descriptor, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    return {n, n < 0 ? errno : 0};
}

SocketWrite writeSocket(int descriptor, std::span<const std::span<const uint8_t>> parts) {
    std::array<iovec, 64> vectors{};
    size_t count = 0;
    for (const auto& part : parts) {
        if (count == vectors.size())
            break;
        if (part.empty())
            continue;
        vectors[count++] = iovec{const_cast<uint8_t*>(part.data()), part.size()};
    }
    msghdr message{};
    message.msg_iov = vectors.data();
    message.msg_iovlen = count;
    const ssize_t n = ::sendmsg(descriptor, &message, MSG_NOSIGNAL);
    return {n, n < 0 ? errno : 0};
}

void shutdownSocket(int descriptor) {
    ::shutdown(descriptor, SHUT_RDWR);
}

void closeDescriptor(int descriptor) {
    if (descriptor >= 0)
        ::close(descriptor);
}

std::optional<NetworkEndpoint> localEndpoint(int descriptor) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return std::nullopt;
    return endpointOf(address);
}

std::optional<NetworkEndpoint> peerEndpoint(int descriptor) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(descriptor, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return std::nullopt;
    return endpointOf(address);
}

bool isLoopback(const NetworkEndpoint& endpoint) {
    if (!endpoint.isHostPort())
        return false;
    in_addr v4{};
    if (::inet_pton(AF_INET, endpoint.host.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, endpoint.host.c_str(), &v6) == 1)
        return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

std::optional<uid_t> loopbackPeerUID(const NetworkEndpoint& local, const NetworkEndpoint& remote) {
    const auto owner = loopbackPeerOwner(local, remote);
    return owner && owner->socketInode != 0 ? std::optional<uid_t>(owner->uid) : std::nullopt;
}

std::optional<LoopbackPeerOwner> loopbackPeerOwner(const NetworkEndpoint& local,
                                                   const NetworkEndpoint& remote) {
    int localFamily = 0, remoteFamily = 0;
    struct Request {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } request{};
    uint32_t localWords[4], remoteWords[4];
    if (!diagAddress(local, localFamily, localWords) || !diagAddress(remote, remoteFamily, remoteWords) ||
        localFamily != remoteFamily) {
        return std::nullopt;
    }
    // The other end's socket has our remote address as its source and our local one as its destination.
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.body.sdiag_family = static_cast<uint8_t>(localFamily);
    request.body.sdiag_protocol = IPPROTO_TCP;
    // Only a live, established socket with a file behind it has an owner that can be told: an
    // orphaned or time-wait entry of a client that has closed reports uid 0 and inode 0, and must not
    // pass for root's.
    request.body.idiag_states = 1u << TCP_ESTABLISHED;
    request.body.id.idiag_sport = htons(remote.port);
    request.body.id.idiag_dport = htons(local.port);
    std::memcpy(request.body.id.idiag_src, remoteWords, sizeof remoteWords);
    std::memcpy(request.body.id.idiag_dst, localWords, sizeof localWords);
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    const int netlink = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (netlink < 0)
        return std::nullopt;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    std::optional<LoopbackPeerOwner> owner;
    if (::sendto(netlink, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
        static_cast<ssize_t>(sizeof request)) {
        alignas(nlmsghdr) char buffer[8192];
        ssize_t n;
        do {
            n = ::recv(netlink, buffer, sizeof buffer, 0);
        } while (n < 0 && errno == EINTR);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); n > 0 && NLMSG_OK(h, static_cast<size_t>(n));
             h = NLMSG_NEXT(h, n)) {
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                break;
            const auto* message = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            // A lookup by address pair answers with whatever entry holds the pair, whatever its state.
            if (message->id.idiag_sport == htons(remote.port) &&
                message->id.idiag_dport == htons(local.port) && message->idiag_state == TCP_ESTABLISHED) {
                owner = LoopbackPeerOwner{message->idiag_uid, message->idiag_inode};
            }
            break;
        }
    }
    ::close(netlink);
    return owner;
}

}  // namespace ferrovel::platform
