#pragma once
#include <cstdint>
#include <functional>
#include <string>

namespace ferrovel {

// One wake-on-LAN attempt: the Mac being woken and the attempt counter when the attempt started.
struct WakeAttemptToken {
    std::string peerID;
    uint64_t generation = 0;
    bool operator==(const WakeAttemptToken&) const = default;
};

}  // namespace ferrovel

template <>
struct std::hash<ferrovel::WakeAttemptToken> {
    size_t operator()(const ferrovel::WakeAttemptToken& token) const noexcept {
        const size_t peer = std::hash<std::string>{}(token.peerID);
        return peer ^
               (std::hash<uint64_t>{}(token.generation) + 0x9e3779b97f4a7c15ull + (peer << 6) + (peer >> 2));
    }
};
