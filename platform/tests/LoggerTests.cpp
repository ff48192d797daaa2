/*
 * Drives the logger and reads back what it wrote, from a LogCapture, a log file or captured
 * stderr. Level, output and store are set through static calls and so are shared by the whole
 * process, which is why the fixture resets them around each test and why these tests must not
 * overlap in one process. Most tests set up a destination, log through a Logger, then compare
 * whole lines or line counts. File tests detach the file before reading it back, and thread tests
 * join their workers before that.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/Log/Logger.h"
#include "testsupport/TemporaryFolder.h"

using namespace ferrovel::platform;

namespace {

// Each test starts from the defaults: no environment switches, level info, output on stderr.
class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    // Resetting afterwards too keeps a changed level or an open file from reaching whatever test
    // runs next in the process.
    void TearDown() override { reset(); }
    static void reset() {
        ::unsetenv("FERROVEL_LOG_PRIVATE");
        ::unsetenv("FERROVEL_LOG_LEVEL");
        // Comes after the variables are unset, because the logger takes their values at this call.
        // It also has to undo a level left by setMinimumLevel, as nothing else in the reset does.
        Logger::reloadEnvironment();
        Logger::setOutputToStderr();
        // Runs in tests that never opened a store as well, so closing must be harmless when there
        // is none.
        Logger::closeStoreFile();
    }
    // A file that cannot be opened gives an empty list, not an error, so callers check the count
    // before they index.
    static std::vector<std::string> readLines(const std::filesystem::path& path) {
        std::ifstream in(path);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
};

struct TempDir {
    // Must stay declared before path, whose initializer reads it.
    ferrovel::testsupport::TemporaryFolder folder{"ferrovel-log"};
    std::filesystem::path path = folder.path();
};

}  // namespace

TEST_F(LoggerTest, LineCarriesTimeLevelSubsystemAndCategory) {
    LogCapture capture;
    Logger log("app.ferrovel.app", "session");
    log.notice("peer {} connected after {} ms", priv(std::string("MAC-1234")), 250);
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    const std::regex shape(
        R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z notice \[app\.ferrovel\.app:session\] )"
        R"(peer <private> connected after 250 ms)");
    // regex_match needs the whole line to fit the pattern, so extra text at either end fails too.
    // The plain 250 stays readable while the value wrapped in priv does not.
    EXPECT_TRUE(std::regex_match(lines[0], shape)) << lines[0];
}

TEST_F(LoggerTest, PrivateValuesShowOnlyWhenTheEnvironmentSaysSo) {
    Logger log("app.ferrovel.net", "discovery");
    const std::string name = "Alice's Mac";
    struct Case {
        const char* env;
        bool reveal;
    };
    // The unset case has to come first: nothing in the loop removes the variable again. Only "1"
    // reveals values; "yes" counts as no.
    for (const Case& c : {Case{nullptr, false}, Case{"0", false}, Case{"yes", false}, Case{"1", true}}) {
        if (c.env) ::setenv("FERROVEL_LOG_PRIVATE", c.env, 1);
        Logger::reloadEnvironment();
        LogCapture capture;
        // The format spec applies to the revealed value, so 80 becomes 00080, but not to the
        // placeholder, which stays <private> without padding.
        log.info("found {} at port {:05}, id {}", priv(name), priv(80), priv("abc"));
        const auto lines = capture.lines();
        ASSERT_EQ(lines.size(), 1u);
        SCOPED_TRACE(c.env ? c.env : "(unset)");
        if (c.reveal) {
            EXPECT_NE(lines[0].find("found Alice's Mac at port 00080, id abc"), std::string::npos) << lines[0];
        } else {
            EXPECT_NE(lines[0].find("found <private> at port <private>, id <private>"), std::string::npos) << lines[0];
            EXPECT_EQ(lines[0].find("Alice"), std::string::npos);
        }
    }
}

TEST_F(LoggerTest, MinimumLevelComesFromTheEnvironment) {
    EXPECT_EQ(parseLogLevel("FAULT"), LogLevel::fault);
    EXPECT_EQ(parseLogLevel("Notice"), LogLevel::notice);
    EXPECT_EQ(parseLogLevel("verbose"), std::nullopt);

    Logger log("app.ferrovel.app", "input");
    // Logs one line at each of the five levels and returns how many passed. With "error" only
    // error and fault remain, so 2. A null argument leaves the variable as it was, which is why
    // that call is made first.
    auto countAt = [&](const char* env) {
        if (env) ::setenv("FERROVEL_LOG_LEVEL", env, 1);
        Logger::reloadEnvironment();
        LogCapture capture;
        log.debug("d");
        log.info("i");
        log.notice("n");
        log.error("e");
        log.fault("f");
        return capture.lines().size();
    };
    EXPECT_EQ(countAt(nullptr), 4u) << "info and above by default";
    EXPECT_EQ(countAt("debug"), 5u);
    EXPECT_EQ(countAt("error"), 2u);
    // The call before left the level at error, so 4 and not 2 shows that an unknown name goes back
    // to info and does not keep the previous level.
    EXPECT_EQ(countAt("nonsense"), 4u) << "an unknown name keeps the default";

    // Takes effect although the variable is still set, and on a Logger made earlier: the level is
    // not fixed when a Logger is constructed.
    Logger::setMinimumLevel(LogLevel::fault);
    LogCapture capture;
    log.error("hidden");
    log.fault("shown");
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_TRUE(capture.contains("fault [app.ferrovel.app:input] shown"));
}

TEST_F(LoggerTest, ControlCharactersCannotForgeALine) {
    LogCapture capture;
    Logger log("app.ferrovel.app", "session");
    log.error("name {}", std::string("evil\n2026-01-01T00:00:00.000Z fault [x:y] forged\x1b[0m"));
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].find('\n'), std::string::npos);
    EXPECT_EQ(lines[0].find('\x1b'), std::string::npos);
    // The doubled backslashes are single ones in the output: the newline appears as a backslash
    // and an n, the escape byte as the four characters \x1b.
    EXPECT_TRUE(capture.contains("name evil\\n2026-01-01T00:00:00.000Z fault [x:y] forged\\x1b[0m"));

    // Line breaks outside ASCII, as a peer's broadcast name may carry them; other text stays as it is.
    const struct {
        // A backslash in the value is itself doubled, so typed text such as \n cannot be mistaken
        // for an escaped line break. U+2027, just below the escaped U+2028, must pass unchanged.
        std::string value, written;
    } cases[] = {
        {"a\u0085b", "a\\u{0085}b"},
        {"a\u2028b\u2029c", "a\\u{2028}b\\u{2029}c"},
        {"a\u009bb", "a\\u{009b}b"},
        {"evil\\n(fault) C:\\x", "evil\\\\n(fault) C:\\\\x"},
        {"Anna\u2019s Mac \u00e9\u2027", "Anna\u2019s Mac \u00e9\u2027"},
    };
    for (const auto& c : cases) {
        log.error("peer {}", c.value);
        // The capture spans all cases, so the newest line is the one to check. Cutting at "peer "
        // drops the varying time, and comparing to the end catches trailing text.
        EXPECT_EQ(capture.lines().back().substr(capture.lines().back().find("peer ")), "peer " + c.written);
    }
}

TEST_F(LoggerTest, WritesToAFileWhenAskedAppendingAndPrivate) {
    TempDir dir;
    const auto path = dir.path / "ferrovel.log";
    {
        // The inner scope closes the stream, so the earlier line is on disk before the logger
        // opens the file.
        std::ofstream existing(path);
        existing << "earlier line\n";
    }
    Logger log("app.ferrovel.diagnostics", "crash");
    Logger::setOutputFile(path.string());
    log.notice("report {} queued", 7);
    log.error("upload failed");
    Logger::setOutputToStderr();
    log.notice("this goes to stderr");

    const auto lines = readLines(path);
    // One line from before plus two logged; the third message went out after the switch to stderr.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "earlier line");
    EXPECT_NE(lines[1].find("notice [app.ferrovel.diagnostics:crash] report 7 queued"), std::string::npos);
    EXPECT_NE(lines[2].find("error [app.ferrovel.diagnostics:crash] upload failed"), std::string::npos);

    // The mode is checked on a file the logger creates itself, since the first one got its mode
    // from the ofstream.
    const auto fresh = dir.path / "fresh.log";
    Logger::setOutputFile(fresh.string());
    log.notice("x");
    Logger::setOutputToStderr();
    struct stat info{};
    ASSERT_EQ(::stat(fresh.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // A missing parent folder is reported by an exception and is not created.
    EXPECT_THROW(Logger::setOutputFile((dir.path / "missing" / "x.log").string()), std::system_error);
}

TEST_F(LoggerTest, LinesFromManyThreadsStayWhole) {
    TempDir dir;
    const auto path = dir.path / "threads.log";
    Logger::setOutputFile(path.string());
    constexpr int threads = 4;
    constexpr int perThread = 200;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // Captures t by value, because the loop goes on changing it while the thread runs. The
        // Logger objects are separate; the output file is what the threads share.
        workers.emplace_back([t] {
            Logger log("app.ferrovel.app", "thread" + std::to_string(t));
            for (int i = 0; i < perThread; ++i) log.info("message {} of {}", i, std::string(100, 'a' + t));
        });
    }
    // Joining comes before the switch to stderr, or late lines would miss the file and the count
    // of 800 would fail.
    for (auto& w : workers) w.join();
    Logger::setOutputToStderr();
    const auto lines = readLines(path);
    ASSERT_EQ(lines.size(), static_cast<size_t>(threads * perThread));
    // One letter and 99 repeats of it make up the 100 characters, so text mixed in from another
    // thread breaks the match.
    const std::regex shape(R"(\S+ info \[app\.ferrovel\.app:thread(\d)\] message \d+ of ([a-d])\2{99})");
    for (const auto& line : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
        // Ties the text to the category: thread 2 writes 'c', and 'c' - 'a' is 2.
        EXPECT_EQ(m[2].str()[0] - 'a', std::stoi(m[1].str()));
    }
}

TEST_F(LoggerTest, StoreKeepsACopyOfInfoAndAboveAsWritten) {
    TempDir dir;
    const auto store = dir.path / "store.log";
    // With debug let through generally, the debug line's absence from the store must come from the
    // store's own limit.
    Logger::setMinimumLevel(LogLevel::debug);
    Logger::setStoreFile(store.string(), 1 << 20);
    Logger log("app.ferrovel.app", "store");
    ::testing::internal::CaptureStderr();
    log.debug("detail only on stderr");
    log.info("peer {} connected", priv("Jane's Mac"));
    log.fault("gone");
    // Capturing ends before the last message is logged, so that one is not among the three stderr
    // lines compared below.
    const std::string stderrText = ::testing::internal::GetCapturedStderr();
    Logger::closeStoreFile();
    log.info("after the store closed");

    const auto lines = readLines(store);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(" info [app.ferrovel.app:store] peer <private> connected"), std::string::npos);
    EXPECT_NE(lines[1].find(" fault [app.ferrovel.app:store] gone"), std::string::npos);
    EXPECT_EQ(stderrText.find("Jane"), std::string::npos);
    // stderr has every line, the store the same lines less the debug one.
    std::vector<std::string> stderrLines;
    std::istringstream stream(stderrText);
    for (std::string line; std::getline(stream, line);) stderrLines.push_back(line);
    ASSERT_EQ(stderrLines.size(), 3u);
    EXPECT_NE(stderrLines[0].find("detail only on stderr"), std::string::npos);
    // Equality includes the timestamp, so both destinations must get the same finished line, not
    // one formatted twice.
    EXPECT_EQ(stderrLines[1], lines[0]);
    EXPECT_EQ(stderrLines[2], lines[1]);
    struct stat info{};
    ASSERT_EQ(::stat(store.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    EXPECT_THROW(Logger::setStoreFile((dir.path / "missing" / "x.log").string(), 100), std::system_error);
    // The link points to a usable store file, so the refusal is due to the link itself.
    std::filesystem::create_symlink(store, dir.path / "link.log");
    EXPECT_THROW(Logger::setStoreFile((dir.path / "link.log").string(), 100), std::system_error);
}

TEST_F(LoggerTest, StoreRotatesOnceToOnePredecessor) {
    TempDir dir;
    const auto store = dir.path / "store.log";
    // A line here takes 125 bytes with its newline, so three fit (375) and a fourth would pass the
    // cap. Twenty lines therefore force several rotations, each replacing the previous
    // predecessor.
    constexpr uint64_t cap = 400;
    Logger::setStoreFile(store.string(), cap);
    Logger log("app.ferrovel.app", "rotate");
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 20; ++i) log.info("line {:02} {}", i, std::string(60, 'r'));
    ::testing::internal::GetCapturedStderr();
    Logger::closeStoreFile();

    const auto current = readLines(store);
    const auto predecessor = readLines(store.string() + ".1");
    EXPECT_LE(std::filesystem::file_size(store), cap);
    EXPECT_LE(std::filesystem::file_size(store.string() + ".1"), cap);
    EXPECT_FALSE(std::filesystem::exists(store.string() + ".2"));
    // The newest lines, in order, across the two files, with nothing lost between them.
    std::vector<std::string> kept = predecessor;
    kept.insert(kept.end(), current.begin(), current.end());
    ASSERT_FALSE(current.empty());
    ASSERT_FALSE(predecessor.empty());
    // The kept lines must be the last ones written. If three are in the predecessor and two in the
    // current file, first is 15 and the loop expects 15 to 19.
    const int first = 20 - static_cast<int>(kept.size());
    for (size_t i = 0; i < kept.size(); ++i)
        EXPECT_NE(kept[i].find(fmt::format("line {:02} ", first + static_cast<int>(i))), std::string::npos) << kept[i];
    EXPECT_NE(current.back().find("line 19 "), std::string::npos);
}

TEST_F(LoggerTest, StoreLinesFromTwoThreadsStayWhole) {
    TempDir dir;
    const auto store = dir.path / "store.log";
    // 16 MiB is far above the roughly 1.2 MB written here, so no rotation removes lines from the
    // count of 600.
    Logger::setStoreFile(store.string(), 1 << 24);
    ::testing::internal::CaptureStderr();
    std::vector<std::thread> workers;
    for (int t = 0; t < 2; ++t) {
        workers.emplace_back([t] {
            Logger log("app.ferrovel.app", "thread" + std::to_string(t));
            for (int i = 0; i < 300; ++i) log.info("message {} of {}", i, std::string(2000, 'a' + t));
        });
    }
    for (auto& w : workers) w.join();
    ::testing::internal::GetCapturedStderr();
    Logger::closeStoreFile();
    const auto lines = readLines(store);
    ASSERT_EQ(lines.size(), 600u);
    const std::regex shape(R"(\S+ info \[app\.ferrovel\.app:thread(\d)\] message \d+ of ([ab])\2{1999})");
    for (const auto& line : lines) {
        std::smatch m;
        // Prints just the start of a bad line, as a whole one is over 2000 characters.
        ASSERT_TRUE(std::regex_match(line, m, shape)) << line.substr(0, 80);
        EXPECT_EQ(m[2].str()[0] - 'a', std::stoi(m[1].str()));
    }
}
