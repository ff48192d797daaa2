#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "FerrovelCore/Support/UUID.h"

namespace ferrovel {

// One folder a paired Mac serves.
struct QuickShareRemoteShare {
    UUID id;
    std::string displayName;
    bool operator==(const QuickShareRemoteShare&) const = default;
};

// A paired Mac the drive client knows, with the folders it serves.
struct QuickShareRemoteDevice {
    std::string id;  // the peer's identity
    std::string displayName;  // the name of its folder in the drive, from its manifest
    int64_t shareCount = 0;  // how many folders it serves
    std::vector<QuickShareRemoteShare> shares;
    std::string name;  // the Mac as it is named elsewhere (its broadcast name); empty: displayName
    bool operator==(const QuickShareRemoteDevice&) const = default;
};

}  // namespace ferrovel
