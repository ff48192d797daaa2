#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FerrovelPreLogin/Log/PreLoginLogger.h"
#include "PreLoginTestSupport.h"
#include "platform/Foundation/Clock.h"

namespace ferrovel {
namespace {

namespace fs = std::filesystem;
using namespace preloginTest;
using namespace std::chrono;
using LoggerRole = PreLoginLogger::Role;

std::vector<std::string> loggedLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

TEST(PreLoginLogger, LinesCarryTheLocalTimeOfDayAndPaddedFields) {
    // 2023-11-14 22:13:20 UTC plus fractions.
    const auto base = system_clock::time_point(seconds(1'700'000'000));
    struct Case {
        const char* what;
        system_clock::time_point date;
        seconds offset;
        LoggerRole role;
        std::string category;
        std::string expected;
    };
    const Case cases[] = {
        {"agent, short category", base + milliseconds(42), seconds(0), LoggerRole::agent, "life",
         "22:13:20.042 agent  life    start"},
        {"daemon fills its width", base, seconds(0), LoggerRole::daemon, "enroll",
         "22:13:20.000 daemon enroll  start"},
        {"app, seven letters", base, seconds(0), LoggerRole::app, "session",
         "22:13:20.000 app    session start"},
        {"eight letters stay whole", base, seconds(0), LoggerRole::app, "selftest",
         "22:13:20.000 app    selftest start"},
        {"twelve letters stay whole", base, seconds(0), LoggerRole::agent, "twelveletter",
         "22:13:20.000 agent  twelveletter start"},
        {"empty category", base, seconds(0), LoggerRole::agent, "", "22:13:20.000 agent          start"},
        {"east of UTC wraps past midnight", base, hours(2), LoggerRole::agent, "net",
         "00:13:20.000 agent  net     start"},
        {"west of UTC", base, -hours(5) - minutes(30), LoggerRole::agent, "net",
         "16:43:20.000 agent  net     start"},
        {"milliseconds truncate, never 1000", base + nanoseconds(999'999'999), seconds(0), LoggerRole::agent,
         "net", "22:13:20.999 agent  net     start"},
        {"before 1970", system_clock::time_point(-milliseconds(1)), seconds(0), LoggerRole::agent, "net",
         "23:59:59.999 agent  net     start"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(PreLoginLogger::format(c.date, c.role, c.category, "start", c.offset), c.expected);
    }
}

TEST(PreLoginLogger, RolesHaveTheirRawNamesAndFiles) {
    EXPECT_EQ(PreLoginLogger::roleFromRaw("daemon"), LoggerRole::daemon);
    EXPECT_EQ(PreLoginLogger::roleFromRaw("app"), LoggerRole::app);
    EXPECT_EQ(PreLoginLogger::roleFromRaw("Agent"), std::nullopt);
    EXPECT_FALSE(PreLoginLogger::enabledByDefault);
    const PreLoginLogger logger(LoggerRole::agent, "/logs", 10, true,
                                std::make_shared<platform::ManualClock>());
    EXPECT_EQ(logger.currentFile(), fs::path("/logs/agent.log"));
    EXPECT_EQ(logger.previousFile(), fs::path("/logs/agent.1.log"));

    const PreLoginPaths paths("/scratch");
    EXPECT_EQ(PreLoginLogger::standardDirectory(LoggerRole::daemon, paths), paths.logDirectory());
    testsupport::ScopedEnv state("XDG_STATE_HOME", "/home/ada/.state");
    EXPECT_EQ(PreLoginLogger::standardDirectory(LoggerRole::app, paths),
              fs::path("/home/ada/.state/ferrovel/prelogin"));
}

TEST(PreLoginLogger, ADisabledLoggerCreatesNothing) {
    testsupport::TemporaryFolder root;
    const PreLoginLogger logger(LoggerRole::daemon, root.path() / "logs" / "prelogin",
                                PreLoginLogger::standardMaxBytes, false,
                                std::make_shared<platform::ManualClock>());
    logger.log("life", "start");
    EXPECT_FALSE(fs::exists(root.path() / "logs"));
}

TEST(PreLoginLogger, RotatesOnlyWhenALineWouldPassTheCap) {
    testsupport::TemporaryFolder root;
    const auto directory = root.path() / "var" / "log";
    auto clock = std::make_shared<platform::ManualClock>(0, 1'700'000'000'042ull);
    const std::string lineText = "daemon-line";
    // Every line has the same length: the time field is fixed-width.
    const size_t lineSize =
        PreLoginLogger::format(system_clock::now(), LoggerRole::daemon, "life", lineText, seconds(0)).size() +
        1;
    const int64_t maxBytes = 100 + static_cast<int64_t>(lineSize);
    const PreLoginLogger logger(LoggerRole::daemon, directory, maxBytes, true, clock);

    plant(logger.currentFile(), std::string(100, 'x'), 0644);
    plant(logger.previousFile(), "an older predecessor\n", 0644);
    logger.log("life", lineText);  // lands exactly on the cap: appended
    EXPECT_EQ(fs::file_size(logger.currentFile()), static_cast<uintmax_t>(maxBytes));
    EXPECT_EQ(readText(logger.previousFile()), "an older predecessor\n");

    logger.log("life", lineText);  // one byte over: rotates first
    EXPECT_EQ(fs::file_size(logger.previousFile()), static_cast<uintmax_t>(maxBytes));
    EXPECT_EQ(readText(logger.previousFile()).substr(0, 100), std::string(100, 'x'));
    const auto lines = loggedLines(readText(logger.currentFile()));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" daemon life    daemon-line"), std::string::npos) << lines[0];
    EXPECT_EQ(modeOf(logger.currentFile()), 0644u);
    EXPECT_EQ(modeOf(directory), 0755u);
}

TEST(PreLoginLoggerThreads, TwoThreadsLeaveEveryLineWhole) {
    testsupport::TemporaryFolder root;
    const PreLoginLogger logger(LoggerRole::agent, root.path(), PreLoginLogger::standardMaxBytes, true,
                                std::make_shared<platform::SystemClock>());
    auto writer = [&](const std::string& name) {
        for (int i = 0; i < 1000; ++i)
            logger.log("net", name + " line " + std::to_string(i) + " with some padding to make it longer");
    };
    std::thread first(writer, "first");
    std::thread second(writer, "second");
    first.join();
    second.join();

    const std::string text = readText(logger.currentFile());
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    const auto lines = loggedLines(text);
    ASSERT_EQ(lines.size(), 2000u);
    const std::regex whole(
        R"(^\d\d:\d\d:\d\d\.\d\d\d agent  net     (first|second) line \d+ with some padding to make it longer$)");
    int first_ = 0;
    for (const auto& line : lines) {
        ASSERT_TRUE(std::regex_match(line, whole)) << line;
        first_ += line.find(" first ") != std::string::npos;
    }
    EXPECT_EQ(first_, 1000);
}

}  // namespace
}  // namespace ferrovel
