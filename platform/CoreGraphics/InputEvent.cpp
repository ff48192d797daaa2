#include "platform/CoreGraphics/InputEvent.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace ferrovel::platform {

namespace {

int64_t saturatingTruncate(double value) {
    if (std::isnan(value)) return 0;
    // 2^63 is exactly representable; anything at or above it saturates.
    if (value >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
    if (value <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(value);
}

void put(std::vector<uint8_t>& out, uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// A bounds-checked big-endian cursor; every read reports a shortfall instead of reading past the end.
struct Cursor {
    std::span<const uint8_t> bytes;
    size_t at = 0;
    bool take(int count, uint64_t& value) {
        if (bytes.size() - at < static_cast<size_t>(count)) return false;
        value = 0;
        for (int i = 0; i < count; ++i) value = (value << 8) | bytes[at + i];
        at += static_cast<size_t>(count);
        return true;
    }
};

}  // namespace

bool InputEvent::isMouseType(InputEventType type) {
    switch (type) {
        case InputEventType::leftMouseDown:
        case InputEventType::leftMouseUp:
        case InputEventType::rightMouseDown:
        case InputEventType::rightMouseUp:
        case InputEventType::mouseMoved:
        case InputEventType::leftMouseDragged:
        case InputEventType::rightMouseDragged:
        case InputEventType::otherMouseDown:
        case InputEventType::otherMouseUp:
        case InputEventType::otherMouseDragged:
            return true;
        default:
            return false;
    }
}

std::optional<InputEvent> InputEvent::makeMouseEvent(InputEventType type, InputEventLocation location,
                                                     uint32_t button) {
    if (!isMouseType(type)) return std::nullopt;
    InputEvent event(type);
    event.setLocation(location);
    event.setIntegerField(InputEventField::mouseButtonNumber, button);
    return event;
}

const InputEvent::Field* InputEvent::find(uint32_t number) const {
    auto it = std::lower_bound(fields_.begin(), fields_.end(), number,
                               [](const Field& f, uint32_t n) { return f.number < n; });
    if (it == fields_.end() || it->number != number) return nullptr;
    return &*it;
}

void InputEvent::store(uint32_t number, FieldKind kind, uint64_t bits) {
    auto it = std::lower_bound(fields_.begin(), fields_.end(), number,
                               [](const Field& f, uint32_t n) { return f.number < n; });
    if (it != fields_.end() && it->number == number) {
        it->kind = kind;
        it->bits = bits;
        return;
    }
    fields_.insert(it, Field{number, kind, bits});
}

int64_t InputEvent::integerField(uint32_t field) const {
    const Field* f = find(field);
    if (f == nullptr) return 0;
    if (f->kind == FieldKind::integer) return static_cast<int64_t>(f->bits);
    return saturatingTruncate(std::bit_cast<double>(f->bits));
}

double InputEvent::doubleField(uint32_t field) const {
    const Field* f = find(field);
    if (f == nullptr) return 0;
    if (f->kind == FieldKind::real) return std::bit_cast<double>(f->bits);
    return static_cast<double>(static_cast<int64_t>(f->bits));
}

void InputEvent::setIntegerField(uint32_t field, int64_t value) {
    store(field, FieldKind::integer, static_cast<uint64_t>(value));
}

void InputEvent::setDoubleField(uint32_t field, double value) {
    store(field, FieldKind::real, std::bit_cast<uint64_t>(value));
}

bool InputEvent::hasField(uint32_t field) const { return find(field) != nullptr; }

std::optional<std::vector<uint8_t>> InputEvent::serialized() const {
    if (fields_.size() > maxSerializedFields) return std::nullopt;
    std::vector<uint8_t> out;
    out.reserve(fixedSerializedSize + fields_.size() * serializedFieldSize);
    out.push_back(serializationVersion);
    put(out, rawValue(type_), 4);
    put(out, flags_, 8);
    put(out, timestamp_, 8);
    put(out, std::bit_cast<uint64_t>(location_.x), 8);
    put(out, std::bit_cast<uint64_t>(location_.y), 8);
    out.push_back(static_cast<uint8_t>(fields_.size()));
    for (const Field& f : fields_) {
        put(out, f.number, 4);
        out.push_back(static_cast<uint8_t>(f.kind));
        put(out, f.bits, 8);
    }
    return out;
}

std::optional<InputEvent> InputEvent::fromSerialized(std::span<const uint8_t> bytes) {
    if (bytes.size() < fixedSerializedSize || bytes.size() > maxSerializedSize) return std::nullopt;
    Cursor c{bytes};
    uint64_t version = 0, type = 0, flags = 0, timestamp = 0, x = 0, y = 0, count = 0;
    if (!c.take(1, version) || version != serializationVersion) return std::nullopt;
    if (!c.take(4, type) || !c.take(8, flags) || !c.take(8, timestamp) || !c.take(8, x) || !c.take(8, y) ||
        !c.take(1, count)) {
        return std::nullopt;
    }
    if (count > maxSerializedFields) return std::nullopt;
    // The count fixes the exact length: nothing may be missing and nothing may follow.
    if (bytes.size() != fixedSerializedSize + count * serializedFieldSize) return std::nullopt;
    const InputEventLocation location{std::bit_cast<double>(x), std::bit_cast<double>(y)};
    if (!std::isfinite(location.x) || !std::isfinite(location.y)) return std::nullopt;

    InputEvent event(static_cast<InputEventType>(static_cast<uint32_t>(type)));
    event.flags_ = flags;
    event.timestamp_ = timestamp;
    event.location_ = location;
    event.fields_.reserve(count);
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t number = 0, kind = 0, bits = 0;
        if (!c.take(4, number) || !c.take(1, kind) || !c.take(8, bits)) return std::nullopt;
        if (kind != static_cast<uint8_t>(FieldKind::integer) && kind != static_cast<uint8_t>(FieldKind::real)) {
            return std::nullopt;
        }
        if (!event.fields_.empty() && event.fields_.back().number >= number) return std::nullopt;
        event.fields_.push_back(
            Field{static_cast<uint32_t>(number), static_cast<FieldKind>(static_cast<uint8_t>(kind)), bits});
    }
    return event;
}

bool InputEvent::operator==(const InputEvent& other) const {
    if (type_ != other.type_ || flags_ != other.flags_ || timestamp_ != other.timestamp_ ||
        location_ != other.location_ || fields_.size() != other.fields_.size()) {
        return false;
    }
    for (size_t i = 0; i < fields_.size(); ++i) {
        const Field& a = fields_[i];
        const Field& b = other.fields_[i];
        if (a.number != b.number || a.kind != b.kind || a.bits != b.bits) return false;
    }
    return true;
}

}  // namespace ferrovel::platform
