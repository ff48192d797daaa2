#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "FerrovelCore/Input/SystemDefinedHeldKey.h"
#include "platform/CoreGraphics/InputEvent.h"

namespace ferrovel {

// The event type of media, brightness, backlight, power and eject keys.
inline constexpr uint32_t kCGEventTypeSystemDefined = 14;

// What a system-defined event is, as far as sharing keys between Macs is concerned.
struct SystemKeyClass {
    enum class Kind : uint8_t { safeMedia, powerAdjacent, unknown, notAKey, malformed };

    // A media, brightness or backlight key, safe to share.
    struct SafeMedia {
        SystemDefinedHeldKey key;
        bool isDown = false;
        bool operator==(const SafeMedia&) const = default;
    };
    // Power or eject: next to the power function, handled with care.
    struct PowerAdjacent {
        SystemDefinedHeldKey key;
        bool isDown = false;
        bool operator==(const PowerAdjacent&) const = default;
    };
    // A well-formed key event of a key type in neither set.
    struct Unknown {
        bool operator==(const Unknown&) const = default;
    };
    // A system-defined event of a subtype that is not a key.
    struct NotAKey {
        bool operator==(const NotAKey&) const = default;
    };
    // Not a system-defined event, another subtype, or a key whose state cannot be read.
    struct Malformed {
        bool operator==(const Malformed&) const = default;
    };

    std::variant<SafeMedia, PowerAdjacent, Unknown, NotAKey, Malformed> value = Malformed{};

    static SystemKeyClass safeMedia(SystemDefinedHeldKey key, bool isDown) { return {SafeMedia{key, isDown}}; }
    static SystemKeyClass powerAdjacent(SystemDefinedHeldKey key, bool isDown) {
        return {PowerAdjacent{key, isDown}};
    }
    static SystemKeyClass unknown() { return {Unknown{}}; }
    static SystemKeyClass notAKey() { return {NotAKey{}}; }
    static SystemKeyClass malformed() { return {Malformed{}}; }

    Kind kind() const { return static_cast<Kind>(value.index()); }
    // The held key of a safe-media or power-adjacent class; null otherwise.
    const SystemDefinedHeldKey* heldKey() const {
        if (const auto* s = std::get_if<SafeMedia>(&value)) return &s->key;
        if (const auto* p = std::get_if<PowerAdjacent>(&value)) return &p->key;
        return nullptr;
    }
    // The key state of a safe-media or power-adjacent class; false otherwise.
    bool isDown() const {
        if (const auto* s = std::get_if<SafeMedia>(&value)) return s->isDown;
        if (const auto* p = std::get_if<PowerAdjacent>(&value)) return p->isDown;
        return false;
    }
    // "safe", "power", "unknown", "notakey" or "malformed".
    const char* label() const;

    // Equal when the case and its payload match (a key by subtype and key type).
    bool operator==(const SystemKeyClass&) const = default;
};

// Reads system-defined key events and builds the canonical ones this system posts.
namespace SystemDefinedKeyClassifier {

using platform::InputEvent;

SystemKeyClass classify(const InputEvent& event);
// A press or release of a held key with the canonical fields; none when no event can be made.
std::optional<InputEvent> canonicalEvent(const SystemDefinedHeldKey& key, bool isDown);
// The release of a held key: canonicalEvent(key, false).
std::optional<InputEvent> synthesizeUp(const SystemDefinedHeldKey& key);
// A press or release built from raw data words.
std::optional<InputEvent> canonicalEvent(int16_t subtype, int64_t data1, int64_t data2, bool isDown);
// Power (6) and eject (14) sit next to the power function and are handled with care.
bool isPowerAdjacent(const SystemDefinedHeldKey& key);
// One line for traces: "st=8 kt=0 ks=10:0 fl=2560 class=safe", or "ns=nil" for other events.
std::string traceFields(const InputEvent& event);

}  // namespace SystemDefinedKeyClassifier

}  // namespace ferrovel
