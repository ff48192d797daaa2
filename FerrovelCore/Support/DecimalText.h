#pragma once
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>

namespace ferrovel {

// A base-10 integer as stored text carries it: an optional leading sign, then one or more ASCII digits
// and nothing else. Nothing when the text is not of that form.
struct DecimalMagnitude {
    bool negative = false;
    uint64_t magnitude = 0;
};
std::optional<DecimalMagnitude> parseDecimalMagnitude(std::string_view text);

// The same text read as a T: nothing when it does not fit. An unsigned T takes no minus sign, not
// even before a zero.
template <std::integral T>
requires(!std::same_as<T, bool>) std::optional<T> parseDecimalInteger(std::string_view text) {
    const std::optional<DecimalMagnitude> parsed = parseDecimalMagnitude(text);
    if (!parsed)
        return std::nullopt;
    if (parsed->negative) {
        if constexpr (std::is_unsigned_v<T>) {
            return std::nullopt;
        } else {
            const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<T>::max()) + 1;
            if (parsed->magnitude > limit)
                return std::nullopt;
            return static_cast<T>(static_cast<int64_t>(0 - parsed->magnitude));
        }
    }
    if (parsed->magnitude > static_cast<uint64_t>(std::numeric_limits<T>::max()))
        return std::nullopt;
    return static_cast<T>(parsed->magnitude);
}

}  // namespace ferrovel
