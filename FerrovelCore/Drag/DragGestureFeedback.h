#pragma once
#include <cstdint>
#include <string>
#include <variant>

#include "FerrovelCore/Drag/DragGestureRecord.h"
#include "FerrovelCore/Drag/DragSessionID.h"
#include "FerrovelCore/Geometry/MachineID.h"

namespace ferrovel {

// What the drag owner shows the user about a gesture.
struct DragGestureFeedback {
    // A hop toward peer is being prepared for the drag now on host.
    struct WaitingAtSeam {
        MachineID peer;
        DragSessionID gestureID;
        MachineID host;
        bool operator==(const WaitingAtSeam&) const = default;
    };
    // The hop toward peer (or the Mac named) was refused.
    struct HopRefused {
        MachineID peer;
        DragHopRefusal reason = DragHopRefusal::unsupportedPeer;
        DragSessionID gestureID;
        bool operator==(const HopRefused&) const = default;
    };
    // The drag left this Mac for to.
    struct PassedOn {
        MachineID to;
        DragSessionID gestureID;
        bool operator==(const PassedOn&) const = default;
    };
    // The drag arrived here from from.
    struct Arrived {
        MachineID from;
        DragSessionID gestureID;
        bool operator==(const Arrived&) const = default;
    };
    // The gesture ended here; whether this Mac showed it as a ghost and whether it was the source.
    struct Ended {
        DragSessionID gestureID;
        DragGestureOutcome outcome;
        bool wasHost = false;
        bool wasSource = false;
        bool operator==(const Ended&) const = default;
    };
    // The wait shown by waitingAtSeam is over.
    struct SeamWaitEnded {
        bool operator==(const SeamWaitEnded&) const = default;
    };

    enum class Kind : uint8_t { waitingAtSeam, hopRefused, passedOn, arrived, ended, seamWaitEnded };
    using Value = std::variant<WaitingAtSeam, HopRefused, PassedOn, Arrived, Ended, SeamWaitEnded>;
    Value value;

    DragGestureFeedback() : value(SeamWaitEnded{}) {}
    template <typename T, typename = std::enable_if_t<!std::is_same_v<std::decay_t<T>, DragGestureFeedback> &&
                                                      std::is_constructible_v<Value, T&&>>>
    DragGestureFeedback(T&& feedback) : value(std::forward<T>(feedback)) {}

    Kind kind() const { return static_cast<Kind>(value.index()); }
    // The case name.
    std::string traceLabel() const;
    bool operator==(const DragGestureFeedback&) const = default;
};

}  // namespace ferrovel
