// The program as a user runs it: started on an X server and a session bus of the test's own, with a
// stand-in tray host, in a temporary home; its tray item, menu, quitting and second copies are
// checked from outside, through the bus and the process's exit status.
#include <gtest/gtest.h>

#include <unistd.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QImage>
#include <QPalette>

#include <chrono>
#include <map>
#include <optional>
#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "Ferrovel/tests/Run/RunDesktop.h"
#include "FerrovelApp/Shell/StatusIcons.h"
#include "FerrovelApp/Shell/TrayGlyphColour.h"
#include "platform/Foundation/Clock.h"
#include "platform/Foundation/Defaults.h"
#include "platform/Network/DnsSd.h"
#include "testsupport/Wait.h"

using namespace ferrovel;
using namespace std::chrono_literals;
using namespace ferrovel::runtest;

namespace {

// One dbusmenu row.
struct MenuRow {
    int id = 0;
    std::string label;
    std::string type;
    bool enabled = true;
    int toggleState = -1;
    std::string toggleType;
    std::vector<MenuRow> children;
};

MenuRow readLayout(const QDBusArgument& argument) {
    MenuRow row;
    argument.beginStructure();
    QVariantMap properties;
    argument >> row.id >> properties;
    row.label = properties.value("label").toString().toStdString();
    row.type = properties.value("type").toString().toStdString();
    if (properties.contains("enabled"))
        row.enabled = properties.value("enabled").toBool();
    if (properties.contains("toggle-state"))
        row.toggleState = properties.value("toggle-state").toInt();
    row.toggleType = properties.value("toggle-type").toString().toStdString();
    argument.beginArray();
    while (!argument.atEnd()) {
        QDBusVariant child;
        argument >> child;
        row.children.push_back(readLayout(child.variant().value<QDBusArgument>()));
    }
    argument.endArray();
    argument.endStructure();
    return row;
}

// A client of the test's X server: presses keys through XTest and finds the windows shown.
struct RunFixture : testing::Test, Desktop {};

}  // namespace

TEST_F(RunFixture, TrayItemMenuSecondCopyAndQuitting) {
    if (!startDesktop())
        GTEST_SKIP() << "Xvfb, dbus-daemon or the tray host is not available";
    auto program = startProgram();
    ASSERT_TRUE(program->started());
    ASSERT_TRUE(program->waitForOutput("Ferrovel launched")) << program->output();
    const auto service = registeredItem(1);
    ASSERT_TRUE(service) << program->output();

    // The tooltip's title names the program.
    const QDBusArgument toolTip = itemProperty(*service, "ToolTip").value<QDBusArgument>();
    QString iconName, title, description;
    toolTip.beginStructure();
    toolTip >> iconName;
    toolTip.beginArray();
    while (!toolTip.atEnd()) {
        toolTip.beginStructure();
        int w = 0, h = 0;
        QByteArray bytes;
        toolTip >> w >> h >> bytes;
        toolTip.endStructure();
    }
    toolTip.endArray();
    toolTip >> title >> description;
    toolTip.endStructure();
    EXPECT_EQ(title.toStdString(), "Ferrovel");

    // The icon is the disconnected template, pixel for pixel (ARGB in network order).
    const QDBusArgument pixmaps = itemProperty(*service, "IconPixmap").value<QDBusArgument>();
    std::optional<QImage> icon;
    pixmaps.beginArray();
    while (!pixmaps.atEnd()) {
        int w = 0, h = 0;
        QByteArray bytes;
        pixmaps.beginStructure();
        pixmaps >> w >> h >> bytes;
        pixmaps.endStructure();
        if (w == StatusIcons::side && h == StatusIcons::side && bytes.size() == w * h * 4) {
            QImage image(w, h, QImage::Format_ARGB32);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    const auto* p = reinterpret_cast<const uchar*>(bytes.constData()) + (y * w + x) * 4;
                    image.setPixel(x, y, qRgba(p[1], p[2], p[3], p[0]));
                }
            icon = image;
        }
    }
    pixmaps.endArray();
    ASSERT_TRUE(icon) << "no 24-point pixmap";
    icon->save(QString::fromStdString((std::filesystem::current_path() / "run-test-icon.png").string()));
    // No settings portal answers on the test's session bus: light on dark, as a tray is by default.
    const QColor ink = TrayGlyphColour::forColorScheme(std::nullopt);
    EXPECT_EQ(
        *icon,
        StatusIcons::baseImage(StatusIconName::disconnected, ink).convertToFormat(QImage::Format_ARGB32));

    // The menu, as the tray host reads it after asking it to get ready.
    const QString menuPath = itemProperty(*service, "Menu").value<QDBusObjectPath>().path();
    ASSERT_FALSE(menuPath.isEmpty()) << "tray host saw:\n" << watcher->output() << program->output();
    menuCall(*service, menuPath, "AboutToShow", {0});
    const QDBusMessage layoutReply = menuCall(*service, menuPath, "GetLayout", {0, -1, QStringList()});
    ASSERT_EQ(layoutReply.arguments().size(), 2) << layoutReply.errorMessage().toStdString();
    const MenuRow root = readLayout(layoutReply.arguments().at(1).value<QDBusArgument>());
    std::vector<std::string> labels;
    for (const auto& row : root.children)
        labels.push_back(row.type == "separator" ? "---" : row.label);
    ASSERT_EQ(labels, (std::vector<std::string>{"Copy on Select", "Detection", "---", "Quit Ferrovel"}));
    EXPECT_EQ(root.children[0].toggleState, 1) << "on by default";
    EXPECT_EQ(root.children[0].toggleType, "checkmark");
    EXPECT_TRUE(root.children[1].enabled);
    // The detection choices are one of several: radio items, one of them on.
    ASSERT_EQ(root.children[1].children.size(), 3u);
    int chosen = 0;
    for (const MenuRow& choice : root.children[1].children) {
        EXPECT_EQ(choice.toggleType, "radio") << choice.label;
        chosen += choice.toggleState == 1 ? 1 : 0;
    }
    EXPECT_EQ(chosen, 1);

    // Choosing "Copy on Select" turns it off in the stored settings.
    menuCall(*service, menuPath, "Event",
             {root.children[0].id, QString("clicked"), QVariant::fromValue(QDBusVariant(0)), 0u});
    EXPECT_TRUE(testsupport::waitFor([&] { return storedSelectToCopy() == false; }, 10s));

    // A plain click opens the menu-bar panel, and it shows something; a second click closes it.
    XClient x(display->name());
    ASSERT_TRUE(x.ok());
    auto plainClick = QDBusMessage::createMethodCall(QString::fromStdString(*service), "/StatusNotifierItem",
                                                     "org.kde.StatusNotifierItem", "Activate");
    plainClick << 640 << 20;
    connection->call(plainClick, QDBus::Block, programReplyBoundMs);
    std::vector<QRect> panels;
    EXPECT_TRUE(
        testsupport::waitFor([&] { return !(panels = x.shownWindowsTitled("Ferrovel")).empty(); }, 10s))
        << program->output();
    if (!panels.empty()) {
        const QRect panel = panels.front();
        EXPECT_GE(panel.width(), 320);
        // The window maps before its first frame is drawn: grab until it shows something.
        const auto png = std::filesystem::current_path() / "run-test-panel.png";
        const auto drawn = [&] {
            Child grab(FERROVEL_SCREEN_GRAB,
                       {png.string(), std::to_string(panel.x()), std::to_string(panel.y()),
                        std::to_string(panel.width()), std::to_string(panel.height())},
                       environment(), home.path() / "grab-panel.log");
            if (grab.waitForExit() != 0)
                return false;
            const QImage image(QString::fromStdString(png.string()));
            for (int py = 0; py < image.height(); ++py)
                for (int px = 0; px < image.width(); ++px)
                    if (image.pixel(px, py) != image.pixel(0, 0))
                        return true;
            return false;
        };
        EXPECT_TRUE(testsupport::waitFor(drawn, 10s)) << "the panel window stays one colour";
    }
    connection->call(plainClick, QDBus::Block, programReplyBoundMs);
    EXPECT_TRUE(testsupport::waitFor([&] { return x.shownWindowsTitled("Ferrovel").empty(); }, 10s));

    // A click with Control held opens the menu below the item: a window appears, and it shows something.
    const uint8_t control = x.keycode(0xffe3);
    ASSERT_NE(control, 0);
    x.key(control, true);
    auto activate = QDBusMessage::createMethodCall(QString::fromStdString(*service), "/StatusNotifierItem",
                                                   "org.kde.StatusNotifierItem", "Activate");
    activate << 640 << 400;
    connection->call(activate, QDBus::Block, programReplyBoundMs);
    std::vector<QRect> menus;
    EXPECT_TRUE(testsupport::waitFor([&] { return !(menus = x.popUps()).empty(); }, 10s));
    x.key(control, false);
    if (!menus.empty()) {
        const QRect menu = menus.front();
        const auto png = std::filesystem::current_path() / "run-test-menu.png";
        Child grab(FERROVEL_SCREEN_GRAB,
                   {png.string(), std::to_string(menu.x()), std::to_string(menu.y()),
                    std::to_string(menu.width()), std::to_string(menu.height())},
                   environment(), home.path() / "grab.log");
        ASSERT_EQ(grab.waitForExit(), 0) << grab.output();
        const QImage image(QString::fromStdString(png.string()));
        ASSERT_FALSE(image.isNull());
        bool varied = false;
        for (int py = 0; py < image.height() && !varied; ++py)
            for (int px = 0; px < image.width() && !varied; ++px)
                varied = image.pixel(px, py) != image.pixel(0, 0);
        EXPECT_TRUE(varied) << "the menu window is one colour";
    }

    // A second copy stands down at once with status 0.
    auto second = startProgram();
    EXPECT_EQ(second->waitForExit(), 0);
    EXPECT_NE(second->output().find("standing down"), std::string::npos) << second->output();

    // "Quit Ferrovel" ends the program cleanly.
    menuCall(*service, menuPath, "AboutToShow", {0});
    const QDBusMessage again = menuCall(*service, menuPath, "GetLayout", {0, -1, QStringList()});
    const MenuRow fresh = readLayout(again.arguments().at(1).value<QDBusArgument>());
    EXPECT_EQ(fresh.children[0].toggleState, 0) << "rebuilt from the stored setting";
    EXPECT_FALSE(fresh.children[1].enabled);
    menuCall(*service, menuPath, "Event",
             {fresh.children.back().id, QString("clicked"), QVariant::fromValue(QDBusVariant(0)), 0u});
    EXPECT_EQ(program->waitForExit(), 0) << program->output();
    EXPECT_EQ(program->output().find("thread still running"), std::string::npos) << program->output();
    EXPECT_FALSE(connection->interface()->isServiceRegistered(QString::fromStdString(*service)).value())
        << "the item is gone with the program";

    // A new copy ends the same way on SIGTERM, its termination steps in their order.
    extraEnvironment["FERROVEL_LOG_LEVEL"] = "debug";
    auto third = startProgram();
    ASSERT_TRUE(registeredItem(2)) << third->output();
    third->signal(SIGTERM);
    EXPECT_EQ(third->waitForExit(), 0) << third->output();
    EXPECT_FALSE(
        connection->interface()->isServiceRegistered(QString::fromStdString(*registeredItem(2))).value());
    EXPECT_EQ(third->output().find("thread still running"), std::string::npos) << third->output();
    size_t at = 0;
    for (const char* step : {"step: willTerminate", "step: announceQuitToPeers", "step: prepareForTermination",
                             "step: meshApplicationWillTerminate", "step: quickShareApplicationWillTerminate"}) {
        const size_t found = third->output().find(step, at);
        ASSERT_NE(found, std::string::npos) << step << " missing or out of order\n" << third->output();
        at = found;
    }
}

// With the menu-bar icon out of reach (here: no tray on the desktop) and the Settings window closed,
// opening the program again is the one way back to a window: the second start stands down, and the
// running copy takes it as the user reopening it and shows its Settings window.
TEST_F(RunFixture, ASecondStartReachesTheRunningCopyWhichShowsItsWindow) {
    if (!testsupport::XvfbDisplay::available())
        GTEST_SKIP() << "Xvfb is not available";
    if (auto started = testsupport::XvfbDisplay::start())
        display.emplace(std::move(*started));
    if (auto started = testsupport::PrivateBus::start())
        bus.emplace(std::move(*started));
    if (!display || !bus)
        GTEST_SKIP() << "Xvfb or dbus-daemon did not start";
    // A returning user, onboarding behind them.
    platform::FileDefaultsStore(home.path() / "config" / "ferrovel", "app.ferrovel", nullptr,
                                std::make_shared<platform::SystemClock>())
        .set("app.ferrovel.hasCompletedOnboarding", true);
    XClient x(display->name());
    ASSERT_TRUE(x.ok());

    auto program = startProgram();
    ASSERT_TRUE(program->waitForOutput("Ferrovel launched", 60s)) << program->output();
    // No tray: the Settings window opens in place of the icon, and the user closes it.
    ASSERT_TRUE(testsupport::waitFor([&] { return !x.shownOrdinaryWindows().empty(); }, 60s))
        << keepForFailure("reopen-launch", program.get());
    // Titled as the window's own title stands, with no program name added.
    const auto shownTitles = [&] {
        std::string titles;
        for (const xcb_window_t window : x.shownOrdinaryWindows())
            titles += "[" + x.shownTitleOf(window) + "]";
        return titles;
    };
    EXPECT_TRUE(testsupport::waitFor([&] { return shownTitles() == "[Settings]"; }, 10s)) << shownTitles();
    // It carries the program's icon at the sizes a task list and a title bar take, and the class the
    // desktop entry beside the program names, whose icon the build put in the icon theme.
    const std::filesystem::path built = std::filesystem::path(FERROVEL_PROGRAM).parent_path();
    const std::string entry = readFile(built / "ferrovel.desktop");
    EXPECT_NE(entry.find("\nIcon=ferrovel\n"), std::string::npos) << entry;
    for (const char* size : {"16x16", "32x32", "48x48", "256x256"})
        EXPECT_TRUE(std::filesystem::is_regular_file(built / "icons" / "hicolor" / size / "apps" / "ferrovel.png"))
            << size;
    for (const xcb_window_t window : x.shownOrdinaryWindows()) {
        const std::vector<QSize> sizes = x.iconSizesOf(window);
        for (const QSize wanted : {QSize(16, 16), QSize(32, 32), QSize(48, 48)})
            EXPECT_NE(std::find(sizes.begin(), sizes.end(), wanted), sizes.end()) << wanted.width();
        EXPECT_NE(entry.find("\nStartupWMClass=" + x.classOf(window) + "\n"), std::string::npos)
            << "class " << x.classOf(window) << " in\n" << entry;
        EXPECT_FALSE(x.classOf(window).empty());
    }
    for (const xcb_window_t window : x.shownOrdinaryWindows())
        x.askToClose(window);
    ASSERT_TRUE(testsupport::waitFor([&] { return x.shownOrdinaryWindows().empty(); }, 30s))
        << keepForFailure("reopen-closed", program.get());

    auto second = startProgram();
    EXPECT_EQ(second->waitForExit(30s), 0) << second->output();
    EXPECT_NE(second->output().find("standing down"), std::string::npos) << second->output();
    EXPECT_NE(second->output().find("the running instance was asked to reopen"), std::string::npos)
        << second->output();
    EXPECT_TRUE(program->waitForOutput("reopen hasVisibleWindows=false shouldAutoShow=false", 30s))
        << program->output();
    EXPECT_TRUE(testsupport::waitFor([&] { return !x.shownOrdinaryWindows().empty(); }, 60s))
        << keepForFailure("reopen-shown", program.get());

    program->signal(SIGTERM);
    EXPECT_EQ(program->waitForExit(30s), 0) << program->output();
}

// Under a window manager that keeps a window it did not see the user act on from taking the focus
// (xfwm4), a second start brings the running copy's Settings window to the front with the focus, from
// behind another program's window.
TEST_F(RunFixture, ASecondStartRaisesTheSettingsWindowWithTheFocus) {
    if (!testsupport::XvfbDisplay::available() || ::access("/usr/bin/xfwm4", X_OK) != 0)
        GTEST_SKIP() << "Xvfb or xfwm4 is not installed";
    if (auto started = testsupport::XvfbDisplay::start())
        display.emplace(std::move(*started));
    if (auto started = testsupport::PrivateBus::start())
        bus.emplace(std::move(*started));
    if (!display || !bus)
        GTEST_SKIP() << "Xvfb or dbus-daemon did not start";
    platform::FileDefaultsStore(home.path() / "config" / "ferrovel", "app.ferrovel", nullptr,
                                std::make_shared<platform::SystemClock>())
        .set("app.ferrovel.hasCompletedOnboarding", true);
    XClient x(display->name());
    ASSERT_TRUE(x.ok());
    Child windowManager("/usr/bin/xfwm4", {"--compositor=off", "--sm-client-disable"}, environment(),
                        home.path() / "xfwm4.log");
    ASSERT_TRUE(testsupport::waitFor([&] { return x.selectionOwned("WM_S0"); }, 20s)) << windowManager.output();

    auto program = startProgram();
    ASSERT_TRUE(program->waitForOutput("Ferrovel launched", 60s)) << program->output();
    // No tray: the Settings window opens in place of the icon, with the focus.
    xcb_window_t settings = XCB_NONE;
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            settings = x.activeWindow();
            return settings != XCB_NONE && !x.titleOf(settings).empty();
        },
        60s))
        << keepForFailure("raise-launch", program.get());
    const auto reopens = [&] {
        const std::string output = program->output();
        size_t count = 0;
        for (size_t at = output.find("reopen hasVisibleWindows=true"); at != std::string::npos;
             at = output.find("reopen hasVisibleWindows=true", at + 1))
            ++count;
        return count;
    };
    OtherProgramsWindow other(display->name());
    // Twice: the first time, what the launch still had queued may have moved the focus too; by the
    // time the running copy has answered a reopen, nothing of the launch is left to.
    for (size_t round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        // The user turns to the other program's window from the taskbar.
        other.activateFromTaskbar();
        ASSERT_TRUE(testsupport::waitFor([&] { return x.activeWindow() == other.window; }, 20s))
            << "the other program's window never took the focus";
        auto second = startProgram();
        EXPECT_EQ(second->waitForExit(30s), 0) << second->output();
        ASSERT_TRUE(testsupport::waitFor([&] { return reopens() == round; }, 30s)) << program->output();
        EXPECT_TRUE(testsupport::waitFor([&] { return x.activeWindow() == settings; }, 20s))
            << "the active window is \"" << x.titleOf(x.activeWindow()) << "\", not \"" << x.titleOf(settings)
            << "\"\n" << windowManager.output() << keepForFailure("raise-reopened", program.get());
    }

    program->signal(SIGTERM);
    EXPECT_EQ(program->waitForExit(30s), 0) << program->output();
    windowManager.signal(SIGTERM);
    windowManager.waitForExit(10s);
}

TEST_F(RunFixture, OffscreenItStartsAndStopsCleanlyTenTimes) {
    for (int cycle = 0; cycle < 10; ++cycle) {
        SCOPED_TRACE(cycle);
        auto program = startProgram();
        ASSERT_TRUE(program->started());
        ASSERT_TRUE(program->waitForOutput("Ferrovel launched")) << program->output();
        program->signal(cycle % 2 == 0 ? SIGTERM : SIGINT);
        ASSERT_EQ(program->waitForExit(), 0) << program->output();
        EXPECT_EQ(program->output().find("thread still running"), std::string::npos) << program->output();
    }
}

// running program advertises this Mac under its broadcast name, and the record goes with the program.
TEST_F(RunFixture, TheRunningProgramIsAdvertisedThroughTheDaemonUntilItEnds) {
    ensureDiscovery();
    if (!discovery && !platform::AvahiServiceDirectory::make()->isDaemonReachable())
        GTEST_SKIP() << "no avahi-daemon reachable over the system D-Bus; run scripts/start-avahi first";
    // A name of this run's own, stored as the user would, with what normalising removes.
    const std::string name = "Run Test " + std::to_string(::getpid());
    {
        platform::FileDefaultsStore defaults(home.path() / "config" / "ferrovel", "app.ferrovel", nullptr,
                                             std::make_shared<platform::SystemClock>());
        defaults.set("app.ferrovel.settings.broadcastDisplayName", "  " + name + "\x07\n");
    }
    // The TXT record's name entry, as avahi-browse prints it for each resolved instance.
    const std::string entry = "\"n=" + name + "\"";
    int browses = 0;
    const auto advertised = [&] {
        Child browse("/usr/bin/avahi-browse", {"-rpt", "_ferrovel._tcp"}, environment(),
                     home.path() / ("browse-" + std::to_string(++browses) + ".log"));
        if (!browse.started() || browse.waitForExit(10s) != 0)
            return false;
        std::istringstream lines(browse.output());
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("=;", 0) == 0 && line.find(entry) != std::string::npos)
                return true;
        return false;
    };

    auto program = startProgram();
    ASSERT_TRUE(program->started());
    ASSERT_TRUE(program->waitForOutput("Ferrovel launched")) << program->output();
    EXPECT_TRUE(testsupport::waitFor(advertised, 20s)) << program->output();
    program->signal(SIGTERM);
    ASSERT_EQ(program->waitForExit(), 0) << program->output();
    EXPECT_TRUE(testsupport::waitFor([&] { return !advertised(); }, 20s))
        << "still listed after the program ended";
    EXPECT_EQ(program->output().find("thread still running"), std::string::npos) << program->output();
}

// Two copies on one host, each on its own X server, bus and home: both run side by side, each
// advertised through the mDNS daemon they share as a Mac of its own under its own name (never the
// other's with " #2"), and both end cleanly on SIGTERM. Given a machine identity each (the testing
// override), or none, as two users of one computer run it: each then takes one of its own user's.
// Where the test's own mDNS daemon cannot be had, the host's must be there: this fails rather than
// skipping.
TEST(TwoDesktops, TwoCopiesOnOneHostRunSideBySideAsTwoMacs) {
    const std::string run = std::to_string(::getpid());
    struct Row {
        const char* what;
        bool givenMachineIDs;
    };
    for (const Row row : {Row{"each given a machine identity", true}, Row{"two users of one host", false}}) {
        SCOPED_TRACE(row.what);
        struct Side {
            std::string name;
            Desktop desktop;
            std::unique_ptr<Child> program;
        };
        std::vector<std::unique_ptr<Side>> sides;
        for (const char* letter : {"a", "b"}) {
            auto side = std::make_unique<Side>();
            side->name = std::string("Desk ") + static_cast<char>(letter[0] - 'a' + 'A') + " " + run +
                         (row.givenMachineIDs ? "" : " user");
            side->desktop.busConnectionName = std::string("ferrovel-run-test-") + letter;
            // An empty override is none: the program takes its user's own identity.
            if (!row.givenMachineIDs)
                side->desktop.extraEnvironment["FERROVEL_MACHINE_ID"] = "";
            if (!sides.empty()) {
                side->desktop.discovery = sides.front()->desktop.discovery;
                side->desktop.discoveryProblem = sides.front()->desktop.discoveryProblem;
            }
            ASSERT_TRUE(side->desktop.startDesktop()) << "Xvfb, dbus-daemon or the tray host did not start";
            platform::FileDefaultsStore defaults(side->desktop.home.path() / "config" / "ferrovel",
                                                 "app.ferrovel", nullptr,
                                                 std::make_shared<platform::SystemClock>());
            defaults.set("app.ferrovel.settings.broadcastDisplayName", side->name);
            sides.push_back(std::move(side));
        }
        ASSERT_TRUE(sides.front()->desktop.discovery || platform::AvahiServiceDirectory::make()->isDaemonReachable())
            << "no avahi-daemon reachable over the system D-Bus; run scripts/start-avahi first";
        for (auto& side : sides) {
            side->program = side->desktop.startProgram();
            ASSERT_TRUE(side->program->started());
        }
        for (auto& side : sides)
            ASSERT_TRUE(side->program->waitForOutput("Ferrovel launched")) << side->program->output();

        // The instances that carry each side's name: one each, under names of their own.
        int browses = 0;
        std::map<std::string, std::string> seen;
        std::vector<std::vector<std::string>> named;
        const auto bothAdvertised = [&] {
            seen = advertisedInstances(sides[0]->desktop, ++browses);
            named.assign(sides.size(), {});
            for (size_t i = 0; i < sides.size(); ++i)
                for (const auto& [instance, txt] : seen)
                    if (txt.find("\"n=" + sides[i]->name + "\"") != std::string::npos)
                        named[i].push_back(instance);
            return named[0].size() == 1 && named[1].size() == 1;
        };
        EXPECT_TRUE(testsupport::waitFor(bothAdvertised, 30s)) << ::testing::PrintToString(seen);
        if (named.size() == 2 && named[0].size() == 1 && named[1].size() == 1) {
            EXPECT_NE(named[0][0], named[1][0]);
            for (const auto& instances : named)
                EXPECT_EQ(instances[0].find(" #"), std::string::npos)
                    << instances[0] << ": the name of another copy, renamed";
        }
        // A failure keeps what each display showed and tells the end of each program's log.
        if (::testing::Test::HasFailure())
            for (size_t i = 0; i < sides.size(); ++i)
                ADD_FAILURE() << sides[i]->desktop.keepForFailure(
                    std::string("two-desktops-") + (row.givenMachineIDs ? "given-" : "user-") +
                        static_cast<char>('a' + i),
                    sides[i]->program.get());

        for (auto& side : sides)
            side->program->signal(SIGTERM);
        for (auto& side : sides) {
            SCOPED_TRACE(side->name);
            EXPECT_EQ(side->program->waitForExit(), 0) << side->program->output();
            EXPECT_EQ(side->program->output().find("thread still running"), std::string::npos)
                << side->program->output();
        }
    }
}
