// The launch side of crash capture in a temporary home: the previous run's crash log taken, logged
// and filed as a crash report the diagnostics pipeline selects and signs; the crash log reopened;
// the developer-log folders; the scan of the report spool. Children that install the process-wide
// handlers and die are forked, so this program's own signals stay as they are.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "FerrovelApp/Diagnostics/CrashLastWords.h"
#include "FerrovelApp/Diagnostics/CrashRecordReport.h"
#include "FerrovelApp/Diagnostics/FerrovelStorageLayout.h"
#include "FerrovelDiagnostics/Signature/ReportSignature.h"
#include "FerrovelDiagnostics/Sources/CrashReportHeader.h"
#include "FerrovelDiagnostics/Sources/CrashReportScanner.h"
#include "FerrovelDiagnostics/Sources/DiagnosticReportsSource.h"
#include "crash-capture/CrashSignals.h"
#include "platform/Foundation/Clock.h"
#include "platform/Foundation/Defaults.h"
#include "platform/Foundation/Process.h"
#include "platform/Log/Logger.h"
#include "testsupport/TemporaryFolder.h"

using namespace ferrovel;
namespace fs = std::filesystem;

namespace {

// A missing file reads as an empty string, so a test that needs the file to exist has to check
// that separately.
std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Makes the parent folders and replaces earlier content. The stream is a temporary that closes at
// the end of its statement, so the text is in the file when this returns.
void writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Permission bits without the file type. lstat gives a link's own mode and not its target's; a
// path that cannot be examined gives 0.
mode_t modeOf(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// Logged lines with private values shown, while it lives.
struct RevealedLog {
    // The megabyte lines go to the capture only, not to the test's output.
    RevealedLog() {
        ::setenv("FERROVEL_LOG_PRIVATE", "1", 1);
        // The reload comes after the variable is set, so that the logger picks up the new value;
        // the destructor does the same after removing it.
        platform::Logger::reloadEnvironment();
        platform::Logger::setOutputFile("/dev/null");
    }
    ~RevealedLog() {
        platform::Logger::setOutputToStderr();
        ::unsetenv("FERROVEL_LOG_PRIVATE");
        platform::Logger::reloadEnvironment();
    }
    // Built before the constructor's body and destroyed after the destructor's, so it captures for
    // the whole time private values are shown.
    platform::LogCapture capture;
};

// A home of the test's own with the layout, the spool and the stores the launch step takes.
struct LastWordsHome : testing::Test {
    // First among the members, because the layout and the spool path are initialised from it.
    testsupport::TemporaryFolder home;
    FerrovelStorageLayout layout{home.path(), home.path() / "state", home.path() / "cache"};
    // Only a path: the fixture does not create the folder.
    fs::path spool = home.path() / "state" / "ferrovel" / "DiagnosticReports";
    std::shared_ptr<platform::InMemoryDefaultsStore> defaults =
        std::make_shared<platform::InMemoryDefaultsStore>();
    std::shared_ptr<platform::SystemClock> clock = std::make_shared<platform::SystemClock>();

    // Every call passes the same defaults, clock and folders, so two calls in one test act as two
    // launches of one installation. The last two values are the version and build, written in
    // records as 2.1(77).
    CrashLastWords::Dependencies dependencies() const {
        return {layout, spool, defaults, clock, "2.1", "77"};
    }

    // Looks at the top level of the spool only, in no particular order. A spool that does not
    // exist yet gives an empty list, since the error goes into the code and is not thrown.
    std::vector<fs::path> spooledReports() const {
        std::vector<fs::path> found;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(spool, error))
            if (entry.path().filename().string().starts_with("Ferrovel-") &&
                entry.path().extension() == ".ips")
                found.push_back(entry.path());
        return found;
    }
};

// Runs the body in a forked child, which ends as the body makes it; its end as a wait status.
template <typename Body>
int inChild(Body body) {
    // The child works on a copy of this process's memory, so what it changes there is lost; files
    // are how it passes anything back.
    const pid_t child = fork();
    if (child == 0) {
        body();
        // Leaves without exit handlers or destructors, so the child does not run the test
        // program's own shutdown.
        _exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // This is the raw wait status, to be read with WIFSIGNALED, WTERMSIG and WIFEXITED.
    return status;
}

// Kept out of line so that it has a frame of its own, which a later test finds by name. The
// volatile qualifiers keep the compiler from dropping the write or reasoning from the null.
__attribute__((noinline)) void crashByNullWrite() {
    volatile int* volatile target = nullptr;
    *target = 1;
}

// A crash record as a dying child leaves it: handlers on a log in the home, then a null write.
std::string crashRecordOfAChild(const fs::path& log) {
    // The log descriptor and build prefix are set before the handlers go in, so both are in place
    // when the crash comes.
    const int status = inChild([&] {
        FerrovelSetCrashLogFD(CrashLastWords::openCrashLog(log));
        FerrovelSetCrashBuildPrefix(CrashLastWords::buildPrefix("2.1", "77").c_str());
        FerrovelInstallCrashSignalHandlers();
        crashByNullWrite();
    });
    // Writing the record must not swallow the crash: the child still dies of the original signal.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV);
    return readAll(log);
}

}  // namespace

TEST_F(LastWordsHome, LayoutNamesTheFoldersOnThisSystemsPaths) {
    // State, cache and home are different folders here, so each path shows which of them it is
    // built on.
    EXPECT_EQ(layout.devLogsDirectory(), home.path() / "state/ferrovel/dev-logs");
    EXPECT_EQ(layout.lastCrashFile(), home.path() / "state/ferrovel/dev-logs/last-crash.txt");
    EXPECT_EQ(layout.legacyDotFolder(), home.path() / ".ferrovel");
    EXPECT_EQ(layout.legacyLogsFolder(), home.path() / "cache/ferrovel/logs");
}

TEST_F(LastWordsHome, LegacyDevLogsMoveUnlessTheNameIsTakenOrTheyAreNotPlainFiles) {
    const fs::path dot = layout.legacyDotFolder();
    // Nothing to move creates nothing.
    writeText(dot / "notes.txt", "kept");
    // notes.txt matches no log name, so this run has nothing to move and must not leave an empty
    // folder behind.
    layout.migrateLegacyDevLogs(dot);
    EXPECT_FALSE(fs::exists(layout.devLogsDirectory()));

    writeText(dot / "last-crash.txt", "old record");
    writeText(dot / "ferrovel-1.log", "one");
    writeText(dot / ".ferrovel-hidden.log", "hidden");
    writeText(home.path() / "elsewhere.log", "target");
    // The link's name fits the ferrovel-*.log pattern, so being a link is the reason it stays.
    fs::create_symlink(home.path() / "elsewhere.log", dot / "ferrovel-link.log");
    writeText(layout.legacyLogsFolder() / "last-crash.txt", "second legacy record");
    writeText(layout.legacyLogsFolder() / "ferrovel-2.log", "two");
    // The order decides which last-crash.txt wins: the dot folder's moves first and takes the
    // name, so the one in the old logs folder has to stay.
    layout.migrateLegacyDevLogs(dot);
    layout.migrateLegacyDevLogs(layout.legacyLogsFolder());

    const fs::path logs = layout.devLogsDirectory();
    // Moving also makes things private: 0700 for the folder and 0600 for the files in it.
    EXPECT_EQ(modeOf(logs), 0700u);
    EXPECT_EQ(readAll(logs / "last-crash.txt"), "old record");
    EXPECT_EQ(modeOf(logs / "last-crash.txt"), 0600u);
    EXPECT_EQ(readAll(logs / "ferrovel-1.log"), "one");
    EXPECT_EQ(readAll(logs / "ferrovel-2.log"), "two");
    EXPECT_FALSE(fs::exists(dot / "ferrovel-1.log"));
    // Not moved over the one already there: the source stays.
    EXPECT_EQ(readAll(layout.legacyLogsFolder() / "last-crash.txt"), "second legacy record");
    EXPECT_TRUE(fs::is_symlink(dot / "ferrovel-link.log"));
    // Asks about the link itself; a plain exists would follow it and report on its target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(logs / "ferrovel-link.log")));
    EXPECT_FALSE(fs::exists(logs / ".ferrovel-hidden.log"));
    EXPECT_FALSE(fs::exists(logs / "notes.txt"));
    EXPECT_TRUE(fs::is_directory(dot)) << "source folders stay";
}

TEST_F(LastWordsHome, APriorCrashLogIsLoggedUpToItsLimitAndEmptied) {
    // Three million bytes, more than the limit, so the text taken is cut to exactly
    // maxCrashLogBytes.
    const std::string big(3'000'000, 'Z');
    writeText(layout.lastCrashFile(), big);
    // Without it the marker's text would be logged as <private> and could not be compared.
    RevealedLog log;
    const auto taken = CrashLastWords::takePriorCrashRecord(dependencies());
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->size(), size_t(CrashLastWords::maxCrashLogBytes));
    // The whole file is emptied, including the part past the limit that was not taken.
    EXPECT_EQ(fs::file_size(layout.lastCrashFile()), 0u);
    bool logged = false;
    for (const auto& line : log.capture.lines())
        if (line.find("prior fatal crash marker: ") != std::string::npos) {
            logged = true;
            // 8 is the length of "marker: ", so this is what follows it. It must be the entire
            // taken text, in one line and not shortened by the logger.
            const std::string marker = line.substr(line.find("marker: ") + 8);
            EXPECT_EQ(marker, std::string(CrashLastWords::maxCrashLogBytes, 'Z'));
        }
    // Guards the loop above, which would pass unnoticed if no line held the marker.
    EXPECT_TRUE(logged);
    // Text that is no record files no report.
    EXPECT_TRUE(spooledReports().empty());
    // Emptied, the next launch takes nothing.
    EXPECT_FALSE(CrashLastWords::takePriorCrashRecord(dependencies()));
}

TEST_F(LastWordsHome, APriorCrashLogIsPrivateInTheLog) {
    writeText(layout.lastCrashFile(), "\n[signal] ts=1 build=2.1(77) pid=5 sig=SIGSEGV slide=0x0\n---\n");
    // A plain capture, without the setting that reveals private values, shows the line as it is
    // normally logged.
    platform::LogCapture capture;
    ASSERT_TRUE(CrashLastWords::takePriorCrashRecord(dependencies()));
    EXPECT_TRUE(capture.contains("prior fatal crash marker: <private>"));
    // A detail from inside the record is looked for as well, in case its text gets into the log by
    // another line.
    EXPECT_FALSE(capture.contains("pid=5"));
}

TEST_F(LastWordsHome, ACrashLogThatIsASymbolicLinkIsNeitherReadNorOpened) {
    const fs::path target = home.path() / "target.txt";
    writeText(target, "someone else's file");
    ::chmod(target.c_str(), 0644);
    // The link needs its folder, which nothing has created yet in this test.
    fs::create_directories(layout.devLogsDirectory());
    fs::create_symlink(target, layout.lastCrashFile());
    // Both ways in must refuse the link: reading would take and empty a file that is not the crash
    // log, and opening would change its mode and later append to it.
    EXPECT_FALSE(CrashLastWords::readAndTruncate(layout.lastCrashFile(), CrashLastWords::maxCrashLogBytes));
    EXPECT_EQ(CrashLastWords::openCrashLog(layout.lastCrashFile()), -1);
    EXPECT_EQ(readAll(target), "someone else's file");
    EXPECT_EQ(modeOf(target), 0644u) << "not made private through the link";

    // A pipe in its place holds nothing up either.
    fs::remove(layout.lastCrashFile());
    // Opening a pipe ordinarily waits for the other end, which nobody opens here, so a blocking
    // open would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo(layout.lastCrashFile().c_str(), 0600), 0);
    EXPECT_FALSE(CrashLastWords::readAndTruncate(layout.lastCrashFile(), CrashLastWords::maxCrashLogBytes));
    EXPECT_EQ(CrashLastWords::openCrashLog(layout.lastCrashFile()), -1);
}

TEST_F(LastWordsHome, TheCrashLogOpensPrivateForAppendingAndAnOversizedOneStartsEmpty) {
    // One byte over the limit, the smallest size that makes the log start again empty.
    writeText(layout.lastCrashFile(), std::string(CrashLastWords::maxCrashLogBytes + 1, 'x'));
    ::chmod(layout.lastCrashFile().c_str(), 0644);
    const int fd = CrashLastWords::openCrashLog(layout.lastCrashFile());
    ASSERT_GE(fd, 0);
    // An existing file is tightened too: it was 0644 before the call.
    EXPECT_EQ(modeOf(layout.lastCrashFile()), 0600u);
    EXPECT_EQ(fs::file_size(layout.lastCrashFile()), 0u);
    ASSERT_EQ(::write(fd, "a", 1), 1);
    ::close(fd);
    const int again = CrashLastWords::openCrashLog(layout.lastCrashFile());
    ASSERT_GE(again, 0);
    ASSERT_EQ(::write(again, "b", 1), 1);
    ::close(again);
    // The second open found one byte, well under the limit, so it kept the "a" and wrote after it.
    EXPECT_EQ(readAll(layout.lastCrashFile()), "ab");
}

TEST_F(LastWordsHome, ACrashRecordBecomesOneReportTheScannerSelectsAndTheSignatureSigns) {
    std::vector<std::string> signatures;
    // The second run shows that another crash adds a report of its own and that the same crash
    // gives the same signature.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        const std::string record = crashRecordOfAChild(layout.lastCrashFile());
        ASSERT_NE(record.find("sig=SIGSEGV"), std::string::npos) << record;
        ASSERT_TRUE(CrashLastWords::takePriorCrashRecord(dependencies()));
        // Emptied after filing, so the next run's record stands alone in the log.
        EXPECT_EQ(fs::file_size(layout.lastCrashFile()), 0u);

        const auto reports = spooledReports();
        ASSERT_EQ(reports.size(), size_t(run + 1));
        const DiagnosticReportsSource source(spool);
        // File names already dealt with. Entries in signatures are the name, a space and the
        // signature, so the part before the first space is the name. With the earlier report
        // listed, the scanner has to pick the new one.
        std::set<std::string> processed;
        for (const auto& earlier : signatures)
            processed.insert(earlier.substr(0, earlier.find(' ')));
        const auto selection = CrashReportScanner::selectLatestUnprocessed(source.listing(), processed);
        ASSERT_TRUE(selection.latest);
        EXPECT_EQ(selection.latest->kind, ReportKind::crash);
        const auto text = source.text(selection.latest->fileName);
        ASSERT_TRUE(text);
        // Version and build come from the dependencies, by way of the record's build prefix.
        EXPECT_EQ(CrashReportHeader::parse(*text), (CrashReportHeader::Info{"2.1", "77"}));
        const auto input = ReportSignature::parse(*text);
        ASSERT_TRUE(input) << *text;
        EXPECT_EQ(input->exceptionType, "SIGSEGV");
        // The handler's own frame comes first, placed in the executable by its offset.
        const std::string executable = CrashRecordReport::currentExecutable().name;
        // Fatal when empty, because front() on an empty list is undefined.
        ASSERT_FALSE(input->frames.empty());
        EXPECT_TRUE(input->frames.front().starts_with(executable + "+")) << input->frames.front();

        // A report is one header line followed by a JSON body, so parsing starts after the first
        // line break.
        const auto body = nlohmann::json::parse(text->substr(text->find('\n') + 1));
        EXPECT_EQ(body["exception"], (nlohmann::json{{"type", "SIGSEGV"}, {"signal", "SIGSEGV"}}));
        EXPECT_EQ(body["usedImages"], nlohmann::json::array({{{"name", executable}}}));
        EXPECT_TRUE(body["threads"][0]["triggered"].get<bool>());
        EXPECT_TRUE(body.contains("captureTime"));
        // The executable's offsets resolve offline to the function that crashed.
        std::vector<std::string> addr2line{"addr2line", "-f", "-C", "-e",
                                           platform::currentExecutablePath().string()};
        // Frames without an image index lie outside the executable and are skipped. For the rest,
        // both the offset and the one before it are asked for: a return address points past its
        // call, so one byte back falls within the calling instruction, while the address of the
        // fault itself is exact.
        for (const auto& frame : body["threads"][0]["frames"])
            if (frame.contains("imageIndex"))
                for (const uint64_t offset :
                     {frame["imageOffset"].get<uint64_t>(), frame["imageOffset"].get<uint64_t>() - 1}) {
                    std::ostringstream hex;
                    hex << "0x" << std::hex << offset;
                    addr2line.push_back(hex.str());
                }
        // One run resolves all the offsets; -f prints function names and -C makes them readable.
        const auto resolved = platform::runProcess(addr2line);
        EXPECT_NE(resolved.standardOutput.find("crashByNullWrite"), std::string::npos)
            << resolved.standardOutput;
        signatures.push_back(selection.latest->fileName + " " + ReportSignature::compute(*input));
    }
    ASSERT_EQ(signatures.size(), 2u);
    // Compared from the space onwards, because the file names in front differ between the runs.
    EXPECT_EQ(signatures[0].substr(signatures[0].find(' ')), signatures[1].substr(signatures[1].find(' ')))
        << "the same crash twice signs the same";
}

TEST_F(LastWordsHome, AnUncaughtExceptionLeavesItsRecordThenTheAbortsAndTheNextLaunchFilesIt) {
    const int status = inChild([&] {
        // The exception leaves the thread's function uncaught, so std::terminate runs and ends in
        // abort. That is why the child dies of SIGABRT and the log holds two records.
        CrashLastWords::installAtLaunch(dependencies());
        // Off the test's thread, where nothing catches it.
        std::thread([] { throw std::runtime_error("the list ran out"); }).join();
    });
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGABRT);
    const std::string log = readAll(layout.lastCrashFile());
    // The exception's header has pid right after the bracketed date, while a signal record puts ts
    // and build first, so this text finds only the former.
    const size_t exception = log.find("] pid=");
    const size_t signal = log.find("\n[signal] ts=");
    ASSERT_NE(exception, std::string::npos) << log;
    ASSERT_NE(signal, std::string::npos) << log;
    EXPECT_LT(exception, signal) << "the exception's record comes first";
    EXPECT_NE(
        log.find(" build=2.1(77) kind=NSException\nname=std::runtime_error\nreason=the list ran out\nstack="),
        std::string::npos)
        << log;
    // A closing line ends the first record and a blank line precedes the next, so the two can be
    // told apart.
    EXPECT_NE(log.find("---\n\n[signal] ts="), std::string::npos) << log;
    EXPECT_NE(log.find(" build=2.1(77) pid="), std::string::npos);
    EXPECT_NE(log.find(" sig=SIGABRT "), std::string::npos);

    // The next launch files it and empties the log.
    EXPECT_TRUE(WIFEXITED(inChild([&] { CrashLastWords::installAtLaunch(dependencies()); })));
    EXPECT_EQ(fs::file_size(layout.lastCrashFile()), 0u);
    const auto reports = spooledReports();
    // Two records of one death make one report.
    ASSERT_EQ(reports.size(), 1u);
    const auto body = nlohmann::json::parse(readAll(reports[0]).substr(readAll(reports[0]).find('\n') + 1));
    // An abort is filed under type EXC_CRASH with the signal beside it, unlike the null write,
    // whose type is the signal's name.
    EXPECT_EQ(body["exception"], (nlohmann::json{{"type", "EXC_CRASH"}, {"signal", "SIGABRT"}}));
}

TEST(UncaughtExceptionRecord, HasTheHeaderNameReasonAndStackLines) {
    // 1'700'000'000 seconds is 2023-11-14 22:13:20 UTC. An empty build and a missing reason both
    // become a question mark, and the frames are joined into one line.
    EXPECT_EQ(CrashLastWords::uncaughtExceptionRecord(1'700'000'000, 42, "2.1", "", "std::logic_error",
                                                      std::nullopt, {"a(+0x1) [0x5]", "b(+0x2) [0x6]"}),
              "[2023-11-14T22:13:20Z] pid=42 build=2.1(?) kind=NSException\nname=std::logic_error\nreason=?\n"
              "stack=a(+0x1) [0x5] | b(+0x2) [0x6]\n---\n");
    // The prefix ends in " pid=", so the number can follow directly; an empty version also becomes
    // a question mark.
    EXPECT_EQ(CrashLastWords::buildPrefix("", "9"), " build=?(9) pid=");
}

TEST_F(LastWordsHome, TheScanStoresItsDateOnTheFirstLaunchAndLaterSummarisesTheNewestReport) {
    // The Retired subfolder is scanned along with the spool, so it gets reports too.
    fs::create_directories(spool / "Retired");
    // Sets the modification time by hand, because the scan goes by it and files written now would
    // all look new.
    const auto write = [&](const fs::path& path, const std::string& text, int64_t mtimeSeconds) {
        writeText(path, text);
        const struct timespec times[2] = {{mtimeSeconds, 0}, {mtimeSeconds, 0}};
        ::utimensat(AT_FDCWD, path.c_str(), times, 0);
    };
    // The faulting thread is number 1, so "wrong" in thread 0 must not be chosen. In thread 1 the
    // first frame has no symbol, which leaves "top".
    const std::string report =
        "{\"app_version\":\"2.1\"}\n{\"exception\":{\"type\":\"SIGSEGV\",\"signal\":\"SIGSEGV\"},"
        "\"captureTime\":\"2026-01-01 10:00:00.0000 +0000\",\"faultingThread\":1,"
        "\"threads\":[{\"frames\":[{\"symbol\":\"wrong\"}]},{\"frames\":[{\"imageOffset\":4},{\"symbol\":"
        "\"top\"}]}]}";
    write(spool / "Ferrovel-old.ips", report, 1'000'000'000);
    write(spool / "Retired" / "Ferrovel-older.ips", report, 999'000'000);

    // In milliseconds, while the file times are in seconds: this is 1'500'000'000 seconds, later
    // than both reports written so far.
    const int64_t firstLaunchMs = 1'500'000'000'000;
    {
        platform::LogCapture capture;
        CrashLastWords::scanPriorDiagnosticReports(spool, *defaults, firstLaunchMs,
                                                   platform::Logger("t", "crash"));
        EXPECT_FALSE(capture.contains("prior crash")) << "the first launch reports nothing older than itself";
        // With no date stored, the first scan only records the launch time as its starting point.
        EXPECT_EQ(defaults->dateForKey(CrashLastWords::lastCrashScanKey),
                  platform::DefaultsDate{firstLaunchMs});
    }
    write(spool / "Ferrovel-new.ips", report, 1'600'000'000);
    write(spool / "Retired" / "Ferrovel-newer.ips", "{}\n[1, 2]", 1'600'000'100);
    // The latest time of all, but not an .ips file, so it must neither be summarised nor move the
    // stored date.
    write(spool / "Ferrovel-other.hang", report, 1'700'000'000);
    {
        platform::LogCapture capture;
        CrashLastWords::scanPriorDiagnosticReports(spool, *defaults, 1'800'000'000'000,
                                                   platform::Logger("t", "crash"));
        // The newest is an array: unparsed, and the older new one is only counted.
        EXPECT_TRUE(capture.contains("unparsed Ferrovel-*.ips (<private> mtime=2020-09-13 12:28:20 +0000)"))
            << testing::PrintToString(capture.lines());
        EXPECT_FALSE(capture.contains("prior crash"));
        // The stored date is the newest report's own time, 1'600'000'100 seconds, and not the time
        // of the scan. A report that appears later but is dated before the scan is therefore still
        // found.
        EXPECT_EQ(defaults->dateForKey(CrashLastWords::lastCrashScanKey),
                  platform::DefaultsDate{1'600'000'100'000});
    }
    // 100 seconds after the stored date, so this one alone counts as new.
    write(spool / "Ferrovel-newest.ips", report, 1'600'000'200);
    {
        platform::LogCapture capture;
        CrashLastWords::scanPriorDiagnosticReports(spool, *defaults, 1'800'000'000'000,
                                                   platform::Logger("t", "crash"));
        EXPECT_TRUE(capture.contains(
            "prior crash (Ferrovel-newest.ips): SIGSEGV SIGSEGV top @ 2026-01-01 10:00:00.0000 +0000"))
            << testing::PrintToString(capture.lines());
    }
    {
        // Nothing new: the stored date stays.
        platform::LogCapture capture;
        // No report is later than the stored date, which therefore stays at 1'600'000'200 seconds
        // although the clock has moved on.
        CrashLastWords::scanPriorDiagnosticReports(spool, *defaults, 1'900'000'000'000,
                                                   platform::Logger("t", "crash"));
        EXPECT_FALSE(capture.contains("prior crash"));
        EXPECT_EQ(defaults->dateForKey(CrashLastWords::lastCrashScanKey),
                  platform::DefaultsDate{1'600'000'200'000});
    }
}

// A missing type reads as "unknown", a missing signal is left out and a missing symbol is a
// question mark. Frames with an empty symbol are passed over. A faulting thread number out of
// range gives no symbol, even when another thread is marked as triggered.
TEST(DiagnosticReportSummary, ReadsTypeSignalTopSymbolAndTime) {
    const struct {
        const char* what;
        std::string ips;
        std::optional<std::string> line;
    } cases[] = {
        {"no exception", "h\n{\"threads\":[]}", "unknown ?"},
        {"neither faulting thread nor triggered",
         "h\n{\"exception\":{\"type\":\"EXC_CRASH\"},\"threads\":[{\"frames\":[{\"symbol\":\"x\"}]}]}",
         "EXC_CRASH ?"},
        {"the triggered thread's first named frame",
         "h\n{\"exception\":{\"type\":\"T\",\"signal\":\"S\"},\"threads\":[{\"frames\":[{\"symbol\":\"a\"}]},"
         "{\"triggered\":true,\"frames\":[{\"symbol\":\"\"},{\"symbol\":\"b\"}]}]}",
         "T S b"},
        {"a faulting thread out of range",
         "h\n{\"faultingThread\":3,\"threads\":[{\"triggered\":true,\"frames\":[{\"symbol\":\"a\"}]}]}",
         "unknown ?"},
        {"an array body", "h\n[1]", std::nullopt},
        {"no header line", "{}", std::nullopt},
        {"an empty body", "h\n  \n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto summary = DiagnosticReportSummary::parse(c.ips);
        // No value means the text could not be read as a report at all, which differs from a
        // readable report that says nothing, "unknown ?".
        EXPECT_EQ(summary ? std::optional<std::string>(summary->line()) : std::nullopt, c.line);
    }
}

TEST(CrashRecordReport, AReportFiledAtALaterLaunchIsDatedWhenTheCrashHappened) {
    // The scan takes a report's date for the incident's and harvests the log around it: a crash
    // filed the next morning must not carry the morning's log.
    constexpr int64_t crashed = 1'700'000'000;
    // Seconds in a day, 24 * 3600.
    constexpr int64_t day = 86'400;
    struct Case {
        const char* what;
        int64_t now;
        // None: left at the time it was written.
        std::optional<int64_t> dated;
    };
    // A record dated ahead of the clock cannot be right, so its file keeps the time of writing and
    // gets no date in the future.
    const Case cases[] = {
        {"filed a day later", crashed + day, crashed},
        {"filed within the second", crashed, crashed},
        {"a record dated after this clock", crashed - day, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TemporaryFolder spool;
        const auto before =
            std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
        const std::string lastWords =
            "\n[signal] ts=" + std::to_string(crashed) +
            " build=3.0(12) pid=9 sig=SIGSEGV code=1 addr=0x0 slide=0x1000\n  0x1010\n---\n";
        const auto written =
            CrashRecordReport::write(spool.path(), lastWords, {"ferrovel", 0x2000}, {"3.0", "12"}, c.now);
        ASSERT_TRUE(written);
        // The name follows the record's own time in all three cases, also where the file's date
        // does not.
        EXPECT_EQ(written->filename(), CrashRecordReport::fileName(crashed));
        const auto listing = DiagnosticReportsSource(spool.path()).listing();
        ASSERT_EQ(listing.size(), 1u);
        const int64_t dated =
            std::chrono::duration_cast<std::chrono::seconds>(listing[0].modified.time_since_epoch()).count();
        // The time noted before writing is cut to whole seconds, as the file's is here, so a file
        // written within the same second does not seem older.
        if (c.dated)
            EXPECT_EQ(dated, *c.dated);
        else
            EXPECT_GE(dated, before.time_since_epoch().count());
    }
}

TEST(CrashRecordReport, PlacesOnlyTheExecutablesFramesAndNamesTheFileAfterTheCrash) {
    // The executable is loaded at 0x1000 and is 0x2000 long, so it ends at 0x3000. 0x1010 lies
    // inside at offset 0x10, 0x5000 is beyond the end and 0xfff is one byte before the start.
    const std::string lastWords =
        "\n[signal] ts=1700000000 build=3.0(12) pid=9 sig=SIGBUS code=2 addr=0x10 slide=0x1000\n"
        "  0x1010\n  0x5000\n  0xfff\n---\n";
    const auto text = CrashRecordReport::reportText(lastWords, {"ferrovel", 0x2000}, {"9.9", "99"});
    ASSERT_TRUE(text);
    // The record's own version wins over the 9.9 (99) passed in: the crash may have happened in a
    // build other than the one filing it.
    EXPECT_EQ(CrashReportHeader::parse(*text), (CrashReportHeader::Info{"3.0", "12"}));
    const auto body = nlohmann::json::parse(text->substr(text->find('\n') + 1));
    EXPECT_EQ(body["captureTime"], "2023-11-14 22:13:20.0000 +0000");
    EXPECT_EQ(
        body["threads"][0]["frames"],
        (nlohmann::json::array(
            {{{"imageIndex", 0}, {"imageOffset", 0x10}}, {{"imageOffset", "?"}}, {{"imageOffset", "?"}}})));
    EXPECT_EQ(CrashRecordReport::fileName(1'700'000'000), "Ferrovel-2023-11-14-221320.ips");
    // Text without a signal record gives no report.
    EXPECT_FALSE(CrashRecordReport::reportText("nothing of a crash\n", {"ferrovel", 1}, {}));
}
