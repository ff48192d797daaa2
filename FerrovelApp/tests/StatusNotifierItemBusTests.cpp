// The program's own tray item over a session bus of the test's own: a stand-in tray watcher (on a
// thread of its own) takes the registrations, and the test, as the tray host, reads the item's
// properties and menu and clicks it, while the item answers on this thread's event loop.
#include <gtest/gtest.h>

#include <QAction>
#include <QActionGroup>
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QImage>
#include <QMenu>
#include <QThread>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/AppKit/DBusMenu.h"
#include "platform/AppKit/StatusNotifierItem.h"
#include "testsupport/PrivateBus.h"
#include "testsupport/QtEventPump.h"
#include "testsupport/Wait.h"

using namespace ferrovel;
using platform::StatusItemActivation;
using platform::StatusNotifierStatusBar;

namespace {

// A desktop's tray watcher: owns org.kde.StatusNotifierWatcher, keeps the items that register and says
// whether a host is registered. Answers on its own thread, so that the item's blocking questions get
// answers while this thread waits.
class WatcherStandIn final : public QDBusVirtualObject {
public:
    explicit WatcherStandIn(bool hostRegistered) : hostRegistered_(hostRegistered) {}
    QString introspect(const QString&) const override { return {}; }
    // Returning true claims the message; on false QtDBus answers the caller with an error, so
    // unknown calls do not hang.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.member() == QLatin1String("RegisterStatusNotifierItem")) {
            {
                // The entry is stored before the reply goes out, so an item that has its answer is
                // already in the list. The lock covers only the list, not the sending.
                std::lock_guard lock(mutex_);
                registered_.push_back(message.arguments().value(0).toString().toStdString());
            }
            connection.send(message.createReply());
            return true;
        }
        // The arguments of Get are the interface and then the property, so the name sits at index
        // 1. With fewer arguments value() yields an invalid variant, whose text matches nothing.
        if (message.interface() == QLatin1String("org.freedesktop.DBus.Properties") &&
            message.arguments().value(1).toString() == QLatin1String("IsStatusNotifierHostRegistered")) {
            // Get returns its value wrapped in a D-Bus variant, hence the QDBusVariant around the
            // bool.
            connection.send(message.createReply(QVariant::fromValue(QDBusVariant(hostRegistered_))));
            return true;
        }
        return false;
    }
    // Returns a copy made under the lock, since the test thread polls this while the watcher's
    // thread may be appending.
    std::vector<std::string> registered() const {
        std::lock_guard lock(mutex_);
        return registered_;
    }

private:
    const bool hostRegistered_;
    mutable std::mutex mutex_;
    // Only ever grows: an item that registers again adds another entry, which is how the tests
    // count registrations.
    std::vector<std::string> registered_;
};

// The watcher on a connection and a thread of its own, until it goes (as a tray that quits).
struct RunningWatcher {
    RunningWatcher(const std::string& address, const QString& name, bool hostRegistered)
        : name_(name), watcher_(hostRegistered) {
        thread_.start();
        watcher_.moveToThread(&thread_);
        // A connection name of its own makes the watcher a separate peer on the bus, not a user of
        // the host's connection.
        QDBusConnection bus = QDBusConnection::connectToBus(QString::fromStdString(address), name_);
        // The object comes before the name, so whoever sees the watcher's name appear can call it
        // at once. If the object cannot be registered the name is not claimed, and ok() is false
        // in either case.
        ok_ = bus.registerVirtualObject("/StatusNotifierWatcher", &watcher_) &&
              bus.registerService(StatusNotifierStatusBar::watcherService);
    }
    // Giving up the name comes first, as that is what tells the item the tray has gone. The thread
    // is then stopped and waited for, since a QThread must not be destroyed while running;
    // watcher_, declared after thread_, is destroyed once the thread has ended.
    ~RunningWatcher() {
        QDBusConnection bus(name_);
        bus.unregisterService(StatusNotifierStatusBar::watcherService);
        bus.unregisterObject("/StatusNotifierWatcher");
        QDBusConnection::disconnectFromBus(name_);
        thread_.quit();
        thread_.wait();
    }
    bool ok() const { return ok_; }
    std::vector<std::string> registered() const { return watcher_.registered(); }

private:
    QString name_;
    QThread thread_;
    WatcherStandIn watcher_;
    bool ok_ = false;
};

struct StatusNotifierItemOverTheBus : ::testing::Test {
    void SetUp() override {
        // GTEST_SKIP returns from here and the test body does not run. TearDown still does, so it
        // has to cope with a host that was never made.
        if (!bus)
            GTEST_SKIP() << "dbus-daemon is not available";
        host.emplace(QDBusConnection::connectToBus(QString::fromStdString(bus->address()), "test-tray-host"));
        ASSERT_TRUE(host->isConnected());
    }
    void TearDown() override {
        // Drops this handle before the named connection is closed, as a QDBusConnection object
        // keeps a reference to it.
        host.reset();
        QDBusConnection::disconnectFromBus("test-tray-host");
    }
    // Passing the private bus's address keeps the item off the user's real session bus and tray.
    StatusNotifierStatusBar::Options options(std::string iconThemePath = "/opt/icons") const {
        return {bus->address(), "ferrovel", "Ferrovel", std::move(iconThemePath)};
    }
    // A call from the host, with this thread's loop running so the item can answer.
    QDBusMessage call(const std::string& service, const QString& path, const QString& interface,
                      const QString& method, const QVariantList& arguments = {}) {
        QDBusMessage message =
            QDBusMessage::createMethodCall(QString::fromStdString(service), path, interface, method);
        message.setArguments(arguments);
        // A blocking call would hold up the very thread the item answers on, and would end in a
        // timeout instead of a reply.
        QDBusPendingCall pending = host->asyncCall(message);
        settle([&] { return pending.isFinished(); });
        // A failed call comes back as an error message, not an exception, so callers look at the
        // type or the argument count.
        return pending.reply();
    }
    // Unwraps the variant that Get returns. A failed call gives an invalid QVariant, which reads
    // as an empty string, false or null.
    QVariant itemProperty(const std::string& service, const char* name) {
        const QDBusMessage reply = call(service, "/StatusNotifierItem", "org.freedesktop.DBus.Properties",
                                        "Get", {QString("org.kde.StatusNotifierItem"), QString(name)});
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
            return {};
        return reply.arguments().at(0).value<QDBusVariant>().variant();
    }
    // This question goes to the bus daemon, not to the item, so blocking here is no problem.
    bool onBus(const std::string& service) const {
        return host->interface()->isServiceRegistered(QString::fromStdString(service)).value();
    }
    // Runs this thread's loop until the condition holds.
    const testsupport::QtEventPump settle;

    // Started while the fixture is built, before SetUp, and empty if that fails. Declared before
    // host, so the bus outlives the host's handle.
    std::optional<testsupport::PrivateBus> bus = testsupport::PrivateBus::start();
    std::optional<QDBusConnection> host;
};

struct Activation {
    StatusItemActivation kind;
    // Empty when the host gave no usable position.
    std::optional<QPoint> at;
};

// Two pixels at unlike coordinates, so that swapped axes or channels would show. The second is
// half transparent on purpose: premultiplied, its 0xF2 would shrink to about 0x79.
QImage glyph() {
    QImage image(24, 24, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    image.setPixel(3, 5, qRgba(0x12, 0x34, 0x56, 0xFF));
    image.setPixel(20, 1, qRgba(0xF2, 0xF2, 0xF2, 0x80));
    return image;
}

}  // namespace

TEST_F(StatusNotifierItemOverTheBus, RegistersWithTheWatcherAndShowsWhatItWasGiven) {
    RunningWatcher watcher(bus->address(), "test-watcher", true);
    ASSERT_TRUE(watcher.ok());
    StatusNotifierStatusBar bar(options());
    EXPECT_TRUE(bar.hasTray());
    const auto item = bar.makeStatusItem(platform::StatusItem::squareLength);
    EXPECT_FALSE(item->isReallyShown()) << "no image yet: nothing to show";
    item->setIconName("ferrovel-connected-symbolic");
    item->setImage(glyph(), true);
    item->setToolTip("Ferrovel - Studio");
    // Registration travels over the bus to another thread, so it is waited for, not expected at
    // once.
    ASSERT_TRUE(settle([&] { return watcher.registered().size() == 1; }));
    const std::string service = watcher.registered().front();
    // rfind with position 0 tests for a prefix. The registered string is the item's own bus name,
    // which the calls below are addressed to.
    EXPECT_EQ(service.rfind("org.kde.StatusNotifierItem-", 0), 0u) << service;
    EXPECT_TRUE(onBus(service));
    EXPECT_TRUE(item->isReallyShown());
    EXPECT_FALSE(item->geometry()) << "the host says where it was clicked, not where the icon is";

    EXPECT_EQ(itemProperty(service, "Id").toString(), "ferrovel");
    EXPECT_EQ(itemProperty(service, "Title").toString(), "Ferrovel");
    EXPECT_EQ(itemProperty(service, "Status").toString(), "Active");
    EXPECT_EQ(itemProperty(service, "Category").toString(), "ApplicationStatus");
    EXPECT_EQ(itemProperty(service, "IconName").toString(), "ferrovel-connected-symbolic");
    EXPECT_EQ(itemProperty(service, "IconThemePath").toString(), "/opt/icons");
    EXPECT_FALSE(itemProperty(service, "ItemIsMenu").toBool());
    EXPECT_EQ(itemProperty(service, "Menu").value<QDBusObjectPath>().path(), "/NO_DBUSMENU")
        << "no menu given";

    // The pixmap fallback: ARGB32, network byte order, unpremultiplied.
    const auto pixmaps = qdbus_cast<platform::StatusNotifierPixmaps>(
        itemProperty(service, "IconPixmap").value<QDBusArgument>());
    ASSERT_EQ(pixmaps.size(), 1);
    EXPECT_EQ(pixmaps[0].width, 24);
    EXPECT_EQ(pixmaps[0].height, 24);
    ASSERT_EQ(pixmaps[0].pixels.size(), 24 * 24 * 4);
    // Rows are 24 pixels of 4 bytes with no padding, so pixel (3, 5) starts at byte (5 × 24 + 3) ×
    // 4 = 492. Alpha comes first, then red, green and blue.
    const auto at = [&](int x, int y) {
        const auto* p = reinterpret_cast<const uchar*>(pixmaps[0].pixels.constData()) + (y * 24 + x) * 4;
        return std::vector<int>{p[0], p[1], p[2], p[3]};
    };
    EXPECT_EQ(at(3, 5), (std::vector<int>{0xFF, 0x12, 0x34, 0x56}));
    EXPECT_EQ(at(20, 1), (std::vector<int>{0x80, 0xF2, 0xF2, 0xF2}));
    EXPECT_EQ(at(0, 0), (std::vector<int>{0, 0, 0, 0}));

    const auto tip =
        qdbus_cast<platform::StatusNotifierToolTip>(itemProperty(service, "ToolTip").value<QDBusArgument>());
    EXPECT_EQ(tip.title, "Ferrovel - Studio");

    // Removed: the name leaves the bus and the host drops the item; shown again, it registers anew.
    bar.removeStatusItem(item);
    EXPECT_TRUE(settle([&] { return !onBus(service); }));
    EXPECT_FALSE(item->isReallyShown());
    // The test still holds the item after its removal, and showing it is enough to bring it back.
    // The watcher's list then has two entries, and the old service name is on the bus again.
    item->setVisible(true);
    EXPECT_TRUE(settle([&] { return watcher.registered().size() == 2; }));
    EXPECT_TRUE(onBus(service));
}

TEST_F(StatusNotifierItemOverTheBus, ClicksCarryTheHostsPointToTheHandlerAfterTheCallReturns) {
    RunningWatcher watcher(bus->address(), "test-watcher", true);
    ASSERT_TRUE(watcher.ok());
    StatusNotifierStatusBar bar(options());
    const auto item = bar.makeStatusItem(platform::StatusItem::squareLength);
    std::vector<Activation> seen;
    // Set before the image that makes the item appear, so a click cannot arrive without a handler.
    item->setActivationHandler(
        [&](StatusItemActivation kind, platform::ActivationModifiers, std::optional<QPoint> at) {
            seen.push_back({kind, at});
        });
    item->setImage(glyph(), true);
    ASSERT_TRUE(settle([&] { return watcher.registered().size() == 1; }));
    const std::string service = watcher.registered().front();

    struct Case {
        const char* method;
        int x, y;
        StatusItemActivation kind;
        std::optional<QPoint> at;
    };
    // Activate and SecondaryActivate both count as a trigger; only ContextMenu asks for the menu.
    // The last case must still activate, just without a point, so that (0, 0) is not taken for a
    // real place on the screen.
    const Case cases[] = {
        {"Activate", 1210, 14, StatusItemActivation::trigger, QPoint(1210, 14)},
        {"SecondaryActivate", 30, 790, StatusItemActivation::trigger, QPoint(30, 790)},
        {"ContextMenu", 400, 3, StatusItemActivation::context, QPoint(400, 3)},
        // A host that does not know where it was clicked sends the origin.
        {"Activate", 0, 0, StatusItemActivation::trigger, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.x) + "," + std::to_string(c.y));
        seen.clear();
        const QDBusMessage reply =
            call(service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", c.method, {c.x, c.y});
        ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
        // The reply may come before the handler has run, so the activation is waited for
        // separately. Exactly one must follow each call.
        ASSERT_TRUE(settle([&] { return !seen.empty(); }));
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].kind, c.kind);
        EXPECT_EQ(seen[0].at, c.at);
    }
}

TEST_F(StatusNotifierItemOverTheBus, ATrayThatStartsLaterOrRestartsGetsTheItemAgain) {
    // Built with no watcher on the bus, so the bar has to notice by itself when one appears; the
    // test makes no further call on it.
    StatusNotifierStatusBar bar(options());
    EXPECT_FALSE(bar.hasTray()) << "no watcher on the bus";
    const auto item = bar.makeStatusItem(platform::StatusItem::squareLength);
    item->setImage(glyph(), true);
    EXPECT_FALSE(item->isReallyShown());
    {
        RunningWatcher watcher(bus->address(), "test-watcher", true);
        ASSERT_TRUE(watcher.ok());
        EXPECT_TRUE(settle([&] { return watcher.registered().size() == 1; }));
        // Waited for on its own: the watcher lists the item before it replies, so the item may
        // learn of its success a little later.
        EXPECT_TRUE(settle([&] { return item->isReallyShown(); }));
    }
    // The watcher gave up its name at the end of the block, and that alone must turn the item back
    // to not shown.
    EXPECT_TRUE(settle([&] { return !item->isReallyShown(); })) << "the tray went";
    // A new watcher starts with an empty list, so a single entry proves that the item registered a
    // second time.
    RunningWatcher again(bus->address(), "test-watcher-2", true);
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(settle([&] { return again.registered().size() == 1; }));
}

TEST_F(StatusNotifierItemOverTheBus, AWatcherWithoutAHostIsNoTray) {
    RunningWatcher watcher(bus->address(), "test-watcher", false);
    ASSERT_TRUE(watcher.ok());
    // The watcher is there and answers, but says no host is registered, so nothing would draw the
    // item. The question is answered on the watcher's own thread, which is why hasTray() can be
    // read right after construction.
    EXPECT_FALSE(StatusNotifierStatusBar(options()).hasTray());
}

TEST_F(StatusNotifierItemOverTheBus, WithoutAnIconThemeTheHostGetsThePixmapAlone) {
    RunningWatcher watcher(bus->address(), "test-watcher", true);
    ASSERT_TRUE(watcher.ok());
    StatusNotifierStatusBar bar(options(""));
    const auto item = bar.makeStatusItem(platform::StatusItem::squareLength);
    // The name is set just as in the first test and only the theme path differs. The item must
    // keep the name from the host while still offering the pixmap.
    item->setIconName("ferrovel-connected-symbolic");
    item->setImage(glyph(), true);
    ASSERT_TRUE(settle([&] { return watcher.registered().size() == 1; }));
    const std::string service = watcher.registered().front();
    EXPECT_EQ(itemProperty(service, "IconName").toString(), "") << "a name no theme path leads to";
    EXPECT_FALSE(itemProperty(service, "IconPixmap").isNull());
}

TEST_F(StatusNotifierItemOverTheBus, TheMenuIsReadRebuiltAndPickedFromByTheHost) {
    RunningWatcher watcher(bus->address(), "test-watcher", true);
    ASSERT_TRUE(watcher.ok());
    StatusNotifierStatusBar bar(options());
    const auto item = bar.makeStatusItem(platform::StatusItem::squareLength);
    QMenu menu;
    int rebuilds = 0;
    std::vector<std::string> picked;
    // Builds the menu anew each time, so every top-level row gets a new QAction. The flag decides
    // both the check mark and whether the submenu is enabled, which lets the host's view show
    // which build it came from.
    const auto fill = [&](bool copyOnSelect) {
        menu.clear();
        QAction* copy = menu.addAction("Copy &on Select_");
        copy->setCheckable(true);
        copy->setChecked(copyOnSelect);
        QObject::connect(copy, &QAction::triggered, [&] { picked.push_back("copy"); });
        QMenu* detection = menu.addMenu("Detection");
        detection->menuAction()->setEnabled(copyOnSelect);
        // An exclusive group is what makes the two choices radio buttons for the host; the plain
        // checkable row above becomes a check mark.
        auto* group = new QActionGroup(detection);
        for (const char* name : {"Precise", "Balanced"}) {
            QAction* choice = detection->addAction(name);
            choice->setCheckable(true);
            choice->setChecked(std::string(name) == "Balanced");
            group->addAction(choice);
        }
        menu.addSeparator();
        QAction* quit = menu.addAction("Quit");
        QObject::connect(quit, &QAction::triggered, [&] { picked.push_back("quit"); });
    };
    fill(true);
    int hides = 0;
    // The first build has the flag on and later ones have it off, so a toggle state of 1 turning
    // to 0 proves that the host read a rebuilt menu.
    QObject::connect(&menu, &QMenu::aboutToShow, [&] {
        ++rebuilds;
        fill(false);
    });
    QObject::connect(&menu, &QMenu::aboutToHide, [&] { ++hides; });
    item->setContextMenu(&menu);
    item->setImage(glyph(), true);
    ASSERT_TRUE(settle([&] { return watcher.registered().size() == 1; }));
    const std::string service = watcher.registered().front();
    const QString path = itemProperty(service, "Menu").value<QDBusObjectPath>().path();
    ASSERT_EQ(path, "/MenuBar");

    // Asks for the whole tree: parent 0 is the root, depth -1 means no limit, and an empty name
    // list means all properties. The reply is a revision and then the layout, hence two arguments.
    // On failure an empty item is returned, and the check on its children ends the test.
    const auto layout = [&] {
        const QDBusMessage reply =
            call(service, path, "com.canonical.dbusmenu", "GetLayout", {0, -1, QStringList()});
        EXPECT_EQ(reply.arguments().size(), 2) << reply.errorMessage().toStdString();
        return reply.arguments().size() == 2
                   ? qdbus_cast<platform::DBusMenuLayoutItem>(reply.arguments().at(1).value<QDBusArgument>())
                   : platform::DBusMenuLayoutItem{};
    };
    platform::DBusMenuLayoutItem root = layout();
    ASSERT_EQ(root.children.size(), 4);
    const auto& copy = root.children[0].properties;
    // Qt marks a mnemonic with "&" and the menu protocol with "_", so "&on" becomes "_on". The
    // underscore that was really in the text is doubled to stay literal.
    EXPECT_EQ(copy.value("label").toString(), "Copy _on Select__") << "mnemonics in the protocol's marks";
    EXPECT_EQ(copy.value("toggle-type").toString(), "checkmark");
    EXPECT_EQ(copy.value("toggle-state").toInt(), 1);
    // A row counts as enabled unless told otherwise, so the property is sent only when it is
    // false, as for the submenu after the rebuild.
    EXPECT_FALSE(copy.contains("enabled")) << "defaults are left out";
    const auto& detection = root.children[1];
    EXPECT_EQ(detection.properties.value("children-display").toString(), "submenu");
    ASSERT_EQ(detection.children.size(), 2);
    EXPECT_EQ(detection.children[0].properties.value("toggle-type").toString(), "radio");
    EXPECT_EQ(detection.children[1].properties.value("toggle-state").toInt(), 1);
    EXPECT_EQ(root.children[2].properties.value("type").toString(), "separator");

    // Asked to get ready, the menu rebuilds; the host learns that it must read it again.
    const QDBusMessage ready = call(service, path, "com.canonical.dbusmenu", "AboutToShow", {0});
    ASSERT_EQ(ready.arguments().size(), 1) << ready.errorMessage().toStdString();
    // True tells the host that the layout it holds is out of date.
    EXPECT_TRUE(ready.arguments().at(0).toBool());
    EXPECT_EQ(rebuilds, 1);
    EXPECT_EQ(hides, 1) << "drawn by the host, the menu never stays open here";
    // The ids are copied out now, because the next layout replaces root and the references into it
    // must not be used after that.
    const int copyRow = root.children[0].id;
    const int quitRow = root.children[3].id;
    const int preciseRow = root.children[1].children[0].id;
    root = layout();
    ASSERT_EQ(root.children.size(), 4);
    EXPECT_EQ(root.children[0].properties.value("toggle-state").toInt(), 0);
    EXPECT_EQ(root.children[1].properties.value("enabled").toBool(), false);
    // The QAction behind this row is a new object, so the id cannot hang on the action itself.
    // Without a stable id, a host's click after a rebuild would miss its row.
    EXPECT_EQ(root.children[3].id, quitRow) << "the same row rebuilt keeps its id";
    EXPECT_EQ(root.children[1].children[0].id, preciseRow);

    // A row the host read before a rebuild it has not seen yet picks the rebuilt row, once the call has
    // returned; a row that is gone picks nothing.
    Q_EMIT menu.aboutToShow();
    Q_EMIT menu.aboutToHide();
    // The arguments are row, event type, data and timestamp; the last two are only filler here.
    const auto click = [&](int id) {
        call(service, path, "com.canonical.dbusmenu", "Event",
             {id, QString("clicked"), QVariant::fromValue(QDBusVariant(0)), 0u});
    };
    click(copyRow);
    click(9999);
    click(quitRow);
    // Three clicks but two picks: no row has the id 9999. Picks run after their calls have
    // returned, so they are waited for and their order is checked.
    EXPECT_TRUE(settle([&] { return picked.size() == 2; }));
    EXPECT_EQ(picked, (std::vector<std::string>{"copy", "quit"}));

    // The host's own opened and closed events: an opening it prepared rebuilds nothing more, the next
    // one (with no AboutToShow) rebuilds once.
    const auto menuEvent = [&](const char* what) {
        call(service, path, "com.canonical.dbusmenu", "Event",
             {0, QString(what), QVariant::fromValue(QDBusVariant(0)), 0u});
    };
    // The AboutToShow call above already prepared this opening, so the count stays at 2: one
    // rebuild from that call and one from the signal emitted by hand.
    menuEvent("opened");
    menuEvent("closed");
    EXPECT_EQ(rebuilds, 2);
    menuEvent("opened");
    EXPECT_EQ(rebuilds, 3);
    menuEvent("closed");
    // Each show signal was matched by one hide, three of each. Closing adds no extra one, so code
    // tied to the pair stays balanced.
    EXPECT_EQ(hides, rebuilds);
    // The menu is a local declared after the bar and the item, so it is destroyed first. Detaching
    // it keeps the item from holding a pointer to a menu that is gone.
    item->setContextMenu(nullptr);
}
