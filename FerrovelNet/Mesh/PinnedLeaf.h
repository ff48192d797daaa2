#pragma once
// Which paired Mac, and which of its keys, a certificate fingerprint presented on an inbound connection
// belongs to: its ordinary key (main pins) or its login-window agent's key (login-window pins).

#include <optional>
#include <string>

#include "FerrovelSecurityTransport/Identity/TLSFingerprint.h"

namespace ferrovel {

enum class PeerKeyRole : uint8_t { main, loginWindow };

struct PinnedLeaf {
    std::string machineID;
    PeerKeyRole role = PeerKeyRole::main;
    bool operator==(const PinnedLeaf&) const = default;

    // Main pins first; a login-window key counts only for a Mac that is also paired in the ordinary way
    // under another key.
    static std::optional<PinnedLeaf> resolve(const TLSFingerprint& fingerprint, PinStore& pinStore,
                                             PinStore* loginWindowPins);
};

}  // namespace ferrovel
