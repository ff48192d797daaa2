#include "platform/XPC/PeerCredentials.h"

#include <sys/socket.h>

namespace ferrovel::platform {

std::optional<PeerCredentials> PeerCredentials::of(int socket) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        length != sizeof credentials)
        return std::nullopt;
    // A peer that is already gone leaves an entry without a process: nobody to answer.
    if (credentials.pid <= 0)
        return std::nullopt;
    return PeerCredentials{credentials.pid, credentials.uid, credentials.gid};
}

}  // namespace ferrovel::platform
