#pragma once
// The application's own log lines around an incident, for a report: bounded in time and size, and
// classified as the log text, the text cut at the size cap, or the reason no log is attached.
//
// This system has no unified log tool: the lines come from the application's log store (the file
// platform::Logger::setStoreFile keeps, and its predecessor ".1"), read through the bounded reader.
// The store's lines are selected as the tool's query would select them, then classified by the same
// rules as the tool's output.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "FerrovelDiagnostics/Envelope/ReportEnvelope.h"
#include "FerrovelDiagnostics/Process/SystemProcessRunner.h"

namespace ferrovel {

class UnifiedLogHarvester {
public:
    // The other system's log tool and how it is run.
    static constexpr std::string_view executable = "/usr/bin/log";
    static constexpr double timeout = 20;
    // Bytes of log text kept.
    static constexpr int64_t maxBytes = 2'000'000;
    // How far past the incident the selected range ends, in seconds.
    static constexpr int64_t postIncidentBuffer = 60;
    // The log subsystems selected: every one whose name begins with this.
    static constexpr std::string_view subsystemPrefix = "app.ferrovel";
    // The size the application's log store file rotates at.
    static constexpr uint64_t storeRotationBytes = 8 * 1024 * 1024;
    // The largest store file read: a store file passes its rotation size by a line at most.
    static constexpr int64_t maxStoreFileBytes = 4 * storeRotationBytes;

    // The application's log store: $XDG_STATE_HOME/ferrovel/log/ferrovel.log.
    static std::filesystem::path defaultStoreFile();

    // storeFile: the log store's current file; its predecessor is storeFile + ".1".
    explicit UnifiedLogHarvester(std::filesystem::path storeFile) : storeFile_(std::move(storeFile)) {}

    // The log tool's argument list for the lines from window seconds before the incident to
    // postIncidentBuffer after it, the times in this system's local time zone.
    static std::vector<std::string> arguments(ReportDate around, double window);

    // The store's lines of the application's subsystems stamped from window seconds before the
    // incident to postIncidentBuffer after it. Never throws.
    HarvestedLog harvest(ReportDate around, double window) const;

    // What a log gathering gave, as a report carries it: none (it could not be started) is
    // permissionDenied; then a time-out, a failure (permissionDenied when its message says so, else
    // harvesterFailed), no entries or a last entry more than 360 seconds past the incident
    // (rolledOut); else the text, or the truncated text when the output was cut.
    static HarvestedLog classify(const std::optional<ProcessResult>& run, ReportDate around);

    // What the store holds for the range, in the form a run of the log tool gives it.
    ProcessResult readStore(ReportDate start, ReportDate end) const;

private:
    std::filesystem::path storeFile_;
};

}  // namespace ferrovel
