// Where the menu-bar panel opens when the tray host activates the item: under the point the host
// gives, wherever the pointer is, kept inside the screen; above it when the tray is at the bottom.
// The screen as it shows each time is kept in the working folder. Onboarding's last button opens it
// there too: under the item where the tray has told where it is, else where status areas sit.
#include <gtest/gtest.h>

#include <QDBusMessage>

#include <filesystem>
#include <string>
#include <vector>

#include "Ferrovel/tests/Run/AccessibleTree.h"
#include "Ferrovel/tests/Run/RunDesktop.h"
#include "platform/Foundation/Clock.h"
#include "platform/Foundation/Defaults.h"
#include "testsupport/Wait.h"

using namespace ferrovel;
using namespace std::chrono_literals;
using namespace ferrovel::runtest;

namespace {

struct TrayPanelPlacement : testing::Test, Desktop {
    void activate(const std::string& service, QPoint at) {
        auto call = QDBusMessage::createMethodCall(QString::fromStdString(service), "/StatusNotifierItem",
                                                   "org.kde.StatusNotifierItem", "Activate");
        call << at.x() << at.y();
        const QDBusMessage reply = connection->call(call, QDBus::Block, programReplyBoundMs);
        ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    }
    // The panel window once it has settled at its content's size; none within the bound.
    std::optional<QRect> settledPanel(XClient& x) {
        std::vector<QRect> panels;
        if (!testsupport::waitFor([&] { return !(panels = x.shownWindowsTitled("Ferrovel")).empty(); }, 15s))
            return std::nullopt;
        QRect panel = panels.front();
        testsupport::waitFor(
            [&] {
                const auto now = x.shownWindowsTitled("Ferrovel");
                const bool same = !now.empty() && now.front() == panel;
                if (!now.empty())
                    panel = now.front();
                return same && panel.height() > 100;
            },
            5s);
        return panel;
    }
    // Clicks through the first-run window's primary buttons ("Get Started", "Continue"…) until its last,
    // "Open from the Tray", has been clicked. A click read from a tree a step behind lands on the next
    // step's primary button, in the same place, so it only moves on.
    ::testing::AssertionResult finishOnboarding(XClient& x) {
        std::vector<AccessibleElement> seen;
        const bool done = testsupport::waitFor(
            [&] {
                seen = AccessibleTree::read(*accessibility);
                const auto index = AccessibleTree::find(seen, [](const AccessibleElement& e) {
                    return (e.name == "Get Started" || e.name == "Continue" || e.name == "Open from the Tray") &&
                           e.role == "push button" && e.enabled() && e.showing();
                });
                if (!index)
                    return false;
                x.clickAt(seen[*index].centre());
                return seen[*index].name == "Open from the Tray";
            },
            30s);
        if (done)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "never reached \"Open from the Tray\" in\n"
                                             << AccessibleTree::describe(seen);
    }
    // A returning user's program (no onboarding window over the panel) on the desktop, launched, its
    // tray item registered under `service`, and `x` on its display; skipped without a desktop.
    std::unique_ptr<Child> program;
    std::string service;
    std::unique_ptr<XClient> x;
    void launchReturningUser() {
        if (!startDesktop())
            GTEST_SKIP() << "Xvfb, dbus-daemon or the tray host is not available";
        setOnboardingDone(true);
        program = startProgram();
        ASSERT_TRUE(program->waitForOutput("Ferrovel launched")) << program->output();
        const auto item = registeredItem(1);
        ASSERT_TRUE(item) << program->output();
        service = *item;
        x = std::make_unique<XClient>(display->name());
        ASSERT_TRUE(x->ok());
    }
    void setOnboardingDone(bool done) {
        platform::FileDefaultsStore(home.path() / "config" / "ferrovel", "app.ferrovel", nullptr,
                                    std::make_shared<platform::SystemClock>())
            .set("app.ferrovel.hasCompletedOnboarding", done);
    }
};

}  // namespace

TEST_F(TrayPanelPlacement, ThePanelOpensUnderTheHostsPointNotAtThePointer) {
    launchReturningUser();
    if (IsSkipped() || HasFatalFailure())
        return;
    const QSize screen = x->screenSize();
    // The pointer rests far from every point the host names: a panel placed at the pointer is far
    // from the point.
    const QPoint pointer(60, screen.height() - 100);
    x->moveTo(pointer.x(), pointer.y());

    struct Case {
        const char* label;
        QPoint at;
        bool trayAtBottom;
    };
    const Case cases[] = {
        {"top-left", {200, 12}, false},
        {"top-right", {screen.width() - 30, 12}, false},
        {"bottom", {screen.width() / 2, screen.height() - 12}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        activate(service, c.at);
        std::vector<QRect> panels;
        ASSERT_TRUE(
            testsupport::waitFor([&] { return !(panels = x->shownWindowsTitled("Ferrovel")).empty(); }, 15s))
            << program->output();
        // Grown to its content's size once it settles.
        QRect panel = panels.front();
        testsupport::waitFor(
            [&] {
                const auto now = x->shownWindowsTitled("Ferrovel");
                const bool same = !now.empty() && now.front() == panel;
                if (!now.empty())
                    panel = now.front();
                return same && panel.height() > 100;
            },
            5s);
        const std::string png = screenshotOnceDrawn("tray-panel-" + std::string(c.label), panel);
        const std::string seen = "panel at " + std::to_string(panel.x()) + "," + std::to_string(panel.y()) +
                                 " " + std::to_string(panel.width()) + "x" + std::to_string(panel.height()) +
                                 " for the point " + std::to_string(c.at.x()) + "," +
                                 std::to_string(c.at.y()) + "; see " + png;
        EXPECT_TRUE(QRect(QPoint(0, 0), screen).contains(panel)) << "off the screen: " << seen;
        EXPECT_LE(panel.left(), c.at.x()) << seen;
        EXPECT_GE(panel.right(), c.at.x()) << seen;
        if (c.trayAtBottom) {
            EXPECT_LT(panel.bottom(), c.at.y()) << "not above the point: " << seen;
            EXPECT_GE(panel.bottom(), c.at.y() - 40) << "far above the point: " << seen;
        } else {
            EXPECT_GT(panel.top(), c.at.y()) << "not under the point: " << seen;
            EXPECT_LE(panel.top(), c.at.y() + 40) << "far under the point: " << seen;
        }
        // A second activation closes it again.
        activate(service, c.at);
        ASSERT_TRUE(testsupport::waitFor([&] { return x->shownWindowsTitled("Ferrovel").empty(); }, 15s));
    }
    program->signal(SIGTERM);
    EXPECT_EQ(program->waitForExit(20s), 0) << program->output();
}

TEST_F(TrayPanelPlacement, OnboardingsLastButtonOpensThePanelWhereATrayClickWould) {
    readsAccessibility = true;
    if (!startDesktop())
        GTEST_SKIP() << "Xvfb, dbus-daemon or the tray host is not available";
    XClient x(display->name());
    ASSERT_TRUE(x.ok());
    const QSize screen = x.screenSize();
    const QPoint trayPoint(screen.width() / 3, 12);
    for (const bool trayClickedFirst : {true, false}) {
        SCOPED_TRACE(trayClickedFirst ? "the tray activated the item first" : "the tray never activated it");
        setOnboardingDone(false);
        auto program = startProgram();
        ASSERT_TRUE(program->waitForOutput("Ferrovel launched")) << program->output();
        const auto service = registeredItem(trayClickedFirst ? 1 : 2);
        ASSERT_TRUE(service) << program->output();
        if (trayClickedFirst) {
            // Opened and closed from the tray: the point it gave is where the item is.
            activate(*service, trayPoint);
            ASSERT_TRUE(settledPanel(x)) << program->output();
            activate(*service, trayPoint);
            ASSERT_TRUE(testsupport::waitFor([&] { return x.shownWindowsTitled("Ferrovel").empty(); }, 15s));
        }
        ASSERT_TRUE(finishOnboarding(x)) << keepForFailure("onboarding", program.get());
        const auto panel = settledPanel(x);
        ASSERT_TRUE(panel) << keepForFailure("onboarding-panel", program.get());
        const std::string png = screenshotOnceDrawn(
            std::string("onboarding-panel-") + (trayClickedFirst ? "known" : "unknown"), *panel);
        const std::string seen = "panel at " + std::to_string(panel->x()) + "," + std::to_string(panel->y()) +
                                 " " + std::to_string(panel->width()) + "x" + std::to_string(panel->height()) +
                                 "; see " + png;
        EXPECT_TRUE(QRect(QPoint(0, 0), screen).contains(*panel)) << "off the screen: " << seen;
        EXPECT_LE(panel->top(), 12 + 40) << "not under the top of the screen: " << seen;
        if (trayClickedFirst) {
            EXPECT_LE(panel->left(), trayPoint.x()) << seen;
            EXPECT_GE(panel->right(), trayPoint.x()) << seen;
        } else {
            // No desktop panel strip here: under the screen's top right corner.
            EXPECT_GE(panel->right(), screen.width() - 80) << seen;
        }
        program->signal(SIGTERM);
        EXPECT_EQ(program->waitForExit(20s), 0) << program->output();
    }
}

// Opened again after another program's window has shown over its place, the panel shows in front of
// that window: with no window manager to raise it, as on these desktops, it goes to the top itself.
TEST_F(TrayPanelPlacement, OpenedAgainThePanelShowsInFrontOfAWindowShownSince) {
    launchReturningUser();
    if (IsSkipped() || HasFatalFailure())
        return;
    const QPoint trayPoint(x->screenSize().width() / 2, 12);
    activate(service, trayPoint);
    const auto first = settledPanel(*x);
    ASSERT_TRUE(first) << program->output();
    activate(service, trayPoint);
    ASSERT_TRUE(testsupport::waitFor([&] { return x->shownWindowsTitled("Ferrovel").empty(); }, 15s));

    OtherProgramsWindow other(display->name(), first->adjusted(-40, -20, 40, 20));
    ASSERT_TRUE(testsupport::waitFor([&] { return !x->shownWindowsTitled("Other").empty(); }, 15s));
    activate(service, trayPoint);
    ASSERT_TRUE(settledPanel(*x)) << program->output();
    std::vector<std::string> covering;
    EXPECT_TRUE(testsupport::waitFor([&] { return (covering = x->coveringWindowTitled("Ferrovel")).empty(); }, 5s))
        << "the panel opened behind " << ::testing::PrintToString(covering);
    program->signal(SIGTERM);
    EXPECT_EQ(program->waitForExit(20s), 0) << program->output();
}
