#pragma once
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "FerrovelCore/Bytes.h"
#include "platform/CoreGraphics/InputEvent.h"

#include "FerrovelCore/Codec/DecodeError.h"

namespace ferrovel {

// Why an event could not be encoded or decoded. Equality compares the case and the version byte.
class EventCodecError : public DecodeError {
public:
    enum class Kind : uint8_t { unsupportedVersion, serializationFailed, reconstructionFailed, malformed };

    static EventCodecError unsupportedVersion(uint8_t version);
    static EventCodecError serializationFailed() { return EventCodecError(Kind::serializationFailed, 0); }
    static EventCodecError reconstructionFailed() { return EventCodecError(Kind::reconstructionFailed, 0); }
    static EventCodecError malformed() { return EventCodecError(Kind::malformed, 0); }

    Kind kind() const { return kind_; }
    // The version byte received, for unsupportedVersion; 0 otherwise.
    uint8_t version() const { return version_; }
    const char* what() const noexcept override;
    bool operator==(const EventCodecError& other) const {
        return kind_ == other.kind_ && version_ == other.version_;
    }

private:
    EventCodecError(Kind kind, uint8_t version) : kind_(kind), version_(version) {}
    Kind kind_;
    uint8_t version_;
};

// The versioned wire form of one keyboard, pointer, scroll, system-defined or gesture event, as it
// travels from the controlling Mac to the controlled one.
//
// Every form opens with a 14-byte header: version (1), event type (4), event flags (8), form (1).
// Form 1 (compact motion, 22 bytes) carries only the two motion deltas; form 2 (gesture) carries a
// gesture header that the sending session stamps, then the serialised event; form 0 (full) carries
// the timestamp in nanoseconds and the serialised event. Peers route and number events by reading
// fixed offsets of these bytes, without decoding.
namespace EventCodec {

using platform::InputEvent;

// The only version written and accepted.
inline constexpr uint8_t version = 6;
inline constexpr size_t headerSize = 14;
inline constexpr size_t compactMotionSize = 22;
inline constexpr uint8_t formFull = 0;
inline constexpr uint8_t formCompactMotion = 1;
inline constexpr uint8_t formGesture = 2;

enum class GesturePhase : uint8_t { none = 0, began = 1, changed = 2, ended = 3, cancelled = 4 };
std::optional<GesturePhase> GesturePhaseFromRaw(uint8_t raw);

// The gesture number and ordinal the sender stamped into a gesture encoding.
struct GestureIdentity {
    uint32_t gestureID = 0;
    uint32_t ordinal = 0;
    bool operator==(const GestureIdentity&) const = default;
};

// Nanoseconds per host clock tick, from the platform timebase (1.0 when its denominator is 0).
double hostNanosPerTick();

// Encodes an event; throws serializationFailed when a full or gesture form has no serialised event.
Bytes encode(const InputEvent& event);
// Rebuilds an event from any of the three forms; throws EventCodecError.
InputEvent decode(ByteView bytes);
// The event type without building an event; throws unsupportedVersion or malformed.
uint32_t eventType(ByteView bytes);

// Host ticks to nanoseconds, rounded half away from zero; saturates at the 64-bit limit.
uint64_t nanoseconds(uint64_t hostTicks);
// The same conversion with an explicit timebase ratio.
uint64_t nanoseconds(uint64_t hostTicks, double nanosPerTick);

// Whether events of this type may never be dropped or coalesced on their way through capture.
bool isMustDeliver(uint32_t eventType);
// The same with the event in hand: a scroll event at a phase boundary must be delivered too.
bool isMustDeliver(const InputEvent& event);

// Inspection of encoded bytes: never throws; malformed input answers false or no value.
bool isCompactMotion(ByteView bytes);
bool isGesture(ByteView bytes);
bool isTrackpadGesture(ByteView bytes);
bool isGenericGesture(ByteView bytes);
std::optional<GesturePhase> gesturePhase(ByteView bytes);
bool isGestureBoundary(ByteView bytes);
std::optional<GestureIdentity> gestureIdentity(ByteView bytes);
bool gestureCarriesMagnitude(ByteView bytes);
// Writes the gesture number and ordinal into a gesture encoding; leaves other bytes untouched.
void stampGesture(Bytes& bytes, uint32_t gestureID, uint32_t ordinal);

// Rewrites of compact-motion encodings, which peers make without decoding: the event type in the
// header and the two deltas at bytes 14 and 18. Each answers a changed copy, or none when the bytes
// are not compact motion (or too short to carry the deltas).
struct CompactMotionDeltas {
    int32_t dx = 0;
    int32_t dy = 0;
    bool operator==(const CompactMotionDeltas&) const = default;
};
std::optional<CompactMotionDeltas> compactMotionDeltas(ByteView bytes);
// The deltas replaced, each clamped to the signed 32-bit range.
std::optional<Bytes> withCompactMotionDeltas(const Bytes& bytes, int64_t dx, int64_t dy);
// Any compact motion typed as a plain move.
std::optional<Bytes> compactMotionAsMove(const Bytes& bytes);
// A plain move typed as a left-button drag; none for any other event.
std::optional<Bytes> compactMotionAsLeftDrag(const Bytes& bytes);

}  // namespace EventCodec

}  // namespace ferrovel
