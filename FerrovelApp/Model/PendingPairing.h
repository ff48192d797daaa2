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
    // The other Mac's name as this one shows it: the name this Mac found it under when this Mac asked,
    // else the name the other Mac announced for itself.
    std::string deviceName;
    // This Mac asked the other to pair (the user chose it among the Macs found): the words are
    // compared where the user asked, and no request window opens here.
    bool askedFromHere = false;

    bool operator==(const PendingPairing&) const = default;
};

}  // namespace ferrovel
