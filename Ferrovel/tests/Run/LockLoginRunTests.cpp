// The Lock & Login pane of the program as the build leaves it: it finds its helper beside itself, so
// its login-screen switch can be turned on, and turning it on gives the user a word they can act on
// when the helper's service cannot start. systemctl is a stand-in here, so the test never touches the
// host's own services.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Ferrovel/tests/Run/AccessibleTree.h"
#include "Ferrovel/tests/Run/RunDesktop.h"
#include "FerrovelApp/LoginScreen/LiveLoginScreen.h"
#include "FerrovelApp/Settings/SettingsKey.h"
#include "FerrovelPreLogin/Paths/PreLoginPaths.h"
#include "platform/Foundation/Clock.h"
#include "platform/Foundation/Defaults.h"
#include "testsupport/Wait.h"

using namespace ferrovel;
using namespace ferrovel::runtest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// systemctl on a computer where the helper's units were never installed.
const char* const neverInstalled = R"(#!/bin/sh
echo "$*" >> "$(dirname "$0")/calls"
case "$1" in
    is-enabled) echo "Failed to get unit file state for $2: No such file or directory" >&2; exit 1 ;;
    enable) echo "Failed to enable unit, unit $3 does not exist." >&2; exit 1 ;;
    *) exit 1 ;;
esac
)";

// systemctl where the units are installed but systemd does not run: the enable links the unit, and
// nothing starts it.
const char* const noSystemdRunning = R"(#!/bin/sh
here=$(dirname "$0")
echo "$*" >> "$here/calls"
refuse() { echo "System has not been booted with systemd as init system (PID 1). Can't operate." >&2; exit 1; }
case "$1" in
    is-enabled) if [ -e "$here/linked" ]; then echo enabled; exit 0; fi; echo disabled; exit 1 ;;
    is-active) refuse ;;
    enable) touch "$here/linked"; refuse ;;
    disable) rm -f "$here/linked"; refuse ;;
    *) refuse ;;
esac
)";

struct LockLoginRun : testing::Test, Desktop {
    fs::path tools = home.path() / "tools";
    mutable std::string lastSeen;

    LockLoginRun() {
        readsAccessibility = true;
        fs::create_directories(tools);
        const char* path = std::getenv("PATH");
        extraEnvironment["PATH"] = tools.string() + ":" + (path ? path : "/usr/bin:/bin");
    }

    void useSystemctl(const char* script) {
        std::ofstream(tools / "systemctl") << script;
        fs::permissions(tools / "systemctl", fs::perms::owner_all);
    }

    std::vector<std::string> systemctlCalls() const {
        std::vector<std::string> calls;
        std::ifstream file(tools / "calls");
        for (std::string line; std::getline(file, line);)
            calls.push_back(line);
        return calls;
    }

    std::optional<AccessibleElement> element(const std::function<bool(const AccessibleElement&)>& keep,
                                             std::chrono::milliseconds bound) const {
        return AccessibleTree::await(*accessibility, keep, bound, &lastSeen);
    }

    // The switch, not its row's title: the one element of that name that is not a label.
    static bool isMainSwitch(const AccessibleElement& e) {
        return e.name == "Log in from another computer" && e.role != "label" && e.showing();
    }
    // Laid out in its window, if perhaps scrolled out of its view; a hidden row takes no room.
    static bool laidOut(const AccessibleElement& e) { return !e.extents.isEmpty(); }
    bool showsText(const std::string& text, std::chrono::milliseconds bound) const {
        return element([&](const AccessibleElement& e) { return e.name == text && laidOut(e); }, bound)
            .has_value();
    }

    // Starts the program as a returning user without the menu-bar icon (it opens its Settings
    // window), shows the Lock & Login pane and returns its main switch.
    std::optional<AccessibleElement> openPane(std::unique_ptr<Child>& program) {
        {
            platform::FileDefaultsStore defaults(home.path() / "config" / "ferrovel", "app.ferrovel", nullptr,
                                                 std::make_shared<platform::SystemClock>());
            defaults.set("app.ferrovel.hasCompletedOnboarding", true);
            defaults.set(SettingsKey::showMenuBarIcon, false);
        }
        program = startProgram();
        if (!program->waitForOutput("Ferrovel launched", 60s))
            return std::nullopt;
        const auto sidebarRow =
            element([](const AccessibleElement& e) { return e.name == "Lock & Login" && e.showing(); }, 60s);
        if (!sidebarRow)
            return std::nullopt;
        XClient x(display->name());
        std::optional<AccessibleElement> found;
        for (int click = 0; click < 3 && !found; ++click) {
            x.clickAt(sidebarRow->centre());
            found = element(isMainSwitch, click < 2 ? 10s : 30s);
        }
        return found;
    }

    // Clicks the main switch until it shows on; a click the window was not ready for is made again.
    bool turnOn() {
        XClient x(display->name());
        for (int click = 0; click < 3; ++click) {
            const auto now = element(isMainSwitch, 10s);
            if (!now)
                return false;
            if (now->checked())
                return true;
            x.clickAt(now->centre());
            testsupport::waitFor(
                [&] {
                    const auto shown = element(isMainSwitch, 1s);
                    return shown && shown->checked();
                },
                10s);
        }
        const auto now = element(isMainSwitch, 1s);
        return now && now->checked();
    }
};

}  // namespace

TEST(LockLoginBuild, TheHelperSitsBesideTheProgram) {
    const fs::path helper = PreLoginPaths::helperBundlePath(FERROVEL_PROGRAM);
    struct stat info {};
    ASSERT_EQ(::stat(helper.c_str(), &info), 0) << helper << " is missing";
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_NE(info.st_mode & S_IXUSR, 0u) << helper << " cannot be run";
}

TEST_F(LockLoginRun, TheSwitchCanBeTurnedOnAndSaysHowToInstallTheHelper) {
    if (!startDesktop())
        GTEST_SKIP() << "Xvfb, dbus-daemon or the tray host is not available";
    useSystemctl(neverInstalled);
    std::unique_ptr<Child> program;
    const auto mainSwitch = openPane(program);
    ASSERT_TRUE(mainSwitch) << lastSeen << keepForFailure("lock-login-pane", program.get());
    // Without its helper beside it the program holds this switch disabled and says why.
    EXPECT_TRUE(mainSwitch->enabled()) << keepForFailure("lock-login-switch", program.get());
    EXPECT_FALSE(showsText("This copy of Ferrovel was built without Ferrovel Pre-Login.", 0ms));

    ASSERT_TRUE(turnOn()) << lastSeen << keepForFailure("lock-login-switch-on", program.get());
    EXPECT_TRUE(
        showsText(std::string("Could not turn on the background service: ") + helperNotInstalledText, 60s))
        << lastSeen << keepForFailure("lock-login-turned-on", program.get());
    const auto calls = systemctlCalls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "enable --now ferrovel-prelogin.socket"), calls.end());

    program->signal(SIGTERM);
    EXPECT_EQ(program->waitForExit(30s), 0) << program->output();
}

// Enabled but never started is no running service: the pane keeps offering to turn it on and shows
// the system's refusal, not a service it calls running.
TEST_F(LockLoginRun, AServiceTheSystemWillNotStartIsNotShownRunning) {
    if (!startDesktop())
        GTEST_SKIP() << "Xvfb, dbus-daemon or the tray host is not available";
    useSystemctl(noSystemdRunning);
    std::unique_ptr<Child> program;
    ASSERT_TRUE(openPane(program)) << lastSeen << keepForFailure("lock-login-pane", program.get());

    ASSERT_TRUE(turnOn()) << lastSeen << keepForFailure("lock-login-switch-on", program.get());
    EXPECT_TRUE(
        showsText("Could not turn on the background service: System has not been booted with systemd "
                  "as init system (PID 1). Can't operate.",
                  60s))
        << lastSeen << keepForFailure("lock-login-refused", program.get());
    EXPECT_TRUE(element([](const AccessibleElement& e) { return e.name == "Turn On…" && laidOut(e); }, 10s))
        << lastSeen << keepForFailure("lock-login-turn-on", program.get());
    const auto calls = systemctlCalls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "enable --now ferrovel-prelogin.socket"), calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(), "is-active ferrovel-prelogin.socket"), calls.end());

    program->signal(SIGTERM);
    EXPECT_EQ(program->waitForExit(30s), 0) << program->output();
}
