/*
 * Turns the text of a crash log into a report document and files it in a spool folder. write asks
 * reportText for the document and stops when there is none, then settles the time, picks a free
 * name and dates the file. reportText cuts the text into lines, has parseSignalRecord read the
 * first signal record, and places its frames in the executable by offset. No state is kept between
 * calls; the caller passes in the image, the fallback build and the current time.
 */
#include "FerrovelApp/Diagnostics/CrashRecordReport.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <charconv>
#include <ctime>
#include <nlohmann/json.hpp>
#include <vector>

#include "FerrovelDiagnostics/State/PrivateFiles.h"
#include "crash-capture/CrashSignals.h"
#include "platform/Foundation/AtomicFile.h"
#include "platform/Foundation/Process.h"

namespace ferrovel {

namespace {

using nlohmann::json;

constexpr std::string_view signalRecordStart = "[signal] ts=";

// The bug type of a crash report.
constexpr const char* crashBugType = "309";

// What one signal record yields. An optional stays empty when the header has no readable value,
// which leaves the fallback to the caller.
struct SignalRecord {
    std::optional<int64_t> time;
    std::optional<std::string> version;
    std::optional<std::string> build;
    std::string name = "SIGNAL";
    uint64_t slide = 0;
    std::vector<uint64_t> frames;
};

// The pieces are views into text, which must outlive them. A final line break adds no empty piece,
// but blank lines in between are kept: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        out.push_back(text.substr(0, end));
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return out;
}

// Accepts only a text that is digits to its very end: in base 16 "1f" gives 31, while "1fz",
// "0x1f", an empty text or a value beyond 64 bits gives none. Callers therefore strip the "0x"
// first.
std::optional<uint64_t> number(std::string_view digits, int base) {
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    if (error != std::errc() || end != digits.data() + digits.size() || digits.empty())
        return std::nullopt;
    return value;
}

// The word after "key=" up to the next space (or the line's end).
std::optional<std::string_view> field(std::string_view line, std::string_view key) {
    // The first match wins, wherever it stands, so keys such as " sig=" carry a leading space:
    // without it they would also match the tail of a longer key.
    const size_t at = line.find(key);
    if (at == std::string_view::npos)
        return std::nullopt;
    std::string_view rest = line.substr(at + key.size());
    return rest.substr(0, rest.find(' '));
}

// "[signal] ts=<seconds> build=<version>(<build>) pid=..." and the frame lines after it.
SignalRecord parseSignalRecord(std::string_view header, const std::vector<std::string_view>& all,
                               size_t next) {
    SignalRecord record;
    if (const auto ts = field(header, "ts=")) {
        // The build prefix follows the digits without a space.
        std::string_view digits = *ts;
        size_t count = 0;
        while (count < digits.size() && digits[count] >= '0' && digits[count] <= '9')
            ++count;
        // Digits too large for int64_t leave the time unset, and write then falls back to the
        // current time.
        if (const auto seconds = number(digits.substr(0, count), 10);
            seconds && *seconds <= uint64_t(INT64_MAX))
            record.time = int64_t(*seconds);
    }
    const size_t buildAt = header.find(" build=");
    const size_t pidAt = header.find(") pid=");
    // The order check keeps the length below from wrapping round. For " build=2.1(45) pid=7" the
    // slice is "2.1(45", which its last '(' splits into version 2.1 and build 45.
    if (buildAt != std::string_view::npos && pidAt != std::string_view::npos && pidAt > buildAt) {
        const std::string_view both = header.substr(buildAt + 7, pidAt - buildAt - 7);
        if (const size_t open = both.rfind('('); open != std::string_view::npos) {
            record.version = std::string(both.substr(0, open));
            record.build = std::string(both.substr(open + 1));
        }
    }
    if (const auto name = field(header, " sig="))
        record.name = std::string(*name);
    if (const auto slide = field(header, " slide=0x"))
        record.slide = number(*slide, 16).value_or(0);
    // Frames must follow the header directly: the first line without the "0x" prefix and its
    // indent ends them. A line that has the prefix but is not purely hexadecimal after it is
    // skipped, and reading goes on.
    for (size_t i = next; i < all.size(); ++i) {
        const std::string_view line = all[i];
        if (line.size() <= 4 || line.substr(0, 4) != "  0x")
            break;
        if (const auto address = number(line.substr(4), 16))
            record.frames.push_back(*address);
        if (record.frames.size() == size_t(crashRecordMaxFrames))
            break;
    }
    return record;
}

bool isExceptionHeader(std::string_view line) {
    return line.size() > 1 && line.front() == '[' && !line.starts_with("[signal] ") &&
           line.find(" kind=") != std::string_view::npos;
}

std::string utcText(int64_t seconds, const char* format) {
    const time_t t = static_cast<time_t>(seconds);
    struct tm parts {};
    gmtime_r(&t, &parts);
    char text[64];
    const size_t length = std::strftime(text, sizeof text, format, &parts);
    return std::string(text, length);
}

}  // namespace

namespace CrashRecordReport {

ExecutableImage currentExecutable() {
    const auto path = platform::currentExecutablePath();
    return {path.empty() ? std::string("ferrovel") : path.filename().string(), mainExecutableSpan()};
}

std::optional<std::string> reportText(std::string_view lastWords, const ExecutableImage& image,
                                      const Build& build) {
    const auto all = lines(lastWords);
    bool uncaughtException = false;
    std::optional<SignalRecord> record;
    // Stops at the first signal record, so an exception header counts only when it stands before
    // that record.
    for (size_t i = 0; i < all.size() && !record; ++i) {
        if (all[i].starts_with(signalRecordStart))
            record = parseSignalRecord(all[i], all, i + 1);
        else if (isExceptionHeader(all[i]))
            uncaughtException = true;
    }
    if (!record && !uncaughtException)
        return std::nullopt;
    // An exception record alone still makes a report: a SIGABRT with no time or frames.
    // captureTime is then left out, and the versions come from the build argument.
    const SignalRecord signal =
        record.value_or(SignalRecord{std::nullopt, std::nullopt, std::nullopt, "SIGABRT", 0, {}});

    json frames = json::array();
    for (const uint64_t address : signal.frames) {
        // Testing against the slide first keeps the unsigned subtraction from wrapping. With slide
        // 0x1000 and span 0x500, address 0x1200 gets offset 0x200 (512 in the JSON), while 0x1500
        // is just past the end.
        if (address >= signal.slide && address - signal.slide < image.span)
            frames.push_back({{"imageIndex", 0}, {"imageOffset", address - signal.slide}});
        else
            // Outside the executable: the image it lay in is not known any more.
            frames.push_back({{"imageOffset", "?"}});
    }
    json exception = {{"type", uncaughtException ? std::string("EXC_CRASH") : signal.name},
                      {"signal", signal.name}};
    json body = {{"exception", std::move(exception)},
                 {"usedImages", json::array({{{"name", image.name}}})},
                 {"threads", json::array({{{"triggered", true}, {"frames", std::move(frames)}}})}};
    if (signal.time)
        body["captureTime"] = utcText(*signal.time, "%Y-%m-%d %H:%M:%S.0000 +0000");
    const json header = {{"app_version", signal.version.value_or(build.shortVersion)},
                         {"build_version", signal.build.value_or(build.build)},
                         {"bug_type", crashBugType}};
    // Text from the record may hold any byte: replaced, never refused.
    constexpr auto replace = json::error_handler_t::replace;
    return header.dump(-1, ' ', false, replace) + "\n" + body.dump(2, ' ', false, replace) + "\n";
}

std::string fileName(int64_t unixSeconds) {
    return "Ferrovel-" + utcText(unixSeconds, "%Y-%m-%d-%H%M%S") + ".ips";
}

std::optional<std::filesystem::path> write(const std::filesystem::path& spool, std::string_view lastWords,
                                           const ExecutableImage& image, const Build& build,
                                           int64_t nowSeconds) {
    const auto text = reportText(lastWords, image, build);
    if (!text)
        return std::nullopt;
    std::optional<int64_t> crashSeconds;
    for (const auto line : lines(lastWords))
        if (line.starts_with(signalRecordStart)) {
            crashSeconds = parseSignalRecord(line, {}, 0).time;
            break;
        }
    const int64_t seconds = crashSeconds.value_or(nowSeconds);
    preparePrivateDirectory(spool);
    const std::string base = fileName(seconds);
    for (int attempt = 1; attempt <= 100; ++attempt) {
        std::string name = base;
        // Goes in ahead of the four characters of ".ips": the second attempt at X.ips is X-2.ips.
        if (attempt > 1)
            name.insert(name.size() - 4, "-" + std::to_string(attempt));
        const auto path = spool / name;
        struct stat st {};
        // lstat looks at a link itself, so even a dangling one counts as taken. Only ENOENT means
        // the name is free; on any other error the next name is tried.
        if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT)
            continue;
        try {
            platform::writeFileAtomically(path, *text, 0600);
            // The report is dated when the crash happened, not when a later launch filed it: the
            // scan takes its date for the incident's and harvests the log around it. A time ahead
            // of this clock is not believed.
            if (crashSeconds && *crashSeconds <= nowSeconds) {
                // The first entry is the access time, which UTIME_OMIT leaves alone; the second is
                // the modification time.
                const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(*crashSeconds), 0}};
                ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
            }
            return path;
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

}  // namespace CrashRecordReport

}  // namespace ferrovel
