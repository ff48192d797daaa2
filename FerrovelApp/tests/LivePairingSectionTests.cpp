// The pairing section kept live over the central app model: the wake rule, the rows read from a model on
// the manual queues, the actions against fake coordinators, the once-per-turn rebuild, and the section
// in the menu-bar panel offscreen.
#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QDir>
#include <QQuickItem>
#include <QSignalSpy>
#include <QTest>

#include <algorithm>
#include <map>
#include <set>

#include "FerrovelApp/Design/Appearance.h"
#include "FerrovelApp/Harness/ViewHarness.h"
#include "FerrovelApp/JumpCoordinator/JumpCoordinator.h"
#include "FerrovelApp/Model/MacNames.h"
#include "FerrovelApp/Model/PairingViewModel.h"
#include "FerrovelApp/Pairing/LivePairingSection.h"
#include "FerrovelApp/Pairing/NetworkLabels.h"
#include "FerrovelApp/Panel/MenuBarPanelModel.h"
#include "FerrovelApp/Settings/SettingsDefaults.h"
#include "FerrovelApp/tests/ViewTestSupport.h"
#include "FerrovelNet/Manager/PeerSessionManager.h"
#include "FerrovelNet/Mesh/UnpairTombstoneBook.h"
#include "FerrovelNet/Reachability/LastKnownPeerEndpointStore.h"
#include "FerrovelNet/Reachability/ReachabilityUpkeep.h"
#include "FerrovelSecurityTransport/Pairing/PairingCrypto.h"
#include "FerrovelSecurityTransport/Pins/KeychainPinStore.h"
#include "FerrovelSecurityTransport/TXTRecord/DiscoveryTXT.h"
#include "platform/AppKit/Workspace.h"
#include "platform/Log/Logger.h"

namespace ferrovel {
namespace {

// Nanoseconds in 24 hours: 24 × 3600 × 1,000,000,000.
constexpr uint64_t day = 86'400'000'000'000ull;

// The key byte is repeated 32 times to fill the fingerprint, so Macs made with different key
// values never share one.
PinnedPeer pin(const std::string& id, const std::string& name, uint8_t key) {
    return PinnedPeer{id, TLSFingerprint{Bytes(32, key)}, name};
}

// Nothing listens there: a session dialled to it stays registered while it waits to redial.
platform::NetworkEndpoint nowhere() {
    return platform::NetworkEndpoint::service("nobody", PairingViewModel::serviceType);
}

// The instance name is derived from the ID, so a test that looks for a row or a session under the
// service name has to derive it the same way. The display name may be empty.
DiscoveredPeer discovered(const std::string& id, const std::string& name) {
    return DiscoveredPeer{DiscoveryTXT::serviceInstanceName(id), name, nowhere(),
                          platform::NetworkEndpoint::hostPort("127.0.0.1", 9)};
}

// Only the last of the six bytes varies, so endpoint(1) and endpoint(4) are two different
// addresses.
WireWakeEndpoint endpoint(uint8_t last) {
    const Bytes mac{0x02, 0x11, 0x22, 0x33, 0x44, last};
    return WireWakeEndpoint(mac, WakeInterfaceKind::ethernet);
}

// A wake coordinator that starts an attempt on the first wake of a Mac and joins it afterwards.
class FakeWakeCoordinator final : public WakeCoordinating {
public:
    // A Mac without an entry reads as idle. Tests also write to states directly, which puts a row
    // into waking or timed out without any wake call.
    WakeAttemptState state(const std::string& peerID) const override {
        const auto found = states.find(peerID);
        return found == states.end() ? WakeAttemptState::idle : found->second;
    }
    bool isWaking(const std::string& peerID) const override { return running.contains(peerID); }
    // The call is recorded before canStart is checked, so refused wakes count in wakes too. A
    // repeated wake returns an equal token, so a caller can tell a first wake from a later one
    // only by asking isWaking or state before it calls.
    std::optional<WakeAttemptToken> wake(const PinnedPeer& peer, WakeReason reason) override {
        wakes.push_back(peer.machineID + (reason == WakeReason::manual ? " manual" : " other"));
        if (!canStart)
            return std::nullopt;
        running.insert(peer.machineID);
        states[peer.machineID] = WakeAttemptState::waking;
        return WakeAttemptToken{peer.machineID, 7};
    }

    std::map<std::string, WakeAttemptState> states;
    std::set<std::string> running;
    std::vector<std::string> wakes;
    // When false, wake returns no token and leaves running and states as they were.
    bool canStart = true;
};

// A model in the test environment with its real session manager, observed through the sessions and
// stores it holds.
struct LiveSectionFixture : ::testing::Test {
    platform::TestEnvironment test;
    std::shared_ptr<platform::InMemoryWorkspace> workspace = std::make_shared<platform::InMemoryWorkspace>();
    std::shared_ptr<PairingViewModel> model;

    // Without a network nothing is dialled, so the reachability upkeep only judges the Macs.
    explicit LiveSectionFixture(bool withNetwork = true) : test(platform::makeTestEnvironment(withNetwork)) {
        // The defaults go in before the model is made, so whatever it reads while being built
        // finds them.
        SettingsDefaults::registerInto(*test.defaults);
        // The model gets the fixture's own workspace, which lets a test check afterwards what was
        // opened through it.
        model =
            PairingViewModel::make(test.environment(), "m-self",
                                   {[] { return std::optional<std::string>("Studio"); }, nullptr, workspace});
        pump();
    }
    // Drops the fixture's hold on the model and runs what that left queued while the test queues
    // still exist, since the members are destroyed only after this body. The members of a derived
    // fixture, such as its section, are already gone by then.
    ~LiveSectionFixture() override {
        model.reset();
        pump();
    }
    // What the model or a section defers stays pending until a test calls this or advances the
    // queues, so a check of deferred work has to come after it.
    void pump() { test.queues->runUntilIdle(); }
    // Dereferences without a check, so it suits only a model that was built with a session
    // manager. A model without an identity returns null there.
    PeerSessionManager& manager() { return *model->sessionManager(); }
    // The key is the one the session was registered under: the machine ID for a refreshed paired
    // Mac, the service instance name for a discovered Mac being paired.
    bool hasSession(const std::string& key) { return manager().session(key) != nullptr; }
    // The pin is stored first and the model then refreshes its list; in the other order the new
    // Mac would be missing from it. Some tests call setPairedPeers instead, which hands the model
    // a list directly.
    void pair(const PinnedPeer& peer) {
        model->pinStore()->add(peer);
        model->refreshPairedPeers();
    }
    // Builds the row afresh on each call with no section in between, so a check right after a
    // change to the model needs no pump.
    PairedPeerRow row(const PinnedPeer& peer, const LivePairingEngines& engines = {},
                      const std::optional<std::string>& controller = std::nullopt) {
        return livePairedRow(*model, peer, engines, controller, false, {});
    }
};

}  // namespace

TEST(WakeButtonRule, FirstMatchingLineAndNothingWithWakeOnLANOff) {
    // none means no stored record at all and empty a record without endpoints; the rule has to
    // treat the two alike. stale and fresh hold the same single endpoint and differ only in the
    // flag.
    enum class Stored { none, empty, stale, fresh };
    struct Case {
        const char* what;
        bool session, unresponsive, waking, timedOut;
        Stored stored;
        WakeButtonState expected;  // with Wake-on-LAN on
    };
    // The expected values are visible, enabled and isWaking, in that order. Rows where two inputs
    // compete fix the order of the rule: a running attempt wins over fresh endpoints, and a
    // timeout wins over stale ones, giving {true, true, false} where stale alone gives {false,
    // false, false}. Stale endpoints hide the button for an offline Mac but only disable it for an
    // unresponsive one.
    const Case cases[] = {
        {"in session and answering", true, false, false, false, Stored::fresh, {false, false, false}},
        {"unresponsive while waking", true, true, true, false, Stored::fresh, {false, false, true}},
        {"unresponsive, fresh endpoints", true, true, false, false, Stored::fresh, {true, true, false}},
        {"unresponsive, stale endpoints", true, true, false, false, Stored::stale, {true, false, false}},
        {"unresponsive, none stored", true, true, false, false, Stored::none, {true, false, false}},
        {"unresponsive, an empty list", true, true, false, false, Stored::empty, {true, false, false}},
        {"offline while waking", false, false, true, false, Stored::fresh, {false, false, true}},
        {"offline, timed out, stale", false, false, false, true, Stored::stale, {true, true, false}},
        {"offline, timed out, none stored", false, false, false, true, Stored::none, {true, true, false}},
        {"offline, stale endpoints", false, false, false, false, Stored::stale, {false, false, false}},
        {"offline, fresh endpoints", false, false, false, false, Stored::fresh, {true, true, false}},
        {"offline, unresponsive flag ignored", false, true, false, false, Stored::fresh, {true, true, false}},
        {"offline, none stored", false, false, false, false, Stored::none, {true, false, false}},
        {"offline, an empty list", false, false, false, false, Stored::empty, {true, false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<StoredWakeEndpoints> endpoints;
        // The instant is 0 in all the cases that store something, so the rule is tested on the
        // stale flag and not on an age.
        if (c.stored != Stored::none)
            endpoints =
                StoredWakeEndpoints{c.stored == Stored::empty ? std::vector<WireWakeEndpoint>{}
                                                              : std::vector<WireWakeEndpoint>{endpoint(1)},
                                    ProfileInstant{0}, c.stored == Stored::stale};
        EXPECT_EQ(wakeButtonRule(c.session, c.unresponsive, c.waking, c.timedOut, endpoints, true),
                  c.expected);
        // With Wake-on-LAN off the button is neither visible nor enabled, yet a running attempt is
        // still reported. "offline, fresh endpoints" drops from {true, true, false} to {false,
        // false, false}, while "offline while waking" stays {false, false, true}.
        EXPECT_EQ(wakeButtonRule(c.session, c.unresponsive, c.waking, c.timedOut, endpoints, false),
                  (WakeButtonState{false, false, c.expected.isWaking}));
    }
}

TEST_F(LiveSectionFixture, DiscoveredRowsAreOfferedUnderTheirNameOrTheGeneratedLabel) {
    model->setDiscoveredPeers({discovered("m-a", ""), discovered("m-b", "Loft")});
    const PairingSectionInputs in = livePairingInputs(*model, {}, {});
    const std::string a = DiscoveryTXT::serviceInstanceName("m-a");
    // The label for the nameless Mac is generated from its service instance name, not from its
    // machine ID, and the rows keep the order of discovery.
    EXPECT_EQ(in.availablePeers,
              (std::vector<DiscoveredPeerRow>{{a, MacNames::fallbackMacLabel(a), false},
                                              {DiscoveryTXT::serviceInstanceName("m-b"), "Loft", false}}));
}

TEST_F(LiveSectionFixture, PairedRowsReadTheirStateFromTheModelAndTheManager) {
    using Kind = PairedRowButton::Kind;
    const PinnedPeer desk = pin("m-desk", "Desk", 1);
    pair(desk);
    struct Case {
        const char* what;
        std::optional<PeerStatus> status;
        bool online;
        std::optional<std::string> controller;
        PairedStatusKind kind;
        std::vector<Kind> buttons;
    };
    // A connected status counts as connecting until input is ready. For a remote status the
    // controller decides: "m-desk" is the row's own ID, so that Mac controls this one, while
    // "m-other" is not, so the row reads as controlling. Connect is offered only to a Mac that is
    // discovered and has no session.
    const Case cases[] = {
        {"connected, input not ready yet",
         PeerStatus::connected,
         true,
         std::nullopt,
         PairedStatusKind::connecting,
         {Kind::jump, Kind::refresh, Kind::unpair}},
        {"discovered without a session",
         std::nullopt,
         true,
         std::nullopt,
         PairedStatusKind::onlineIdle,
         {Kind::wake, Kind::connect, Kind::unpair}},
        {"input ready",
         PeerStatus::inputReady,
         true,
         std::nullopt,
         PairedStatusKind::connected,
         {Kind::jump, Kind::refresh, Kind::unpair}},
        {"it drives this Mac while this Mac reports it remote",
         PeerStatus::remote,
         true,
         "m-desk",
         PairedStatusKind::controlledByPeer,
         {Kind::jump, Kind::refresh, Kind::unpair}},
        {"another Mac drives this one",
         PeerStatus::remote,
         true,
         "m-other",
         PairedStatusKind::controlling,
         {Kind::jump, Kind::refresh, Kind::unpair}},
        {"gone", std::nullopt, false, std::nullopt, PairedStatusKind::offline, {Kind::wake, Kind::unpair}},
    };
    // Has to be on before the loop: the rule hides Wake otherwise, and the two cases without a
    // session expect that button.
    model->setWakeOnLANEnabled(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Status and discovery are both set anew for each case, so none inherits from the one
        // before. An absent status leaves the Mac out of the map, which is how the model says it
        // has no session.
        model->setPeerStatuses(c.status ? PeerStatusMap{{"m-desk", *c.status}} : PeerStatusMap{});
        model->setDiscoveredPeers(c.online ? std::vector<DiscoveredPeer>{discovered("m-desk", "Desk")}
                                           : std::vector<DiscoveredPeer>{});
        const PairedRowLook look = pairedRowLook(row(desk, {}, c.controller));
        EXPECT_EQ(look.kind, c.kind);
        std::vector<Kind> kinds;
        for (const PairedRowButton& button : look.buttons)
            kinds.push_back(button.kind);
        EXPECT_EQ(kinds, c.buttons);
    }
    EXPECT_EQ(statusPresentation(PairedStatusKind::controlledByPeer).text, "They're controlling");

    // Without endpoints the offline Wake is there but disabled; stored ones enable it until they are
    // 14 days old, when the button goes.
    PairedPeerRow offline = row(desk);
    // The loop's last case left the Mac with no status and undiscovered, and the offline checks
    // below depend on that.
    EXPECT_TRUE(offline.wakeNowVisible && !offline.wakeNowEnabled);
    model->wakeEndpointStore()->replace(desk, {endpoint(1)});
    offline = row(desk);
    EXPECT_TRUE(offline.wakeNowVisible && offline.wakeNowEnabled);
    // Moving the clock 15 days passes the 14-day limit, so the endpoints stored above now count as
    // stale.
    test.clock->advance(15 * day);
    EXPECT_FALSE(row(desk).wakeNowVisible);
    // A running attempt hides it and says so; a timed-out one brings it back.
    auto wake = std::make_shared<FakeWakeCoordinator>();
    LivePairingEngines engines;
    engines.wakeCoordinator = wake;
    wake->states["m-desk"] = WakeAttemptState::waking;
    EXPECT_EQ(statusKind(row(desk, engines)), PairedStatusKind::waking);
    // The stored endpoints are still 15 days old here, so Wake is enabled by the timeout alone.
    wake->states["m-desk"] = WakeAttemptState::timedOut;
    EXPECT_TRUE(row(desk, engines).wakeNowEnabled);

    // The sleeping display comes from the manager; latency is never shown here.
    model->setPeerStatuses({{"m-desk", PeerStatus::inputReady}});
    // The display state is kept by the session manager under the machine ID, apart from the status
    // map, and is read when the row is built.
    manager().storePeerDisplayState(PeerDisplayState::asleep, "m-desk");
    const PairedPeerRow asleep = row(desk);
    EXPECT_TRUE(asleep.isDisplayAsleep);
    EXPECT_EQ(asleep.latency, std::nullopt);
    EXPECT_EQ(asleep.latencyHealth, PerfMonitorFormat::Health::neutral);
}

TEST_F(LiveSectionFixture, FingerprintWordsAreAskedForOnlyWhenShown) {
    const PinnedPeer desk = pin("m-desk", "Desk", 1);
    pair(desk);
    int asked = 0;
    // Wraps the model's own lookup to count the calls. It captures the local counter by reference,
    // so it must not be used after the test body ends.
    const FingerprintWordsLookup words = [&](const std::string& id) {
        ++asked;
        return model->fingerprintWords(id);
    };
    LivePairingFlags flags;
    const PairingSectionInputs hidden = livePairingInputs(*model, {}, flags, words);
    EXPECT_TRUE(hidden.pairedPeers.at(0).fingerprintWords.empty());
    EXPECT_EQ(asked, 0);
    flags.showsFingerprint = true;
    const PairingSectionInputs shown = livePairingInputs(*model, {}, flags, words);
    // One paired Mac costs one lookup. The comparison further down asks the model directly and so
    // does not add to the count.
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(shown.pairedPeers.at(0).fingerprintWords.empty());
    EXPECT_EQ(shown.pairedPeers.at(0).fingerprintWords, model->fingerprintWords("m-desk"));
}

TEST_F(LiveSectionFixture, NetworksOfThisMacAndOfEachPairedMac) {
    const PinnedPeer desk = pin("m-desk", "Desk", 1);
    pair(desk);
    const NetworkLinkContext home{NetworkLinkKind::wifi, "Home"};
    const NetworkLinkContext office{NetworkLinkKind::wifi, "Office"};

    // Without a known kind there is no subtitle and no glyph.
    model->applyLocalNetworkContext({NetworkLinkKind::unknown, std::nullopt});
    PairingSectionInputs in = livePairingInputs(*model, {}, {});
    EXPECT_EQ(in.localNetworkSubtitle, std::nullopt);
    EXPECT_FALSE(in.localNetworkShowsWiFiIcon);
    model->applyLocalNetworkContext(home);
    in = livePairingInputs(*model, {}, {});
    EXPECT_EQ(in.localNetworkSubtitle, localNetworkLineText(home));
    EXPECT_TRUE(in.localNetworkShowsWiFiIcon);

    // The mismatch needs both a session and the Mac's reported network.
    EXPECT_FALSE(row(desk).networkLabel);
    model->setPeerStatuses({{"m-desk", PeerStatus::inputReady}});
    EXPECT_FALSE(row(desk).networkSubtitleMismatch) << "no context reported";
    // Both networks are Wi-Fi, so it is the differing names, Home here and Office there, that make
    // the mismatch.
    manager().storePeerNetworkContext(office, "m-desk");
    const PairedPeerRow elsewhere = row(desk);
    EXPECT_TRUE(elsewhere.networkSubtitleMismatch);
    EXPECT_EQ(elsewhere.networkLabel, "Office");
    EXPECT_TRUE(elsewhere.networkShowsWiFiIcon);
    // The reported Office network is not taken back here; emptying the status map is enough to end
    // the mismatch.
    model->setPeerStatuses({});
    EXPECT_FALSE(row(desk).networkSubtitleMismatch) << "no session";
}

TEST_F(LiveSectionFixture, AFailedPairingsLineShowsWhereTheHostAsksForIt) {
    LivePairingFlags flags;
    flags.showsPairingFailure = true;
    EXPECT_EQ(livePairingInputs(*model, {}, flags).pairingFailure, std::nullopt) << "nothing failed yet";
    // The callback is called directly with no session behind it, so only the handling of the
    // failure is tested. The pump lets the model take it up before the line is read.
    manager().callbacks().onPairingFailed.get()("inbound-3", "Attic", PairingFailure::declinedByPeer);
    pump();
    const std::string line = "Couldn't pair with Attic: the words were declined on Attic.";
    EXPECT_EQ(livePairingInputs(*model, {}, flags).pairingFailure, line);
    EXPECT_EQ(livePairingInputs(*model, {}, {}).pairingFailure, std::nullopt)
        << "a host with a banner of its own for it";

    // The section as the onboarding step and the Computers pane hold it.
    LivePairingSection section;
    section.setShowsPairingFailure(true);
    // The failure happened before this section got the model, and its line still shows, because
    // the section reads what the model holds and does not wait for a new failure.
    section.setPairing(model);
    pump();
    EXPECT_EQ(section.section()->inputs().pairingFailure, line);
    const std::vector<PairingSectionItem> items = pairingSectionItems(section.section()->inputs());
    EXPECT_NE(std::find(items.begin(), items.end(), PairingSectionItem::pairingFailure), items.end());
}

TEST_F(LiveSectionFixture, WithoutAnIdentityTheSectionShowsTheErrorAndEveryEngineIsEmpty) {
    platform::TestEnvironment other = platform::makeTestEnvironment();
    SettingsDefaults::registerInto(*other.defaults);
    // The failure is set before the model is made, because the keys are looked for while it is
    // built. A second environment is used so that the fixture's own model keeps its identity.
    other.keychain->failOperation(platform::KeychainOperation::findKeys,
                                  platform::keychainStatus::interactionNotAllowed);
    auto broken = PairingViewModel::make(other.environment(), "m-broken", {});
    other.queues->runUntilIdle();
    ASSERT_EQ(broken->sessionManager(), nullptr);
    // A row is needed although there is no session manager to ask about it: it must then show an
    // awake display and no network label.
    broken->setPairedPeers({pin("m-desk", "Desk", 1)});
    LivePairingSection section;
    section.setPairing(broken);
    const PairingSectionInputs& in = section.section()->inputs();
    EXPECT_TRUE(in.setupError);
    ASSERT_EQ(in.pairedPeers.size(), 1u);
    EXPECT_FALSE(in.pairedPeers[0].isDisplayAsleep);
    EXPECT_FALSE(in.pairedPeers[0].networkLabel);
    // Actions needing an engine do nothing.
    section.wakeNow("m-desk");
    section.jumpTo("m-desk");
    section.cancel();
    section.refresh("m-desk");
    // The order matters: the section lets go of the model, the test drops it, and the queues run
    // what that left behind while their environment still exists.
    section.setPairing(static_cast<QObject*>(nullptr));
    broken.reset();
    other.queues->runUntilIdle();
}

// The section over the model, with the coordinators' fakes.
struct LiveSectionActions : LiveSectionFixture {
    std::shared_ptr<FakeWakeCoordinator> wake = std::make_shared<FakeWakeCoordinator>();
    std::vector<WakePolicyEvent> fed;
    std::vector<std::string> jumps;
    // Declared after the vectors that its engine callbacks append to, so it is destroyed before
    // them.
    LivePairingSection section;

    LiveSectionActions() {
        section.setPairing(model);
        section.setEngines({wake, [this](const WakePolicyEvent& event) { fed.push_back(event); },
                            [this](const std::string& id) { jumps.push_back(id); }});
    }
};

TEST_F(LiveSectionActions, WakeTwiceFeedsThePolicyOnceAndNeedsAPairedMac) {
    pair(pin("m-desk", "Desk", 1));
    // The coordinator is asked both times, but only the first wake starts an attempt; the second
    // finds it running, so the policy gets a single event.
    section.wakeNow("m-desk");
    section.wakeNow("m-desk");
    EXPECT_EQ(wake->wakes, (std::vector<std::string>{"m-desk manual", "m-desk manual"}));
    EXPECT_EQ(fed, std::vector<WakePolicyEvent>{
                       WakePolicyEvent::forPeer(WakePolicyEvent::Kind::manualWake, "m-desk")});

    // No attempt could start: nothing is fed.
    pair(pin("m-attic", "Attic", 2));
    // The attempt for m-attic is recorded and then refused, which brings wakes from 2 to 3.
    // m-stranger never reaches the coordinator, or the count would be 4.
    wake->canStart = false;
    section.wakeNow("m-attic");
    section.wakeNow("m-stranger");
    EXPECT_EQ(fed.size(), 1u);
    EXPECT_EQ(wake->wakes.size(), 3u) << "a Mac that is not paired is never woken";
}

TEST_F(LiveSectionActions, TheyDifferDeclinesThroughTheModelOnceAndOnlyWithAPairing) {
    platform::LogCapture log;
    // Counts the log lines of a declined pairing since the capture began. The count accumulates,
    // so a second cancel that does nothing leaves it at 1.
    const auto refusals = [&] {
        const auto lines = log.lines();
        return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.find("pairing refused (the user declined) \u2014 telling the peer") !=
                   std::string::npos;
        });
    };
    section.cancel();
    EXPECT_EQ(refusals(), 0);
    // The session and the pairing share the key inbound-1. With nobody at the endpoint the session
    // stays registered while the test runs.
    manager().connect("inbound-1", nowhere(), std::nullopt);
    manager().callbacks().onDisplaySAS.get()("inbound-1", 0x010203, "Bravo", "m-bravo");
    pump();
    ASSERT_TRUE(model->pendingPairing());
    EXPECT_EQ(section.section()->inputs().pendingPeerName, "Bravo");
    EXPECT_EQ(section.section()->inputs().pendingWords, PairingSAS::words(0x010203));

    // Goes through the model the view is bound to, and the later call goes to the section itself;
    // both have to end in the same decline, and only while a pairing is pending.
    section.section()->cancelPairing();
    EXPECT_EQ(refusals(), 1);
    EXPECT_FALSE(model->pendingPairing());
    section.cancel();
    EXPECT_EQ(refusals(), 1);
}

TEST_F(LiveSectionActions, RowActionsLookTheMacUpInTheModelWhenTheyRun) {
    const PinnedPeer desk = pin("m-desk", "Desk", 1);
    pair(desk);
    model->setDiscoveredPeers({discovered("m-desk", "Desk"), discovered("m-new", "Loft")});
    pump();
    ASSERT_EQ(section.section()->inputs().pairedPeers.size(), 1u);

    // Unpaired meanwhile (the row is still on screen): refresh and unpair do nothing.
    model->pinStore()->remove("m-desk");
    model->refreshPairedPeers();
    section.refresh("m-desk");
    EXPECT_FALSE(hasSession("m-desk")) << "a discovered Mac would have been dialled";
    section.unpair("m-desk");
    // Unpairing a paired Mac leaves a live tombstone, as the second half shows, so its absence
    // proves that nothing was unpaired.
    EXPECT_FALSE(model->unpairTombstones()->isLive("m-desk"));

    // Paired again: both reach the model.
    pair(desk);
    section.refresh("m-desk");
    EXPECT_TRUE(hasSession("m-desk"));
    section.unpair("m-desk");
    EXPECT_TRUE(model->unpairTombstones()->isLive("m-desk"));
    EXPECT_TRUE(model->pairedPeers().empty());

    // Pairing a discovered Mac goes by its service name; an unknown one does nothing.
    const std::string loft = DiscoveryTXT::serviceInstanceName("m-new");
    section.selectPeer("h-unknown");
    EXPECT_FALSE(hasSession("h-unknown"));
    section.section()->selectPeer(QString::fromStdString(loft));
    // The session for a new pairing is found under the service instance name, whereas the
    // refreshed Mac above was found under its machine ID.
    EXPECT_TRUE(hasSession(loft));
}

TEST_F(LiveSectionActions, JumpPermissionsAndTheUnreachableNotice) {
    section.section()->jumpTo("m-desk");
    EXPECT_EQ(jumps, std::vector<std::string>{"m-desk"});
    // Given none, the section jumps through the model's own coordinator, which connects a paired Mac
    // that is online before it moves the pointer there.
    const PinnedPeer desk = pin("m-desk", "Desk", 1);
    pair(desk);
    model->setDiscoveredPeers({discovered("m-desk", "Desk")});
    LivePairingSection bare;
    bare.jumpTo("m-desk");  // no model: nothing
    pump();
    EXPECT_FALSE(hasSession("m-desk"));
    // Only the model is set, never the engines, so the jump has no callback of the host to go to.
    bare.setPairing(model);
    bare.section()->jumpTo("m-desk");
    pump();
    EXPECT_TRUE(hasSession("m-desk"));
    // Still the one jump from the start: the second section did not use the first one's callback.
    EXPECT_EQ(jumps.size(), 1u);
    ASSERT_TRUE(model->jumpCoordinator());
    // The coordinator stays in the jumping state, since nobody answers at the endpoint and the
    // session never becomes ready.
    EXPECT_EQ(model->jumpCoordinator()->state(), JumpCoordinator::State::jumping("m-desk", "Desk"));

    // Settings open only where the host offers the recovery.
    section.openPermissionSettings();
    // The section already has a model with a workspace, so it is the missing recovery flag that
    // stops the call. The same flag is passed on in the inputs for the view.
    EXPECT_TRUE(workspace->opened().empty());
    EXPECT_FALSE(section.section()->inputs().opensPermissionSettings);
    section.setShowsPermissionRecovery(true);
    EXPECT_TRUE(section.section()->inputs().opensPermissionSettings);
    section.section()->openPermissionSettings();
    EXPECT_EQ(workspace->opened().size(), 1u);
}

TEST_F(LiveSectionActions, ABurstOfChangesInOneTurnRebuildsOnce) {
    QSignalSpy rebuilds(&section, &LivePairingSection::rebuilt);
    // One spy counts the section's rebuilds, the other the changes that reach the view's model; a
    // burst must give one of each.
    QSignalSpy changes(section.section(), &PairingSectionModel::inputsChanged);
    // Each call replaces the whole list with a single Mac, so after ten calls the rebuild must
    // show one row, the last, m-9.
    for (int i = 0; i < 10; ++i)
        model->setPairedPeers({pin("m-" + std::to_string(i), "Mac " + std::to_string(i), 1)});
    EXPECT_EQ(rebuilds.count(), 0) << "nothing before the turn ends";
    pump();
    EXPECT_EQ(rebuilds.count(), 1);
    EXPECT_EQ(changes.count(), 1);
    ASSERT_EQ(section.section()->inputs().pairedPeers.size(), 1u);
    EXPECT_EQ(section.section()->inputs().pairedPeers[0].id, "m-9");

    // The model gone: the section empties and the actions do nothing.
    model.reset();
    pump();
    section.setPairing(static_cast<QObject*>(nullptr));
    EXPECT_TRUE(section.section()->inputs().pairedPeers.empty());
    section.refresh("m-9");
}

// Without a network, so the upkeep's blind dials reach nobody and it names the Mac.
struct LiveSectionOffline : LiveSectionFixture {
    // The base is built without a network, and the section then gets a model that is already set
    // up.
    LiveSectionOffline() : LiveSectionFixture(false) { section.setPairing(model); }
    LivePairingSection section;
};

TEST_F(LiveSectionOffline, DismissingTheUnreachableNoticeRecordsTheMacAndClearsIt) {
    // A paired Mac nobody answers for: the notice names it; dismissing records it and clears both.
    model->setPairedPeers({pin("x-quarry", "Quarry", 3)});
    // Gives the upkeep a known address to try. It is stamped with the upkeep's own current date,
    // so the record is new when the wait begins.
    model->lastKnownEndpoints()->record("x-quarry", "10.0.0.8", 5000,
                                        ProfileInstant{model->reachability()->currentDate()});
    // 150 seconds in nanoseconds, enough for the upkeep to name the Mac as unreachable. This
    // advances the queues, not the test clock.
    test.queues->advance(150'000'000'000ull);
    ASSERT_EQ(model->connectionUnreachablePeer(), "Quarry");
    pump();
    EXPECT_EQ(section.section()->inputs().connectionUnreachablePeer, "Quarry");
    section.section()->dismissConnectionUnreachable();
    // The model clears the name at once, but the section's inputs follow only after the pump.
    EXPECT_EQ(model->connectionUnreachablePeer(), std::nullopt);
    pump();
    EXPECT_EQ(section.section()->inputs().connectionUnreachablePeer, std::nullopt);
    // Waits as long again as it took for the notice to appear, so its absence shows that the
    // dismissal was remembered.
    test.queues->advance(150'000'000'000ull);
    EXPECT_EQ(model->connectionUnreachablePeer(), std::nullopt) << "a dismissed Mac is not named again";
}

// The section in the menu-bar panel, offscreen.
struct LiveSectionInPanel : LiveSectionFixture {
    LiveSectionInPanel() {
        // A fixed mode keeps the grabbed picture independent of the system's appearance.
        appearance.setMode(Appearance::Mode::light);
        harness.useDefaults(defaults);
    }
    // Searches only below the named parent, so a name that other cards use too resolves to the
    // right item.
    QQuickItem* in(const char* parent, const char* name) const {
        return viewtest::descendant(harness.item(parent), name);
    }
    // Lists the visible buttons of a row in item order. The prefix "rowButton-" is 10 characters,
    // so mid(10) turns "rowButton-wake" into "wake", and a disabled button reads "wake (off)".
    QStringList buttonsOf(const char* rowName) const {
        QStringList kinds;
        for (QQuickItem* item : viewtest::descendants(harness.item(rowName)))
            if (item->objectName().startsWith("rowButton-") && item->isVisible())
                kinds << item->objectName().mid(10) + (item->isEnabled() ? "" : " (off)");
        return kinds;
    }

    Appearance appearance{nullptr};
    platform::InMemoryDefaultsStore defaults;
    // Declared last because it refers to the appearance and the defaults. It is also destroyed
    // before the base fixture drops the model, to which the loaded view has a plain pointer.
    ViewHarness harness{appearance};
};

TEST_F(LiveSectionInPanel, TwoPairedMacsAndANearbyOneAsTheUserSeesThem) {
    const PinnedPeer desk = pin("m-desk", "Desk", 1);
    const PinnedPeer attic = pin("m-attic", "Attic Mac mini", 2);
    pair(desk);
    pair(attic);
    model->setWakeOnLANEnabled(true);
    // Only the attic Mac gets endpoints, so its Wake is enabled, while Desk's is disabled once it
    // goes offline at the end.
    model->wakeEndpointStore()->replace(attic, {endpoint(4)});
    model->applyLocalNetworkContext({NetworkLinkKind::wifi, "Home"});
    model->setDiscoveredPeers({discovered("m-desk", "Desk"), discovered("m-loft", "Loft")});
    model->setPeerStatuses({{"m-desk", PeerStatus::inputReady}});
    pump();

    const QString fixture =
        QStringLiteral(FERROVEL_SOURCE_DIR "/FerrovelApp/tests/fixtures/MenuBarPanelView.qml");
    ASSERT_TRUE(harness.loadFile(
        fixture,
        {{"pairing", QVariant::fromValue(static_cast<QObject*>(model.get()))}, {"hasPairedPeers", true}}))
        << harness.errors().toStdString();
    ASSERT_TRUE(harness.waitForFrame());
    const QImage picture = harness.grab();
    // The picture is saved next to the test program to be looked at; only the saving is checked,
    // not the pixels.
    ASSERT_TRUE(picture.save(
        QDir(QCoreApplication::applicationDirPath()).absoluteFilePath("live-pairing-panel.png")));

    const QStringList texts = harness.visibleTexts();
    // Two Macs are discovered, but Desk is already paired, so the card counts only Loft: "1
    // nearby".
    for (const char* text :
         {"PAIRED", "This computer · Home", "Desk", "Attic Mac mini", "Offline", "Available", "1 nearby"})
        EXPECT_TRUE(texts.contains(QString::fromUtf8(text)))
            << text << " in " << texts.join("|").toStdString();
    EXPECT_EQ(harness.item("pairedRow-m-desk")->property("row").toMap().value("statusText").toString(),
              "Connected");
    EXPECT_EQ(buttonsOf("pairedRow-m-desk"), (QStringList{"jump", "refresh", "unpair"}));
    EXPECT_EQ(buttonsOf("pairedRow-m-attic"), (QStringList{"wake", "unpair"}));
    // The banner may be either not created or created and hidden; both pass.
    EXPECT_FALSE(harness.item("pairingPermissionBanner") &&
                 harness.item("pairingPermissionBanner")->isVisible())
        << "the panel offers no permission recovery here";

    // The card opens to the nearby Mac; a press of Pair dials it.
    harness.click(harness.geometry(in("availableCard", "disclosureCardHeader")).center());
    // The row is created through Qt's event loop after the click, so the test waits up to 5
    // seconds for it; pumping the manual queues does not run that loop.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return harness.item("availableRow-" +
                                QString::fromStdString(DiscoveryTXT::serviceInstanceName("m-loft"))) !=
                   nullptr;
        },
        5000));

    // The Mac goes offline: the row follows after the turn.
    model->setPeerStatuses({});
    // Discovery has to be emptied as well: with the status alone gone, Desk would still be online
    // and would offer Connect.
    model->setDiscoveredPeers({});
    pump();
    EXPECT_EQ(buttonsOf("pairedRow-m-desk"), (QStringList{"wake (off)", "unpair"}));
}

}  // namespace ferrovel
