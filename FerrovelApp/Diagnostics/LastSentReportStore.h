#pragma once
// The copy of the last report that reached the report service: one private file,
// "lastSentReport.json", in the diagnostics folder, holding the very bytes that were uploaded. The
// coordinator's recorder is its only writer; the General pane reads it back. Any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "FerrovelDiagnostics/Envelope/ReportEnvelope.h"

namespace ferrovel::LastSentReportStore {

constexpr std::string_view fileName = "lastSentReport.json";
// The largest file read back: the upload cap with room for the encoder's escapes.
constexpr int64_t maxFileBytes = 1'065'536;

// The diagnostics folder (the one the coordinator's state lives in); none when the application's
// data folder cannot be used. The "Diagnostics" folder itself is not made here.
std::optional<std::filesystem::path> defaultDirectory();
// Makes the folder private, replaces the file atomically with the bytes and makes it private.
// Failures are dropped: the earlier file, if any, stays as it was.
void record(std::string_view bytes, const std::filesystem::path& folder);
// The one envelope in the folder's file; none when it is missing, larger than maxFileBytes,
// unreadable or not an envelope.
std::optional<ReportEnvelope> load(const std::filesystem::path& folder);

}  // namespace ferrovel::LastSentReportStore
