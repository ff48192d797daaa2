#pragma once
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "FerrovelCore/Geometry/Point.h"

namespace ferrovel {

// What is fed into a session's control ownership of its peer.
struct ControlInput {
    // The pointer crossed to the peer and enters it at `entry`, in the peer's local coordinates.
    struct EdgeCross {
        Point entry;
        bool operator==(const EdgeCross&) const = default;
    };
    // Input sharing is suspended; the reason code travels along but does not steer the machine.
    struct Suspend {
        uint8_t reason = 0;
        bool operator==(const Suspend&) const = default;
    };
    // The pointer is pushing at the peer's seam (informational).
    struct EdgeApproach {
        bool operator==(const EdgeApproach&) const = default;
    };
    // The pointer left the peer.
    struct EdgeExit {
        bool operator==(const EdgeExit&) const = default;
    };
    // The link to the peer went down.
    struct ChannelLost {
        bool operator==(const ChannelLost&) const = default;
    };
    // The peer withdrew control.
    struct ControlRevoked {
        bool operator==(const ControlRevoked&) const = default;
    };
    // Suspension ended.
    struct Resume {
        bool operator==(const Resume&) const = default;
    };
    enum class Kind : uint8_t {
        edgeCross,
        suspend,
        edgeApproach,
        edgeExit,
        channelLost,
        controlRevoked,
        resume
    };

    std::variant<EdgeCross, Suspend, EdgeApproach, EdgeExit, ChannelLost, ControlRevoked, Resume> value;

    static ControlInput edgeCross(Point entry) { return {EdgeCross{entry}}; }
    static ControlInput suspend(uint8_t reason) { return {Suspend{reason}}; }
    static ControlInput edgeApproach() { return {EdgeApproach{}}; }
    static ControlInput edgeExit() { return {EdgeExit{}}; }
    static ControlInput channelLost() { return {ChannelLost{}}; }
    static ControlInput controlRevoked() { return {ControlRevoked{}}; }
    static ControlInput resume() { return {Resume{}}; }

    Kind kind() const { return static_cast<Kind>(value.index()); }
    // The case with its payload, for logs: "edgeCross(entry: 10.0,20.0)", "suspend(reason: 2)", "edgeExit".
    std::string traceLabel() const;
    bool operator==(const ControlInput&) const = default;
};

// What a session carries out, in order, after feeding its control ownership.
struct ControlEffect {
    // Tell the peer that this Mac now controls it, entering at `entry`.
    struct ClaimControl {
        Point entry;
        bool operator==(const ClaimControl&) const = default;
    };
    // True detaches the local cursor from local motion (the pointer is away); false re-attaches it.
    struct CursorDecouple {
        bool decoupled = false;
        bool operator==(const CursorDecouple&) const = default;
    };
    // Start forwarding input to the peer.
    struct EnterRemote {
        bool operator==(const EnterRemote&) const = default;
    };
    // Stop forwarding input to the peer.
    struct ExitRemote {
        bool operator==(const ExitRemote&) const = default;
    };
    // Release every key, button, modifier and scroll phase held toward the peer.
    struct PanicRelease {
        bool operator==(const PanicRelease&) const = default;
    };
    enum class Kind : uint8_t { claimControl, cursorDecouple, enterRemote, exitRemote, panicRelease };

    std::variant<ClaimControl, CursorDecouple, EnterRemote, ExitRemote, PanicRelease> value;

    static ControlEffect claimControl(Point entry) { return {ClaimControl{entry}}; }
    static ControlEffect cursorDecouple(bool decoupled) { return {CursorDecouple{decoupled}}; }
    static ControlEffect enterRemote() { return {EnterRemote{}}; }
    static ControlEffect exitRemote() { return {ExitRemote{}}; }
    static ControlEffect panicRelease() { return {PanicRelease{}}; }

    Kind kind() const { return static_cast<Kind>(value.index()); }
    // The case with its payload, for logs: "claimControl(entry: 10.0,20.0)", "cursorDecouple(true)".
    std::string traceLabel() const;
    bool operator==(const ControlEffect&) const = default;
};

// Whether this Mac is currently driving one peer. A plain value: its session keeps it under the
// session's own lock and carries out the returned effects in the order given.
class ControlOwnership {
public:
    ControlOwnership() = default;

    // Applies one input and returns the effects it causes, in the order they must be carried out.
    // Every input is accepted in every state; one that does not apply changes nothing.
    std::vector<ControlEffect> handle(const ControlInput& input);

    bool isRemote() const { return state_ == State::remote; }
    bool isSuspended() const { return state_ == State::suspended; }

    bool operator==(const ControlOwnership&) const = default;

private:
    enum class State : uint8_t { local, remote, suspended };
    State state_ = State::local;
};

}  // namespace ferrovel
