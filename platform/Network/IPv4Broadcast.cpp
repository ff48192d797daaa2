/*
 * Finds the IPv4 broadcast address of each suitable interface and sends single UDP datagrams out
 * of a chosen interface. A route's index and address can be passed straight to the sending
 * function, as both sides use network byte order for addresses. Sending binds a fresh socket to
 * the interface, or names the interface in the message itself where the kernel does not know that
 * option. No state is kept between calls.
 */
#include "platform/Network/IPv4Broadcast.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>

#include <cstring>

namespace ferrovel::platform {

std::vector<IPv4BroadcastRoute> readIPv4BroadcastRoutes() {
    std::vector<IPv4BroadcastRoute> routes;
    struct ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return routes;
    for (struct ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // Tests three flags at once: up and broadcast must be set and loopback clear, so an
        // interface with all three is skipped.
        if ((entry->ifa_flags & (IFF_UP | IFF_BROADCAST | IFF_LOOPBACK)) != (IFF_UP | IFF_BROADCAST))
            continue;
        // An entry may have no address, and other families are listed too; the casts below hold
        // only for AF_INET.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        if (entry->ifa_netmask == nullptr || entry->ifa_netmask->sa_family != AF_INET)
            continue;
        if (entry->ifa_name == nullptr)
            continue;
        const unsigned index = ::if_nametoindex(entry->ifa_name);
        // The interface may have gone since the list was read; 0 is never a valid index.
        if (index == 0)
            continue;
        const auto* address = reinterpret_cast<const struct sockaddr_in*>(entry->ifa_addr);
        const auto* netmask = reinterpret_cast<const struct sockaddr_in*>(entry->ifa_netmask);
        // On the values as stored: both are in network byte order, and so is the result.
        routes.push_back({index, address->sin_addr.s_addr | ~netmask->sin_addr.s_addr});
    }
    ::freeifaddrs(list);
    return routes;
}

namespace {

// Closes the socket on every way out.
struct SocketGuard {
    int fd;
    // Runs after the return value is built, so close() cannot disturb the errno reported in it.
    ~SocketGuard() {
        if (fd >= 0)
            ::close(fd);
    }
};

// The fallback where the kernel refuses SO_BINDTOIFINDEX: name the interface per datagram.
std::optional<DatagramSendError> sendWithPacketInfo(int fd, std::span<const uint8_t> bytes,
                                                    const struct sockaddr_in& to, uint32_t interfaceIndex) {
    struct iovec io {};
    io.iov_base = const_cast<uint8_t*>(bytes.data());
    io.iov_len = bytes.size();
    // Aligned because the bytes are accessed as a cmsghdr; CMSG_SPACE counts the header and
    // padding as well as the payload.
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(struct in_pktinfo))] = {};
    struct msghdr message {};
    message.msg_name = const_cast<struct sockaddr_in*>(&to);
    message.msg_namelen = sizeof to;
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // Needs msg_control and msg_controllen set already, as it gives null when the buffer is too
    // short for a header.
    struct cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = IPPROTO_IP;
    header->cmsg_type = IP_PKTINFO;
    header->cmsg_len = CMSG_LEN(sizeof(struct in_pktinfo));
    struct in_pktinfo info {};
    // The other fields stay zero, which leaves the source address to the kernel.
    info.ipi_ifindex = static_cast<int>(interfaceIndex);
    std::memcpy(CMSG_DATA(header), &info, sizeof info);
    const ssize_t sent = ::sendmsg(fd, &message, 0);
    // An error gives -1, which matches no size; an empty datagram gives 0 and counts as sent.
    if (sent != static_cast<ssize_t>(bytes.size()))
        return DatagramSendError{"sendmsg(IP_PKTINFO)", errno};
    return std::nullopt;
}

}  // namespace

std::optional<DatagramSendError> sendIPv4DatagramOutOfInterface(std::span<const uint8_t> bytes,
                                                                uint32_t destination, uint16_t port,
                                                                uint32_t interfaceIndex) {
    SocketGuard socket{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    if (socket.fd < 0)
        return DatagramSendError{"socket", errno};
    const int on = 1;
    // Without this option the kernel refuses a broadcast destination with EACCES.
    if (::setsockopt(socket.fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
        return DatagramSendError{"setsockopt(SO_BROADCAST)", errno};
    }
    struct sockaddr_in to {};
    to.sin_family = AF_INET;
    // The port comes in host order and is converted here, while the destination is stored as
    // given.
    to.sin_port = htons(port);
    to.sin_addr.s_addr = destination;
    // Leave by this interface whatever the routing table says (the limited broadcast has no route of
    // its own when there is no default route).
    const int index = static_cast<int>(interfaceIndex);
    if (::setsockopt(socket.fd, SOL_SOCKET, SO_BINDTOIFINDEX, &index, sizeof index) != 0) {
        // Only an unknown option leads to the fallback; other errors, such as an interface that
        // does not exist, are reported as they are.
        if (errno == ENOPROTOOPT)
            return sendWithPacketInfo(socket.fd, bytes, to, interfaceIndex);
        return DatagramSendError{"setsockopt(SO_BINDTOIFINDEX)", errno};
    }
    const ssize_t sent =
        ::sendto(socket.fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (sent != static_cast<ssize_t>(bytes.size()))
        return DatagramSendError{"sendto", errno};
    return std::nullopt;
}

}  // namespace ferrovel::platform
