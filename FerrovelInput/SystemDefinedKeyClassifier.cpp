#include "FerrovelInput/SystemDefinedKeyClassifier.h"

namespace ferrovel {

using platform::InputEventField;
using platform::InputEventType;

const char* SystemKeyClass::label() const {
    switch (kind()) {
        case Kind::safeMedia:
            return "safe";
        case Kind::powerAdjacent:
            return "power";
        case Kind::unknown:
            return "unknown";
        case Kind::notAKey:
            return "notakey";
        case Kind::malformed:
            break;
    }
    return "malformed";
}

namespace SystemDefinedKeyClassifier {

namespace {

constexpr int16_t keySubtype = 8;
constexpr uint64_t stateDown = 0x0A;
constexpr uint64_t stateUp = 0x0B;

bool isSafeMediaKeyType(uint16_t keyType) {
    switch (keyType) {
        case 0: case 1: case 2: case 3: case 7: case 8: case 9: case 11: case 12: case 13:
        case 16: case 17: case 18: case 19: case 20: case 21: case 22: case 23:
            return true;
        default:
            return false;
    }
}

bool isPowerAdjacentKeyType(uint16_t keyType) { return keyType == 6 || keyType == 14; }

bool isNotAKeySubtype(int16_t subtype) { return subtype == 7 || subtype == 18 || subtype == 19; }

std::optional<bool> stateOf(uint64_t byte) {
    if (byte == stateDown) return true;
    if (byte == stateUp) return false;
    return std::nullopt;
}

// down (true), up (false) or none, from data1's state byte, its low byte, then the same bytes of
// the flags.
std::optional<bool> keyState(uint64_t data1, uint64_t flags) {
    for (uint64_t byte : {(data1 >> 8) & 0xFF, data1 & 0xFF, (flags >> 8) & 0xFF, flags & 0xFF}) {
        if (auto state = stateOf(byte)) return state;
    }
    return std::nullopt;
}

InputEvent makeCanonical(int16_t subtype, uint32_t data1, int64_t data2, bool isDown) {
    InputEvent event(static_cast<InputEventType>(kCGEventTypeSystemDefined));
    event.setLocation({0, 0});
    event.setTimestamp(0);
    event.setFlags(isDown ? 0xA00 : 0xB00);
    event.setIntegerField(InputEventField::sourceUserData, 0);
    event.setIntegerField(InputEventField::systemDefinedSubtype, subtype);
    event.setIntegerField(InputEventField::systemDefinedData2, data2);
    event.setIntegerField(InputEventField::systemDefinedData1, data1);
    return event;
}

}  // namespace

SystemKeyClass classify(const InputEvent& event) {
    if (rawValue(event.type()) != kCGEventTypeSystemDefined) return SystemKeyClass::malformed();
    const auto subtype = static_cast<int16_t>(event.integerField(InputEventField::systemDefinedSubtype));
    const int64_t data1 = event.integerField(InputEventField::systemDefinedData1);
    const int64_t data2 = event.integerField(InputEventField::systemDefinedData2);
    if (isNotAKeySubtype(subtype)) return SystemKeyClass::notAKey();
    if (subtype != keySubtype) return SystemKeyClass::malformed();
    const auto state = keyState(static_cast<uint64_t>(data1), event.flags());
    if (!state) return SystemKeyClass::malformed();
    const SystemDefinedHeldKey key = SystemDefinedHeldKey::fromKeyDown(subtype, data1, data2);
    if (isSafeMediaKeyType(key.keyType)) return SystemKeyClass::safeMedia(key, *state);
    if (isPowerAdjacentKeyType(key.keyType)) return SystemKeyClass::powerAdjacent(key, *state);
    return SystemKeyClass::unknown();
}

std::optional<InputEvent> canonicalEvent(const SystemDefinedHeldKey& key, bool isDown) {
    const uint32_t data1 = (uint32_t{key.keyType} << 16) | (isDown ? 0x0A00u : 0x0B00u) |
                           (static_cast<uint32_t>(key.releaseData1) & 0xFF);
    return makeCanonical(key.subtype, data1, key.data2, isDown);
}

std::optional<InputEvent> synthesizeUp(const SystemDefinedHeldKey& key) { return canonicalEvent(key, false); }

std::optional<InputEvent> canonicalEvent(int16_t subtype, int64_t data1, int64_t data2, bool isDown) {
    const uint32_t low = static_cast<uint32_t>(data1);
    const uint32_t canonical = (low & ~0xFF00u) | (isDown ? 0x0A00u : 0x0B00u);
    return makeCanonical(subtype, canonical, data2, isDown);
}

bool isPowerAdjacent(const SystemDefinedHeldKey& key) { return isPowerAdjacentKeyType(key.keyType); }

std::string traceFields(const InputEvent& event) {
    if (rawValue(event.type()) != kCGEventTypeSystemDefined) return "ns=nil";
    const auto subtype = static_cast<int16_t>(event.integerField(InputEventField::systemDefinedSubtype));
    const auto data1 = static_cast<uint32_t>(event.integerField(InputEventField::systemDefinedData1));
    return "st=" + std::to_string(subtype) + " kt=" + std::to_string(data1 >> 16) +
           " ks=" + std::to_string((data1 >> 8) & 0xFF) + ":" + std::to_string(data1 & 0xFF) +
           " fl=" + std::to_string(event.flags()) + " class=" + classify(event).label();
}

}  // namespace SystemDefinedKeyClassifier

}  // namespace ferrovel
