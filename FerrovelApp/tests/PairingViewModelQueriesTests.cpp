/*
 * Checks how raw peer, network, permission and pointer-lock state becomes the labels, banners,
 * names and levels shown to the user. The first tests call free rule functions on tables of cases.
 * The pointer-lock tests go through a small bench that feeds the outcome of one step into the
 * next, since those rules depend on the state already held. The remaining tests build a model on a
 * test environment, put state in through its setters and read the derived answers back. The last
 * one reads them through a QML binding, which also needs the model to signal that its state
 * changed.
 */
#include <gtest/gtest.h>

#include <QQuickItem>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelApp/Design/Appearance.h"
#include "FerrovelApp/Harness/ViewHarness.h"
#include "FerrovelApp/Model/MacNames.h"
#include "FerrovelApp/Model/PairingViewModel.h"
#include "FerrovelApp/Model/PointerLockRules.h"
#include "FerrovelApp/Model/SharingState.h"
#include "FerrovelApp/Model/WifiMismatch.h"
#include "FerrovelApp/Settings/SettingsDefaults.h"
#include "FerrovelNet/Mesh/MeshIntroductionLedger.h"
#include "FerrovelSecurityTransport/Pairing/PairingCrypto.h"
#include "FerrovelSecurityTransport/TXTRecord/DiscoveryTXT.h"

using namespace ferrovel;

namespace {

// The fingerprint is 32 copies of the ID's length, so IDs of equal length share one: m-a and m-b
// both get bytes of 3. Tests using this helper must tell peers apart by ID, not by fingerprint.
PinnedPeer pinned(const std::string& id, const std::string& name = "") {
    return PinnedPeer{id, TLSFingerprint{Bytes(32, static_cast<uint8_t>(id.size()))}, name};
}

// The first argument is the hash a Mac advertises, not its machine ID. A test that wants the entry
// to match a paired Mac must pass DiscoveryTXT::serviceInstanceName of that Mac's ID.
DiscoveredPeer discovered(const std::string& hash, const std::string& name) {
    return DiscoveredPeer{hash, name, platform::NetworkEndpoint::service(name, "_ferrovel._tcp"),
                          std::nullopt};
}

NetworkLinkContext wifi(std::string ssid) {
    return NetworkLinkContext{NetworkLinkKind::wifi, std::move(ssid)};
}

}  // namespace

// Being driven gives sharing whatever the statuses say. Otherwise only paired peers count: remote
// gives sharing if that peer is also the active one, remote elsewhere or inputReady gives ready,
// and anything less gives idle. In the last row m-x is both remote and active, yet the level is
// idle because m-x is not among the peers.
TEST(SharingLevel, DrivingOrBeingDrivenSharesAndAReadyPeerIsReady) {
    const std::vector<PinnedPeer> peers = {pinned("m-a"), pinned("m-b")};
    struct Case {
        const char* what;
        PeerStatusMap statuses;
        std::optional<std::string> activePeer;
        bool beingDriven;
        SharingLevel expected;
    };
    const Case cases[] = {
        {"nothing linked", {}, std::nullopt, false, SharingLevel::idle},
        {"only connecting", {{"m-a", PeerStatus::connected}}, std::nullopt, false, SharingLevel::idle},
        {"driven with no Mac remote",
         {{"m-a", PeerStatus::inputReady}},
         std::nullopt,
         true,
         SharingLevel::sharing},
        {"driven with nothing linked", {}, std::nullopt, true, SharingLevel::sharing},
        {"remote but not the active peer", {{"m-a", PeerStatus::remote}}, "m-b", false, SharingLevel::ready},
        {"remote without a sink", {{"m-b", PeerStatus::remote}}, std::nullopt, false, SharingLevel::ready},
        {"remote and the active peer", {{"m-b", PeerStatus::remote}}, "m-b", false, SharingLevel::sharing},
        {"active peer only ready", {{"m-a", PeerStatus::inputReady}}, "m-a", false, SharingLevel::ready},
        {"remote but not paired", {{"m-x", PeerStatus::remote}}, "m-x", false, SharingLevel::idle},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(sharingLevel(peers, c.statuses, c.activePeer, c.beingDriven), c.expected);
    }
}

TEST(WifiMismatchNotice, NamesTheFirstLinkedPeerOnAnotherWifiNetwork) {
    // The list runs against the order of the IDs, so a notice that took the first match in the
    // list would name Gamma where the test expects Beta.
    const std::vector<PinnedPeer> peers = {pinned("m-c", "Gamma"), pinned("m-b", "Beta"),
                                           pinned("m-a", "Alpha")};
    const PairedNameLookup name = [](const PinnedPeer& peer) { return peer.deviceName; };
    // The sentence names the peer, then the peer's network, then this computer's. The hyphen in
    // Wi-Fi is the non-breaking U+2011, so an ordinary hyphen in the text would fail the
    // comparison.
    const std::string betaOnCafe =
        "Beta is on Cafe and this computer is on Home. Different Wi\u2011Fi networks can slow pointer motion "
        "and "
        "file sharing \u2014 put both computers on the same network when you can.";
    struct Case {
        const char* what;
        NetworkLinkContext local;
        PeerStatusMap statuses;
        std::map<std::string, NetworkLinkContext> networks;
        std::optional<std::string> expected;
    };
    const PeerStatusMap allLinked = {
        {"m-a", PeerStatus::connected}, {"m-b", PeerStatus::inputReady}, {"m-c", PeerStatus::remote}};
    // An SSID is trimmed before use: two spaces count as no SSID, and " Home\n" equals "Home".
    // With reports from m-b and m-c, m-b wins by its smaller ID; m-a is smaller still but has no
    // report. In the row with Attic, m-a does have a differing report and is passed over because
    // it is only paired.
    const Case cases[] = {
        {"this Mac's kind unknown",
         NetworkLinkContext::unknown(),
         allLinked,
         {{"m-b", wifi("Cafe")}},
         std::nullopt},
        {"peer on Wi-Fi without SSID", wifi("Home"), allLinked, {{"m-b", wifi("  ")}}, std::nullopt},
        {"peer on Ethernet",
         wifi("Home"),
         allLinked,
         {{"m-b", NetworkLinkContext{NetworkLinkKind::ethernet, std::nullopt}}},
         std::nullopt},
        {"same network, trimmed", wifi("Home"), allLinked, {{"m-b", wifi(" Home\n")}}, std::nullopt},
        {"the smaller machine ID of two",
         wifi("Home"),
         allLinked,
         {{"m-c", wifi("Office")}, {"m-b", wifi("Cafe")}},
         betaOnCafe},
        {"a peer without a session is skipped",
         wifi("Home"),
         {{"m-a", PeerStatus::paired}, {"m-b", PeerStatus::inputReady}},
         {{"m-a", wifi("Attic")}, {"m-b", wifi("Cafe")}},
         betaOnCafe},
        {"no report for the peer", wifi("Home"), allLinked, {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A missing entry becomes nullopt, which stands for a peer that has not reported its
        // network. The lambda refers to the current row, so it is made anew in each round.
        const PeerNetworkLookup network = [&](const std::string& id) -> std::optional<NetworkLinkContext> {
            const auto found = c.networks.find(id);
            if (found == c.networks.end())
                return std::nullopt;
            return found->second;
        };
        EXPECT_EQ(wifiMismatchNotice(c.local, peers, c.statuses, network, name), c.expected);
    }
}

// The model's pointer-lock members in miniature: the rules, the mirror and a recording HUD.
struct PointerLockBench {
    FakeNotchHUD hud;
    bool published = false;
    std::optional<std::string> holder;

    void local(bool driverLocked, bool drivenPeerShows = false) {
        // The step is worked out from the published value before that value is updated. Updating
        // first would make each change look like a repeat, and no notice would be due.
        const LocalPointerLockStep step = localPointerLockStep(driverLocked, published, drivenPeerShows);
        if (step.publish)
            published = driverLocked;
        // This runs for a notice of none as well; the flash count that stays at 2 further down
        // shows that none puts nothing on the HUD.
        showPointerLockNotice(step.notice, &hud);
    }
    void remote(bool held, const std::string& by, bool isController, std::optional<std::string> controller) {
        // The step's holder replaces the stored one whole, so a refused request has to hand the
        // old holder back. A release from m-b while m-a holds the lock therefore returns m-a.
        const RemotePointerLockStep step = remotePointerLockStep(held, by, isController, controller, holder);
        holder = step.holder;
        showPointerLockNotice(step.notice, &hud);
    }
};

TEST(PointerLockRules, EachLocalChangeShowsOneNoticeUnlessTheDrivenPeerShowsIt) {
    PointerLockBench bench;
    bench.local(true);
    bench.local(true);
    EXPECT_TRUE(bench.published);
    // Two locked reports in a row leave a single notice, because the second finds the lock already
    // published.
    ASSERT_EQ(bench.hud.contents, std::vector<NotchHUDContent>{NotchHUDContent::pointerLocked()});
    bench.local(false);
    bench.local(false);
    EXPECT_FALSE(bench.published);
    // Four calls, two flashes: one for the change to locked and one for the change back.
    EXPECT_EQ(bench.hud.flashCount, 2);
    EXPECT_EQ(bench.hud.contents.back(), NotchHUDContent::pointerUnlocked());

    // Driving a peer that shows the lock itself: the flag is published, nothing is shown here.
    bench.local(true, true);
    bench.local(false, true);
    EXPECT_FALSE(bench.published);
    EXPECT_EQ(bench.hud.flashCount, 2);
    // Publishing and showing are separate decisions: from unpublished to locked with the peer
    // showing it, the step still publishes but carries no notice.
    EXPECT_EQ(localPointerLockStep(true, false, true), (LocalPointerLockStep{true, PointerLockNotice::none}));

    EXPECT_EQ(NotchHUDContent::pointerLocked(),
              (NotchHUDContent{"lock.fill", BrandEntry::systemOrange, "Pointer locked to this computer", true,
                               1.8}));
    EXPECT_EQ(NotchHUDContent::pointerUnlocked(),
              (NotchHUDContent{"lock.open.fill", BrandEntry::systemGreen, "Pointer unlocked", true, 1.2}));
}

TEST(PointerLockRules, OnlyTheControllerTakesTheLockAndOnlyTheHolderReleasesIt) {
    PointerLockBench bench;
    // A hold from a Mac that does not control this one, or with no controller, changes nothing.
    bench.remote(true, "m-b", false, "m-a");
    bench.remote(true, "m-b", true, std::nullopt);
    // The first hold fails although a controller exists, because m-b is not it. The second fails
    // although m-b is flagged as controller, because no controller is given. Both conditions have
    // to hold.
    EXPECT_EQ(bench.holder, std::nullopt);
    EXPECT_EQ(bench.hud.flashCount, 0);

    bench.remote(true, "m-a", true, "m-a");
    bench.remote(true, "m-a", true, "m-a");  // already held: no second notice
    EXPECT_EQ(bench.holder, "m-a");
    ASSERT_EQ(bench.hud.contents, std::vector<NotchHUDContent>{NotchHUDContent::pointerLocked()});

    // A release from another Mac leaves the holder.
    bench.remote(false, "m-b", true, "m-b");
    // m-b is the controller in this call and still cannot release: a release is matched against
    // the holder, not against who controls now.
    EXPECT_EQ(bench.holder, "m-a");
    // The holder, no longer the controller, releases: the mirror clears without a notice.
    bench.remote(false, "m-a", false, "m-b");
    EXPECT_EQ(bench.holder, std::nullopt);
    // Still the one flash from m-a's hold. Matching the holder is enough to clear the mirror, but
    // the unlock notice also needs the sender to be the controller.
    EXPECT_EQ(bench.hud.flashCount, 1);

    bench.remote(true, "m-a", true, "m-a");
    bench.remote(false, "m-a", true, "m-a");
    EXPECT_EQ(bench.holder, std::nullopt);
    EXPECT_EQ(bench.hud.contents.back(), NotchHUDContent::pointerUnlocked());
    // One flash from the first hold, then one for the new hold and one for its release by the
    // controller.
    EXPECT_EQ(bench.hud.flashCount, 3);
}

// Tests here set the model's state directly and read the answers at once, so the fixture does not
// run the queues after making the model.
struct PairingViewModelQueries : ::testing::Test {
    platform::TestEnvironment test = platform::makeTestEnvironment();
    std::shared_ptr<PairingViewModel> model;

    PairingViewModelQueries() {
        SettingsDefaults::registerInto(*test.defaults);
        model = PairingViewModel::make(test.environment(), "m-self",
                                       {[] { return std::optional<std::string>("Studio"); }});
    }
};

// The label and the two tests are read from the same status. Note the wording: connected shows as
// "Connecting…", and only inputReady shows as "Connected". Remote counts as input ready too, so
// isInputReady is true in two rows and isControlling in one.
TEST_F(PairingViewModelQueries, StatusLabelsAndStatusTests) {
    struct Case {
        std::optional<PeerStatus> status;
        const char* label;
        bool inputReady;
        bool controlling;
    };
    const Case cases[] = {
        {std::nullopt, "Paired", false, false},
        {PeerStatus::discovered, "Discovered", false, false},
        {PeerStatus::pairing, "Pairing\u2026", false, false},
        {PeerStatus::paired, "Paired", false, false},
        {PeerStatus::connected, "Connecting\u2026", false, false},
        {PeerStatus::inputReady, "Connected", true, false},
        {PeerStatus::remote, "Controlling", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Another peer stays remote in each row, so an answer taken from any peer instead of the
        // one asked about would fail. In the first row m-peer has no entry at all and reads as
        // "Paired".
        PeerStatusMap statuses = {{"m-other", PeerStatus::remote}};
        if (c.status)
            statuses["m-peer"] = *c.status;
        model->setPeerStatuses(statuses);
        EXPECT_EQ(model->statusLabel(std::string("m-peer")), c.label);
        // The QString overload must give the same label as the std::string one.
        EXPECT_EQ(model->statusLabel(QStringLiteral("m-peer")), QString::fromUtf8(c.label));
        EXPECT_EQ(model->isInputReady(std::string("m-peer")), c.inputReady);
        EXPECT_EQ(model->isControlling(std::string("m-peer")), c.controlling);
    }
}

TEST_F(PairingViewModelQueries, PermissionsBannersAndPeersOfferedForPairing) {
    EXPECT_TRUE(model->degradedPermissions().empty());
    // Mind the polarity: the first two flags report a grant and are set to false, the third
    // reports a denial and is set to true. The names come back in a fixed order, which the
    // comparison checks.
    model->setAccessibilityGranted(false);
    model->setInputMonitoringGranted(false);
    model->setLocalNetworkDenied(true);
    EXPECT_EQ(model->degradedPermissions(),
              (std::vector<std::string>{"Accessibility", "Input Monitoring", "Local Network"}));

    model->setConnectionTroublePeer("Beta");
    model->setConnectionUnreachablePeer("Gamma");
    // While this computer's own link is down, both peer banners are hidden. Their stored names are
    // kept, which is why they reappear below once the link is attached, without being set again.
    for (const LocalLinkState state : {LocalLinkState::wifiOff, LocalLinkState::wifiNotJoined}) {
        model->setLocalLinkState(state);
        EXPECT_EQ(model->visibleConnectionTroublePeer(), std::nullopt);
        EXPECT_EQ(model->visibleConnectionUnreachablePeer(), std::nullopt);
    }
    model->setLocalLinkState(LocalLinkState::attached);
    EXPECT_EQ(model->visibleConnectionTroublePeer(), "Beta");
    EXPECT_EQ(model->visibleConnectionUnreachablePeer(), "Gamma");

    // A discovered entry carries a hash, so the model can leave out a paired Mac only by comparing
    // against the hash made from its machine ID.
    const std::string pairedHash = DiscoveryTXT::serviceInstanceName("m-paired");
    model->setPairedPeers({pinned("m-paired", "Paired Mac")});
    model->setDiscoveredPeers({discovered("h-new", "New"), discovered(pairedHash, "Paired Mac"),
                               discovered("h-linked", "Linked"), discovered("h-pairing", "Pairing")});
    // The statuses of these unpaired Macs are keyed by their hashes, as no machine ID is at hand
    // for them.
    model->setPeerStatuses({{"h-linked", PeerStatus::inputReady}, {"h-pairing", PeerStatus::pairing}});
    std::vector<std::string> offered;
    for (const DiscoveredPeer& peer : model->availablePeers())
        offered.push_back(peer.machineIDHash);
    // Of four entries, the paired one and the inputReady one drop out. A Mac in the middle of
    // pairing stays on offer, and the order of discovery is kept.
    EXPECT_EQ(offered, (std::vector<std::string>{"h-new", "h-pairing"}));
}

TEST_F(PairingViewModelQueries, NamesFingerprintsAndIntroducers) {
    const PinnedPeer beta = pinned("m-beta", "Beta");
    model->setPairedPeers({beta});
    EXPECT_EQ(model->fingerprintWords("m-beta"), FingerprintWords::render(beta.fingerprint));
    EXPECT_TRUE(model->fingerprintWords("m-unknown").empty());

    EXPECT_EQ(model->introducedByName("m-beta"), std::nullopt);
    // The introduced Mac comes first and the introducer second. m-gamma is not paired here, so its
    // name can be found only through the discovered entry with its hash.
    model->introductionLedger()->recordIntroduction("m-beta", "m-gamma");
    model->setDiscoveredPeers({discovered(DiscoveryTXT::serviceInstanceName("m-gamma"), "Gamma")});
    EXPECT_EQ(model->introducedByName("m-beta"), "Gamma");
    // With the introducer out of sight, the ledger still knows its ID, so the answer falls back to
    // a label made from that ID instead of nullopt.
    model->setDiscoveredPeers({});
    EXPECT_EQ(model->introducedByName("m-beta"), MacNames::fallbackMacLabel("m-gamma"));

    // The pointer's holder and the sharing partner.
    EXPECT_EQ(model->pointerHolderName(), std::nullopt);
    model->setPointerHeldByPeerID("m-beta");
    EXPECT_EQ(model->pointerHolderName(), "Beta");
    // A hold by a peer is enough for the lock to count as active; the local lock was not set here.
    EXPECT_TRUE(model->isPointerLockActive());
    model->setPointerHeldByPeerID("m-stranger");
    EXPECT_EQ(model->pointerHolderName(), MacNames::fallbackMacLabel("m-stranger"));

    EXPECT_EQ(model->sharingPeerName(), std::nullopt);
    model->setPeerStatuses({{"m-beta", PeerStatus::remote}});
    EXPECT_EQ(model->sharingPeerName(), "Beta");
    // Both directions are now set, m-beta being remote and Delta driving this Mac. The Mac that
    // drives this one takes precedence.
    model->setBeingDrivenBy("Delta");
    EXPECT_EQ(model->sharingPeerName(), "Delta");
}

TEST_F(PairingViewModelQueries, ControlSessionActivityIsReportedOnlyWhenItChanges) {
    std::vector<bool> reports;
    // Reporting without a listener must be harmless, and setting the listener afterwards must not
    // replay anything to it.
    model->reportControlSessionActivity();
    model->setOnControlSessionActiveChanged([&](bool active) { reports.push_back(active); });
    model->reportControlSessionActivity();
    EXPECT_TRUE(reports.empty()) << "nothing shared yet";

    model->setPairedPeers({pinned("m-beta", "Beta")});
    model->setPeerStatuses({{"m-beta", PeerStatus::inputReady}});
    model->reportControlSessionActivity();
    EXPECT_TRUE(reports.empty()) << "ready is not sharing";

    model->setBeingDrivenByMachineID("m-beta");
    model->setBeingDrivenBy("Beta");
    EXPECT_TRUE(model->isBeingControlled());
    model->reportControlSessionActivity();
    model->reportControlSessionActivity();
    // Pausing ends the activity although the driving peer is still set, and resuming starts it
    // again without that peer being set anew.
    model->setInputSharingPaused(true);
    model->reportControlSessionActivity();
    model->reportControlSessionActivity();
    model->setInputSharingPaused(false);
    model->reportControlSessionActivity();
    // Five reports were asked for since driving began and three were delivered: the repeats after
    // the start and after the pause told the listener nothing new.
    EXPECT_EQ(reports, (std::vector<bool>{true, false, true}));
}

TEST_F(PairingViewModelQueries, PointerLockWithoutItsEnginesMovesOnlyThePublishedMirror) {
    // No driver: the local flag stays off; no sink: no Mac controls this one, so a hold is refused.
    model->syncLocalPointerLock();
    EXPECT_FALSE(model->pointerLockedToScreen());
    model->applyRemotePointerLock(true, "m-beta", true);
    // The hold is refused although its last argument is true, and it must leave no trace in either
    // the mirror or the published holder.
    EXPECT_EQ(model->remotePointerLock().holderPeerID, std::nullopt);
    EXPECT_EQ(model->pointerHeldByPeerID(), std::nullopt);

    // A published holder the mirror does not hold is brought back to the mirror.
    model->setPointerHeldByPeerID("m-beta");
    // The mirror has no holder, so this release changes nothing in it. The published holder is
    // still rewritten from the mirror, which clears m-beta.
    model->applyRemotePointerLock(false, "m-beta", false);
    EXPECT_EQ(model->pointerHeldByPeerID(), std::nullopt);
    EXPECT_FALSE(model->isPointerLockActive());
}

TEST_F(PairingViewModelQueries, QmlBindingsToTheQueriesFollowPeerStatuses) {
    // The appearance and the harness are locals of the test and the model belongs to the fixture,
    // so the QML item goes before the model it is bound to.
    Appearance appearance{nullptr};
    ViewHarness harness{appearance};
    model->setPairedPeers({pinned("m-beta", "Beta")});
    // QML tracks the properties a binding reads, not what a called method reads inside. Reading
    // model.revision first ties the text to the model's changes; without it the text would stay at
    // its first value.
    ASSERT_TRUE(
        harness.loadQml("import QtQuick\n"
                        "Text { objectName: \"status\"; property var model\n"
                        "  text: { model.revision\n"
                        "    return model.statusLabel(\"m-beta\") + \" \" + model.sharingState() } }",
                        {{"model", QVariant::fromValue(static_cast<QObject*>(model.get()))}}))
        << harness.errors().toStdString();
    QQuickItem* text = harness.item("status");
    ASSERT_NE(text, nullptr);
    // The digit is sharingState(): it stays 0 while the peer is merely connected and becomes 1
    // once it is inputReady.
    EXPECT_EQ(text->property("text").toString(), "Paired 0");
    model->setPeerStatuses({{"m-beta", PeerStatus::connected}});
    EXPECT_EQ(text->property("text").toString(), "Connecting\u2026 0");
    model->setPeerStatuses({{"m-beta", PeerStatus::inputReady}});
    EXPECT_EQ(text->property("text").toString(), "Connected 1");
}
