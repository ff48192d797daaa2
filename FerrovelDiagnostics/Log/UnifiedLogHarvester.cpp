/*
 * Gathers the application's log lines around an incident and decides what a report carries.
 * harvest works out the range, readStore filters the store's two files into a ProcessResult as if
 * a command had run, and classify turns that result into a HarvestedLog. Read failures travel
 * between the two as an exit code and a message, and classify picks the reason from the message's
 * words. The range end and the subsystem prefix are shared constants, so arguments describes the
 * same selection.
 */
#include "FerrovelDiagnostics/Log/UnifiedLogHarvester.h"

#include <ctime>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>

#include "FerrovelCore/Support/UnicodeText.h"
#include "FerrovelDiagnostics/Sources/BoundedFileReader.h"
#include "platform/Foundation/PrivateFolder.h"

namespace ferrovel {

namespace {

using std::chrono::seconds;

// std::tolower is undefined for negative values other than EOF, hence the cast to unsigned char.
std::string lowercased(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view trimmed(std::string_view text, std::string_view characters) {
    const size_t first = text.find_first_not_of(characters);
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(characters) - first + 1);
}

// The non-empty stretches between line feeds.
std::vector<std::string_view> lines(std::string_view text) {
    // The views point into text, which must outlive them. "a\n\nb" gives "a" and "b".
    std::vector<std::string_view> out;
    size_t start = 0;
    while (start <= text.size()) {
        // Without a further line feed find gives npos, and min turns that into the end of the
        // text. start then becomes size + 1, which ends the loop.
        const size_t end = std::min(text.find('\n', start), text.size());
        if (end > start)
            out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

bool isDigits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int number(std::string_view digits) {
    int value = 0;
    for (char c : digits)
        value = value * 10 + (c - '0');
    return value;
}

// "2026-12-16T07:44:57", UTC, as the log store's lines begin; none unless it is exactly that form
// and a real date and time.
std::optional<ReportDate> secondsStamp(std::string_view text) {
    // Looks at the first 19 characters only, so a whole log line can be passed in.
    if (text.size() < 19)
        return std::nullopt;
    const auto s = text.substr(0, 19);
    if (!isDigits(s.substr(0, 4)) || s[4] != '-' || !isDigits(s.substr(5, 2)) || s[7] != '-' ||
        !isDigits(s.substr(8, 2)) || s[10] != 'T' || !isDigits(s.substr(11, 2)) || s[13] != ':' ||
        !isDigits(s.substr(14, 2)) || s[16] != ':' || !isDigits(s.substr(17, 2)))
        return std::nullopt;
    std::tm fields{};
    fields.tm_year = number(s.substr(0, 4)) - 1900;
    fields.tm_mon = number(s.substr(5, 2)) - 1;
    fields.tm_mday = number(s.substr(8, 2));
    fields.tm_hour = number(s.substr(11, 2));
    fields.tm_min = number(s.substr(14, 2));
    fields.tm_sec = number(s.substr(17, 2));
    // timegm rewrites its argument, so it works on a copy: 30 February comes back as a day in
    // March, differs from fields and is refused.
    std::tm check = fields;
    const std::time_t time = ::timegm(&check);
    // timegm moves out-of-range fields on; a real date comes back unchanged.
    if (check.tm_year != fields.tm_year || check.tm_mon != fields.tm_mon || check.tm_mday != fields.tm_mday ||
        check.tm_hour != fields.tm_hour || check.tm_min != fields.tm_min || check.tm_sec != fields.tm_sec)
        return std::nullopt;
    return ReportDate(std::chrono::duration_cast<ReportDate::duration>(seconds(time)));
}

// The full stamp of a store line, "2026-12-16T07:44:57.123Z".
std::optional<ReportDate> lineStamp(std::string_view line) {
    if (line.size() < 24 || line[19] != '.' || !isDigits(line.substr(20, 3)) || line[23] != 'Z')
        return std::nullopt;
    auto whole = secondsStamp(line);
    if (!whole)
        return std::nullopt;
    return *whole + std::chrono::milliseconds(number(line.substr(20, 3)));
}

// The subsystem of a store line: "<stamp> <level> [<subsystem>:<category>] <message>".
std::string_view lineSubsystem(std::string_view line) {
    // The search starts at 24, just past the stamp that lineStamp has checked.
    // "[app.ferrovel:net]" gives "app.ferrovel". A line without the bracket or colon gives an
    // empty view, which fails the prefix test in readStore.
    const size_t open = line.find(" [", 24);
    if (open == std::string_view::npos)
        return {};
    const size_t colon = line.find(':', open + 2);
    if (colon == std::string_view::npos)
        return {};
    return line.substr(open + 2, colon - open - 2);
}

std::string localTimeText(ReportDate date) {
    const std::time_t time =
        static_cast<std::time_t>(std::chrono::floor<seconds>(date.time_since_epoch()).count());
    std::tm local{};
    ::localtime_r(&time, &local);
    char text[32];
    const size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return std::string(text, n);
}

ReportDate offsetBy(ReportDate date, double secondsOffset) {
    return date + std::chrono::duration_cast<ReportDate::duration>(std::chrono::duration<double>(secondsOffset));
}

// True for an empty text and for one that holds nothing but column header lines; a single other
// line makes it false.
bool holdsNoEntries(std::string_view text) {
    for (const auto segment : lines(text)) {
        const auto line = trimmed(segment, " \t");
        if (line.empty())
            continue;
        if (!line.starts_with("Timestamp") || !line.ends_with("Process[PID:TID]"))
            return false;
    }
    return true;
}

}  // namespace

std::filesystem::path UnifiedLogHarvester::defaultStoreFile() {
    return platform::xdgBaseFolder("XDG_STATE_HOME", ".local/state") / "ferrovel" / "log" / "ferrovel.log";
}

std::vector<std::string> UnifiedLogHarvester::arguments(ReportDate around, double window) {
    return {"show",
            "--predicate",
            "subsystem BEGINSWITH \"" + std::string(subsystemPrefix) + "\"",
            "--start",
            localTimeText(offsetBy(around, -window)),
            "--end",
            localTimeText(around + seconds(postIncidentBuffer)),
            "--info",
            "--debug",
            "--style",
            "compact"};
}

HarvestedLog UnifiedLogHarvester::classify(const std::optional<ProcessResult>& run, ReportDate around) {
    if (!run)
        return HarvestedLog::unavailable(LogUnavailableReason::permissionDenied);
    // The order matters: a run that timed out is reported as such whatever its exit code, and the
    // output is looked at only after a zero exit code.
    if (run->timedOut)
        return HarvestedLog::unavailable(LogUnavailableReason::timedOut);
    if (run->exitCode != 0) {
        const std::string message = lowercased(run->stderr);
        if (message.find("not permitted") != std::string::npos || message.find("permission") != std::string::npos ||
            message.find("could not open log data store") != std::string::npos)
            return HarvestedLog::unavailable(LogUnavailableReason::permissionDenied);
        return HarvestedLog::unavailable(LogUnavailableReason::harvesterFailed);
    }
    const std::string text(UnicodeText::trimmingWhiteSpace(run->stdout));
    if (holdsNoEntries(text))
        return HarvestedLog::unavailable(LogUnavailableReason::rolledOut);
    const auto all = lines(text);
    // Walks back from the end to the last line that begins with a stamp, and that line alone
    // decides. With an incident at 10:00:00, 10:06:00 is still accepted and 10:06:01 is not. A
    // text without any stamp is kept. Through harvest the range already ends 60 seconds after the
    // incident, so this test matters for results from elsewhere.
    for (auto line = all.rbegin(); line != all.rend(); ++line) {
        if (line->size() < 19)
            continue;
        if (const auto latest = secondsStamp(*line)) {
            if (*latest > around + seconds(postIncidentBuffer + 300))
                return HarvestedLog::unavailable(LogUnavailableReason::rolledOut);
            break;
        }
    }
    return run->truncated ? HarvestedLog::truncated(text) : HarvestedLog::text(text);
}

ProcessResult UnifiedLogHarvester::readStore(ReportDate start, ReportDate end) const {
    ProcessResult result;
    std::string selected;
    const std::filesystem::path predecessor = storeFile_.string() + ".1";
    // The predecessor holds the older lines, so reading it first keeps the text in the order it
    // was logged.
    for (const auto& file : {predecessor, storeFile_}) {
        auto read = BoundedFileReader::read(file, maxStoreFileBytes);
        if (!read.bytes) {
            if (read.failure == BoundedFileReader::Failure::missing)
                continue;
            result.exitCode = 1;
            // classify searches this message for "permission", so the wording decides between
            // permissionDenied and harvesterFailed. Lines already selected from the other file are
            // dropped.
            result.stderr = read.failure == BoundedFileReader::Failure::denied
                                ? "permission denied: " + file.string()
                                : "cannot read the log store " + file.string();
            return result;
        }
        for (const auto line : lines(*read.bytes)) {
            const auto stamp = lineStamp(line);
            // Both ends of the range are included. A line without a full stamp, such as the
            // continuation of a message over several lines, is left out.
            if (!stamp || *stamp < start || *stamp > end || !lineSubsystem(line).starts_with(subsystemPrefix))
                continue;
            selected.append(line);
            selected += '\n';
        }
    }
    if (selected.size() > static_cast<size_t>(maxBytes)) {
        // Keeps the beginning, so the latest lines are the ones lost. The cut is by bytes and can
        // fall inside a UTF-8 character, so the conversion below must come after it.
        selected.resize(static_cast<size_t>(maxBytes));
        result.truncated = true;
    }
    result.stdout = lenientUTF8WithinLimit(selected, static_cast<size_t>(maxBytes));
    return result;
}

HarvestedLog UnifiedLogHarvester::harvest(ReportDate around, double window) const {
    try {
        // A negative, infinite or NaN window counts as 0, so the range then starts at the incident
        // itself. An unchecked NaN or infinity could not be converted to clock ticks.
        const double span = std::isfinite(window) ? std::max(0.0, window) : 0.0;
        return classify(readStore(offsetBy(around, -span), around + seconds(postIncidentBuffer)), around);
    } catch (const std::exception&) {
        return HarvestedLog::unavailable(LogUnavailableReason::harvesterFailed);
    }
}

}  // namespace ferrovel
