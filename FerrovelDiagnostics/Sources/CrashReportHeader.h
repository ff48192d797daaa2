#pragma once
// The application version and build a crash or hang report names on its first line, a JSON object.

#include <optional>
#include <string>
#include <string_view>

namespace ferrovel {

namespace CrashReportHeader {

struct Info {
    std::string appVersion;  // "app_version"
    std::string appBuild;    // "build_version"
    bool operator==(const Info&) const = default;
};

// The header's version and build; none when the text has no line feed ending a first line, the
// first line is not a JSON object, or either field is missing or not a string. A carriage return
// and line feed pair is one character, not a line end, so it never ends the header.
std::optional<Info> parse(std::string_view ips);

}  // namespace CrashReportHeader

}  // namespace ferrovel
