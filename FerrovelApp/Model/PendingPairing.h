#pragma once
#include <string>
#include <vector>

namespace ferrovel {

// The one pairing whose words are on screen for the user to compare with the other Mac's.
struct PendingPairing {
    // The other Mac as the session manager names its session: a provisional key until this Mac
    // confirms, then its machine ID.
    std::string peerMachineID;
    // The comparison words of the pairing's short code.
    std::vector<std::string> words;
    // The name the other Mac announced for itself.
    std::string deviceName;

    bool operator==(const PendingPairing&) const = default;
};

}  // namespace ferrovel
