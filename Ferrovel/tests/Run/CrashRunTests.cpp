// The program's crash capture as a user meets it: a started program that a fatal signal ends leaves
// its crash record, and the next start files it as one crash report in the spool.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <vector>

#include "Ferrovel/tests/Run/RunDesktop.h"

using namespace ferrovel;
using namespace ferrovel::runtest;
namespace fs = std::filesystem;

namespace {

struct CrashRun : testing::Test, Desktop {
    CrashRun() { extraEnvironment["XDG_STATE_HOME"] = (home.path() / "state").string(); }
    fs::path lastCrashFile() const { return home.path() / "state/ferrovel/dev-logs/last-crash.txt"; }
    std::vector<fs::path> spooledReports() const {
        std::vector<fs::path> found;
        std::error_code error;
        for (const auto& entry :
             fs::directory_iterator(home.path() / "state/ferrovel/DiagnosticReports", error)) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with("Ferrovel-") && name.ends_with(".ips"))
                found.push_back(entry.path());
        }
        return found;
    }
};

}  // namespace

TEST_F(CrashRun, SIGSEGVEndsTheProgramAndTheNextStartFilesOneCrashReport) {
    if (!startDesktop())
        GTEST_SKIP() << "Xvfb, dbus-daemon or the tray host is not available";
    auto first = startProgram();
    ASSERT_TRUE(first->started());
    ASSERT_TRUE(first->waitForOutput("Ferrovel launched")) << first->output();
    EXPECT_TRUE(spooledReports().empty());
    first->signal(SIGSEGV);
    EXPECT_EQ(first->waitForExit(), 128 + SIGSEGV) << first->output();
    const std::string record = readFile(lastCrashFile());
    EXPECT_NE(record.find(" sig=SIGSEGV code=0 "), std::string::npos) << record;

    auto second = startProgram();
    ASSERT_TRUE(second->waitForOutput("Ferrovel launched")) << second->output();
    EXPECT_EQ(spooledReports().size(), 1u) << second->output();
    EXPECT_EQ(fs::file_size(lastCrashFile()), 0u);
    // The record was logged as private text.
    EXPECT_NE(second->output().find("prior fatal crash marker: <private>"), std::string::npos)
        << second->output();
    second->signal(SIGTERM);
    EXPECT_EQ(second->waitForExit(), 0) << second->output();
}
