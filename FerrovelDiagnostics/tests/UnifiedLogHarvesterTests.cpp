/*
 * Checks the three parts of harvesting a log around an incident: the arguments for the log tool,
 * the classing of what a run gave, and the reading of a store file together with its ".1"
 * neighbour. Everything is stamped relative to one fixed instant, so no result depends on the time
 * of the run. The store tests write real files to a temporary folder and compare the whole
 * harvested value, its kind as well as its text.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "FerrovelDiagnostics/Log/UnifiedLogHarvester.h"
#include "testsupport/TemporaryFolder.h"

namespace ferrovel {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

// 2026-12-16T07:44:57Z
const ReportDate incident = ReportDate(seconds(1797407097));

// A line as the logger writes it, stamped offset after the incident.
std::string logLine(milliseconds offset, const std::string& subsystem, const std::string& message) {
    const auto when = incident + offset;
    // Splitting whole milliseconds into seconds and a remainder works for times after 1970, where
    // the remainder is not negative. An offset of -1 ms from the incident gives 07:44:56.999Z.
    const auto ms = std::chrono::duration_cast<milliseconds>(when.time_since_epoch()).count();
    const std::time_t secondsPart = static_cast<std::time_t>(ms / 1000);
    std::tm utc{};
    ::gmtime_r(&secondsPart, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    char millis[8];
    std::snprintf(millis, sizeof millis, ".%03dZ", static_cast<int>(ms % 1000));
    return std::string(text) + millis + " info [" + subsystem + ":test] " + message;
}

void writeLines(const fs::path& path, const std::vector<std::string>& lines) {
    // Opening the file empties it, so a second call replaces the store's content. Binary mode
    // keeps each line feed one byte, which the size tests count on.
    std::ofstream out(path, std::ios::binary);
    for (const auto& l : lines) out << l << '\n';
}

// The time-out and truncation flags keep their defaults; a case that needs one sets it afterwards.
ProcessResult output(std::string stdout, int32_t exitCode = 0, std::string stderr = "") {
    ProcessResult result;
    result.stdout = std::move(stdout);
    result.stderr = std::move(stderr);
    result.exitCode = exitCode;
    return result;
}

TEST(UnifiedLogHarvester, ArgumentsAskForTheWindowInLocalTime) {
    std::vector<std::string> arguments;
    ReportDate noon;
    {
        // The C library keeps the zone it last read, so tzset must follow both the change here and
        // its undoing at the end of the block. The checks come after that, so a failure cannot
        // leave the zone changed.
        testsupport::ScopedEnv zone("TZ", "America/New_York");
        ::tzset();
        std::tm local{};
        // The C calendar counts years from 1900 and months from 0, so 2 is March.
        local.tm_year = 2025 - 1900;
        local.tm_mon = 2;
        local.tm_mday = 1;
        local.tm_hour = 12;
        // A negative value lets mktime work out whether summer time applies on that day.
        local.tm_isdst = -1;
        noon = ReportDate(seconds(std::mktime(&local)));
        // A window of 1800 s opens half an hour before noon, at 11:30:00, and closes 60 s after
        // it, at 12:01:00.
        arguments = UnifiedLogHarvester::arguments(noon, 1800);
    }
    ::tzset();
    EXPECT_EQ(arguments, (std::vector<std::string>{"show", "--predicate", "subsystem BEGINSWITH \"app.ferrovel\"",
                                                   "--start", "2025-03-01 11:30:00", "--end", "2025-03-01 12:01:00",
                                                   "--info", "--debug", "--style", "compact"}));
    // The predicate is a single argument that carries its own quotes: 35 characters with both of
    // them.
    EXPECT_EQ(arguments[2].size(), 35u);
    // A failed mktime gives -1, which would leave -1 here and not 0.
    EXPECT_EQ(std::chrono::system_clock::to_time_t(noon) % 60, 0);
}

TEST(UnifiedLogHarvester, ClassifiesWhatTheGatheringGave) {
    const std::string header = "Timestamp               Ty Process[PID:TID]";
    const auto at = [](int offsetSeconds) {
        return logLine(seconds(offsetSeconds), "app.ferrovel.app", "entry");
    };
    // This run also has a failing exit code and a denial message, so the case shows that the
    // time-out is judged first.
    ProcessResult timedOut = output("", 1, "permission denied");
    timedOut.timedOut = true;
    ProcessResult cut = output(at(0) + "\n");
    cut.truncated = true;
    struct Case {
        const char* name;
        std::optional<ProcessResult> run;
        HarvestedLog expected;
    };
    const auto unavailable = HarvestedLog::unavailable;
    // A failing exit code outweighs any output, and its message is matched without regard to case.
    // For a run that succeeded, the last line with a stamp decides: 360 s after the incident is
    // accepted and 361 s is not, even with an earlier line at -10 s. Lines too short or without a
    // stamp are passed over in that search, and the text given back has lost its outer blank
    // space.
    const Case cases[] = {
        {"not started", std::nullopt, unavailable(LogUnavailableReason::permissionDenied)},
        {"timed out first", timedOut, unavailable(LogUnavailableReason::timedOut)},
        {"store message", output(at(0), 1, "Could Not Open LOG DATA STORE"),
         unavailable(LogUnavailableReason::permissionDenied)},
        {"not permitted", output("", 64, "Operation not permitted"), unavailable(LogUnavailableReason::permissionDenied)},
        {"other failure", output(at(0), 1, "bad predicate"), unavailable(LogUnavailableReason::harvesterFailed)},
        {"nothing", output(" \n\t\n"), unavailable(LogUnavailableReason::rolledOut)},
        {"only a header", output(header + "\n\n  " + header + "\t\n"), unavailable(LogUnavailableReason::rolledOut)},
        {"360 s after", output("\n" + at(-10) + "\n" + at(360) + "\n"), HarvestedLog::text(at(-10) + "\n" + at(360))},
        {"361 s after", output(at(-10) + "\n" + at(361)), unavailable(LogUnavailableReason::rolledOut)},
        {"the last stamped line counts", output(at(361) + "\nshort\n" + std::string(30, 'x')),
         unavailable(LogUnavailableReason::rolledOut)},
        {"no stamps", output("entries without a stamp\nmore"), HarvestedLog::text("entries without a stamp\nmore")},
        {"cut", cut, HarvestedLog::truncated(at(0))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(UnifiedLogHarvester::classify(c.run, incident), c.expected);
    }
}

// Members are initialised in the order they are declared, so the folder must come before the path
// made from it, and the path before the harvester. The store file itself does not exist until a
// test writes it.
class LogStoreHarvest : public ::testing::Test {
protected:
    testsupport::TemporaryFolder folder{"ferrovel-harvest"};
    fs::path store = folder.path() / "ferrovel.log";
    UnifiedLogHarvester harvester{store};
};

TEST_F(LogStoreHarvest, KeepsTheApplicationsLinesOfTheWindowFromBothFiles) {
    const auto window = seconds(1800);
    // The ".1" file holds the earlier lines, and the harvest puts them before those of the store.
    // Both ends of the window belong to it: -1800.000 s and +60.000 s are kept, one millisecond
    // beyond either is dropped.
    writeLines(store.string() + ".1", {
                                          logLine(-window - milliseconds(1), "app.ferrovel.app", "too early"),
                                          logLine(-window, "app.ferrovel.app", "first"),
                                          logLine(-seconds(5), "org.other.program", "not ours"),
                                      });
    // The line without a stamp names the right subsystem and is still left out, as it cannot be
    // placed in the window.
    writeLines(store, {
                          logLine(seconds(0), "app.ferrovel.drive", "second"),
                          "a line without a stamp [app.ferrovel.app:test] x",
                          logLine(seconds(60), "app.ferrovel.app", "last"),
                          logLine(seconds(60) + milliseconds(1), "app.ferrovel.app", "too late"),
                      });
    const auto harvested = harvester.harvest(incident, 1800);
    EXPECT_EQ(harvested, HarvestedLog::text(logLine(-window, "app.ferrovel.app", "first") + "\n" +
                                            logLine(seconds(0), "app.ferrovel.drive", "second") + "\n" +
                                            logLine(seconds(60), "app.ferrovel.app", "last")));
}

TEST_F(LogStoreHarvest, MissingOrEmptyStoreHasRolledOut) {
    // At this point neither file exists, which counts as rolled out and not as a failure.
    EXPECT_EQ(harvester.harvest(incident, 1800), HarvestedLog::unavailable(LogUnavailableReason::rolledOut));
    // Now the store can be read, but its one line lies 4000 s back, outside the 1800 s window.
    writeLines(store, {logLine(-seconds(4000), "app.ferrovel.app", "long before")});
    EXPECT_EQ(harvester.harvest(incident, 1800), HarvestedLog::unavailable(LogUnavailableReason::rolledOut));
}

TEST_F(LogStoreHarvest, CutsAWindowPastTheSizeCap) {
    // Lines of 100 bytes with their line feed, then one that brings the window to the size given.
    const auto windowOf = [&](size_t total) {
        std::vector<std::string> lines;
        const std::string sample = logLine(seconds(0), "app.ferrovel.app", "");
        size_t size = 0;
        // The loop leaves between 101 and 200 bytes, so the last line always has room for the
        // 54-byte sample and its line feed, and the unsigned subtraction below cannot wrap. A
        // total of 2,000,001 leaves 101 bytes, one of 2,000,000 leaves 200.
        while (total - size > 200) {
            lines.push_back(sample + std::string(99 - sample.size(), 'x'));
            size += 100;
        }
        lines.push_back(sample + std::string(total - size - 1 - sample.size(), 'y'));
        writeLines(store, lines);
    };
    // The one byte over the cap is the final line feed. The cut text therefore ends in a letter,
    // nothing is trimmed, and its size is exactly the cap.
    windowOf(2'000'001);
    auto harvested = harvester.harvest(incident, 1800);
    ASSERT_EQ(harvested.kind(), HarvestedLog::Kind::truncated);
    EXPECT_EQ(harvested.logText()->size(), 2'000'000u);
    windowOf(2'000'000);
    harvested = harvester.harvest(incident, 1800);
    ASSERT_EQ(harvested.kind(), HarvestedLog::Kind::text);
    EXPECT_EQ(harvested.logText()->size(), 2'000'000u - 1);  // its last line feed trimmed
}

TEST_F(LogStoreHarvest, UnreadableStoreIsPermissionDenied) {
    // The permission bits taken away below do not stop root from reading, so the test would prove
    // nothing there.
    if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
    writeLines(store, {logLine(seconds(0), "app.ferrovel.app", "entry")});
    ::chmod(store.c_str(), 0);
    EXPECT_EQ(harvester.harvest(incident, 1800), HarvestedLog::unavailable(LogUnavailableReason::permissionDenied));
}

TEST_F(LogStoreHarvest, AStoreThatIsNoFileFailsTheHarvest) {
    // Unlike in the missing-store test something stands at the path, so the answer must be a
    // failure and not rolledOut.
    fs::create_directory(store);
    EXPECT_EQ(harvester.harvest(incident, 1800), HarvestedLog::unavailable(LogUnavailableReason::harvesterFailed));
}

}  // namespace
}  // namespace ferrovel
