#include "FerrovelCore/Input/EventCodec.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "FerrovelCore/Codec/BigEndian.h"
#include "FerrovelCore/Codec/BinaryReader.h"
#include "FerrovelCore/Codec/BinaryWriter.h"
#include "platform/CoreGraphics/HostTime.h"

namespace ferrovel {

using platform::InputEventField;
using platform::InputEventType;

EventCodecError EventCodecError::unsupportedVersion(uint8_t version) {
    return EventCodecError(Kind::unsupportedVersion, version);
}

const char* EventCodecError::what() const noexcept {
    switch (kind_) {
        case Kind::unsupportedVersion:
            return "event codec: unsupported version";
        case Kind::serializationFailed:
            return "event codec: serialization failed";
        case Kind::reconstructionFailed:
            return "event codec: reconstruction failed";
        case Kind::malformed:
            break;
    }
    return "event codec: malformed";
}

namespace EventCodec {

namespace {

constexpr uint32_t typeMouseMoved = 5;
constexpr uint32_t typeLeftMouseDragged = 6;
constexpr uint32_t typeRightMouseDragged = 7;
constexpr uint32_t typeRotate = 18;
constexpr uint32_t typeScrollWheel = 22;
constexpr uint32_t typeTabletPointer = 23;
constexpr uint32_t typeTabletProximity = 24;
constexpr uint32_t typeOtherMouseDragged = 27;
constexpr uint32_t typeGesture = 29;
constexpr uint32_t typeMagnify = 30;
constexpr uint32_t typeSwipe = 31;
constexpr uint32_t typeSmartMagnify = 32;

constexpr uint32_t fieldGesture110 = rawValue(InputEventField::gestureValue110);
constexpr uint32_t fieldMagnitude = rawValue(InputEventField::gestureMagnitude);
constexpr uint32_t fieldGesturePhase = rawValue(InputEventField::gesturePhase);

bool isCompactMotionType(uint32_t type) {
    return type == typeMouseMoved || type == typeLeftMouseDragged || type == typeRightMouseDragged ||
           type == typeOtherMouseDragged;
}

bool isGestureType(uint32_t type) {
    return type == typeRotate || type == typeGesture || type == typeMagnify || type == typeSwipe;
}

GesturePhase phaseOf(const InputEvent& event, uint32_t type) {
    if (type != typeMagnify && type != typeSwipe) return GesturePhase::none;
    switch (event.integerField(fieldGesturePhase)) {
        case 1:
            return GesturePhase::began;
        case 2:
            return GesturePhase::changed;
        case 4:
            return GesturePhase::ended;
        case 8:
            return GesturePhase::cancelled;
        default:
            return GesturePhase::none;
    }
}

uint32_t readUInt32At(ByteView b, size_t at) {
    return loadUInt32BE(b.data() + at);
}

// Minimum length and version byte, the common first test of every inspection.
bool hasHeader(ByteView b, size_t minimum) { return b.size() >= minimum && b[0] == version; }
bool isGestureForm(ByteView b, size_t minimum) { return hasHeader(b, minimum) && b[13] == formGesture; }

InputEvent rebuild(ByteView data) {
    auto event = InputEvent::fromSerialized(data);
    if (!event) throw EventCodecError::reconstructionFailed();
    return std::move(*event);
}

}  // namespace

std::optional<GesturePhase> GesturePhaseFromRaw(uint8_t raw) {
    if (raw > 4) return std::nullopt;
    return static_cast<GesturePhase>(raw);
}

double hostNanosPerTick() {
    static const double value = [] {
        const platform::HostTimebase timebase = platform::hostTimebase();
        if (timebase.denom == 0) return 1.0;
        return static_cast<double>(timebase.numer) / static_cast<double>(timebase.denom);
    }();
    return value;
}

uint64_t nanoseconds(uint64_t hostTicks, double nanosPerTick) {
    const double product = std::round(static_cast<double>(hostTicks) * nanosPerTick);
    if (!(product > 0)) return 0;  // also NaN
    if (product >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(product);
}

uint64_t nanoseconds(uint64_t hostTicks) { return nanoseconds(hostTicks, hostNanosPerTick()); }

Bytes encode(const InputEvent& event) {
    const uint32_t type = rawValue(event.type());
    BinaryWriter w(32);
    w.writeUInt8(version);
    w.writeUInt32(type);
    w.writeUInt64(event.flags());
    if (isCompactMotionType(type)) {
        w.writeUInt8(formCompactMotion);
        w.writeUInt32(static_cast<uint32_t>(event.integerField(InputEventField::mouseDeltaX)));
        w.writeUInt32(static_cast<uint32_t>(event.integerField(InputEventField::mouseDeltaY)));
        return w.take();
    }
    const auto data = event.serialized();
    if (!data) throw EventCodecError::serializationFailed();
    if (isGestureType(type)) {
        w.writeUInt8(formGesture);
        w.writeUInt8(static_cast<uint8_t>(phaseOf(event, type)));
        w.writeUInt32(0);
        w.writeUInt32(0);
        w.writeDouble(event.doubleField(fieldMagnitude));
        w.writeInt64(event.integerField(fieldGesture110));
        w.writeInt64(event.integerField(fieldGesturePhase));
        w.writeData(*data);
        return w.take();
    }
    w.writeUInt8(formFull);
    w.writeUInt64(nanoseconds(event.timestamp()));
    w.writeData(*data);
    return w.take();
}

InputEvent decode(ByteView bytes) {
    if (bytes.empty()) throw EventCodecError::malformed();
    if (bytes[0] != version) throw EventCodecError::unsupportedVersion(bytes[0]);
    try {
        BinaryReader r(bytes);
        r.readUInt8();
        const uint32_t type = r.readUInt32();
        const uint64_t flags = r.readUInt64();
        const uint8_t form = r.readUInt8();
        switch (form) {
            case formCompactMotion: {
                const int32_t dx = r.readInt32();
                const int32_t dy = r.readInt32();
                const auto eventType = static_cast<InputEventType>(type);
                const uint32_t button = type == typeRightMouseDragged ? 1 : type == typeOtherMouseDragged ? 2 : 0;
                auto event = InputEvent::makeMouseEvent(eventType, {0, 0}, button);
                if (!event) throw EventCodecError::reconstructionFailed();
                event->setIntegerField(InputEventField::mouseDeltaX, dx);
                event->setIntegerField(InputEventField::mouseDeltaY, dy);
                event->setFlags(flags);
                return std::move(*event);
            }
            case formGesture: {
                if (r.atEnd()) throw EventCodecError::malformed();
                r.readUInt8();   // phase: read by the gate from the bytes, not applied
                r.readUInt32();  // gesture ID
                r.readUInt32();  // ordinal
                const double magnitude = r.readDouble();
                r.readUInt64();  // field 110
                r.readUInt64();  // field 132
                const ByteView data = r.readDataView(InputEvent::maxSerializedSize, "serialized event");
                InputEvent event = rebuild(data);
                event.setDoubleField(fieldMagnitude, magnitude);
                return event;
            }
            case formFull: {
                const uint64_t timestamp = r.readUInt64();
                const ByteView data = r.readDataView(InputEvent::maxSerializedSize, "serialized event");
                InputEvent event = rebuild(data);
                event.setTimestamp(timestamp);
                return event;
            }
            default:
                throw EventCodecError::malformed();
        }
    } catch (const WireError&) {
        throw EventCodecError::malformed();
    }
}

uint32_t eventType(ByteView bytes) {
    if (bytes.size() < 5) throw EventCodecError::malformed();
    if (bytes[0] != version) throw EventCodecError::unsupportedVersion(bytes[0]);
    return readUInt32At(bytes, 1);
}

bool isMustDeliver(uint32_t type) {
    if (type >= 32) return true;
    switch (type) {
        case typeMouseMoved:
        case typeLeftMouseDragged:
        case typeRightMouseDragged:
        case typeRotate:
        case typeScrollWheel:
        case typeTabletPointer:
        case typeTabletProximity:
        case typeOtherMouseDragged:
        case typeGesture:
        case typeMagnify:
        case typeSwipe:
            return false;
        default:
            return true;
    }
}

bool isMustDeliver(const InputEvent& event) {
    const uint32_t type = rawValue(event.type());
    if (type == typeScrollWheel) {
        const int64_t phase = event.integerField(InputEventField::scrollWheelScrollPhase);
        if (phase == 1 || phase == 4 || phase == 8) return true;
        return event.integerField(InputEventField::scrollWheelMomentumPhase) == 3;
    }
    return isMustDeliver(type);
}

bool isCompactMotion(ByteView b) { return hasHeader(b, headerSize) && b[13] == formCompactMotion; }

bool isGesture(ByteView b) { return hasHeader(b, 5) && isGestureType(readUInt32At(b, 1)); }

bool isTrackpadGesture(ByteView b) {
    return hasHeader(b, 5) && (isGestureType(readUInt32At(b, 1)) || readUInt32At(b, 1) == typeSmartMagnify);
}

bool isGenericGesture(ByteView b) { return hasHeader(b, 5) && readUInt32At(b, 1) == typeGesture; }

std::optional<GesturePhase> gesturePhase(ByteView b) {
    if (!isGestureForm(b, 15)) return std::nullopt;
    return GesturePhaseFromRaw(b[14]);
}

bool isGestureBoundary(ByteView b) {
    return isGestureForm(b, 15) && (b[14] == 1 || b[14] == 3 || b[14] == 4);
}

std::optional<GestureIdentity> gestureIdentity(ByteView b) {
    if (!isGestureForm(b, 23)) return std::nullopt;
    return GestureIdentity{readUInt32At(b, 15), readUInt32At(b, 19)};
}

bool gestureCarriesMagnitude(ByteView b) {
    if (!isGestureForm(b, 31)) return false;
    if ((b[23] & 0x7F) != 0) return true;
    for (size_t i = 24; i < 31; ++i) {
        if (b[i] != 0) return true;
    }
    return false;
}

void stampGesture(Bytes& b, uint32_t gestureID, uint32_t ordinal) {
    if (!isGestureForm(b, 23)) return;
    for (int i = 0; i < 4; ++i) {
        b[15 + i] = static_cast<uint8_t>(gestureID >> (24 - 8 * i));
        b[19 + i] = static_cast<uint8_t>(ordinal >> (24 - 8 * i));
    }
}

namespace {

constexpr size_t deltaXAt = 14;
constexpr size_t deltaYAt = 18;

int32_t saturatedInt32(int64_t value) {
    return static_cast<int32_t>(
        std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

std::optional<Bytes> retyped(const Bytes& b, uint32_t type) {
    Bytes copy = b;
    storeBigEndian(type, copy.data() + 1);
    return copy;
}

}  // namespace

std::optional<CompactMotionDeltas> compactMotionDeltas(ByteView b) {
    if (b.size() < compactMotionSize || !isCompactMotion(b)) return std::nullopt;
    return CompactMotionDeltas{static_cast<int32_t>(readUInt32At(b, deltaXAt)),
                               static_cast<int32_t>(readUInt32At(b, deltaYAt))};
}

std::optional<Bytes> withCompactMotionDeltas(const Bytes& b, int64_t dx, int64_t dy) {
    if (b.size() < compactMotionSize || !isCompactMotion(b)) return std::nullopt;
    Bytes copy = b;
    storeBigEndian(static_cast<uint32_t>(saturatedInt32(dx)), copy.data() + deltaXAt);
    storeBigEndian(static_cast<uint32_t>(saturatedInt32(dy)), copy.data() + deltaYAt);
    return copy;
}

std::optional<Bytes> compactMotionAsMove(const Bytes& b) {
    if (!isCompactMotion(b)) return std::nullopt;
    return retyped(b, typeMouseMoved);
}

std::optional<Bytes> compactMotionAsLeftDrag(const Bytes& b) {
    if (!isCompactMotion(b) || readUInt32At(b, 1) != typeMouseMoved) return std::nullopt;
    return retyped(b, typeLeftMouseDragged);
}

}  // namespace EventCodec

}  // namespace ferrovel
