// The Network pane: its refreshes on manual queues, and the pane drawn offscreen inside the Settings
// window over fixed readings and an in-memory radio.
#include <gtest/gtest.h>
#include <QQuickItem>
#include <QSignalSpy>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelApp/Settings/SettingsDefaults.h"
#include "FerrovelApp/SettingsWindow/GeneralPaneModel.h"
#include "FerrovelApp/SettingsWindow/NetworkPaneModel.h"
#include "FerrovelApp/SettingsWindow/SettingsReset.h"
#include "FerrovelApp/tests/SettingsPaneView.h"
#include "platform/Dispatch/ManualDispatch.h"

namespace ferrovel {
namespace {

using PathState = MotionTelemetrySnapshot::PathState;
using Radio = platform::WiFiRadioReading;

// What the pane reads of the app model, as a test sets it.
struct PaneFeed {
    // The closures from source() read these fields when they are called, so a test can change them
    // while the pane is showing and the next refresh picks up the change.
    std::vector<NetworkPeerReading> readings;
    NetworkLinkContext context;
    std::optional<std::string> notice;
    // Counts calls of the readings closure alone; asking for the context or the notice leaves it
    // as it was.
    int reads = 0;

    // The closures hold a pointer to this feed, so the feed must outlive any model made from the
    // source and must stay at the same address.
    NetworkPaneSource source() {
        NetworkPaneSource s;
        s.readings = [this] {
            ++reads;
            return readings;
        };
        s.localNetworkContext = [this] { return context; };
        s.wifiMismatchNotice = [this] { return notice; };
        return s;
    }
};

// A connected peer with no delay samples set, so its delays read as not measured until a test
// fills in both a value and its sample count. The 3725 seconds are 1 h 2 min 5 s, which the
// details show as "1 h 2 min".
NetworkPeerReading reading(const std::string& id, const std::string& name, PathState path) {
    NetworkPeerReading r;
    r.machineID = id;
    r.name = name;
    r.motion.connected = true;
    r.motion.pathState = path;
    r.connectedSeconds = 3725;
    r.drops = 2;
    r.redials = 5;
    return r;
}

// The readings that the radio rows are derived from: -50 less -90 gives the 40 dB signal to noise,
// and 866.5 is shown rounded as 867 Mbps.
Radio wifiRadio() {
    Radio r;
    r.interfaceName = "wlan0";
    r.band = Radio::Band::ghz5;
    r.channel = 36;
    r.widthMHz = 80;
    r.phy = "11ac";
    r.rssiDBm = -50;
    r.noiseDBm = -90;
    r.transmitRateMbps = 866.5;
    return r;
}

struct NetworkPaneServicesFixture : ::testing::Test {
    // Radio reads get a queue of their own, apart from the main queue, so a test can look at the
    // model after it has appeared but before the radio has answered. Both queues come from one
    // factory and move only when the test runs them.
    NetworkPaneServices services() {
        return {radio, queues.makeQueue("radio"), queues.mainQueue(),
                [this](QObject*) { return feed.source(); }};
    }

    platform::ManualDispatchQueueFactory queues;
    PaneFeed feed;
    // Shared with the model, so a call to set() in a test decides what the next radio read
    // returns.
    std::shared_ptr<platform::InMemoryWiFiRadio> radio = std::make_shared<platform::InMemoryWiFiRadio>(wifiRadio());
};

using NetworkPaneRefresh = NetworkPaneServicesFixture;

TEST_F(NetworkPaneRefresh, ReadingsEverySecondAndTheRadioEveryFiveOnlyWhileShown) {
    NetworkPaneModel model(services());
    QSignalSpy readingsChanged(&model, &NetworkPaneModel::readingsChanged);
    QSignalSpy radioChanged(&model, &NetworkPaneModel::radioChanged);
    feed.readings = {reading("m-1", "Studio", PathState::dualPath)};

    // appear() reads the feed synchronously but only queues the radio read, which is why the
    // checks before runUntilIdle() see peers and no radio.
    model.appear();
    EXPECT_EQ(feed.reads, 1) << "the first readings at once";
    EXPECT_EQ(model.peers(), feed.readings);
    EXPECT_FALSE(model.radioRead()) << "the radio is read off the main queue";
    queues.runUntilIdle();
    EXPECT_EQ(radio->reads(), 1);
    EXPECT_TRUE(model.radioRead());
    EXPECT_EQ(model.radio(), wifiRadio());
    EXPECT_EQ(readingsChanged.count(), 1);
    EXPECT_EQ(radioChanged.count(), 1);

    // Ten seconds of the same readings: read each second and every five, published never again.
    queues.advance(10'000'000'000);
    // One read on appearing plus ten in ten seconds makes 11. The radio has its first read plus
    // those at 5 and 10 seconds, which makes 3.
    EXPECT_EQ(feed.reads, 11);
    EXPECT_EQ(radio->reads(), 3);
    EXPECT_EQ(readingsChanged.count(), 1);
    EXPECT_EQ(radioChanged.count(), 1);

    // Both sources change before the clock moves to 15 seconds. Five readings and one radio read
    // follow, yet each signal fires just once more, because later readings equal the ones already
    // published.
    feed.readings[0].drops = 3;
    radio->set(std::nullopt);
    queues.advance(5'000'000'000);
    EXPECT_EQ(readingsChanged.count(), 2);
    EXPECT_EQ(radioChanged.count(), 2);
    EXPECT_EQ(model.radio(), std::nullopt);
    // An empty result still counts as a read. This flag is what tells a radio that gave nothing
    // from one that has not been asked yet.
    EXPECT_TRUE(model.radioRead());

    // Hidden: nothing is read, and a radio read already under way changes nothing.
    radio->set(wifiRadio());
    // The last radio read was at 15 seconds and the next is due at 20, so this stops at 19 with
    // the restored radio not yet published. Had the refresh gone on after disappear(),
    // radioChanged would reach 3.
    queues.advance(4'000'000'000);
    const int reads = feed.reads;
    model.disappear();
    queues.advance(30'000'000'000);
    EXPECT_EQ(feed.reads, reads);
    EXPECT_EQ(radioChanged.count(), 2);
    // Hiding must leave no timer behind; a refresh that rearmed itself would still be pending
    // here.
    EXPECT_EQ(queues.pendingTaskCount(), 0u);
}

// One snapshot is altered step by step, so each check depends on the fields left by the steps
// before it. A delay counts only while its sample count is above zero: 12.6 with 3 samples gives
// "13 ms", and the same 12.6 with none is passed over for the round trip.
TEST_F(NetworkPaneRefresh, ARowsDotAndDelayFollowItsHealthAndItsSamples) {
    MotionTelemetrySnapshot s;
    s.connected = true;
    s.pathState = PathState::dualPath;
    s.latP99Ms = 12.6;
    s.latSampleCount = 3;
    s.rttPrimaryP50Ms = 4.24;
    s.rttPrimarySampleCount = 2;
    EXPECT_EQ(NetworkPaneModel::dotColour(s), "green");
    EXPECT_EQ(NetworkPaneModel::rowDelay(s), "13 ms") << "the worst pointer delay first";
    s.latSampleCount = 0;
    EXPECT_EQ(NetworkPaneModel::rowDelay(s), "4.2 ms") << "else the Wi-Fi round trip";
    s.rttPrimarySampleCount = 0;
    EXPECT_EQ(NetworkPaneModel::rowDelay(s), std::nullopt);
    s.pathState = PathState::primaryOnly;
    EXPECT_EQ(NetworkPaneModel::dotColour(s), "green") << "quick, and no direct link to miss here";
    s.latSampleCount = 3;
    s.latP99Ms = 60;
    EXPECT_EQ(NetworkPaneModel::dotColour(s), "amber") << "a real delay";
    s.latSampleCount = 0;
    s.pathState = PathState::tcpFallback;
    EXPECT_EQ(NetworkPaneModel::dotColour(s), "g2");
    // Being disconnected outranks everything else: the 60 ms delay has samples again, yet the dot
    // is "ink3" and there is no delay text.
    s.connected = false;
    s.latSampleCount = 3;
    EXPECT_EQ(NetworkPaneModel::dotColour(s), "ink3");
    EXPECT_EQ(NetworkPaneModel::rowDelay(s), std::nullopt);
}

// The pane in the Settings window, made by the window's root view as a user selects it.
class NetworkPaneView : public NetworkPaneServicesFixture, protected viewtest::SettingsPaneView {
protected:
    // The models are installed on the engine before any pane is opened. Nothing is read from the
    // feed by the test's own steps until load(), so a test body can still set the readings,
    // context and notice first.
    NetworkPaneView() {
        SettingsDefaults::registerInto(defaults);
        harness.useDefaults(defaults);
        SettingsReset::install(harness.engine(), [](const std::string&) {});
        GeneralPaneModel::install(harness.engine(), {});
        NetworkPaneModel::install(harness.engine(), services());
    }
    // Opens the pane, lets the first radio read finish, then waits for a frame so that the items
    // have their final sizes. It returns void because a failing ASSERT_TRUE leaves the function
    // without a value.
    void load() {
        openPane("sidebarRow_network", QSize(820, 1100));
        queues.runUntilIdle();
        ASSERT_TRUE(harness.waitForFrame());
    }
    // A row folded to zero height counts as not shown even if its visible flag is set, and so does
    // an item that does not exist.
    bool shown(const QString& name) const {
        QQuickItem* item = harness.item(name);
        return item && item->isVisible() && item->height() > 0;
    }
    // Relies on the naming rule that a row's text item is the row's name plus "Value", as in
    // "bandRow" and "bandRowValue". The temporary byte array lives until the call has returned, so
    // the pointer stays valid for it.
    QString value(const QString& row) const { return rowText(row, (row + "Value").toUtf8().constData()); }
    // The details open some time after the click, so this polls until they have height before a
    // test reads any row inside them.
    void expand() {
        harness.click("disclosureHeader");
        ASSERT_TRUE(eventually([&] { return shown("detailsContent"); }));
    }

    platform::InMemoryDefaultsStore defaults;
};

TEST_F(NetworkPaneView, WithNoConnectedMacOnlyTheWordsAndTheRadioRowsShow) {
    feed.context = {NetworkLinkKind::wifi, "Home"};
    load();
    EXPECT_TRUE(shown("noMacConnected"));
    EXPECT_EQ(property("noMacConnected", "text").toString(), "No computer connected.");
    EXPECT_FALSE(harness.visibleTexts().contains("Studio"));
    EXPECT_FALSE(shown("sectionFooter")) << "no notice, no footer";
    EXPECT_EQ(value("networkRow"), "Home");
    EXPECT_EQ(value("bandRow"), "5 GHz, channel 36");
    EXPECT_EQ(value("signalRow"), "Excellent (-50 dBm)");
    expand();
    // Stricter than shown(): the item must not exist at all, whereas a hidden or folded row would
    // still be found.
    EXPECT_EQ(harness.find("pointerDelayRow"), nullptr) << "no reading, no reading rows";
    EXPECT_EQ(value("channelWidthRow"), "80 MHz");
    EXPECT_EQ(value("signalToNoiseRow"), "40 dB");
    EXPECT_EQ(value("transmitRateRow"), "867 Mbps");
    savePicture("settings-network-empty.png");
}

TEST_F(NetworkPaneView, ConnectedMacsShowTheirDotWordDelayAndDetails) {
    // The two peers cover opposite cases: one has round-trip samples and all its figures, the
    // other is on the backup connection with its optional figures absent.
    NetworkPeerReading roundTrip = reading("m-1", "Studio", PathState::dualPath);
    roundTrip.motion.rttPrimaryP50Ms = 4.24;
    roundTrip.motion.rttPrimarySampleCount = 3;
    NetworkPeerReading backup = reading("m-2", "Attic", PathState::tcpFallback);
    backup.motion.fallbackActiveMs = 2500;
    backup.drops = std::nullopt;
    backup.redials = std::nullopt;
    backup.connectedSeconds = std::nullopt;
    feed.readings = {roundTrip, backup};
    feed.context = {NetworkLinkKind::wifi, "Home"};
    feed.notice = "Attic is on “Guest”, not “Home”.";
    load();

    EXPECT_FALSE(shown("noMacConnected"));
    // Row names are "peerRow_" plus the machine ID. The second peer has no delay samples, so its
    // delay text is expected to be empty.
    const struct {
        const char* row;
        const char* name;
        const char* path;
        const char* health;
        const char* delay;
        BrandEntry dot;
    } rows[] = {
        {"peerRow_m-1", "Studio", "Wi-Fi and a direct link", "Smooth", "4.2 ms", BrandEntry::green},
        {"peerRow_m-2", "Attic", "Backup connection", "Slow", "", BrandEntry::g2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.row);
        EXPECT_EQ(rowText(row.row, "rowTitle"), row.name);
        EXPECT_EQ(rowText(row.row, "rowCaption"), row.path);
        EXPECT_EQ(rowText(row.row, "peerHealth"), row.health);
        EXPECT_EQ(rowText(row.row, "peerDelay"), row.delay);
        // The colour is compared with the light palette, so these checks have to come before the
        // switch to dark at the end of the test.
        QQuickItem* dot = viewtest::descendant(harness.item(row.row), "peerDot");
        ASSERT_NE(dot, nullptr);
        EXPECT_EQ(dot->property("color").value<QColor>(), viewtest::lightEntry(row.dot));
        EXPECT_EQ(dot->width(), 7);
    }
    EXPECT_EQ(property("sectionFooter", "text").toString(), QString::fromStdString(*feed.notice));

    expand();
    QQuickItem* studio = harness.item("peerDetails_m-1");
    QQuickItem* attic = harness.item("peerDetails_m-2");
    ASSERT_TRUE(studio && attic);
    // Searches inside one peer's group, since both groups contain rows with the same names. A
    // missing or folded row gives an empty string, which is how the absent backup row is checked.
    const auto detail = [](QQuickItem* group, const char* row) {
        QQuickItem* item = viewtest::descendant(group, row);
        QQuickItem* text = item ? viewtest::descendant(item, QString(row) + "Value") : nullptr;
        return text && item->isVisible() && item->height() > 0 ? text->property("text").toString() : QString();
    };
    EXPECT_EQ(detail(studio, "pointerDelayRow"), "Not measured yet");
    EXPECT_EQ(detail(studio, "wifiRoundTripRow"), "4.2 ms");
    EXPECT_EQ(detail(studio, "directRoundTripRow"), "Not measured yet");
    EXPECT_EQ(detail(studio, "backupRow"), "") << "no time on the backup connection: no row";
    EXPECT_EQ(detail(studio, "connectedForRow"), "1 h 2 min");
    EXPECT_EQ(detail(studio, "droppedRow"), "2");
    EXPECT_EQ(detail(studio, "reconnectsRow"), "5");
    EXPECT_EQ(detail(attic, "backupRow"), "2.5 s");
    EXPECT_EQ(detail(attic, "connectedForRow"), "Not measured yet");
    EXPECT_EQ(detail(attic, "droppedRow"), "Not measured yet") << "no link-health figures";
    EXPECT_EQ(detail(attic, "reconnectsRow"), "Not measured yet");
    savePicture("settings-network-light.png");
    appearance.setMode(Appearance::Mode::dark);
    savePicture("settings-network-dark.png");
}

TEST_F(NetworkPaneView, EthernetWithoutARadioShowsOnlyTheNetworkAndWiFiSaysItsDetailsAreMissing) {
    // Set before load(), so the first radio read has already come back empty when the rows are
    // checked. On Ethernet even that brings up no message.
    radio->set(std::nullopt);
    feed.context = {NetworkLinkKind::ethernet, std::nullopt};
    load();
    EXPECT_EQ(value("networkRow"), "Ethernet");
    for (const char* row : {"bandRow", "signalRow", "radioUnavailableRow"})
        EXPECT_FALSE(shown(row)) << row;

    // On Wi-Fi the missing radio is worth a word, but only once a read has come back empty.
    harness.click("sidebarRow_general");
    feed.context = {NetworkLinkKind::wifi, std::nullopt};
    // Coming back to the pane starts it with no radio result. The queues are deliberately not run
    // before the next checks, so the read is still waiting and the message must stay hidden.
    harness.click("sidebarRow_network");
    ASSERT_TRUE(harness.waitForFrame());
    EXPECT_EQ(value("networkRow"), "Wi-Fi");
    EXPECT_FALSE(shown("radioUnavailableRow")) << "before the first read";
    queues.runUntilIdle();
    ASSERT_TRUE(eventually([&] { return shown("radioUnavailableRow"); }));
    EXPECT_EQ(property("radioUnavailable", "text").toString(), "Wi-Fi details are not available right now.");

    // A radio without a channel: Signal shows, Band does not.
    Radio noChannel = wifiRadio();
    noChannel.channel = std::nullopt;
    radio->set(noChannel);
    // One full radio interval is just enough for the next read to fetch the changed radio.
    queues.advance(NetworkPaneModel::radioIntervalNanos);
    ASSERT_TRUE(eventually([&] { return shown("signalRow"); }));
    EXPECT_FALSE(shown("bandRow"));
    EXPECT_FALSE(shown("radioUnavailableRow"));
    // The network kind comes with the readings, so the shorter readings interval is enough to
    // bring this change to the row.
    feed.context = NetworkLinkContext::unknown();
    queues.advance(NetworkPaneModel::readingsIntervalNanos);
    ASSERT_TRUE(eventually([&] { return value("networkRow") == "Not measured yet"; }));
}

}  // namespace
}  // namespace ferrovel
