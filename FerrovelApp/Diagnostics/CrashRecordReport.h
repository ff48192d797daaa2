#pragma once
// The crash report the launch files for the previous run's crash record: one "Ferrovel-<UTC
// stamp>.ips" in the report spool, a header line and a JSON body, which the diagnostics pipeline
// then finds, signs and offers as a new crash. Nothing else on this system writes such reports.
//
// Symbols are not resolved here: a frame of the executable carries its offset within it, which
// resolves offline (addr2line -e ferrovel). The dying run's other mappings are gone, so only the
// executable is named.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ferrovel {

namespace CrashRecordReport {

// The executable the frames are placed in: its file name and the bytes its loadable segments span.
struct ExecutableImage {
    std::string name;
    uint64_t span = 0;
    bool operator==(const ExecutableImage&) const = default;
};

// The version and build a report names when the record itself names none.
struct Build {
    std::string shortVersion;
    std::string build;
    bool operator==(const Build&) const = default;
};

// This process's executable.
ExecutableImage currentExecutable();

// The report of the crash log's text: from its first signal record (an uncaught-exception record
// before it makes the crash "EXC_CRASH"); none when the text holds no record at all.
std::optional<std::string> reportText(std::string_view lastWords, const ExecutableImage& image,
                                      const Build& build);

// "Ferrovel-YYYY-MM-DD-HHMMSS.ips" for the UTC time.
std::string fileName(int64_t unixSeconds);

// Writes the report of the text into the spool folder (made private), named after the record's time
// (nowSeconds when it names none), dated (its modification time) at that time unless it lies after
// nowSeconds, and never over an existing report. The file written; none when the text holds no
// record or the write failed.
std::optional<std::filesystem::path> write(const std::filesystem::path& spool, std::string_view lastWords,
                                           const ExecutableImage& image, const Build& build,
                                           int64_t nowSeconds);

}  // namespace CrashRecordReport

}  // namespace ferrovel
