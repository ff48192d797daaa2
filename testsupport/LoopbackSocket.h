#pragma once
// A plain socket bound to an unused port on 127.0.0.1, for tests that play a peer by hand.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace ferrovel::testsupport {

struct BoundLoopbackSocket {
    int descriptor = -1;  // -1 when the system refused
    uint16_t port = 0;
};

// A socket of `type` (SOCK_STREAM, SOCK_DGRAM) bound to 127.0.0.1 on a port the system picks; the
// caller closes it.
inline BoundLoopbackSocket bindLoopbackSocket(int type) {
    const int descriptor = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (descriptor < 0)
        return {};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(descriptor, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(descriptor);
        return {};
    }
    return {descriptor, ntohs(address.sin_port)};
}

}  // namespace ferrovel::testsupport
