#pragma once
#include <cstdint>
#include <optional>
#include <variant>

#include "FerrovelCore/Geometry/MachineID.h"

namespace ferrovel {

// Times how long the pointer has kept pushing towards the same peer before a crossing is let through, so
// a quick flick into the side of the screen does not hand control away. Time comes in as an argument.
struct EdgeCrossingGate {
    struct Config {
        uint64_t dwellNanos = 0;  // how long the push must last; 0 lets every push cross at once
        bool operator==(const Config&) const = default;
    };

    struct Output {
        // Pushing towards this peer; the dwell has not yet elapsed.
        struct Approaching {
            MachineID peer;
            bool operator==(const Approaching&) const = default;
        };
        // The dwell has elapsed (or is 0): cross to this peer now.
        struct Cross {
            MachineID peer;
            bool operator==(const Cross&) const = default;
        };
        // Nothing is being pushed towards.
        struct Idle {
            bool operator==(const Idle&) const = default;
        };
        enum class Kind : uint8_t { approaching, cross, idle };

        std::variant<Approaching, Cross, Idle> value;

        static Output approaching(MachineID peer) { return {Approaching{std::move(peer)}}; }
        static Output cross(MachineID peer) { return {Cross{std::move(peer)}}; }
        static Output idle() { return {Idle{}}; }

        Kind kind() const { return static_cast<Kind>(value.index()); }
        bool operator==(const Output&) const = default;
    };

    Config config;
    // The peer the current push is aimed at and when that push began; both present or both absent.
    std::optional<MachineID> pinnedPeer;
    std::optional<uint64_t> pinnedSinceNanos;

    explicit EdgeCrossingGate(Config config) : config(config) {}

    // One sample: the peer beyond the edge being pushed (nothing when no such edge) and a monotonic clock
    // reading. A change of target restarts the dwell; a crossing returns the gate to idle.
    Output sample(const std::optional<MachineID>& peer, uint64_t now);

    // Back to idle.
    void reset() {
        pinnedPeer.reset();
        pinnedSinceNanos.reset();
    }
};

}  // namespace ferrovel
