#include "ferrovel-drive-mount/NFS4ClientConnection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "FerrovelDriveLegacySpike/NFS4/NFS4Protocol.h"
#include "FerrovelDriveLegacySpike/RPC/RPCRecordStream.h"
#include "FerrovelDriveLegacySpike/XDR/XDRDecoder.h"
#include "FerrovelDriveLegacySpike/XDR/XDREncoder.h"

namespace ferrovel::drivemount {

namespace {

// A reply carries at most the server's own reply limit; a little room for the RPC header.
constexpr int64_t maximumReplyBytes = NFS4Limits::replyBytes + 4'096;

[[noreturn]] void fail(int error, const char* what) {
    throw std::system_error(error, std::generic_category(), what);
}

// The call's record: the RPC header with AUTH_SYS as this process's user, then the arguments.
Bytes framedCall(uint32_t transaction, const Bytes& arguments) {
    XDREncoder credentials;
    credentials.append(uint32_t{0});  // stamp
    credentials.appendString("localhost");
    credentials.append(static_cast<uint32_t>(::getuid()));
    credentials.append(static_cast<uint32_t>(::getgid()));
    credentials.append(uint32_t{0});  // no auxiliary groups
    XDREncoder e(static_cast<int64_t>(arguments.size()) + 96);
    e.append(transaction);
    e.append(uint32_t{0});  // CALL
    e.append(uint32_t{2});  // RPC version
    e.append(NFS4Program::number);
    e.append(NFS4Program::version);
    e.append(NFS4Program::procedureCompound);
    e.append(uint32_t{1});  // AUTH_SYS
    e.appendOpaque(credentials.data());
    e.append(uint32_t{0});  // verifier: AUTH_NONE, empty
    e.append(uint32_t{0});
    e.appendRaw(arguments);
    return RPCRecordStream::frame(e.data());
}

// A connected, non-blocking socket, or -1 with errno set.
int connectTo(const NFS4ClientConnection::Endpoint& endpoint, std::chrono::milliseconds timeout) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(endpoint.port);
    if (::inet_pton(AF_INET, endpoint.address.c_str(), &address.sin_addr) != 1) {
        errno = EINVAL;
        return -1;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EINPROGRESS) {
            const int error = errno;
            ::close(fd);
            errno = error;
            return -1;
        }
        pollfd p{fd, POLLOUT, 0};
        int ready = 0;
        do
            ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
        while (ready < 0 && errno == EINTR);
        int error = ready == 0 ? ETIMEDOUT : 0;
        socklen_t length = sizeof error;
        if (ready > 0)
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) {
            ::close(fd);
            errno = error;
            return -1;
        }
    }
    return fd;
}

}  // namespace

NFS4ClientConnection::NFS4ClientConnection(Endpoint endpoint, std::chrono::milliseconds softTimeout)
    : endpoint_(std::move(endpoint)), softTimeout_(softTimeout) {
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK) != 0)
        fail(errno, "cannot make the connection's wake-up pipe");
    wakeRead_ = pipeEnds[0];
    wakeWrite_ = pipeEnds[1];
    io_ = std::thread([this] { run(); });
}

NFS4ClientConnection::~NFS4ClientConnection() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    wake();
    io_.join();
    if (socket_ >= 0)
        ::close(socket_);
    ::close(wakeRead_);
    ::close(wakeWrite_);
}

void NFS4ClientConnection::wake() {
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(wakeWrite_, &byte, 1);
}

Bytes NFS4ClientConnection::compound(const Bytes& arguments) {
    return std::move(compounds({arguments}).front());
}

std::vector<Bytes> NFS4ClientConnection::compounds(const std::vector<Bytes>& arguments) {
    std::vector<std::pair<uint32_t, std::shared_ptr<Call>>> calls;
    const auto deadline = std::chrono::steady_clock::now() + softTimeout_;
    {
        std::lock_guard guard(lock_);
        if (stopping_)
            fail(EIO, "the connection is closing");
        for (const Bytes& each : arguments) {
            const uint32_t transaction = nextTransaction_++;
            if (nextTransaction_ == 0)
                nextTransaction_ = 1;
            auto call = std::make_shared<Call>();
            call->record = framedCall(transaction, each);
            calls_[transaction] = call;
            unsent_.push_back(transaction);
            calls.emplace_back(transaction, std::move(call));
        }
    }
    wake();
    std::unique_lock lock(lock_);
    const auto allAnswered = [&] {
        return std::all_of(calls.begin(), calls.end(), [](const auto& c) { return c.second->answered; });
    };
    answered_.wait_until(lock, deadline, [&] { return allAnswered() || stopping_; });
    for (const auto& [transaction, call] : calls) {
        calls_.erase(transaction);
        std::erase(unsent_, transaction);
    }
    if (!allAnswered())
        fail(stopping_ ? EIO : ETIMEDOUT, "the NFS server did not answer");
    lock.unlock();

    std::vector<Bytes> bodies;
    bodies.reserve(calls.size());
    for (const auto& [transaction, call] : calls) {
        if (call->error != 0)
            fail(call->error, "the NFS call failed");
        XDRDecoder d(call->reply);
        try {
            d.uint32();                              // transaction, matched already
            if (d.uint32() != 1 || d.uint32() != 0)  // REPLY, MSG_ACCEPTED
                fail(EACCES, "the NFS server refused the call");
            d.uint32();  // verifier flavour
            d.opaque(400);
            if (d.uint32() != 0)  // SUCCESS
                fail(EIO, "the NFS server could not run the call");
            const ByteView body = d.remainder();
            bodies.emplace_back(body.begin(), body.end());
        } catch (const XDRError&) {
            fail(EIO, "the NFS server's reply is cut short");
        }
    }
    return bodies;
}

void NFS4ClientConnection::failAll(int error, std::unique_lock<std::mutex>&) {
    for (auto& [transaction, call] : calls_) {
        if (call->record.empty() && !call->answered) {
            call->answered = true;
            call->error = error;
        }
    }
    answered_.notify_all();
}

void NFS4ClientConnection::run() {
    std::optional<RPCRecordStream> stream;
    Bytes out;
    size_t written = 0;
    uint8_t header[4];
    std::unique_lock lock(lock_);
    while (!stopping_) {
        if (socket_ < 0 && !unsent_.empty()) {
            lock.unlock();
            const int fd = connectTo(endpoint_, softTimeout_);
            const int error = errno;
            lock.lock();
            if (fd < 0) {
                // Every call waiting for this connection fails; the next one tries again.
                for (const uint32_t transaction : unsent_) {
                    if (auto found = calls_.find(transaction); found != calls_.end()) {
                        found->second->answered = true;
                        found->second->error = error == ETIMEDOUT ? ETIMEDOUT : ECONNREFUSED;
                    }
                }
                unsent_.clear();
                answered_.notify_all();
                continue;
            }
            socket_ = fd;
            stream.emplace(maximumReplyBytes);
            out.clear();
            written = 0;
        }
        if (written == out.size()) {
            out.clear();
            written = 0;
            if (socket_ >= 0) {
                for (const uint32_t transaction : unsent_) {
                    if (auto found = calls_.find(transaction); found != calls_.end()) {
                        Bytes& record = found->second->record;
                        out.insert(out.end(), record.begin(), record.end());
                        record.clear();
                    }
                }
                unsent_.clear();
            }
        }
        const int fd = socket_;
        lock.unlock();

        pollfd polled[2] = {{wakeRead_, POLLIN, 0},
                            {fd, static_cast<short>(POLLIN | (written < out.size() ? POLLOUT : 0)), 0}};
        const int ready = ::poll(polled, fd >= 0 ? 2 : 1, -1);
        std::vector<HeldBytes> replies;
        bool broken = false;
        if (ready > 0) {
            if (polled[0].revents & POLLIN) {
                char drained[64];
                while (::read(wakeRead_, drained, sizeof drained) > 0) {
                }
            }
            if (fd >= 0 && (polled[1].revents & POLLOUT) && written < out.size()) {
                const ssize_t n = ::send(fd, out.data() + written, out.size() - written, MSG_NOSIGNAL);
                if (n > 0)
                    written += static_cast<size_t>(n);
                else if (n < 0 && errno != EAGAIN && errno != EINTR)
                    broken = true;
            }
            if (fd >= 0 && (polled[1].revents & (POLLIN | POLLHUP | POLLERR))) {
                // Straight into the record's own buffer inside a fragment; a header at a time between.
                for (int reads = 0; reads < 64 && !broken; ++reads) {
                    const std::span<uint8_t> room = stream->fragmentRoom();
                    const ssize_t n = room.empty() ? ::recv(fd, header, sizeof header, 0)
                                                   : ::recv(fd, room.data(), room.size(), 0);
                    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                        broken = true;
                        break;
                    }
                    if (n < 0)
                        break;
                    try {
                        if (room.empty()) {
                            for (auto& record : stream->append(ByteView(header, static_cast<size_t>(n))))
                                replies.push_back(std::move(record));
                        } else if (auto record = stream->fill(static_cast<size_t>(n))) {
                            replies.push_back(std::move(*record));
                        }
                    } catch (const std::exception&) {
                        broken = true;
                    }
                }
            }
        }

        lock.lock();
        for (auto& reply : replies) {
            if (reply.size() < 4)
                continue;
            const uint32_t transaction = (uint32_t{reply.view[0]} << 24) | (uint32_t{reply.view[1]} << 16) |
                                         (uint32_t{reply.view[2]} << 8) | uint32_t{reply.view[3]};
            if (auto found = calls_.find(transaction); found != calls_.end()) {
                found->second->reply.assign(reply.view.begin(), reply.view.end());
                found->second->answered = true;
            }
        }
        if (!replies.empty())
            answered_.notify_all();
        if (broken) {
            ::close(socket_);
            socket_ = -1;
            out.clear();
            written = 0;
            failAll(EIO, lock);
        }
    }
    failAll(EIO, lock);
}

}  // namespace ferrovel::drivemount
