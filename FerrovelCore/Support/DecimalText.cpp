#include "FerrovelCore/Support/DecimalText.h"

#include <algorithm>
#include <charconv>

namespace ferrovel {

std::optional<DecimalMagnitude> parseDecimalMagnitude(std::string_view text) {
    DecimalMagnitude parsed;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        parsed.negative = text[0] == '-';
        text.remove_prefix(1);
    }
    // from_chars alone would take a second minus sign and stop at the first non-digit.
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed.magnitude);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return parsed;
}

}  // namespace ferrovel
