#include "FerrovelCore/Mesh/MeshSettingsCodec.h"

#include <cmath>

#include "platform/Foundation/PropertyList.h"

namespace ferrovel {

std::optional<Bytes> MeshSettingsCodec::encode(const Value& value) {
    return platform::encodeBinaryPropertyList(value);
}

std::optional<MeshSettingsCodec::Value> MeshSettingsCodec::decode(ByteView bytes) {
    auto scalar = platform::decodeBinaryPropertyList(bytes);
    if (!scalar) return std::nullopt;
    if (const double* d = std::get_if<double>(&*scalar)) {
        // 2^63 itself is out of range; -2^63 is in.
        constexpr double limit = 9223372036854775808.0;
        if (std::isfinite(*d) && *d == std::floor(*d) && *d >= -limit && *d < limit) {
            return Value(static_cast<int64_t>(*d));
        }
    }
    return *scalar;
}

}  // namespace ferrovel
