// The program as a user runs it: started on an X server and a session bus of the test's own, with a
// stand-in tray host, in a temporary home; its tray item, menu, quitting and second copies are
// checked from outside, through the bus and the process's exit status.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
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
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <xcb/xcb.h>
#include <xcb/xtest.h>
#include <nlohmann/json.hpp>

#include "FerrovelApp/Shell/StatusIcons.h"
#include "FerrovelSecurityTransport/TXTRecord/DiscoveryTXT.h"
#include "platform/Foundation/ChildEnvironment.h"
#include "platform/Foundation/Clock.h"
#include "platform/Foundation/Defaults.h"
#include "platform/Network/DnsSd.h"
#include "testsupport/PrivateBus.h"
#include "testsupport/TemporaryFolder.h"
#include "testsupport/Wait.h"
#include "testsupport/XvfbDisplay.h"

using namespace ferrovel;
using namespace std::chrono_literals;

namespace {

std::string readFile(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// One started program, its standard output and error in a file; killed if the test forgets it.
class Child {
public:
    Child(const std::string& program, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& environment, std::filesystem::path log)
        : log_(std::move(log)) {
        std::vector<std::string> argvStrings{program};
        argvStrings.insert(argvStrings.end(), args.begin(), args.end());
        std::vector<std::string> envStrings = platform::childEnvironment(environment, true);
        auto argv = platform::childPointers(argvStrings);
        auto envp = platform::childPointers(envStrings);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
            pid_ = 0;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return pid_ > 0; }
    std::string output() const { return readFile(log_); }
    bool waitForOutput(const std::string& text, std::chrono::milliseconds bound = 15s) const {
        return testsupport::waitFor([&] { return output().find(text) != std::string::npos; }, bound);
    }
    void signal(int number) const { ::kill(pid_, number); }
    // The exit status once it ends within the bound; none while it runs (or when it was killed).
    std::optional<int> waitForExit(std::chrono::milliseconds bound = 10s) {
        testsupport::waitFor(
            [&] {
                int raw = 0;
                if (::waitpid(pid_, &raw, WNOHANG) == pid_)
                    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
                return status_.has_value();
            },
            bound);
        return status_;
    }

private:
    std::filesystem::path log_;
    pid_t pid_ = 0;
    std::optional<int> status_;
};

// One dbusmenu row.
struct MenuRow {
    int id = 0;
    std::string label;
    std::string type;
    bool enabled = true;
    int toggleState = -1;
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
class XClient {
public:
    explicit XClient(const std::string& display) : connection_(xcb_connect(display.c_str(), nullptr)) {}
    ~XClient() { xcb_disconnect(connection_); }
    XClient(const XClient&) = delete;
    XClient& operator=(const XClient&) = delete;
    bool ok() const { return xcb_connection_has_error(connection_) == 0; }

    // The key code that types the key symbol (XK_Control_L is 0xffe3); 0 when none does.
    uint8_t keycode(uint32_t keysym) const {
        const xcb_setup_t* setup = xcb_get_setup(connection_);
        const auto count = static_cast<uint8_t>(setup->max_keycode - setup->min_keycode + 1);
        auto* reply = xcb_get_keyboard_mapping_reply(
            connection_, xcb_get_keyboard_mapping(connection_, setup->min_keycode, count), nullptr);
        if (!reply)
            return 0;
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
        uint8_t found = 0;
        for (int i = 0; i < count * reply->keysyms_per_keycode && !found; ++i)
            if (syms[i] == keysym)
                found = static_cast<uint8_t>(setup->min_keycode + i / reply->keysyms_per_keycode);
        free(reply);
        return found;
    }
    void key(uint8_t code, bool down) {
        xcb_test_fake_input(connection_, down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, code, XCB_CURRENT_TIME,
                            XCB_NONE, 0, 0, 0);
        xcb_aux_sync();
    }
    // The rectangles of the top-level windows shown that bypass the window manager (menus, pop-ups).
    std::vector<QRect> popUps() const {
        return shownTopLevels([](xcb_window_t, const xcb_get_window_attributes_reply_t& attributes) {
            return attributes.override_redirect != 0;
        });
    }

    // The rectangles of the top-level windows shown whose title (WM_NAME) is `title`.
    std::vector<QRect> shownWindowsTitled(const std::string& title) const {
        return shownTopLevels([&](xcb_window_t window, const xcb_get_window_attributes_reply_t&) {
            auto* name = xcb_get_property_reply(
                connection_, xcb_get_property(connection_, 0, window, XCB_ATOM_WM_NAME, XCB_ATOM_ANY, 0, 256),
                nullptr);
            const std::string text =
                name ? std::string(static_cast<const char*>(xcb_get_property_value(name)),
                                   static_cast<size_t>(xcb_get_property_value_length(name)))
                     : std::string();
            free(name);
            return text == title;
        });
    }

private:
    // The rectangles of the shown top-level windows the filter keeps.
    template <typename Keep>
    std::vector<QRect> shownTopLevels(Keep keep) const {
        std::vector<QRect> result;
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
        auto* tree = xcb_query_tree_reply(connection_, xcb_query_tree(connection_, root), nullptr);
        if (!tree)
            return result;
        const xcb_window_t* children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
            auto* attributes = xcb_get_window_attributes_reply(
                connection_, xcb_get_window_attributes(connection_, children[i]), nullptr);
            auto* geometry =
                xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, children[i]), nullptr);
            if (attributes && geometry && attributes->map_state == XCB_MAP_STATE_VIEWABLE &&
                keep(children[i], *attributes))
                result.emplace_back(geometry->x, geometry->y, geometry->width, geometry->height);
            free(attributes);
            free(geometry);
        }
        free(tree);
        return result;
    }
    void xcb_aux_sync() {
        free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    }
    xcb_connection_t* connection_;
};

// One desktop the program runs on: a temporary home, and (once started) an X server, a session bus
// with the tray host, and this test's connection to that bus under a name of its own.
struct Desktop {
    testsupport::TemporaryFolder home;
    std::optional<testsupport::XvfbDisplay> display;
    std::optional<testsupport::PrivateBus> bus;
    std::unique_ptr<Child> watcher;
    std::optional<QDBusConnection> connection;
    int children = 0;

    // What the programs started here get besides the desktop's own variables.
    std::map<std::string, std::string> extraEnvironment;
    std::string busConnectionName = "ferrovel-run-test";

    std::map<std::string, std::string> environment() const {
        auto variables = desktopEnvironment();
        for (const auto& [key, value] : extraEnvironment)
            variables[key] = value;
        return variables;
    }
    std::map<std::string, std::string> desktopEnvironment() const {
        return {{"HOME", home.path().string()},
                {"XDG_CONFIG_HOME", (home.path() / "config").string()},
                {"XDG_DATA_HOME", (home.path() / "data").string()},
                {"XDG_CACHE_HOME", (home.path() / "cache").string()},
                {"XDG_RUNTIME_DIR", (home.path() / "run").string()},
                {"DISPLAY", display ? display->name() : ""},
                {"DBUS_SESSION_BUS_ADDRESS", bus ? bus->address() : ""},
                {"QT_QPA_PLATFORM", display ? "xcb" : "offscreen"}};
    }

    Desktop() {
        std::filesystem::create_directories(home.path() / "run");
        std::filesystem::permissions(home.path() / "run", std::filesystem::perms::owner_all);
    }
    ~Desktop() {
        if (connection)
            QDBusConnection::disconnectFromBus(QString::fromStdString(busConnectionName));
    }
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    // Xvfb, a bus and the tray host; false (the test then skips) when they cannot be had here.
    bool startDesktop() {
        if (!testsupport::XvfbDisplay::available())
            return false;
        if (auto started = testsupport::XvfbDisplay::start())
            display.emplace(std::move(*started));
        if (auto started = testsupport::PrivateBus::start())
            bus.emplace(std::move(*started));
        if (!display || !bus)
            return false;
        watcher = std::make_unique<Child>(FERROVEL_SNI_WATCHER, std::vector<std::string>{}, environment(),
                                          home.path() / "watcher.log");
        if (!watcher->waitForOutput("ready\n"))
            return false;
        connection = QDBusConnection::connectToBus(QString::fromStdString(bus->address()),
                                                   QString::fromStdString(busConnectionName));
        return connection->isConnected();
    }

    std::unique_ptr<Child> startProgram() {
        return std::make_unique<Child>(FERROVEL_PROGRAM, std::vector<std::string>{}, environment(),
                                       home.path() / ("ferrovel-" + std::to_string(++children) + ".log"));
    }

    // The service of the index-th item registered with the tray host (from 1).
    std::optional<std::string> registeredItem(int index) const {
        std::optional<std::string> found;
        testsupport::waitFor(
            [&] {
                std::istringstream lines(watcher->output());
                std::string word, service, path;
                int seen = 0;
                while (lines >> word)
                    if (word == "item" && lines >> service >> path && ++seen == index)
                        found = service;
                return found.has_value();
            },
            15s);
        return found;
    }

    QVariant itemProperty(const std::string& service, const char* name) const {
        auto call = QDBusMessage::createMethodCall(QString::fromStdString(service), "/StatusNotifierItem",
                                                   "org.freedesktop.DBus.Properties", "Get");
        call << QString("org.kde.StatusNotifierItem") << QString(name);
        const QDBusMessage reply = connection->call(call, QDBus::Block, 5000);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
            return {};
        return reply.arguments().at(0).value<QDBusVariant>().variant();
    }

    QDBusMessage menuCall(const std::string& service, const QString& path, const char* method,
                          const QVariantList& arguments) const {
        auto call = QDBusMessage::createMethodCall(QString::fromStdString(service), path,
                                                   "com.canonical.dbusmenu", method);
        call.setArguments(arguments);
        return connection->call(call, QDBus::Block, 5000);
    }

    std::optional<bool> storedSelectToCopy() const {
        const auto file = home.path() / "config" / "ferrovel" / "app.ferrovel.json";
        const auto json = nlohmann::json::parse(readFile(file), nullptr, false);
        if (json.is_discarded() || !json.is_object())
            return std::nullopt;
        for (const auto& [key, value] : json.items())
            if (key == "app.ferrovel.settings.selectToCopyEnabled" && value.is_boolean())
                return value.get<bool>();
        // The file may keep typed values as objects: look one level down as well.
        for (const auto& [key, value] : json.items())
            if (value.is_object() && value.contains("app.ferrovel.settings.selectToCopyEnabled"))
                return value["app.ferrovel.settings.selectToCopyEnabled"].get<bool>();
        return std::nullopt;
    }
};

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
    const QColor ink = QGuiApplication::palette().color(QPalette::WindowText);
    EXPECT_EQ(
        *icon,
        StatusIcons::baseImage(StatusIconName::disconnected, ink).convertToFormat(QImage::Format_ARGB32));

    // The menu, as the tray host reads it after asking it to get ready.
    const QString menuPath = itemProperty(*service, "Menu").value<QDBusObjectPath>().path();
    ASSERT_FALSE(menuPath.isEmpty());
    menuCall(*service, menuPath, "AboutToShow", {0});
    const QDBusMessage layoutReply = menuCall(*service, menuPath, "GetLayout", {0, -1, QStringList()});
    ASSERT_EQ(layoutReply.arguments().size(), 2) << layoutReply.errorMessage().toStdString();
    const MenuRow root = readLayout(layoutReply.arguments().at(1).value<QDBusArgument>());
    std::vector<std::string> labels;
    for (const auto& row : root.children)
        labels.push_back(row.type == "separator" ? "---" : row.label);
    ASSERT_EQ(labels, (std::vector<std::string>{"Copy on Select", "Detection", "---", "Quit Ferrovel"}));
    EXPECT_EQ(root.children[0].toggleState, 1) << "on by default";
    EXPECT_TRUE(root.children[1].enabled);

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
    connection->call(plainClick, QDBus::Block, 5000);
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
    connection->call(plainClick, QDBus::Block, 5000);
    EXPECT_TRUE(testsupport::waitFor([&] { return x.shownWindowsTitled("Ferrovel").empty(); }, 10s));

    // A click with Control held opens the menu below the item: a window appears, and it shows something.
    const uint8_t control = x.keycode(0xffe3);
    ASSERT_NE(control, 0);
    x.key(control, true);
    auto activate = QDBusMessage::createMethodCall(QString::fromStdString(*service), "/StatusNotifierItem",
                                                   "org.kde.StatusNotifierItem", "Activate");
    activate << 640 << 400;
    connection->call(activate, QDBus::Block, 5000);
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

    // A new copy ends the same way on SIGTERM.
    auto third = startProgram();
    ASSERT_TRUE(registeredItem(2)) << third->output();
    third->signal(SIGTERM);
    EXPECT_EQ(third->waitForExit(), 0) << third->output();
    EXPECT_FALSE(
        connection->interface()->isServiceRegistered(QString::fromStdString(*registeredItem(2))).value());
    EXPECT_EQ(third->output().find("thread still running"), std::string::npos) << third->output();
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

// The resolved instances of the program's service that avahi-browse lists, as "instance name" ->
// the TXT entries avahi prints for it; empty when the browse fails.
std::map<std::string, std::string> advertisedInstances(const Desktop& desktop, int attempt) {
    Child browse("/usr/bin/avahi-browse", {"-rpt", "_ferrovel._tcp"}, desktop.environment(),
                 desktop.home.path() / ("browse-" + std::to_string(attempt) + ".log"));
    std::map<std::string, std::string> instances;
    if (!browse.started() || browse.waitForExit(10s) != 0)
        return instances;
    std::istringstream lines(browse.output());
    for (std::string line; std::getline(lines, line);) {
        // =;interface;protocol;name;type;domain;host;address;port;txt
        std::vector<std::string> fields;
        std::istringstream parts(line);
        for (std::string field; fields.size() < 9 && std::getline(parts, field, ';');)
            fields.push_back(field);
        std::string txt;
        std::getline(parts, txt);
        if (fields.size() == 9 && fields[0] == "=")
            instances[fields[3]] += txt;
    }
    return instances;
}

// Through the system's mDNS daemon (scripts/start-avahi starts one on the loopback interface): the
// running program advertises this Mac under its broadcast name, and the record goes with the program.
TEST_F(RunFixture, TheRunningProgramIsAdvertisedThroughTheDaemonUntilItEnds) {
    if (!platform::AvahiServiceDirectory::make()->isDaemonReachable())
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

// Two copies on one host, each on its own X server, bus, home and machine identity (the testing
// override): both run side by side, each advertised through the mDNS daemon as a Mac of its own
// under its own name, and both end cleanly on SIGTERM. CI starts the daemon, so this fails where it
// is missing rather than skipping.
TEST(TwoDesktops, TwoCopiesOnOneHostRunSideBySideAsTwoMacs) {
    ASSERT_TRUE(platform::AvahiServiceDirectory::make()->isDaemonReachable())
        << "no avahi-daemon reachable over the system D-Bus; run scripts/start-avahi first";
    const std::string run = std::to_string(::getpid());
    struct Side {
        std::string machineID;
        std::string name;
        Desktop desktop;
        std::unique_ptr<Child> program;
    };
    std::vector<std::unique_ptr<Side>> sides;
    for (const char* letter : {"a", "b"}) {
        auto side = std::make_unique<Side>();
        side->machineID = std::string("m-desk-") + letter + "-" + run;
        side->name = std::string("Desk ") + static_cast<char>(letter[0] - 'a' + 'A') + " " + run;
        side->desktop.busConnectionName = std::string("ferrovel-run-test-") + letter;
        side->desktop.extraEnvironment["FERROVEL_MACHINE_ID"] = side->machineID;
        ASSERT_TRUE(side->desktop.startDesktop()) << "Xvfb, dbus-daemon or the tray host did not start";
        platform::FileDefaultsStore defaults(side->desktop.home.path() / "config" / "ferrovel",
                                             "app.ferrovel", nullptr,
                                             std::make_shared<platform::SystemClock>());
        defaults.set("app.ferrovel.settings.broadcastDisplayName", side->name);
        sides.push_back(std::move(side));
    }
    for (auto& side : sides) {
        side->program = side->desktop.startProgram();
        ASSERT_TRUE(side->program->started());
    }
    for (auto& side : sides)
        ASSERT_TRUE(side->program->waitForOutput("Ferrovel launched")) << side->program->output();

    int browses = 0;
    std::map<std::string, std::string> seen;
    const auto bothAdvertised = [&] {
        seen = advertisedInstances(sides[0]->desktop, ++browses);
        for (const auto& side : sides) {
            const auto found = seen.find(DiscoveryTXT::serviceInstanceName(side->machineID));
            if (found == seen.end() || found->second.find("\"n=" + side->name + "\"") == std::string::npos)
                return false;
        }
        return true;
    };
    EXPECT_TRUE(testsupport::waitFor(bothAdvertised, 30s)) << ::testing::PrintToString(seen);
    // A failure keeps what each display showed and tells the end of each program's log.
    if (::testing::Test::HasFailure())
        for (const auto& side : sides) {
            const auto png = std::filesystem::current_path() / ("two-desktops-" + side->machineID + ".png");
            Child grab(FERROVEL_SCREEN_GRAB, {png.string()}, side->desktop.environment(),
                       side->desktop.home.path() / "grab.log");
            grab.waitForExit();
            const std::string log = side->program->output();
            ADD_FAILURE() << side->name << " (screenshot " << png << "), its log ends:\n"
                          << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
        }

    for (auto& side : sides)
        side->program->signal(SIGTERM);
    for (auto& side : sides) {
        SCOPED_TRACE(side->name);
        EXPECT_EQ(side->program->waitForExit(), 0) << side->program->output();
        EXPECT_EQ(side->program->output().find("thread still running"), std::string::npos)
            << side->program->output();
    }
}
