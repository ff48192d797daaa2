#pragma once
#include <compare>
#include <cstdint>
#include <functional>
#include <string>

namespace ferrovel {

// The key under which transfers, pulls and other per-peer operations are tracked.
struct PeerOperationKey {
    std::string peerID;  // the peer's machine ID
    uint64_t operationID = 0;

    bool operator==(const PeerOperationKey&) const = default;
    auto operator<=>(const PeerOperationKey&) const = default;
    // Its identity is the key itself.
    const PeerOperationKey& id() const { return *this; }
};

}  // namespace ferrovel

template <>
struct std::hash<ferrovel::PeerOperationKey> {
    size_t operator()(const ferrovel::PeerOperationKey& key) const noexcept {
        size_t seed = std::hash<std::string>{}(key.peerID);
        seed ^= std::hash<uint64_t>{}(key.operationID) + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2);
        return seed;
    }
};
