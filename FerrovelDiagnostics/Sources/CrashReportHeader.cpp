/*
 * Parses a report's first line as JSON and takes two string fields from it, giving none unless
 * both are there.
 */
#include "FerrovelDiagnostics/Sources/CrashReportHeader.h"

#include <nlohmann/json.hpp>

namespace ferrovel {

std::optional<CrashReportHeader::Info> CrashReportHeader::parse(std::string_view ips) {
    size_t end = ips.find('\n');
    // A feed after a carriage return is passed over, so the text handed to the JSON parser may
    // span several such lines.
    while (end != std::string_view::npos && end > 0 && ips[end - 1] == '\r')
        end = ips.find('\n', end + 1);
    if (end == std::string_view::npos)
        return std::nullopt;
    // Exceptions are off; bad JSON yields a discarded value.
    const auto header = nlohmann::json::parse(ips.substr(0, end), nullptr, false);
    if (header.is_discarded() || !header.is_object())
        return std::nullopt;
    const auto version = header.find("app_version");
    const auto build = header.find("build_version");
    if (version == header.end() || !version->is_string() || build == header.end() || !build->is_string())
        return std::nullopt;
    return Info{version->get<std::string>(), build->get<std::string>()};
}

}  // namespace ferrovel
