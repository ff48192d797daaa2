/*
 * Handles a crash from both ends: at launch it collects what the previous run left, and on an
 * uncaught exception it appends a record for the next launch to collect. Both use the same log
 * file, so the old text is read and cleared before the file is opened for appending and the
 * handlers go in. The terminate handler takes no arguments, so the version, build and exception
 * record reach it through file-level state filled in beforehand. Reports in the spool are tracked
 * separately, by a modification date kept in the defaults store.
 */
#include "FerrovelApp/Diagnostics/CrashLastWords.h"

#include <cxxabi.h>
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <nlohmann/json.hpp>
#include <typeinfo>

#include "FerrovelApp/Diagnostics/CrashRecordReport.h"
#include "FerrovelDiagnostics/Sources/BoundedFileReader.h"
#include "FerrovelDiagnostics/Sources/DiagnosticReportsSource.h"
#include "FerrovelDiagnostics/State/PrivateFiles.h"
#include "crash-capture/CrashCapture.h"
#include "crash-capture/CrashSignals.h"

namespace ferrovel {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Process state: set once, on the launch thread, before the handlers that read it are installed.
std::atomic<bool> installed{false};
// Stays open once set, because a dying process writes through it; -1 means no log could be opened.
int crashLogFD = -1;
// Strings rather than views, so that onTerminate does not depend on the lifetime of the launch
// dependencies.
std::string recordVersion = "?";
std::string recordBuild = "?";

// Written when even building the exception's record fails.
constexpr std::string_view fallbackExceptionRecord =
    "[?] pid=? build=?(?) kind=NSException\nname=?\nreason=?\nstack=\n---\n";

// Built on first use, so it does not depend on the order in which static objects are initialized.
const platform::Logger& crashLog() {
    static const platform::Logger log("app.ferrovel.app", "crash");
    return log;
}

std::string orUnknown(std::string_view value) {
    return value.empty() ? std::string("?") : std::string(value);
}

// The readable name of a type ("std::runtime_error").
std::string typeName(const std::type_info* type) {
    if (type == nullptr)
        return "unknown";
    int status = 0;
    // The demangler allocates its result with malloc, hence free below, which accepts null. When
    // demangling fails the raw mangled name is used instead.
    char* demangled = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : type->name();
    std::free(demangled);
    return name;
}

int64_t milliseconds(ReportDate date) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
}

// A member of the wrong type counts as absent. Checking before get matters, since get throws on a
// mismatch and parse is meant to return a partial summary.
std::optional<std::string> stringMember(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

// The first line is skipped without being looked at; only the JSON object after it counts. Once
// that object parses, a missing or odd member just leaves its default in the summary, so the
// result can be as bare as "unknown ?".
std::optional<DiagnosticReportSummary> DiagnosticReportSummary::parse(std::string_view ips) {
    const size_t newline = ips.find('\n');
    if (newline == std::string_view::npos)
        return std::nullopt;
    std::string_view body = ips.substr(newline + 1);
    // JSON allows space, tab, line feed and carriage return around a document, but not vertical
    // tab or form feed, so these are trimmed before parsing.
    const auto space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    };
    while (!body.empty() && space(body.front()))
        body.remove_prefix(1);
    while (!body.empty() && space(body.back()))
        body.remove_suffix(1);
    if (body.empty())
        return std::nullopt;
    // The last argument turns parse exceptions off: malformed text gives a discarded value, which
    // is tested next.
    const json document = json::parse(body.begin(), body.end(), nullptr, false);
    if (document.is_discarded() || !document.is_object())
        return std::nullopt;
    DiagnosticReportSummary summary;
    if (const auto exception = document.find("exception");
        exception != document.end() && exception->is_object()) {
        summary.exceptionType = stringMember(*exception, "type").value_or("unknown");
        summary.signal = stringMember(*exception, "signal");
    }
    summary.captureTime = stringMember(document, "captureTime");
    const auto threads = document.find("threads");
    if (threads == document.end() || !threads->is_array())
        return summary;
    const json* thread = nullptr;
    // An integer index settles the choice even when it is out of range: with 3 threads, index 3
    // selects none and the "triggered" flags are not consulted. The flags are searched only when
    // the index is absent or not an integer.
    if (const auto index = document.find("faultingThread");
        index != document.end() && index->is_number_integer()) {
        const int64_t i = index->get<int64_t>();
        if (i >= 0 && uint64_t(i) < threads->size())
            thread = &(*threads)[size_t(i)];
    } else {
        for (const auto& candidate : *threads) {
            if (!candidate.is_object())
                continue;
            const auto triggered = candidate.find("triggered");
            if (triggered != candidate.end() && triggered->is_boolean() && triggered->get<bool>()) {
                thread = &candidate;
                break;
            }
        }
    }
    if (thread == nullptr || !thread->is_object())
        return summary;
    const auto frames = thread->find("frames");
    if (frames == thread->end() || !frames->is_array())
        return summary;
    // Frames without a symbol name are passed over, so the result is the first named frame, not
    // necessarily frame 0.
    for (const auto& frame : *frames)
        if (frame.is_object())
            if (const auto symbol = stringMember(frame, "symbol"); symbol && !symbol->empty()) {
                summary.topSymbol = *symbol;
                break;
            }
    return summary;
}

// With type "EXC_CRASH", signal "SIGABRT", symbol "main" and no capture time this gives "EXC_CRASH
// SIGABRT main".
std::string DiagnosticReportSummary::line() const {
    std::string text = exceptionType;
    if (signal)
        text += " " + *signal;
    text += " " + topSymbol;
    if (captureTime)
        text += " @ " + *captureTime;
    return text;
}

std::optional<std::string> CrashLastWords::readAndTruncate(const fs::path& file, int64_t maxBytes) {
    if (maxBytes < 0)
        return std::nullopt;
    // Non-blocking only for the open: a pipe put in the crash log's place never holds the launch.
    const int fd = ::open(file.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    // The checks use the open descriptor, not the path, so they describe the very file that is
    // read and emptied below.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
        ::close(fd);
        return std::nullopt;
    }
    // A file of 3,000,000 bytes with a limit of 1,048,576 yields its first 1,048,576 bytes; the
    // truncation below discards the rest too.
    const size_t wanted = size_t(std::min<int64_t>(st.st_size, maxBytes));
    std::string bytes(wanted, '\0');
    size_t have = 0;
    while (have < wanted) {
        const ssize_t n = ::read(fd, bytes.data() + have, wanted - have);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ::close(fd);
            return std::nullopt;
        }
        // The file may have shrunk since fstat; what was read so far is kept and the buffer cut to
        // it.
        if (n == 0)
            break;
        have += size_t(n);
    }
    bytes.resize(have);
    // What cannot be cleared is not reported: it would be reported again at every launch.
    if (::ftruncate(fd, 0) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    ::close(fd);
    if (bytes.empty())
        return std::nullopt;
    return lenientUTF8WithinLimit(bytes, bytes.size());
}

// The log is already empty when the report is filed, so a failed filing is not retried at the next
// launch; the text is still logged and returned.
std::optional<std::string> CrashLastWords::takePriorCrashRecord(const Dependencies& dependencies) {
    auto text = readAndTruncate(dependencies.layout.lastCrashFile(), maxCrashLogBytes);
    if (!text)
        return std::nullopt;
    // Addresses and the user's build: private.
    crashLog().error("prior fatal crash marker: {}", platform::priv(*text));
    // Milliseconds become whole seconds; without a clock the time is 0.
    const int64_t nowSeconds = dependencies.clock ? int64_t(dependencies.clock->wallClockMs() / 1000) : 0;
    if (const auto report =
            CrashRecordReport::write(dependencies.reportSpool, *text, CrashRecordReport::currentExecutable(),
                                     {dependencies.shortVersion, dependencies.build}, nowSeconds))
        crashLog().notice("crash report filed: {}", report->filename().string());
    return text;
}

int CrashLastWords::openCrashLog(const fs::path& file) {
    // O_CREAT makes the file but not its parent directory, so the directory step comes first.
    preparePrivateDirectory(file.parent_path());
    const int fd =
        ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0)
        return -1;
    struct stat st {};
    // The mode given to open applies only to a newly created file, so fchmod sets it on an
    // existing one. F_SETFL replaces the status flags, which drops O_NONBLOCK and must name
    // O_APPEND again to keep it. A failure in any step closes the descriptor.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::fchmod(fd, 0600) != 0 ||
        ::fcntl(fd, F_SETFL, O_APPEND) != 0 || (st.st_size > maxCrashLogBytes && ::ftruncate(fd, 0) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Version "1.2" with an empty build gives " build=1.2(?) pid=".
std::string CrashLastWords::buildPrefix(std::string_view shortVersion, std::string_view build) {
    return " build=" + orUnknown(shortVersion) + "(" + orUnknown(build) + ") pid=";
}

// For time 0, pid 7, version "1.2" and build "34" the first line is "[1970-01-01T00:00:00Z] pid=7
// build=1.2(34) kind=NSException". Name, reason and stack follow on a line each, with frames
// joined by " | ", and "---" closes the record. A missing reason becomes "?", while an empty one
// stays empty.
std::string CrashLastWords::uncaughtExceptionRecord(int64_t unixSeconds, int64_t pid,
                                                    std::string_view shortVersion, std::string_view build,
                                                    std::string_view name,
                                                    std::optional<std::string_view> reason,
                                                    const std::vector<std::string>& stack) {
    const time_t t = static_cast<time_t>(unixSeconds);
    struct tm parts {};
    // Broken down as UTC, which the literal Z in the stamp promises.
    gmtime_r(&t, &parts);
    char stamp[32];
    const size_t length = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &parts);
    std::string record = "[" + std::string(stamp, length) + "] pid=" + std::to_string(pid) +
                         " build=" + orUnknown(shortVersion) + "(" + orUnknown(build) + ") kind=NSException";
    record += "\nname=" + std::string(name);
    record += "\nreason=" + (reason ? std::string(*reason) : std::string("?"));
    record += "\nstack=";
    for (size_t i = 0; i < stack.size(); ++i)
        record += (i == 0 ? "" : " | ") + stack[i];
    record += "\n---\n";
    return record;
}

// Without an exception in flight, as after a direct call to std::terminate, nothing is written
// here and the process just aborts.
void CrashLastWords::onTerminate() noexcept {
    if (const std::exception_ptr current = std::current_exception()) {
        std::string record;
        try {
            std::string name = typeName(abi::__cxa_current_exception_type());
            std::optional<std::string> reason;
            try {
                // Rethrowing into a nested try is how the exception's type is recovered from the
                // pointer. A FerrovelException supplies its own name in place of the C++ type
                // name; a thrown value outside both handled types keeps its type name and has no
                // reason.
                std::rethrow_exception(current);
            } catch (const FerrovelException& e) {
                name = e.name;
                reason = e.reason;
            } catch (const std::exception& e) {
                reason = e.what();
            } catch (...) {
            }
            void* frames[crashRecordMaxFrames];
            const int count = ::backtrace(frames, crashRecordMaxFrames);
            std::vector<std::string> stack;
            // The strings live in one allocated block, so a single free releases them all once
            // they are copied. A null result leaves the stack empty.
            if (char** symbols = ::backtrace_symbols(frames, count)) {
                stack.assign(symbols, symbols + count);
                std::free(symbols);
            }
            record = uncaughtExceptionRecord(::time(nullptr), ::getpid(), recordVersion, recordBuild, name,
                                             reason, stack);
        } catch (...) {
            // Building the record allocates and can throw; an empty record selects the constant
            // text, which needs no allocation.
            record.clear();
        }
        const std::string_view text = record.empty() ? fallbackExceptionRecord : std::string_view(record);
        FerrovelWriteCrashLog(text.data(), text.size());
        // Written through before the abort, since no later code in this function gets to run.
        FerrovelFsyncCrashLog();
    }
    std::abort();
}

// Compares file dates with the stored scan date and logs a single report. With a stored date of
// 1000 and files dated 900, 1500 and 2000, the last two qualify, the one from 2000 is logged, and
// 2000 becomes the new date.
void CrashLastWords::scanPriorDiagnosticReports(const fs::path& spool, platform::DefaultsStore& defaults,
                                                int64_t nowMs, const platform::Logger& log) {
    const auto last = defaults.dateForKey(lastCrashScanKey);
    if (!last)
        // A first launch reports nothing older than itself.
        defaults.set(lastCrashScanKey, platform::DefaultsDate{nowMs});
    const int64_t since = last ? last->millisecondsSince1970 : nowMs;

    const DiagnosticReportsSource source(spool);
    struct Candidate {
        std::string name;
        std::optional<int64_t> modifiedMs;
    };
    std::vector<Candidate> candidates;
    for (const auto& entry : source.listing()) {
        const std::string& name = entry.fileName;
        if (!name.starts_with("Ferrovel-") || !name.ends_with(".ips"))
            continue;
        // The listing gives 1970 to a file whose date could not be read: kept, as unknown.
        const int64_t modified = milliseconds(entry.modified);
        const std::optional<int64_t> known = modified > 0 ? std::optional<int64_t>(modified) : std::nullopt;
        if (!known || *known > since)
            candidates.push_back({name, known});
    }
    // Files of unknown date sort first, so one is picked only when no dated file qualifies. Equal
    // dates keep the listing's order, and the last of them is picked.
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        return a.modifiedMs.value_or(INT64_MIN) < b.modifiedMs.value_or(INT64_MIN);
    });
    // Starts at the old date, so the stored date never moves backwards.
    int64_t newest = since;
    for (const auto& candidate : candidates)
        if (candidate.modifiedMs && *candidate.modifiedMs > newest)
            newest = *candidate.modifiedMs;
    if (!candidates.empty()) {
        const Candidate& latest = candidates.back();
        const auto text = source.text(latest.name);
        const auto summary = text ? DiagnosticReportSummary::parse(*text) : std::nullopt;
        // A report that cannot be read or parsed is still mentioned, with its date, but only if
        // that date is known.
        if (summary) {
            log.error("prior crash ({}): {}", latest.name, summary->line());
        } else if (latest.modifiedMs) {
            const time_t seconds = static_cast<time_t>(*latest.modifiedMs / 1000);
            struct tm parts {};
            gmtime_r(&seconds, &parts);
            char stamp[40];
            const size_t length = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S +0000", &parts);
            log.error("unparsed Ferrovel-*.ips ({} mtime={})", platform::priv(latest.name),
                      std::string_view(stamp, length));
        }
    }
    // After the first scan this stores a file's date, not the current time, so a report that lands
    // in the spool just after the listing is still newer than the mark next time.
    defaults.set(lastCrashScanKey, platform::DefaultsDate{newest});
}

void CrashLastWords::installAtLaunch(const Dependencies& dependencies) noexcept {
    // The exchange lets exactly one caller through. The flag stays set if a later step throws, so
    // the launch step is not run again in this process.
    if (installed.exchange(true))
        return;
    try {
        const FerrovelStorageLayout& layout = dependencies.layout;
        layout.migrateLegacyDevLogs(layout.legacyDotFolder());
        layout.migrateLegacyDevLogs(layout.legacyLogsFolder());
        // Has to precede openCrashLog, which empties an oversized file, and the handlers, whose
        // new records would mix with the old text.
        takePriorCrashRecord(dependencies);
        const int fd = openCrashLog(layout.lastCrashFile());
        if (fd >= 0) {
            if (crashLogFD >= 0)
                ::close(crashLogFD);
            crashLogFD = fd;
        }
        FerrovelSetCrashLogFD(crashLogFD);
        // Filled in before set_terminate, because the handler reads these strings without any
        // lock.
        recordVersion = orUnknown(dependencies.shortVersion);
        recordBuild = orUnknown(dependencies.build);
        std::set_terminate(&CrashLastWords::onTerminate);
        FerrovelSetCrashBuildPrefix(buildPrefix(dependencies.shortVersion, dependencies.build).c_str());
        // Installed after the descriptor and build prefix have been handed over.
        FerrovelInstallCrashSignalHandlers();
        // Runs last, so an exception from the scan leaves the handlers above in place. Without a
        // defaults store there is no date to compare with, and the scan is skipped.
        if (dependencies.defaults)
            scanPriorDiagnosticReports(dependencies.reportSpool, *dependencies.defaults,
                                       dependencies.clock ? int64_t(dependencies.clock->wallClockMs()) : 0,
                                       crashLog());
    } catch (const std::exception& error) {
        // Caught here because an exception leaving a noexcept function would end the launch in
        // std::terminate.
        crashLog().error("crash capture incomplete: {}", error.what());
    } catch (...) {
    }
}

}  // namespace ferrovel
