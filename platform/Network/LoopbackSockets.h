#pragma once
// Plain non-blocking TCP sockets on the loopback interface, for servers that speak to the local
// kernel: binding a listener on 127.0.0.1 or ::1, accepting, reading, writing without SIGPIPE, and
// asking who owns the other end of an accepted connection.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/Network/NetworkTypes.h"

namespace ferrovel::platform {

// "errno <n> (<strerror text>)".
std::string errnoDescription(int error);

struct LoopbackBinding {
    int descriptor = -1;  // listening and non-blocking; -1 on failure
    uint16_t port = 0;
    NetworkEndpoint endpoint;
    // Empty on success; otherwise what failed, with the errno text:
    // "socket() failed: ", "IPV6_V6ONLY failed: ", "bind() to loopback failed: ", "listen() failed: ",
    // "getsockname() failed: " or "refusing a non-loopback binding: " and the endpoint.
    std::string failure;
};
// Binds and listens on ::1 (ipv6, IPv6 only) or 127.0.0.1 on the port (0: an ephemeral one).
LoopbackBinding bindLoopbackListener(bool ipv6, uint16_t port, int backlog);

// One pending connection, made non-blocking; -1 when none is pending or accept fails.
int acceptConnection(int listeningDescriptor);
// Sends each write as soon as it is made (TCP_NODELAY), for a peer that writes each message whole:
// Nagle's wait would hold a short message back until the other side acknowledges the one before.
void sendWithoutDelay(int descriptor);
// Readiness for reading once `bytes` are there (SO_RCVLOWAT; at least 1), or at the stream's end, or
// when the system can hold no more; a socket that refuses keeps its setting.
void wakeReaderAt(int descriptor, size_t bytes);

// One read of at most maxBytes, retried on EINTR. Data: the bytes; wouldBlock: nothing now; ended: end
// of stream or an error.
struct SocketRead {
    enum class Kind : uint8_t { data, wouldBlock, ended };
    Kind kind = Kind::ended;
    std::vector<uint8_t> bytes;
};
SocketRead readSocket(int descriptor, size_t maxBytes);
// The same read into the caller's buffer, for a reader that reuses one: data reports the count.
struct SocketReadInto {
    SocketRead::Kind kind = SocketRead::Kind::ended;
    size_t count = 0;
};
SocketReadInto readSocketInto(int descriptor, std::span<uint8_t> into);
// One read scattered over the caller's buffers in order (empty ones skipped, at most 64 of the
// others), so bytes can land where they are kept: data reports the count over all of them.
SocketReadInto readSocketInto(int descriptor, std::span<const std::span<uint8_t>> parts);
// The bytes a stream socket holds for the next read (0 when it cannot tell).
size_t socketBytesWaiting(int descriptor);

// One write that never raises SIGPIPE: bytes written (> 0), or -1 with errorNumber set.
struct SocketWrite {
    ssize_t written = -1;
    int errorNumber = 0;
};
SocketWrite writeSocket(int descriptor, std::span<const uint8_t> bytes);
// The same for several buffers in order, gathered into one write. Empty buffers are skipped and at
// most 64 of the others go in one write, so `written` may stop short of the last ones.
SocketWrite writeSocket(int descriptor, std::span<const std::span<const uint8_t>> parts);

void shutdownSocket(int descriptor);
void closeDescriptor(int descriptor);

// The socket's own and its peer's address; none when the query fails or the family is not IP.
std::optional<NetworkEndpoint> localEndpoint(int descriptor);
std::optional<NetworkEndpoint> peerEndpoint(int descriptor);
// True only for a host-and-port endpoint whose host is an IPv4 or IPv6 loopback address.
bool isLoopback(const NetworkEndpoint& endpoint);

// The uid owning the other end of an accepted loopback TCP connection, found through the kernel's
// socket table (sock_diag) by the connection's address pair; none when it cannot be told: no entry, or
// an entry that is not an established socket held open by a process (a client that has closed leaves
// an orphaned or time-wait entry that carries no owner).
std::optional<uid_t> loopbackPeerUID(const NetworkEndpoint& local, const NetworkEndpoint& remote);
// The same lookup with the inode of the other end's socket, which names the file that the owning
// process holds (its /proc/PID/fd entry reads "socket:[INODE]"); it works from either side (a client
// passes its own address pair to learn who holds the server's end). An established end that no
// process holds yet (not yet accepted) has inode 0, and its uid is the listener's.
struct LoopbackPeerOwner {
    uid_t uid = 0;
    uint64_t socketInode = 0;
};
std::optional<LoopbackPeerOwner> loopbackPeerOwner(const NetworkEndpoint& local,
                                                   const NetworkEndpoint& remote);

}  // namespace ferrovel::platform
