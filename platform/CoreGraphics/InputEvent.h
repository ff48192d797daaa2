#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace ferrovel::platform {

// The kind of one input event, numbered as the window server numbers them. Any 32-bit value may
// occur (taps also report kinds that have no name here), so code compares raw values freely.
enum class InputEventType : uint32_t {
    null = 0,
    leftMouseDown = 1,
    leftMouseUp = 2,
    rightMouseDown = 3,
    rightMouseUp = 4,
    mouseMoved = 5,
    leftMouseDragged = 6,
    rightMouseDragged = 7,
    keyDown = 10,
    keyUp = 11,
    flagsChanged = 12,
    systemDefined = 14,
    rotate = 18,
    scrollWheel = 22,
    tabletPointer = 23,
    tabletProximity = 24,
    otherMouseDown = 25,
    otherMouseUp = 26,
    otherMouseDragged = 27,
    gesture = 29,
    magnify = 30,
    swipe = 31,
    smartMagnify = 32,
    tapDisabledByTimeout = 0xFFFFFFFE,
    tapDisabledByUserInput = 0xFFFFFFFF,
};

constexpr uint32_t rawValue(InputEventType type) { return static_cast<uint32_t>(type); }

// The numbered fields an event carries. One number names one field whatever the event's type;
// some numbers mean different things for different types (99 is the scroll phase of a scroll
// event and the subtype of a system-defined event).
enum class InputEventField : uint32_t {
    mouseClickState = 1,
    mouseButtonNumber = 3,
    mouseDeltaX = 4,
    mouseDeltaY = 5,
    keyboardAutorepeat = 8,
    keyboardKeycode = 9,
    scrollWheelDeltaAxis1 = 11,
    scrollWheelDeltaAxis2 = 12,
    targetUnixProcessID = 40,
    sourceUnixProcessID = 41,
    sourceUserData = 42,
    scrollWheelIsContinuous = 88,
    scrollWheelFixedPtDeltaAxis1 = 93,
    scrollWheelFixedPtDeltaAxis2 = 94,
    scrollWheelPointDeltaAxis1 = 96,
    scrollWheelPointDeltaAxis2 = 97,
    scrollWheelScrollPhase = 99,
    systemDefinedSubtype = 99,
    gestureValue110 = 110,
    gestureMagnitude = 113,
    scrollWheelMomentumPhase = 123,
    gesturePhase = 132,
    systemDefinedData1 = 149,
    systemDefinedData2 = 150,
};

constexpr uint32_t rawValue(InputEventField field) { return static_cast<uint32_t>(field); }

// Modifier bits of an event's flag mask.
namespace InputEventFlags {
inline constexpr uint64_t shift = 0x20000;
inline constexpr uint64_t control = 0x40000;
inline constexpr uint64_t alternate = 0x80000;
inline constexpr uint64_t command = 0x100000;
inline constexpr uint64_t secondaryFn = 0x800000;
}  // namespace InputEventFlags

// A point of the global display space: points, origin at the top-left of the main display.
struct InputEventLocation {
    double x = 0;
    double y = 0;
    bool operator==(const InputEventLocation&) const = default;
};

// One keyboard, pointer, scroll, system-defined or gesture event: what the event system hands a
// tap and what a poster injects. A plain value; copying it is the event copy.
//
// Each numbered field holds either an integer or a double. Reading a field with the other accessor
// converts its value (a double read as an integer truncates toward zero and saturates, NaN gives
// 0); a field never set reads as 0. Setting a field replaces its value and its kind.
class InputEvent {
public:
    // The most fields one event carries in its serialised form; an event holding more cannot be
    // serialised.
    static constexpr size_t maxSerializedFields = 64;
    // The version byte that opens the serialised form; the only one written and accepted.
    static constexpr uint8_t serializationVersion = 1;
    // The largest serialised event: the fixed part plus every field.
    static constexpr size_t fixedSerializedSize = 1 + 4 + 8 + 8 + 8 + 8 + 1;
    static constexpr size_t serializedFieldSize = 4 + 1 + 8;
    static constexpr size_t maxSerializedSize =
        fixedSerializedSize + maxSerializedFields * serializedFieldSize;

    // An event of no type, at (0, 0), no flags, timestamp 0 and no fields.
    InputEvent() = default;
    explicit InputEvent(InputEventType type) : type_(type) {}

    // A mouse event of a mouse type (buttons down and up, moved, dragged) at a location with its
    // button number set; none for a type that is not a mouse type.
    static std::optional<InputEvent> makeMouseEvent(InputEventType type, InputEventLocation location,
                                                    uint32_t button);
    static bool isMouseType(InputEventType type);

    InputEventType type() const { return type_; }
    void setType(InputEventType type) { type_ = type; }
    InputEventLocation location() const { return location_; }
    void setLocation(InputEventLocation location) { location_ = location; }
    // The modifier flag mask.
    uint64_t flags() const { return flags_; }
    void setFlags(uint64_t flags) { flags_ = flags; }
    // Host time of the event, in host ticks.
    uint64_t timestamp() const { return timestamp_; }
    void setTimestamp(uint64_t timestamp) { timestamp_ = timestamp; }

    int64_t integerField(InputEventField field) const { return integerField(rawValue(field)); }
    int64_t integerField(uint32_t field) const;
    double doubleField(InputEventField field) const { return doubleField(rawValue(field)); }
    double doubleField(uint32_t field) const;
    void setIntegerField(InputEventField field, int64_t value) { setIntegerField(rawValue(field), value); }
    void setIntegerField(uint32_t field, int64_t value);
    void setDoubleField(InputEventField field, double value) { setDoubleField(rawValue(field), value); }
    void setDoubleField(uint32_t field, double value);
    bool hasField(uint32_t field) const;
    size_t fieldCount() const { return fields_.size(); }

    // The event as bytes that fromSerialized turns back into an equal event; none when the event
    // holds more than maxSerializedFields fields.
    //
    // Layout, big-endian: version (1 byte), type (4), flags (8), timestamp (8), location x and y
    // (8 each, IEEE 754 bits), field count (1), then per field in ascending field number: number
    // (4), kind (1: 1 integer, 2 double), value (8: two's complement or IEEE 754 bits).
    std::optional<std::vector<uint8_t>> serialized() const;
    // Rebuilds an event from its serialised form. None for anything malformed: another version, a
    // shortfall, bytes left over, more than maxSerializedFields fields, an unknown field kind,
    // field numbers out of ascending order or repeated, or a location that is not finite.
    static std::optional<InputEvent> fromSerialized(std::span<const uint8_t> bytes);

    // Same type, location, flags, timestamp and fields with kinds and bit-identical values.
    bool operator==(const InputEvent& other) const;

private:
    enum class FieldKind : uint8_t { integer = 1, real = 2 };
    struct Field {
        uint32_t number = 0;
        FieldKind kind = FieldKind::integer;
        uint64_t bits = 0;  // two's complement of the integer or IEEE 754 bits of the double
    };
    const Field* find(uint32_t number) const;
    void store(uint32_t number, FieldKind kind, uint64_t bits);

    InputEventType type_ = InputEventType::null;
    InputEventLocation location_;
    uint64_t flags_ = 0;
    uint64_t timestamp_ = 0;
    std::vector<Field> fields_;  // ascending by number, at most one per number
};

}  // namespace ferrovel::platform
