#pragma once
// The launch-time side of crash capture. Once per process, early in launch on the main thread, it
// moves developer logs left in older folders, takes (reads, logs and empties) the crash record the
// previous run wrote while dying and files it as a crash report in the spool, reopens the crash log
// for appending, installs the uncaught-exception record and the fatal-signal handlers, and notes
// which crash reports appeared since the last launch. It only logs and writes local files.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "FerrovelApp/Diagnostics/FerrovelStorageLayout.h"
#include "platform/Foundation/Clock.h"
#include "platform/Foundation/Defaults.h"
#include "platform/Log/Logger.h"

namespace ferrovel {

// What a crash report says of its crash, in one line.
struct DiagnosticReportSummary {
    std::string exceptionType = "unknown";
    std::optional<std::string> signal;
    std::string topSymbol = "?";
    std::optional<std::string> captureTime;
    bool operator==(const DiagnosticReportSummary&) const = default;

    // The report's summary; none without a header line or a JSON object after it.
    static std::optional<DiagnosticReportSummary> parse(std::string_view ips);
    // "<type> [<signal>] <top symbol> [@ <capture time>]".
    std::string line() const;
};

class CrashLastWords {
public:
    struct Dependencies {
        FerrovelStorageLayout layout;
        // The crash report spool the diagnostics pipeline reads.
        std::filesystem::path reportSpool;
        std::shared_ptr<platform::DefaultsStore> defaults;
        std::shared_ptr<platform::Clock> clock;
        // The program's version and build number, "?" when it has none.
        std::string shortVersion;
        std::string build;
    };

    static constexpr const char* lastCrashScanKey = "app.ferrovel.lastCrashScan";
    static constexpr int64_t maxCrashLogBytes = 1'048'576;

    // The whole launch step; second and later calls in a process return at once. Never throws.
    static void installAtLaunch(const Dependencies& dependencies) noexcept;

    // The steps, for the launch and its tests.

    // Reads at most maxBytes of the regular file (never through a symbolic link) and empties it;
    // the bytes as UTF-8 with invalid sequences replaced. None when it cannot be opened, is not a
    // regular file, is empty, cannot be read or cannot be emptied.
    static std::optional<std::string> readAndTruncate(const std::filesystem::path& file, int64_t maxBytes);
    // Reads and empties the previous run's crash log, logs it (as private text) and files it as a
    // crash report in the spool; the text, none when there was none.
    static std::optional<std::string> takePriorCrashRecord(const Dependencies& dependencies);
    // Opens the crash log for appending (0600, created, never through a symbolic link, emptied when
    // over maxCrashLogBytes); the descriptor, -1 when it is not a regular file or cannot be opened.
    static int openCrashLog(const std::filesystem::path& file);
    // " build=<version>(<build>) pid=", each missing value "?".
    static std::string buildPrefix(std::string_view shortVersion, std::string_view build);
    // The uncaught-exception record, as appended (with its final newline).
    static std::string uncaughtExceptionRecord(int64_t unixSeconds, int64_t pid,
                                               std::string_view shortVersion, std::string_view build,
                                               std::string_view name, std::optional<std::string_view> reason,
                                               const std::vector<std::string>& stack);
    // Logs the newest crash report of the spool that appeared since the last scan and moves the
    // stored scan date forward; the first scan ever only stores the date.
    static void scanPriorDiagnosticReports(const std::filesystem::path& spool,
                                           platform::DefaultsStore& defaults, int64_t nowMs,
                                           const platform::Logger& log);

private:
    // Called by std::terminate: appends the record of the exception in flight, then aborts.
    [[noreturn]] static void onTerminate() noexcept;
};

}  // namespace ferrovel
