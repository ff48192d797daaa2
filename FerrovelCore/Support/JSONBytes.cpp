/*
 * Converts bytes to a JSON array of integers and back, refusing the whole array at the first bad
 * element.
 */
#include "FerrovelCore/Support/JSONBytes.h"

namespace ferrovel {

nlohmann::json jsonByteArray(ByteView bytes) {
    nlohmann::json out = nlohmann::json::array();
    for (const uint8_t b : bytes)
        out.push_back(b);
    return out;
}

std::optional<Bytes> bytesFromJSONArray(const nlohmann::json& value) {
    if (!value.is_array())
        return std::nullopt;
    Bytes out;
    out.reserve(value.size());
    for (const auto& element : value) {
        if (!element.is_number_integer())
            return std::nullopt;
        // An unsigned value too large for int64_t, such as 18446744073709551615, turns negative
        // here and fails the range test.
        const auto number = element.get<int64_t>();
        if (number < 0 || number > 255)
            return std::nullopt;
        out.push_back(static_cast<uint8_t>(number));
    }
    return out;
}

}  // namespace ferrovel
