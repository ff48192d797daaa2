#pragma once
#include <cstdint>
#include <string>
#include <utility>

#include "FerrovelCore/Wire/PeerOperationKey.h"

namespace ferrovel {

// One file transfer as the user sees it in the panel: a send, a receive or a crossed drag's payload.
struct TransferRow {
    enum class Direction : uint8_t { up, down };  // up: this Mac sends

    // Where the transfer stands; `active` is the only state that is not final.
    struct State {
        enum class Kind : uint8_t { failed, active, done, canceled };
        Kind kind = Kind::active;
        std::string reason;  // a short reason, for `failed` only

        static State failed(std::string reason) { return {Kind::failed, std::move(reason)}; }
        static State active() { return {Kind::active, {}}; }
        static State done() { return {Kind::done, {}}; }
        static State canceled() { return {Kind::canceled, {}}; }
        bool isActive() const { return kind == Kind::active; }
        bool operator==(const State& other) const {
            return kind == other.kind && (kind != Kind::failed || reason == other.reason);
        }
    };

    PeerOperationKey id;
    std::string name;
    int64_t fileCount = 0;
    Direction direction = Direction::up;
    uint64_t bytesDone = 0;
    uint64_t bytesTotal = 0;
    State state;
    double bytesPerSec = 0;  // smoothed; 0 until measured

    bool operator==(const TransferRow&) const = default;
};

}  // namespace ferrovel
