// The Wake & Sleep pane drawn offscreen inside the Settings window over a source of the test's own.
#include <gtest/gtest.h>
#include <QQuickItem>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "FerrovelApp/Settings/SettingsDefaults.h"
#include "FerrovelApp/SettingsWindow/GeneralPaneModel.h"
#include "FerrovelApp/SettingsWindow/SettingsReset.h"
#include "FerrovelApp/SettingsWindow/WakeSleepPaneModel.h"
#include "FerrovelApp/tests/SettingsPaneView.h"

namespace ferrovel {
namespace {

// The ID doubles as the device name, so a test can refer to a peer by one string throughout.
PinnedPeer panePin(const std::string& id) {
    PinnedPeer peer;
    peer.machineID = id;
    peer.deviceName = id;
    return peer;
}

// A stored record with one Ethernet address. Fresh and stale records differ only in the flag, so
// any difference in the pane comes from staleness and not from the address.
StoredWakeEndpoints endpoints(bool stale) {
    StoredWakeEndpoints record;
    const Bytes mac{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    record.endpoints.emplace_back(mac, WakeInterfaceKind::ethernet);
    record.isStale = stale;
    return record;
}

// What the pane reads of the app model, as a test sets it.
struct PaneFeed {
    std::vector<PinnedPeer> peers;
    std::map<std::string, std::string> names;
    std::set<std::string> connected, unresponsive;
    std::map<std::string, WakeAttemptState> attempts;
    std::map<std::string, StoredWakeEndpoints> stored;
    bool canLock = true;
    std::vector<std::string> woken;
    int forceAwakeToggles = 0, sleeps = 0;
    std::string powerProblem;

    // The closures hold this feed's address and read its members on each call. The feed must
    // therefore stay in place while the pane uses the source, and a test can change a member at
    // any time without building a new source.
    WakeSleepPaneSource source() {
        WakeSleepPaneSource s;
        s.pairedPeers = [this] { return peers; };
        s.isConnected = [this](const std::string& id) { return connected.count(id) > 0; };
        s.isUnresponsive = [this](const std::string& id) { return unresponsive.count(id) > 0; };
        s.attempt = [this](const std::string& id) {
            // A Mac without an entry counts as idle, so tests need to list only the attempts they
            // care about.
            const auto it = attempts.find(id);
            return it == attempts.end() ? WakeAttemptState::idle : it->second;
        };
        s.storedEndpoints = [this](const PinnedPeer& p) -> std::optional<StoredWakeEndpoints> {
            // No entry means that no address was ever stored, which the pane words differently
            // from a stale one.
            const auto it = stored.find(p.machineID);
            return it == stored.end() ? std::nullopt : std::optional(it->second);
        };
        // Falls back to the ID. The count check keeps the subscript from adding an empty name for
        // an unknown Mac.
        s.displayName = [this](const std::string& id) { return names.count(id) ? names[id] : id; };
        s.canLockScreen = [this] { return canLock; };
        s.wakeNow = [this](const std::string& id) { woken.push_back(id); };
        s.toggleMeshForceAwake = [this] { ++forceAwakeToggles; };
        s.allowMeshSleep = [this] { ++sleeps; };
        s.powerControlProblem = [this] { return powerProblem; };
        return s;
    }
};

// Joins the feed to the settings window harness: the defaults store drives the switches, the feed
// supplies what is known of the Macs, and the tests read the result from named items.
class WakeSleepPaneView : public ::testing::Test, protected viewtest::SettingsPaneView {
protected:
    WakeSleepPaneView() {
        // The defaults are registered before the harness receives the store, and the models are
        // installed before a pane is opened, so a pane finds its values and its source from the
        // start.
        SettingsDefaults::registerInto(defaults);
        harness.useDefaults(defaults);
        SettingsReset::install(harness.engine(), [](const std::string&) {});
        GeneralPaneModel::install(harness.engine(), {});
        WakeSleepPaneModel::install(harness.engine(), [this](QObject*) { return feed.source(); });
    }
    // Called by each test itself, not by the constructor, so that the feed and the settings can be
    // filled in first.
    void load() { openPane("sidebarRow_wakeSleep", QSize(820, 1500)); }
    // Stricter than asking for visibility alone: a missing item counts as not shown, and so does
    // one folded to zero height, which may still call itself visible.
    bool shown(const QString& name) const {
        QQuickItem* item = harness.item(name);
        if (!item || !item->isVisible() || item->height() <= 0)
            return false;
        for (QQuickItem* up = item->parentItem(); up; up = up->parentItem())
            if (!up->isVisible())
                return false;
        return true;
    }
    QQuickItem* row(const std::string& id) const { return harness.item(QString::fromStdString("wakeStatus_" + id)); }
    // Looks inside one row because each row repeats the same item names; a search of the whole
    // window could return another Mac's button.
    QQuickItem* part(const std::string& id, const char* name) const { return viewtest::descendant(row(id), name); }
    // A missing part counts as not shown, so a negative check passes whether the pane hides the
    // item or never creates it.
    bool partShown(const std::string& id, const char* name) const {
        QQuickItem* item = part(id, name);
        return item && item->isVisible();
    }
    // Writes to the same store the harness was given, so a call made after loading acts like a
    // setting changed while the pane is open.
    void set(const char* key, bool on) { defaults.set(key, platform::DefaultsValue(on)); }

    platform::InMemoryDefaultsStore defaults;
    PaneFeed feed;
};

TEST_F(WakeSleepPaneView, WithoutPairedMacsOnlyTheTwoWakeSwitchesShow) {
    load();
    EXPECT_TRUE(shown("wakeOnLANSwitch"));
    EXPECT_TRUE(shown("autoWakeSwitch"));
    EXPECT_FALSE(shown("wakeStatusHeading"));
    // Checks the drawn text as well, so the heading cannot slip through under another item name.
    EXPECT_FALSE(harness.visibleTexts().contains("Status (per paired peer):"));
    EXPECT_FALSE(property("autoWakeSwitch", "enabled").toBool()) << "wake-on-LAN is off by default";
}

TEST_F(WakeSleepPaneView, StatusRowsAndWakeNowFollowTheMacAndTheSetting) {
    set("app.ferrovel.advanced.wakeOnLANEnabled", true);
    feed.peers = {panePin("m-asleep"), panePin("m-stale"), panePin("m-markup"), panePin("m-online")};
    feed.names = {{"m-asleep", "Studio"}, {"m-stale", "Attic"}, {"m-markup", "<b>Bold</b> & <i>co</i>"},
                  {"m-online", "Desk"}};
    // Three situations: a fresh address, a stale one, and none at all for the remaining two Macs.
    feed.stored = {{"m-asleep", endpoints(false)}, {"m-stale", endpoints(true)}};
    // The Mac m-stale is both connected and unresponsive, which lets the test show that "Not
    // responding…" wins over "Online".
    feed.connected = {"m-stale", "m-online"};
    feed.unresponsive = {"m-stale"};
    load();
    ASSERT_TRUE(shown("wakeStatusHeading"));
    EXPECT_TRUE(property("autoWakeSwitch", "enabled").toBool());

    // The checks below dereference parts of this row, so a missing row has to end the test here
    // instead of crashing it.
    ASSERT_NE(row("m-asleep"), nullptr);
    EXPECT_EQ(part("m-asleep", "wakeStatusName")->property("text").toString(), "Studio");
    EXPECT_EQ(part("m-asleep", "wakeStatusText")->property("text").toString(), "Offline / possibly asleep");
    EXPECT_TRUE(partShown("m-asleep", "wakeNowButton"));
    EXPECT_TRUE(part("m-asleep", "wakeNowButton")->isEnabled());

    EXPECT_EQ(part("m-stale", "wakeStatusText")->property("text").toString(), "Not responding…");
    EXPECT_EQ(part("m-stale", "wakeStatusExplanation")->property("text").toString(),
              "No usable wake address is available yet.");
    EXPECT_TRUE(partShown("m-stale", "wakeNowButton"));
    // Without a usable address the button stays visible but disabled, and the explanation above
    // gives the reason.
    EXPECT_FALSE(part("m-stale", "wakeNowButton")->isEnabled());

    // A name is plain text, markup and all.
    QQuickItem* markupName = part("m-markup", "wakeStatusName");
    EXPECT_EQ(markupName->property("text").toString(), "<b>Bold</b> & <i>co</i>");
    // The text property returns the raw string whatever the format, so this is the check that
    // proves the tags are not rendered.
    EXPECT_EQ(markupName->property("textFormat").toInt(), Qt::PlainText);
    EXPECT_EQ(part("m-markup", "wakeStatusText")->property("text").toString(), "No wake address learned yet");
    EXPECT_FALSE(part("m-markup", "wakeNowButton")->isEnabled());

    EXPECT_EQ(part("m-online", "wakeStatusText")->property("text").toString(), "Online");
    // A Mac that is online has no button at all, rather than a disabled one.
    EXPECT_FALSE(partShown("m-online", "wakeNowButton"));
    EXPECT_FALSE(partShown("m-online", "wakeStatusExplanation"));

    // Wake Now goes to the app model, which alone decides whether the policy hears of it.
    harness.click(part("m-asleep", "wakeNowButton")->mapToScene(
        QPointF(part("m-asleep", "wakeNowButton")->width() / 2, part("m-asleep", "wakeNowButton")->height() / 2)));
    // Exactly one call, and it carries the machine ID, not the displayed name "Studio".
    EXPECT_EQ(feed.woken, std::vector<std::string>{"m-asleep"});
    savePicture("settings-wake-sleep-light.png");
    appearance.setMode(Appearance::Mode::dark);
    savePicture("settings-wake-sleep-dark.png");
    appearance.setMode(Appearance::Mode::light);

    // Wake-on-LAN off: automatic wake greys out, every Wake Now goes, the rows stay.
    set("app.ferrovel.advanced.wakeOnLANEnabled", false);
    // The setting reaches the controls through the event loop, so the test polls for it, then
    // waits for a frame before looking at the rows.
    ASSERT_TRUE(eventually([&] { return !property("autoWakeSwitch", "enabled").toBool(); }));
    ASSERT_TRUE(harness.waitForFrame());
    // The online Mac is left out because its button was already hidden before the change.
    for (const char* id : {"m-asleep", "m-stale", "m-markup"})
        EXPECT_FALSE(partShown(id, "wakeNowButton")) << id;
    EXPECT_TRUE(shown("wakeStatusHeading"));
    EXPECT_TRUE(row("m-asleep")->isVisible());
}

// Starts from the registered defaults, where the sync is off, then turns it on with the pane open.
// Controls are disabled while the card disappears altogether.
TEST_F(WakeSleepPaneView, MeshSleepSyncOffGreysItsControlsAndHidesTheCard) {
    load();
    EXPECT_FALSE(property("idleThresholdMenu", "enabled").toBool());
    EXPECT_FALSE(property("meshDimSwitch", "enabled").toBool());
    EXPECT_FALSE(shown("meshSleepCard"));
    // The menu keeps showing its value while it is disabled.
    EXPECT_EQ(property("idleThresholdMenu", "currentText").toString(), "15 minutes");

    set("app.ferrovel.advanced.meshSleepSyncEnabled", true);
    // Waiting for the card first means the change has arrived before the two controls are checked.
    ASSERT_TRUE(eventually([&] { return shown("meshSleepCard"); }));
    EXPECT_TRUE(property("idleThresholdMenu", "enabled").toBool());
    EXPECT_TRUE(property("meshDimSwitch", "enabled").toBool());
    EXPECT_FALSE(shown("meshPowerProblem"));

    // A keep-awake that fails says why on the card, folded as it is, in plain text.
    feed.powerProblem = "logind is not reachable on the system bus, so this computer cannot be kept awake";
    // Changing the feed sends no signal, so the model has to be told to read its source again. It
    // is reached through the loaded pane's property and called by name.
    QMetaObject::invokeMethod(
        harness.find("settingsPane")->property("item").value<QObject*>()->property("model").value<QObject*>(),
        "refresh");
    ASSERT_TRUE(eventually([&] { return shown("meshPowerProblem"); }));
    EXPECT_EQ(property("meshPowerProblem", "text").toString(), QString::fromStdString(feed.powerProblem));
    EXPECT_EQ(property("meshPowerProblem", "textFormat").toInt(), Qt::PlainText);
    feed.powerProblem.clear();
    QMetaObject::invokeMethod(
        harness.find("settingsPane")->property("item").value<QObject*>()->property("model").value<QObject*>(),
        "refresh");
    // Once the problem is cleared, a second refresh must take the message away again.
    EXPECT_TRUE(eventually([&] { return !shown("meshPowerProblem"); }));
}

// The warning is expected when either switch is on and nothing can lock the screen. Each switch is
// tried alone to show that one is enough.
TEST_F(WakeSleepPaneView, TheLockWarningShowsOnlyWhileALockSwitchIsOnAndNothingCanLock) {
    struct Case {
        const char* name;
        bool lockSync, allowIncoming, canLock, warned;
    };
    const Case cases[] = {
        {"both off", false, false, false, false},
        {"outgoing on, no locker", true, false, false, true},
        {"incoming on, no locker", false, true, false, true},
        {"on with a locker", true, true, true, false},
    };
    feed.canLock = false;
    // The pane is loaded once and the cases run one after another on it, so each starts from the
    // state the previous one left. The last case thus has to remove a warning that is already
    // showing.
    load();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        feed.canLock = c.canLock;
        set("app.ferrovel.advanced.lockSyncEnabled", c.lockSync);
        set("app.ferrovel.advanced.lockSyncAllowIncoming", c.allowIncoming);
        // The two switches arrive through the defaults, but the ability to lock comes from the
        // feed and is read again only on a refresh.
        QMetaObject::invokeMethod(harness.find("settingsPane")->property("item").value<QObject*>()->property("model").value<QObject*>(),
                                  "refresh");
        // Compares with the expected state in both directions, so the same wait covers a warning
        // that appears and one that goes away.
        EXPECT_TRUE(eventually([&] { return shown("lockUnavailable") == c.warned; }));
    }
}

}  // namespace
}  // namespace ferrovel
