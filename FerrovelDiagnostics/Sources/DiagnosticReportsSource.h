#pragma once
// The folder pair the application's crash and hang reports are spooled in (the top folder and its
// "Retired" subfolder): their listing and the bounded read of one report.
//
// Nothing on this system writes such reports for us: the application files its own, from the crash
// record of the previous run, at the next launch.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "FerrovelDiagnostics/Sources/CrashReportScanner.h"

namespace ferrovel {

class DiagnosticReportsSource {
public:
    static constexpr int64_t maxReportBytes = 750'000;
    static constexpr std::string_view truncationMarker = "[Ferrovel: diagnostic report truncated]";

    explicit DiagnosticReportsSource(std::filesystem::path directory) : directory_(std::move(directory)) {}

    // The application's own spool: $XDG_STATE_HOME/ferrovel/DiagnosticReports.
    static std::filesystem::path defaultDirectory();

    const std::filesystem::path& directory() const { return directory_; }

    // The files of the top folder, then those of "Retired", each name once (the top folder's entry
    // wins). Hidden files and folders are left out; a folder that cannot be listed adds nothing.
    ReportListing listing() const;
    // The report's text, at most maxReportBytes with the marker after a cut, from the top folder or,
    // failing that, from "Retired". None for a name that is not one bare file name, or a failed read.
    std::optional<std::string> text(const std::string& fileName) const;

private:
    std::filesystem::path directory_;
};

}  // namespace ferrovel
