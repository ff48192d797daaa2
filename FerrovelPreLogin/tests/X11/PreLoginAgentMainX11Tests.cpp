// The whole login-window agent in this process, on a private Xvfb standing in for the greeter's
// display and a private system bus carrying the stand-in logind: enrolled, it serves (identity,
// input tap, advertising) until the user logs in, hands off, and returns with every thread it started
// joined.
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FerrovelPreLogin/tests/PreLoginTestSupport.h"
#include "FerrovelPreLogin/Agent/PreLoginAgentMain.h"
#include "FerrovelPreLogin/Enrollment/PreLoginEnrollment.h"
#include "FerrovelPreLogin/KeyVault/PreLoginKeyVault.h"
#include "FerrovelPreLogin/Store/PreLoginStore.h"
#include "FerrovelPreLogin/System/PreLoginSystem.h"
#include "FerrovelPreLogin/Wire/PreLoginWire.h"
#include "platform/CoreGraphics/X11/tests/XvfbDisplay.h"
#include "platform/Foundation/FileCalls.h"
#include "testsupport/PrivateBus.h"
#include "testsupport/StandInLogind.h"
#include "testsupport/TemporaryFolder.h"
#include "testsupport/Wait.h"
#include "testsupport/XAuthorityFile.h"

namespace ferrovel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

size_t threadsOfThisProcess() {
    size_t n = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
        (void)entry;
        ++n;
    }
    return n;
}

bool hasPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
    for (const auto& line : lines)
        if (line.rfind(prefix, 0) == 0)
            return true;
    return false;
}

TEST(PreLoginAgentMainX11, AnEnrolledAgentServesTheGreetersDisplayAndLeavesNoThreadBehind) {
    if (!x11test::XvfbDisplay::available())
        GTEST_SKIP() << "Xvfb is not available";
    testsupport::TemporaryFolder folder("prelogin-agent-x11");
    const PreLoginPaths paths(folder.path() / "root");
    fs::create_directories(paths.root() / "run/dbus");
    auto bus = testsupport::PrivateBus::start(PreLoginSystem::systemBusAddress(paths));
    if (!bus)
        GTEST_SKIP() << "dbus-daemon is not available";
    auto logind = testsupport::StandInLogind::start(bus->address());
    ASSERT_TRUE(logind);
    ASSERT_TRUE(logind->addSession("7", "110", "lightdm", "greeter"));
    ASSERT_TRUE(logind->setActiveSession("7"));

    testsupport::XAuthorityFile authority(folder.path() / "Xauthority");
    auto server = x11test::XvfbDisplay::startWithAuthority(authority.path().string(), "1280x800x24");
    ASSERT_TRUE(server);
    testsupport::ScopedEnv display("DISPLAY", server->name());
    authority.use();

    // What the daemon stores on enrolment: the allowed Macs and the login-window key.
    const PreLoginStore store(paths, std::make_shared<platform::PosixFileCalls>());
    store.prepareDirectory();
    const PreLoginEnrollment enrollment{"mac-m", "Studio", "dev.torvek.ferrovel.login-window",
                                        {{"mac-z", "Laptop", Bytes(32, 0x5A)}}, false, 1.7e9};
    store.write(PreLoginWire::encode(enrollment), paths.enrollmentFile());
    platform::SystemClock clock;
    store.write(PreLoginWire::encode(PreLoginKeyVault::create(clock)), paths.loginKeyFile());

    const size_t before = threadsOfThisProcess();
    // The user logs in once the agent watches; the agent is run on this thread.
    std::thread user([&] {
        EXPECT_TRUE(testsupport::waitFor([&] { return hasPrefix(ferrovel::preloginTest::agentLogLines(paths), "life:watching for login"); },
                                         30s));
        EXPECT_TRUE(logind->setActiveSession("1"));
    });
    const int status = PreLoginAgentMain::run({"--root", paths.root().string(), "--log"});
    user.join();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(threadsOfThisProcess(), before);

    const auto lines = ferrovel::preloginTest::agentLogLines(paths);
    for (const char* line : {"net:identity machineID=mac-m fp=", "host:input tap on hid",
                             "net:advertising and browsing _ferrovel._tcp", "net:displays n=1 identities=",
                             "life:consoleUser=tester (via ", "control:injection stopped: tester logged in",
                             "life:handoff: told peers this session is ending", "life:exit after handoff"})
        EXPECT_TRUE(hasPrefix(lines, line)) << line << "\n" << testing::PrintToString(lines);
    EXPECT_FALSE(hasPrefix(lines, "error:")) << testing::PrintToString(lines);
}

}  // namespace
}  // namespace ferrovel
