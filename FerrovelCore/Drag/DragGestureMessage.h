#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "FerrovelCore/Bytes.h"
#include "FerrovelCore/Drag/DragGestureRecord.h"
#include "FerrovelCore/Drag/DragGestureWireError.h"
#include "FerrovelCore/Drag/DragManifest.h"
#include "FerrovelCore/Drag/DragSessionID.h"
#include "FerrovelCore/Geometry/MachineID.h"
#include "FerrovelCore/Geometry/Point.h"

namespace ferrovel {

// One message between Macs about a drag gesture and its hops.
struct DragGestureMessage {
    struct DragActivity {
        bool live = false;
        uint64_t activityGeneration = 0;
        bool operator==(const DragActivity&) const = default;
    };
    struct PrepareHop {
        DragHopID hopID;
        DragGestureRecord record;  // before the hop
        MachineID destination;
        bool operator==(const PrepareHop&) const = default;
    };
    struct HopPrepared {
        DragHopID hopID;
        std::optional<DragManifest> manifest;
        bool operator==(const HopPrepared&) const = default;
    };
    struct LaunchHop {
        DragHopID hopID;
        DragGestureRecord record;  // before the hop
        DragManifest manifest;
        Point entry;
        bool operator==(const LaunchHop&) const = default;
    };
    struct HopReady {
        DragHopID hopID;
        bool operator==(const HopReady&) const = default;
    };
    struct HopRefused {
        DragHopID hopID;
        DragHopRefusal reason = DragHopRefusal::unsupportedPeer;
        bool operator==(const HopRefused&) const = default;
    };
    struct CaptureHop {
        DragHopID hopID;
        bool operator==(const CaptureHop&) const = default;
    };
    struct HopCaptured {
        DragHopID hopID;
        DragManifest manifest;
        bool operator==(const HopCaptured&) const = default;
    };
    struct CommitHop {
        DragHopID hopID;
        DragGestureRecord record;  // after the hop
        std::optional<DragManifest> manifest;
        bool operator==(const CommitHop&) const = default;
    };
    struct AbortHop {
        DragHopID hopID;
        DragHopRefusal reason = DragHopRefusal::unsupportedPeer;
        bool operator==(const AbortHop&) const = default;
    };
    struct HostEnded {
        DragSessionID gestureID;
        uint64_t generation = 0;
        DragOperation operation = DragOperation::none;
        std::optional<Point> cursor;
        bool operator==(const HostEnded&) const = default;
    };
    struct CancelRequest {
        DragSessionID gestureID;
        DragCancelReason reason = DragCancelReason::user;
        bool operator==(const CancelRequest&) const = default;
    };
    struct Terminal {
        DragGestureRecord record;
        DragGestureOutcome outcome;
        bool operator==(const Terminal&) const = default;
    };
    struct Keepalive {
        DragSessionID gestureID;
        bool operator==(const Keepalive&) const = default;
    };
    struct HopNotice {
        DragSessionID gestureID;
        MachineID destination;
        DragHopRefusal reason = DragHopRefusal::unsupportedPeer;
        bool operator==(const HopNotice&) const = default;
    };

    // Alternatives in kind order: the index plus one is the kind code on the wire.
    using Value = std::variant<DragActivity, PrepareHop, HopPrepared, LaunchHop, HopReady, HopRefused, CaptureHop,
                               HopCaptured, CommitHop, AbortHop, HostEnded, CancelRequest, Terminal, Keepalive,
                               HopNotice>;
    Value value;

    // An activity report of no activity; defined out of line, as are kindCode and decodeFields:
    // every session header includes this one.
    DragGestureMessage();
    // Any case converts to a message: DragGestureMessage{DragGestureMessage::Keepalive{id}}.
    template <typename T, typename = std::enable_if_t<!std::is_same_v<std::decay_t<T>, DragGestureMessage> &&
                                                      std::is_constructible_v<Value, T&&>>>
    DragGestureMessage(T&& message) : value(std::forward<T>(message)) {}

    bool operator==(const DragGestureMessage&) const = default;

    // The kind code on the wire, 1 to 15.
    uint8_t kindCode() const;
    // The gesture the message names, when it names one.
    std::optional<DragSessionID> gestureID() const;
    // The hop the message names, for the nine hop messages.
    std::optional<DragHopID> hopID() const;
    // The case name, for log and trace lines.
    std::string traceLabel() const;

    // The payload bytes. Throws DragGestureError (a record that fails validation, passed on
    // unchanged) or DragGestureWireError (badMachineID, nonFinitePoint, manifest).
    Bytes encodePayload() const;
    // Exactly one well-formed message. Throws DragGestureWireError, or WireError for a short or
    // over-long field.
    static DragGestureMessage decodePayload(ByteView bytes);
    // The same decoding step, called by the control message decoder on the bytes of its envelope.
    static DragGestureMessage decodeFields(ByteView bytes);
};

}  // namespace ferrovel
