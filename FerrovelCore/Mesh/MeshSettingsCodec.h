#pragma once
// Turns one shared setting's value into the bytes of its replicated entry and back: the value alone,
// as the top object of a binary property list.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "FerrovelCore/Bytes.h"

namespace ferrovel {

struct MeshSettingsCodec {
    // A setting's value. Equality is same case and equal payload; a NaN double never equals anything,
    // and true is not the integer 1.
    using Value = std::variant<bool, int64_t, double, std::string>;

    // None when the value cannot be written (a string that is not valid UTF-8).
    static std::optional<Bytes> encode(const Value& value);
    // None for bytes that are not a binary property list holding one scalar. A real with an integral
    // value that fits 64 signed bits comes back as an integer.
    static std::optional<Value> decode(ByteView bytes);
};

}  // namespace ferrovel
