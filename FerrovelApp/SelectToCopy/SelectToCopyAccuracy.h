#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace ferrovel {

// How eagerly copy-on-select takes a selection: only clear gestures, the usual ones, or anything that
// looks like a selection. Stored as its raw text.
enum class SelectToCopyAccuracy : uint8_t { precise, balanced, aggressive };

inline constexpr std::array<SelectToCopyAccuracy, 3> allSelectToCopyAccuracies = {
    SelectToCopyAccuracy::precise, SelectToCopyAccuracy::balanced, SelectToCopyAccuracy::aggressive};

// "precise", "balanced" or "aggressive".
std::string_view rawValue(SelectToCopyAccuracy accuracy);
// The case whose raw text this is exactly; none for any other text.
std::optional<SelectToCopyAccuracy> SelectToCopyAccuracyFromRaw(std::string_view raw);

}  // namespace ferrovel
