#pragma once
// Input events in the wire form for the session stream tests: compact pointer motion, and keys,
// clicks and scroll phases in the plain form with one extra last byte (1: down or began, 0: up or
// ended) from which heldTransition answers what the event leaves held, as the event system would.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "FerrovelCore/Bytes.h"
#include "FerrovelCore/Input/EventCodec.h"
#include "FerrovelNet/EdgeCrossing/RemoteEffectSink.h"

namespace ferrovel::sessiontest::input {

constexpr uint32_t leftMouseDown = 1;
constexpr uint32_t leftMouseUp = 2;
constexpr uint32_t mouseMoved = 5;
constexpr uint32_t keyDown = 10;
constexpr uint32_t keyUp = 11;
constexpr uint32_t scrollWheel = 22;

inline void putUInt32(Bytes& bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

inline uint32_t eventType(const Bytes& event) {
    return (uint32_t(event[1]) << 24) | (uint32_t(event[2]) << 16) | (uint32_t(event[3]) << 8) | event[4];
}

// A pointer move in the compact-motion form.
inline Bytes motion(int32_t dx, int32_t dy) {
    Bytes event(22, 0);
    event[0] = 6;
    putUInt32(event, 1, mouseMoved);
    event[13] = 1;
    putUInt32(event, 14, static_cast<uint32_t>(dx));
    putUInt32(event, 18, static_cast<uint32_t>(dy));
    return event;
}

inline Bytes plain(uint32_t type, uint8_t code, bool down) {
    Bytes event(17, 0);
    event[0] = 6;
    putUInt32(event, 1, type);
    event[15] = code;
    event[16] = down ? 1 : 0;
    return event;
}
inline Bytes key(uint8_t code, bool down) { return plain(down ? keyDown : keyUp, code, down); }
inline Bytes click(uint8_t button, bool down) { return plain(down ? leftMouseDown : leftMouseUp, button, down); }
inline Bytes scroll(bool began) { return plain(scrollWheel, 0, began); }

// What the event leaves held once injected; nothing for motion and anything else.
inline std::optional<HeldTransition> heldTransition(const Bytes& event) {
    if (event.size() != 17 || EventCodec::isCompactMotion(event))
        return std::nullopt;
    bool down = event[16] != 0;
    switch (eventType(event)) {
        case keyDown:
        case keyUp:
            return down ? HeldTransition::down(HeldItem::key(event[15])) : HeldTransition::up(HeldItem::key(event[15]));
        case leftMouseDown:
        case leftMouseUp:
            return down ? HeldTransition::down(HeldItem::button(event[15]))
                        : HeldTransition::up(HeldItem::button(event[15]));
        case scrollWheel:
            return down ? HeldTransition::scrollBegan() : HeldTransition::scrollEnded();
        default:
            return std::nullopt;
    }
}

}  // namespace ferrovel::sessiontest::input
