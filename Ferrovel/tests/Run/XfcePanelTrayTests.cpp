// The tray glyph on a real desktop panel: xfce4-panel with only its status tray, on an X server and a
// session bus of the test's own and with no settings portal, in its default dark look and in a light
// one, and once more with the program docked in the panel's X11 tray; the program's item (its own
// StatusNotifierItem, its icon taken by name), found as what changed on the panel when it launched,
// stands out from the panel at 3:1 or more, and still does once the panel turns to the other look;
// a click on it opens the menu-bar panel under it. The panel as shot before, after, once turned and
// opened is kept in the working folder. Under xfwm4 besides: what closes the panel (a click outside it,
// the folder chooser it opens, read and driven through the desktop's accessibility bus) and what one
// click on the item does after.
#include <gtest/gtest.h>

#include <unistd.h>

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QImage>

#include <algorithm>
#include <array>
#include <csignal>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "Ferrovel/tests/Run/AccessibleTree.h"
#include "Ferrovel/tests/Run/RunDesktop.h"
#include "FerrovelApp/tests/QuickShareTestHome.h"
#include "platform/Foundation/Clock.h"
#include "platform/Foundation/Defaults.h"
#include "testsupport/Wait.h"

using namespace ferrovel;
using namespace std::chrono_literals;
using namespace ferrovel::runtest;

namespace {

constexpr const char* xfcePanel = "/usr/bin/xfce4-panel";
constexpr int panelHeight = 28;

struct PanelLook {
    const char* name;
    bool darkMode;
    // A solid background instead of the theme's, as red, green, blue from 0 to 1.
    std::optional<std::array<double, 3>> background;
    // The program on a session bus of its own, where no StatusNotifierItem host is: it docks in the
    // panel's X11 system tray instead.
    bool x11Tray = false;
    // xfwm4 managing the desktop, with its compositor on or off; none when empty.
    std::optional<bool> xfwm4Compositing;
};

// The panel's configuration: one panel along the top holding the status tray alone, so that nothing
// but the program's item changes on it.
std::string panelConfiguration(const PanelLook& look) {
    std::string background;
    if (look.background) {
        background = "      <property name=\"background-style\" type=\"uint\" value=\"1\"/>\n"
                     "      <property name=\"background-rgba\" type=\"array\">\n";
        for (double channel : *look.background)
            background += "        <value type=\"double\" value=\"" + std::to_string(channel) + "\"/>\n";
        background += "        <value type=\"double\" value=\"1.000000\"/>\n      </property>\n";
    }
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                       "<channel name=\"xfce4-panel\" version=\"1.0\">\n"
                       "  <property name=\"configver\" type=\"int\" value=\"2\"/>\n"
                       "  <property name=\"panels\" type=\"array\">\n"
                       "    <value type=\"int\" value=\"1\"/>\n"
                       "    <property name=\"dark-mode\" type=\"bool\" value=\"") +
           (look.darkMode ? "true" : "false") +
           "\"/>\n"
           "    <property name=\"panel-1\" type=\"empty\">\n"
           "      <property name=\"position\" type=\"string\" value=\"p=6;x=0;y=0\"/>\n"
           "      <property name=\"length\" type=\"uint\" value=\"100\"/>\n"
           "      <property name=\"position-locked\" type=\"bool\" value=\"true\"/>\n"
           "      <property name=\"size\" type=\"uint\" value=\"" +
           std::to_string(panelHeight) +
           "\"/>\n"
           "      <property name=\"plugin-ids\" type=\"array\">\n"
           "        <value type=\"int\" value=\"1\"/>\n"
           "      </property>\n" +
           background +
           "    </property>\n"
           "  </property>\n"
           "  <property name=\"plugins\" type=\"empty\">\n"
           "    <property name=\"plugin-1\" type=\"string\" value=\"systray\"/>\n"
           "  </property>\n"
           "</channel>\n";
}

double luminance(QColor colour) {
    const auto linear = [](double c) { return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
    return 0.2126 * linear(colour.redF()) + 0.7152 * linear(colour.greenF()) + 0.0722 * linear(colour.blueF());
}
double contrast(QColor a, QColor b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QRgb commonest(const QImage& image) {
    std::map<QRgb, int> counts;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            ++counts[image.pixel(x, y) | 0xFF000000u];
    return std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) { return a.second < b.second; })
        ->first;
}

// xfce4-panel holding only its status tray, and xfwm4 when the look asks for it, on an X server and a
// session bus of the test's own; a returning user's home (no onboarding window).
struct XfceDesktop : Desktop {
    std::unique_ptr<Child> panel;
    std::unique_ptr<Child> windowManager;
    // Names the screenshots.
    std::string lookName;

    ~XfceDesktop() {
        if (panel) {
            panel->signal(SIGTERM);
            panel->waitForExit(10s);
        }
        if (windowManager) {
            windowManager->signal(SIGTERM);
            windowManager->waitForExit(10s);
        }
    }

    // Skips (or fails) the test when the desktop cannot be had.
    void startPanelDesktop(const PanelLook& look) {
        lookName = look.name;
        if (!testsupport::XvfbDisplay::available() || ::access(xfcePanel, X_OK) != 0)
            GTEST_SKIP() << "Xvfb or xfce4-panel is not installed";
        if (auto started = testsupport::XvfbDisplay::start())
            display.emplace(std::move(*started));
        if (auto started = testsupport::PrivateBus::start())
            bus.emplace(std::move(*started));
        ASSERT_TRUE(display && bus);
        const auto channels = home.path() / "config" / "xfce4" / "xfconf" / "xfce-perchannel-xml";
        std::filesystem::create_directories(channels);
        std::ofstream(channels / "xfce4-panel.xml") << panelConfiguration(look);
        // A returning user: no onboarding window, so only the item changes the screen.
        platform::FileDefaultsStore(home.path() / "config" / "ferrovel", "app.ferrovel", nullptr,
                                    std::make_shared<platform::SystemClock>())
            .set("app.ferrovel.hasCompletedOnboarding", true);

        // What the bus starts on the panel's behalf (its settings daemon) lives in this desktop's home too.
        Child activation("/usr/bin/dbus-update-activation-environment", {"--all"}, environment(),
                         home.path() / "activation.log");
        ASSERT_EQ(activation.waitForExit(), 0) << activation.output();
        if (const auto compositing = look.xfwm4Compositing) {
            if (::access("/usr/bin/xfwm4", X_OK) != 0)
                GTEST_SKIP() << "xfwm4 is not installed";
            windowManager = std::make_unique<Child>(
                "/usr/bin/xfwm4",
                std::vector<std::string>{*compositing ? "--compositor=on" : "--compositor=off", "--sm-client-disable"},
                environment(), home.path() / "xfwm4.log");
            // Running before the program starts: it tells whether see-through margins can show.
            XClient probe(display->name());
            ASSERT_TRUE(testsupport::waitFor(
                [&] { return probe.selectionOwned("WM_S0") && (!*compositing || probe.selectionOwned("_NET_WM_CM_S0")); },
                20s))
                << windowManager->output();
        }
        panel = std::make_unique<Child>(xfcePanel, std::vector<std::string>{}, environment(), home.path() / "panel.log");
        connection = QDBusConnection::connectToBus(QString::fromStdString(bus->address()),
                                                   QString::fromStdString(busConnectionName));
        ASSERT_TRUE(connection->isConnected());
        ASSERT_TRUE(testsupport::waitFor(
            [&] { return connection->interface()->isServiceRegistered("org.kde.StatusNotifierWatcher").value(); },
            20s))
            << panel->output();
    }

    // The panel's strip of the screen as it shows now; a null image when it cannot be grabbed.
    QImage grabPanel(const std::string& label) {
        const auto png = std::filesystem::current_path() / ("xfce-panel-" + lookName + "-" + label + ".png");
        Child grab(FERROVEL_SCREEN_GRAB,
                   {png.string(), "0", "0", "1280", std::to_string(panelHeight)}, environment(),
                   home.path() / ("grab-" + label + ".log"));
        if (grab.waitForExit() != 0)
            return {};
        return QImage(QString::fromStdString(png.string())).convertToFormat(QImage::Format_RGB32);
    }
    // The panel once two grabs a moment apart show the same picture.
    QImage settledPanel(const std::string& label) {
        QImage previous, now;
        testsupport::waitFor(
            [&] {
                previous = now;
                now = grabPanel(label);
                // The bare root is black until the panel draws over it.
                return !now.isNull() && now == previous && commonest(now) != qRgb(0, 0, 0);
            },
            20s);
        return now;
    }
};

struct XfcePanelTray : testing::TestWithParam<PanelLook>, XfceDesktop {};

}  // namespace

TEST_P(XfcePanelTray, TheItemsGlyphStandsOutFromThePanel) {
    startPanelDesktop(GetParam());
    if (IsSkipped() || HasFatalFailure())
        return;
    const QImage before = settledPanel("before");
    ASSERT_FALSE(before.isNull());

    std::optional<testsupport::PrivateBus> programBus;
    if (GetParam().x11Tray) {
        if (auto started = testsupport::PrivateBus::start())
            programBus.emplace(std::move(*started));
        ASSERT_TRUE(programBus);
        extraEnvironment["DBUS_SESSION_BUS_ADDRESS"] = programBus->address();
    }
    auto program = startProgram();
    // What the test starts from here on (the panel's settings tool) talks to the panel's bus.
    extraEnvironment.erase("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_TRUE(program->waitForOutput("Ferrovel launched")) << program->output();
    QImage after;
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            after = settledPanel("after");
            return !after.isNull() && after.size() == before.size() && after != before;
        },
        20s))
        << "the item never showed on the panel:\n" << panel->output() << program->output();

    // The item the panel shows is the program's own: it names its symbolic icon, which the panel
    // draws in its own foreground colour, with the pixmap as the fallback.
    if (!GetParam().x11Tray) {
        std::optional<std::string> service;
        for (const QString& name : connection->interface()->registeredServiceNames().value())
            if (name.startsWith("org.kde.StatusNotifierItem-"))
                service = name.toStdString();
        ASSERT_TRUE(service) << program->output();
        EXPECT_EQ(itemProperty(*service, "IconName").toString().toStdString(), "ferrovel-disconnected-symbolic");
        EXPECT_TRUE(std::filesystem::exists(itemProperty(*service, "IconThemePath").toString().toStdString() +
                                            "/hicolor/scalable/status/ferrovel-disconnected-symbolic.svg"));
    }

    // The item: what changed on the panel. Its glyph is the part of it that reads against the panel.
    const QColor ground = QColor::fromRgb(commonest(before));
    int changed = 0, standingOut = 0, left = after.width(), right = -1;
    for (int y = 0; y < after.height(); ++y)
        for (int x = 0; x < after.width(); ++x) {
            if (after.pixel(x, y) == before.pixel(x, y))
                continue;
            ++changed;
            left = std::min(left, x);
            right = std::max(right, x);
            standingOut += contrast(QColor::fromRgb(after.pixel(x, y)), ground) >= 3.0 ? 1 : 0;
        }
    const std::string shots = "see xfce-panel-" + std::string(GetParam().name) + "-before.png and -after.png in " +
                              std::filesystem::current_path().string();
    EXPECT_LE(right - left, 40) << "more than one item's worth changed; " << shots;
    // The keyboard glyph draws well over 40 pixels at full strength on a 24-pixel item.
    EXPECT_GE(standingOut, 40) << changed << " pixels changed, " << standingOut
                               << " of them at 3:1 or more against the panel's " << ground.name().toStdString()
                               << "; " << shots;

    // The panel turns to the other look while the program runs: the glyph follows it.
    const bool toLight = GetParam().darkMode;
    std::vector<std::vector<std::string>> changes = {
        {"-c", "xfce4-panel", "-p", "/panels/dark-mode", "-s", toLight ? "false" : "true"},
        {"-c", "xfce4-panel", "-p", "/panels/panel-1/background-style", "-n", "-t", "uint", "-s", toLight ? "1" : "0"}};
    if (toLight)
        changes.push_back({"-c", "xfce4-panel", "-p", "/panels/panel-1/background-rgba", "-n", "-t", "double", "-t",
                           "double", "-t", "double", "-t", "double", "-s", "0.95", "-s", "0.95", "-s", "0.95", "-s",
                           "1"});
    for (const auto& change : changes) {
        Child set("/usr/bin/xfconf-query", change, environment(), home.path() / "xfconf-query.log");
        ASSERT_EQ(set.waitForExit(), 0) << set.output();
    }
    QColor newGround;
    int followed = 0;
    const bool follows = testsupport::waitFor(
        [&] {
            const QImage now = settledPanel("switched");
            if (now.isNull())
                return false;
            newGround = QColor::fromRgb(commonest(now));
            // The item's own ground redrawn in the new look, not a part of the panel not yet repainted.
            if (commonest(now.copy(left, 0, right - left + 1, now.height())) != newGround.rgb())
                return false;
            followed = 0;
            for (int y = 0; y < now.height(); ++y)
                for (int x = std::max(0, left); x <= right && x < now.width(); ++x)
                    followed += contrast(QColor::fromRgb(now.pixel(x, y)), newGround) >= 3.0 ? 1 : 0;
            return contrast(newGround, ground) >= 3.0 && followed >= 40;
        },
        20s);
    EXPECT_TRUE(follows) << "after the panel turned " << (toLight ? "light" : "dark") << " (now "
                         << newGround.name().toStdString() << ") " << followed
                         << " of the item's pixels read at 3:1; see xfce-panel-" << GetParam().name
                         << "-switched.png";

    // A click on the item, as a person makes it: the panel tells the item where it was clicked (or,
    // in the X11 tray, the item knows where its icon is), and the menu-bar panel opens under the item,
    // just below the desktop's panel.
    XClient x(display->name());
    ASSERT_TRUE(x.ok());
    const QPoint click((left + right) / 2, panelHeight / 2);
    // A window manager's frame holds the window it manages.
    const auto shown = [&] {
        return GetParam().xfwm4Compositing ? x.shownShapesTitled("Ferrovel") : x.shownWindowsTitled("Ferrovel");
    };
    x.clickAt(click);
    std::vector<QRect> opened;
    EXPECT_TRUE(testsupport::waitFor([&] { return !(opened = shown()).empty(); }, 15s))
        << program->output();
    if (!opened.empty()) {
        const QRect frame = opened.front();
        // Over the item, or as near as the screen's margin (12) lets it come.
        EXPECT_LE(frame.left(), std::max(click.x(), 12));
        EXPECT_GE(frame.right(), click.x());
        screenshotOnceDrawn("xfce-panel-" + std::string(GetParam().name) + "-opened", frame);
    }
    // What shows of it, the card (its see-through margin may reach over the desktop's panel), hangs
    // the status item's gap (5) under the desktop's panel, wherever the window manager keeps its
    // windows. Without one no work area leaves the desktop's panel out.
    if (GetParam().xfwm4Compositing) {
        std::vector<QRect> cards;
        EXPECT_TRUE(
            testsupport::waitFor([&] { return !(cards = x.shownShapesTitled("Ferrovel")).empty(); }, 15s));
        if (!cards.empty()) {
            EXPECT_GE(cards.front().top(), panelHeight + 5 - 2) << "card at y=" << cards.front().top();
            EXPECT_LE(cards.front().top(), panelHeight + 5 + 2) << "card at y=" << cards.front().top();
        }
    } else if (!opened.empty()) {
        EXPECT_GE(opened.front().top(), panelHeight) << "over the desktop's panel";
        EXPECT_LE(opened.front().top(), panelHeight + 24) << "far below the item";
    }
    // A second click closes it; a right click shows the item's menu (drawn by the panel from the
    // published menu, or by the program in the X11 tray). Picking its rows is the stand-in host's
    // part (StatusNotifierItemOverTheBus, and the tray run test).
    // In the X11 tray the press reaches the program's own icon window before the activation: the
    // panel stays closed all the same.
    x.clickAt(click);
    EXPECT_TRUE(testsupport::waitFor([&] { return shown().empty(); }, 15s)) << program->output();
    x.moveTo(click.x(), click.y());
    x.button(3, true);
    x.button(3, false);
    // The menu: the tallest of the pop-ups (the toolkit keeps small ones of its own).
    QRect menu;
    EXPECT_TRUE(testsupport::waitFor(
        [&] {
            for (const QRect& shown : x.popUps())
                if (shown.height() > menu.height())
                    menu = shown;
            return menu.height() >= 60;
        },
        15s))
        << "no menu of four rows on a right click\n" << panel->output() << program->output();
    if (menu.height() >= 60)
        screenshotOnceDrawn("xfce-panel-" + std::string(GetParam().name) + "-menu", menu);

    program->signal(SIGTERM);
    EXPECT_EQ(program->waitForExit(20s), 0) << program->output();
}

namespace {

// The program on a desktop of xfwm4 and xfce4-panel, its item found on the panel, clicked as a person
// clicks: what closes the panel and what one click on the item does after.
// The home is made where its folders may be shared (the sharing rules refuse all below /tmp and the
// other system folders).
struct ShareableHomeBase {
    testsupport::ScopedEnv tmp{"TMPDIR", quicksharetest::QuickShareTestHome::shareableBase().string()};
};

struct XfcePanelDismissal : testing::Test, ShareableHomeBase, XfceDesktop {
    std::unique_ptr<Child> program;
    std::unique_ptr<XClient> x;
    // Where the item shows on the panel.
    QPoint item;

    // The desktop, the program launched and its item found as what changed on the panel; with
    // accessibility, the program publishes what it shows to this test (readAccessibility).
    void startWithItem(bool withAccessibility) {
        startPanelDesktop(PanelLook{"dismissal", true, std::nullopt, false, false});
        if (IsSkipped() || HasFatalFailure())
            return;
        if (withAccessibility)
            readAccessibility();
        const QImage before = settledPanel("before");
        ASSERT_FALSE(before.isNull());
        program = startProgram();
        ASSERT_TRUE(program->waitForOutput("Ferrovel launched")) << program->output();
        QImage after;
        ASSERT_TRUE(testsupport::waitFor(
            [&] {
                after = settledPanel("after");
                return !after.isNull() && after.size() == before.size() && after != before;
            },
            20s))
            << "the item never showed on the panel:\n" << panel->output() << program->output();
        int left = after.width(), right = -1;
        for (int y = 0; y < after.height(); ++y)
            for (int x = 0; x < after.width(); ++x)
                if (after.pixel(x, y) != before.pixel(x, y)) {
                    left = std::min(left, x);
                    right = std::max(right, x);
                }
        item = QPoint((left + right) / 2, panelHeight / 2);
        ASSERT_LE(right - left, 40) << "more than the item changed on the panel: " << left << " to " << right;
        // The program answers on its bus once its first window is built: clicks are taken from then on.
        std::optional<std::string> service;
        for (const QString& name : connection->interface()->registeredServiceNames().value())
            if (name.startsWith("org.kde.StatusNotifierItem-"))
                service = name.toStdString();
        ASSERT_TRUE(service) << program->output();
        ASSERT_FALSE(itemProperty(*service, "IconName").toString().isEmpty()) << program->output();
        x = std::make_unique<XClient>(display->name());
        ASSERT_TRUE(x->ok());
    }

    // As a screen reader does on this desktop: the session's accessibility bus (the desktop's own
    // launcher, started by the bus), switched on for every program that starts from now on, and this
    // test's connection to it.
    void readAccessibility() {
        const QString locator = QStringLiteral("org.a11y.Bus");
        const QString path = QStringLiteral("/org/a11y/bus");
        connection->interface()->startService(locator);
        ASSERT_TRUE(testsupport::waitFor(
            [&] { return connection->interface()->isServiceRegistered(locator).value(); }, 20s))
            << "no accessibility bus launcher on the desktop's bus";
        auto enable = QDBusMessage::createMethodCall(locator, path, "org.freedesktop.DBus.Properties", "Set");
        enable << QStringLiteral("org.a11y.Status") << QStringLiteral("IsEnabled")
               << QVariant::fromValue(QDBusVariant(true));
        const QDBusMessage enabled = connection->call(enable, QDBus::Block, programReplyBoundMs);
        ASSERT_EQ(enabled.type(), QDBusMessage::ReplyMessage) << enabled.errorMessage().toStdString();
        const QDBusMessage address = connection->call(
            QDBusMessage::createMethodCall(locator, path, locator, "GetAddress"), QDBus::Block, programReplyBoundMs);
        ASSERT_EQ(address.type(), QDBusMessage::ReplyMessage) << address.errorMessage().toStdString();
        ASSERT_FALSE(address.arguments().isEmpty());
        accessibility = QDBusConnection::connectToBus(address.arguments().front().toString(),
                                                      QString::fromStdString(busConnectionName + "-a11y"));
        ASSERT_TRUE(accessibility->isConnected());
    }

    // Whether the panel shows (the window manager may frame its window).
    bool panelShown() const { return !x->shownShapesTitled("Ferrovel").empty(); }
    // Opened, it shows in front: no window another program raised since it last showed covers it.
    void opensWithOneClick(const char* after) {
        SCOPED_TRACE(after);
        x->clickAt(item);
        EXPECT_TRUE(testsupport::waitFor([&] { return panelShown(); }, 15s))
            << "one click on the item did not open the panel (" << x->popUps().size() << " pop-ups shown)\n"
            << program->output();
        std::vector<std::string> covering;
        EXPECT_TRUE(testsupport::waitFor([&] { return (covering = x->coveringWindowTitled("Ferrovel")).empty(); }, 5s))
            << "the panel opened behind " << ::testing::PrintToString(covering);
    }

    void TearDown() override {
        if (!program)
            return;
        program->signal(SIGTERM);
        EXPECT_EQ(program->waitForExit(20s), 0) << program->output();
    }
};

}  // namespace

// Whatever closed the panel last (a click on the item, on another program's window, on the bare
// desktop), one click on the item opens it again.
TEST_F(XfcePanelDismissal, AClickOutsideClosesThePanelAndOneClickOnTheItemOpensIt) {
    startWithItem(false);
    if (IsSkipped() || HasFatalFailure())
        return;
    opensWithOneClick("the first click");

    // The bare desktop: nothing but the root window under the pointer (the panel hangs at the left).
    x->clickAt(QPoint(1200, 760));
    EXPECT_TRUE(testsupport::waitFor([&] { return !panelShown(); }, 15s))
        << "a click on the desktop left it open\n" << program->output();
    opensWithOneClick("a click on the desktop");

    // Another program's window over the whole screen under the desktop panel, the menu-bar panel's
    // place included.
    const QSize screen = x->screenSize();
    OtherProgramsWindow other(display->name(), QRect(0, panelHeight, screen.width(), screen.height() - panelHeight));
    ASSERT_TRUE(testsupport::waitFor([&] { return !x->shownShapesTitled("Other").empty(); }, 15s));
    // Opening the other window may have closed the panel already (the focus moved): open it again.
    if (!panelShown())
        opensWithOneClick("the other window opened");
    x->clickAt(QPoint(900, 550));
    EXPECT_TRUE(testsupport::waitFor([&] { return !panelShown(); }, 15s)) << "a click on another window left it open";
    opensWithOneClick("a click on another window");
}

// The folder chooser the panel opens is the toolkit's own dialog, driven as a person does: dismissed
// from the keyboard (Escape), it shares nothing; a folder of the home picked in its list and chosen
// with a click, the folder is shared and the panel's Quick Share card lists it. Each time the chooser
// has gone, one click on the item does what the panel's showing says: closes it when it shows (the
// keyboard left it up), opens it when it does not (the click on the dialog closed it).
TEST_F(XfcePanelDismissal, TheFolderChooserSharesTheChosenFolderAndLeavesTheItemsClickRight) {
    const std::string chosen = "Holiday photos";
    std::filesystem::create_directories(home.path() / chosen);
    startWithItem(true);
    if (IsSkipped() || HasFatalFailure())
        return;
    opensWithOneClick("the first click");

    std::vector<AccessibleElement> seen;
    const auto shownNamed = [](const std::string& role, const std::string& name) {
        return [role, name](const AccessibleElement& e) {
            return e.role == role && e.name == name && !e.extents.isEmpty();
        };
    };
    const auto await = [&](const std::function<bool(const AccessibleElement&)>& keep) {
        std::optional<size_t> found;
        testsupport::waitFor(
            [&] {
                seen = AccessibleTree::read(*accessibility);
                return (found = AccessibleTree::find(seen, keep)).has_value();
            },
            20s);
        return found;
    };
    const auto chooserShown = [&] {
        return AccessibleTree::find(AccessibleTree::read(*accessibility), shownNamed("dialog", "Choose a folder"))
            .has_value();
    };
    // The Quick Share card opened, its Share a Folder pressed: the chooser shows, its folder field
    // holding the keyboard.
    const auto openChooser = [&] {
        if (!panelShown())
            opensWithOneClick("before the chooser");
        const auto shareButton = shownNamed("push button", "Share a Folder");
        const auto card = await(shownNamed("push button", "Quick Share"));
        ASSERT_TRUE(card) << AccessibleTree::describe(seen);
        // The card may be folded: unfolded, it shows the button.
        auto share = AccessibleTree::find(seen, shareButton);
        if (!share) {
            x->clickAt(seen[*card].centre());
            share = await(shareButton);
        }
        ASSERT_TRUE(share) << AccessibleTree::describe(seen);
        x->clickAt(seen[*share].centre());
        constexpr int focused = 12;  // the bus's number for the state
        ASSERT_TRUE(await([](const AccessibleElement& e) {
            return e.role == "text" && e.name == "Directory:" && !e.extents.isEmpty() && ((e.states >> focused) & 1);
        })) << "no chooser with its folder field focused:\n"
            << AccessibleTree::describe(seen);
    };
    // Once the chooser has gone, one click on the item turns the panel over.
    const auto oneClickTurnsThePanelOver = [&](const char* after) {
        SCOPED_TRACE(after);
        ASSERT_TRUE(testsupport::waitFor([&] { return !chooserShown(); }, 15s)) << "the chooser stays";
        const bool wasShown = panelShown();
        x->clickAt(item);
        EXPECT_TRUE(testsupport::waitFor([&] { return panelShown() != wasShown; }, 15s))
            << "the panel " << (wasShown ? "showed" : "did not show") << " and one click on the item left it so\n"
            << program->output();
    };

    openChooser();
    if (HasFatalFailure())
        return;
    const uint8_t escape = x->keycode(0xff1b);
    x->key(escape, true);
    x->key(escape, false);
    oneClickTurnsThePanelOver("the chooser dismissed");
    if (HasFatalFailure())
        return;

    openChooser();
    if (HasFatalFailure())
        return;
    // The home's folders as the chooser lists them once it has read the folder.
    const auto folder = await([&](const AccessibleElement& e) {
        return (e.role == "tree item" || e.role == "list item") && e.name == chosen && !e.extents.isEmpty();
    });
    ASSERT_TRUE(folder) << AccessibleTree::describe(seen);
    x->clickAt(seen[*folder].centre());
    const auto choose = await(shownNamed("push button", "Choose"));
    ASSERT_TRUE(choose) << AccessibleTree::describe(seen);
    x->clickAt(seen[*choose].centre());
    oneClickTurnsThePanelOver("a folder chosen");
    if (HasFatalFailure())
        return;

    // The folder is shared: the card lists it by its name ("Holiday photos, read only, sharing").
    if (!panelShown())
        opensWithOneClick("to see the share");
    EXPECT_TRUE(await([&](const AccessibleElement& e) {
        return e.role == "list item" && e.name.rfind(chosen + ", ", 0) == 0 && !e.extents.isEmpty();
    })) << AccessibleTree::describe(seen) << program->output();
    screenshotOnceDrawn("xfce-panel-chooser-shared", QRect(0, 0, 400, 600));
}

INSTANTIATE_TEST_SUITE_P(Looks, XfcePanelTray,
                         testing::Values(PanelLook{"dark", true, std::nullopt, false, std::nullopt},
                                         PanelLook{"light", false, std::array<double, 3>{0.95, 0.95, 0.95}, false, std::nullopt},
                                         PanelLook{"x11tray", true, std::nullopt, true, std::nullopt},
                                         PanelLook{"xfwm4", true, std::nullopt, false, false},
                                         PanelLook{"xfwm4composited", true, std::nullopt, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });
