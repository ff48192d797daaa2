#pragma once
// The user's standing answer to "send crash reports?", stored and coded as its raw text.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>

namespace ferrovel {

// Raw values "ask", "always", "never".
enum class ReportMode : uint8_t { ask, always, never };

std::string_view rawValue(ReportMode mode);
// The mode whose raw value is exactly the text (letter case counts), or none.
std::optional<ReportMode> ReportModeFromRaw(std::string_view raw);

// Written as the raw text; from_json throws ReportCodingError (typeMismatch for a value that is not
// a string, dataCorrupted for any other text).
void to_json(nlohmann::json& json, ReportMode mode);
void from_json(const nlohmann::json& json, ReportMode& mode);

}  // namespace ferrovel
