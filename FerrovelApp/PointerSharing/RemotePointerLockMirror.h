#pragma once
#include <optional>
#include <string>

namespace ferrovel {

// Which controlling peer holds the pointer lock on this Mac, as the app model records it from the
// pointer-lock callback; cleared when that peer stops controlling.
struct RemotePointerLockMirror {
    std::optional<std::string> holderPeerID;
    bool operator==(const RemotePointerLockMirror&) const = default;
};

}  // namespace ferrovel
