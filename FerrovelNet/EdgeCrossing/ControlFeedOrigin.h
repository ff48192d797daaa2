#pragma once
#include <cstdint>
#include <string>
#include <variant>

#include "FerrovelCore/Drag/DragSessionID.h"

namespace ferrovel {

// Why control of a peer is claimed or released. Two origins are equal when they are the same case
// and, for a drag gesture, name the same drag.
struct ControlFeedOrigin {
    struct DragGesture {
        DragSessionID drag;
        bool operator==(const DragGesture&) const = default;
    };
    struct Ordinary {
        bool operator==(const Ordinary&) const = default;
    };
    struct NativeDragHandoff {
        bool operator==(const NativeDragHandoff&) const = default;
    };
    struct NativeDragHandoffReturn {
        bool operator==(const NativeDragHandoffReturn&) const = default;
    };
    enum class Kind : uint8_t { dragGesture, ordinary, nativeDragHandoff, nativeDragHandoffReturn };

    std::variant<DragGesture, Ordinary, NativeDragHandoff, NativeDragHandoffReturn> value;

    static ControlFeedOrigin dragGesture(DragSessionID drag) { return {DragGesture{drag}}; }
    static ControlFeedOrigin ordinary() { return {Ordinary{}}; }
    static ControlFeedOrigin nativeDragHandoff() { return {NativeDragHandoff{}}; }
    static ControlFeedOrigin nativeDragHandoffReturn() { return {NativeDragHandoffReturn{}}; }

    Kind kind() const { return static_cast<Kind>(value.index()); }
    // The drag of a dragGesture origin, else null.
    const DragSessionID* dragID() const {
        const auto* gesture = std::get_if<DragGesture>(&value);
        return gesture ? &gesture->drag : nullptr;
    }
    // The case name ("dragGesture", "ordinary", ...).
    const char* traceLabel() const;
    bool operator==(const ControlFeedOrigin&) const = default;
};

}  // namespace ferrovel
