// The Copy menu of a foreign Qt program found and pressed over a real accessibility bus: a bus of
// the test's own, named by the desktop's locator (org.a11y.Bus) on the session bus as the run tests'
// tray host stand-in gives it; the program publishes its tree there, the snapshotter finds the
// program's Edit menu's Copy (Ctrl+C) through the live tree, found as Ferrovel finds it, and presses
// it, and the program's selected text reaches the clipboard. With no bus to be had, the lookup says
// why it found nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelApp/SelectToCopy/SelectionAXSnapshotter.h"
#include "platform/CoreGraphics/X11/AtspiAccessibilityTree.h"
#include "platform/CoreGraphics/X11/tests/XvfbDisplay.h"
#include "platform/Foundation/Clock.h"
#include "platform/Foundation/ProcessRunner.h"
#include "testsupport/LineProcess.h"
#include "testsupport/PrivateBus.h"
#include "testsupport/TemporaryFolder.h"
#include "testsupport/Wait.h"

namespace ferrovel {
namespace copymenuaccessibilityx11 {
namespace {

using namespace std::chrono_literals;
using CopyMenu = SelectionAXRead::CopyMenu;

constexpr int32_t ownPID = 1;
std::function<uint64_t()> liveNow() {
    return [clock = std::make_shared<platform::SystemClock>()] { return clock->uptimeNanos(); };
}

std::string clipboardOf(const std::string& display) {
    platform::ProcessOptions options;
    options.timeout = 5s;
    options.environment["DISPLAY"] = display;
    const auto result =
        platform::LiveProcessRunner().run({"/usr/bin/xclip", "-selection", "clipboard", "-o"}, options);
    return result.exitCode == 0 ? result.standardOutput : std::string();
}

TEST(CopyMenuAccessibilityX11, TheFrontmostProgramsCopyIsFoundAndPressedOverTheBus) {
    if (!x11test::XvfbDisplay::available())
        GTEST_SKIP() << "Xvfb is not installed";
    auto server = x11test::XvfbDisplay::start();
    ASSERT_TRUE(server) << "Xvfb did not come up";
#ifndef FERROVEL_SNI_WATCHER
    GTEST_SKIP() << "the accessibility bus locator's stand-in is not built here";
#else
    auto session = testsupport::PrivateBus::start();
    auto accessibilityBus = testsupport::PrivateBus::start();
    ASSERT_TRUE(session && accessibilityBus) << "dbus-daemon did not start";
    testsupport::TemporaryFolder runtime;
    const std::vector<std::string> desktop = {"DISPLAY=" + server->name(),
                                              "DBUS_SESSION_BUS_ADDRESS=" + session->address(),
                                              "XDG_RUNTIME_DIR=" + runtime.path().string(),
                                              "HOME=" + runtime.path().string()};
    auto locator = testsupport::LineProcess::start(
        FERROVEL_SNI_WATCHER, {FERROVEL_SNI_WATCHER, "--accessibility-bus", accessibilityBus->address()}, desktop);
    ASSERT_TRUE(locator);
    ASSERT_TRUE(locator->waitForLine([](const std::string& line) { return line == "ready"; }, 0, 20s));
    // Found as the program finds it: the session bus's locator names the accessibility bus.
    auto tree = std::make_shared<platform::AtspiAccessibilityTree>(
        platform::AtspiAccessibilityTree::Options{"", session->address(), 200});
    ASSERT_TRUE(testsupport::waitFor([&] { return !tree->unavailableReason(); }, 20s))
        << tree->unavailableReason().value_or("");

    std::vector<std::string> environment = desktop;
    environment.insert(environment.end(), {"QT_QPA_PLATFORM=xcb", "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1"});
    auto program = testsupport::LineProcess::start(FERROVEL_COPY_MENU_WINDOW, {FERROVEL_COPY_MENU_WINDOW}, environment);
    ASSERT_TRUE(program);
    ASSERT_TRUE(program->waitForLine([](const std::string& line) { return line.rfind("ready ", 0) == 0; }, 0, 30s))
        << program->tail();
    const int32_t pid = program->pid();
    ASSERT_TRUE(program->waitForLine([](const std::string& line) { return line == "selected quick brown fox"; }, 0,
                                     1s))
        << program->tail();

    auto source = std::make_shared<platform::SimulatedSelectionSource>();
    const platform::SelectionApplication app{pid, "copy-menu-window", 0};
    source->set({app, {}, std::nullopt, std::nullopt, std::nullopt});
    SelectionAXSnapshotter snapshotter(source, tree, ownPID, liveNow());

    // The program's tree shows once its bridge is up.
    SelectionAXRead read;
    EXPECT_TRUE(testsupport::waitFor(
        [&] {
            read = snapshotter.read(app, std::nullopt, std::nullopt);
            return read.copyMenu == CopyMenu::enabled;
        },
        20s))
        << read.summaryLine() << "\n"
        << program->tail();
    ASSERT_TRUE(read.snapshot);
    EXPECT_EQ(read.snapshot->copyEnabled, std::optional<bool>(true));
    EXPECT_EQ(read.treeNote, "");
    EXPECT_FALSE(snapshotter.pressCopyItem(ownPID)) << "never this process's own menu";

    ASSERT_NE(clipboardOf(server->name()), "quick brown fox") << "nothing copied before the press";
    ASSERT_TRUE(snapshotter.pressCopyItem(pid));
    std::string copied;
    EXPECT_TRUE(testsupport::waitFor(
        [&] {
            copied = clipboardOf(server->name());
            return copied == "quick brown fox";
        },
        10s))
        << "the clipboard holds \"" << copied << "\"";
#endif
}

TEST(CopyMenuAccessibilityX11, WithoutAnAccessibilityBusTheLookupSaysWhy) {
    // A session bus that names no accessibility bus, and then no session bus at all.
    auto session = testsupport::PrivateBus::start();
    ASSERT_TRUE(session);
    struct Case {
        std::string sessionBus;
        std::string reason;
    };
    for (const Case& c : {Case{session->address(), "no accessibility bus: the session bus names none"},
                          Case{"", "no accessibility bus: none is given and there is no session bus to ask"}}) {
        auto tree = std::make_shared<platform::AtspiAccessibilityTree>(
            platform::AtspiAccessibilityTree::Options{"", c.sessionBus, 200});
        auto source = std::make_shared<platform::SimulatedSelectionSource>();
        const platform::SelectionApplication app{4321, "editor", 0};
        source->set({app, {}, std::nullopt, std::nullopt, std::nullopt});
        SelectionAXSnapshotter snapshotter(source, tree, ownPID, liveNow());
        const SelectionAXRead read = snapshotter.read(app, true, std::nullopt);
        EXPECT_EQ(read.copyMenu, CopyMenu::notFound) << c.reason;
        EXPECT_EQ(read.webProbe, SelectionAXRead::WebProbe::notRun) << c.reason;
        EXPECT_EQ(read.treeNote, c.reason);
        EXPECT_NE(read.summaryLine().find("tree=\"" + c.reason + "\""), std::string::npos) << read.summaryLine();
        EXPECT_FALSE(snapshotter.pressCopyItem(4321));
    }
}

}  // namespace
}  // namespace copymenuaccessibilityx11
}  // namespace ferrovel
