#pragma once
// Who is at the other end of a local (Unix-domain) stream socket, as the kernel recorded it when the
// connection was made: a process cannot claim another's.
#include <sys/types.h>

#include <optional>

namespace ferrovel::platform {

struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;  // the effective user of the peer when it connected (or listened)
    gid_t gid = 0;
    bool operator==(const PeerCredentials&) const = default;

    // The credentials of the socket's peer (SO_PEERCRED); none when the kernel has none for it.
    static std::optional<PeerCredentials> of(int socket);
};

}  // namespace ferrovel::platform
