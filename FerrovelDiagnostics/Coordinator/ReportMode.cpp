/*
 * Converts the mode to and from its raw text, with rawValue as the single table that parsing and
 * JSON coding both rely on.
 */
#include "FerrovelDiagnostics/Coordinator/ReportMode.h"

#include <nlohmann/json.hpp>
#include <string>

#include "FerrovelDiagnostics/Envelope/ReportCoding.h"

namespace ferrovel {

std::string_view rawValue(ReportMode mode) {
    switch (mode) {
        case ReportMode::ask:
            return "ask";
        case ReportMode::always:
            return "always";
        case ReportMode::never:
            return "never";
    }
    // A value outside the enumerators falls back to asking the user.
    return "ask";
}

std::optional<ReportMode> ReportModeFromRaw(std::string_view raw) {
    // Compares against rawValue itself, so reading and writing cannot differ; "Ask" matches
    // nothing.
    for (const ReportMode mode : {ReportMode::ask, ReportMode::always, ReportMode::never})
        if (rawValue(mode) == raw)
            return mode;
    return std::nullopt;
}

void to_json(nlohmann::json& json, ReportMode mode) {
    json = std::string(rawValue(mode));
}

void from_json(const nlohmann::json& json, ReportMode& mode) {
    if (!json.is_string())
        throw ReportCodingError(ReportCodingError::Kind::typeMismatch, {}, "expected a string");
    const auto parsed = ReportModeFromRaw(json.get_ref<const std::string&>());
    if (!parsed)
        throw ReportCodingError(ReportCodingError::Kind::dataCorrupted, {}, "not a report mode");
    // Assigned only after both checks, so a throw leaves the caller's mode unchanged.
    mode = *parsed;
}

}  // namespace ferrovel
