// The model's pairing and connection actions on the manual queues, the manager observed through the
// sessions it holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "FerrovelApp/Model/PairingViewModel.h"
#include "FerrovelApp/Settings/SettingsDefaults.h"
#include "FerrovelApp/tests/TraceCapture.h"
#include "FerrovelNet/Manager/PeerSessionManager.h"
#include "FerrovelNet/Mesh/MeshIntroductionLedger.h"
#include "FerrovelNet/Mesh/UnpairTombstoneBook.h"
#include "FerrovelSecurityTransport/Pairing/PairingCrypto.h"
#include "FerrovelSecurityTransport/Pins/KeychainPinStore.h"
#include "FerrovelSecurityTransport/TXTRecord/DiscoveryTXT.h"
#include "platform/Log/Logger.h"

using namespace ferrovel;

namespace {

// Fills the whole 32-byte fingerprint with the one key byte, so two calls with the same arguments
// give equal pins. The tests lean on that when they compare pairedPeers() with a pin made afresh.
PinnedPeer actionsPin(const std::string& id, uint8_t key) {
    return PinnedPeer{id, TLSFingerprint{Bytes(32, key)}, "Mac " + id};
}

// Nothing listens there: a session dialled to it stays registered while it waits to redial.
platform::NetworkEndpoint nowhere() {
    return platform::NetworkEndpoint::service("nobody", PairingViewModel::serviceType);
}

// The row's ID is the service instance name derived from the machine ID, not the machine ID
// itself. A session dialled from a row can therefore be registered under either of two keys, and
// the tests look for both.
DiscoveredPeer discovered(const std::string& id) {
    return DiscoveredPeer{DiscoveryTXT::serviceInstanceName(id), "Mac " + id, nowhere(),
                          platform::NetworkEndpoint::hostPort("127.0.0.1", 9)};
}

// Reads the pin store itself, not the model's pairedPeers(), which refreshPairedPeers() brings up
// to date from it.
bool holds(KeychainPinStore& store, const std::string& id) {
    const auto all = store.load();
    return std::any_of(all.begin(), all.end(), [&](const PinnedPeer& peer) { return peer.machineID == id; });
}

// One model on manual queues: what is posted to them waits for pump(), so a test can look at the
// state between an action and its effect. Work done within a call, such as dropping a session,
// shows without a pump.
struct PairingActions : ::testing::Test {
    platform::TestEnvironment test = platform::makeTestEnvironment(true);
    std::shared_ptr<platform::InMemoryWorkspace> workspace = std::make_shared<platform::InMemoryWorkspace>();
    std::shared_ptr<PairingViewModel> model;

    PairingActions() {
        SettingsDefaults::registerInto(*test.defaults);
        model =
            PairingViewModel::make(test.environment(), "m-model",
                                   {[] { return std::optional<std::string>("Studio"); }, nullptr, workspace});
        pump();
    }
    ~PairingActions() override {
        // The model goes first, and the pump then runs what it left on the queues while those
        // still exist.
        model.reset();
        pump();
    }
    PeerSessionManager& manager() { return *model->sessionManager(); }
    void pump() { test.queues->runUntilIdle(); }
    // A session the manager holds for the key, as a pairing's would be.
    void session(const std::string& key) { manager().connect(key, nowhere(), std::nullopt); }
    bool hasSession(const std::string& key) { return manager().session(key) != nullptr; }
    // The manager's short code, through the callback the model installed.
    void sas(const std::string& peer, uint32_t code, const std::string& name) {
        // Goes in through the callback as the manager would, so the wiring the model set up is
        // tested too. The machine ID is made from the name: Bravo arrives as m-Bravo.
        manager().callbacks().onDisplaySAS.get()(peer, code, name, "m-" + name);
        pump();
    }
    PendingPairing pending(const std::string& peer, uint32_t code, const std::string& name) {
        return PendingPairing{peer, PairingSAS::words(code), name};
    }
};

}  // namespace

TEST_F(PairingActions, OnlyOnePairingIsShownAndASecondMacIsTurnedAway) {
    TraceCapture traces;
    session("inbound-1");
    session("inbound-2");
    sas("inbound-2", 0x010203, "Bravo");
    EXPECT_EQ(model->pendingPairing(), pending("inbound-2", 0x010203, "Bravo"));

    sas("inbound-1", 0x040506, "Alpha");
    EXPECT_EQ(model->pendingPairing(), pending("inbound-2", 0x010203, "Bravo")) << "B's words stay";
    EXPECT_FALSE(hasSession("inbound-1"));
    EXPECT_TRUE(traces.has(
        "connect: SAS from peer=inbound-1 refused \u2014 inbound-2 is already on screen and only one pairing "
        "may be compared at a time; disconnecting so it is not wedged at .pairing"));

    // The same session key may show new words: the refusal above depends on the peer being another
    // one, not merely on something being on screen already.
    sas("inbound-2", 0x070809, "Bravo");
    EXPECT_EQ(model->pendingPairing(), pending("inbound-2", 0x070809, "Bravo"));
    EXPECT_TRUE(hasSession("inbound-2")) << "the same Mac's new words replace its old ones";

    // Its session ending takes the pairing off the screen.
    manager().disconnect("inbound-2");
    pump();
    EXPECT_FALSE(model->pendingPairing());
}

TEST_F(PairingActions, PairConfirmsOnlyTheWordsOnScreenWhenItWasPressed) {
    TraceCapture traces;
    session("inbound-1");
    sas("inbound-1", 0x010203, "Bravo");

    // New words arrive between the press and the confirmation: nothing is confirmed.
    model->acceptPendingPairing();
    // Called directly and not through sas(), because the pump in there would run the queued
    // confirmation before the check on the old words. The peer is the same at the press and now,
    // as the trace below shows, so the words have to be compared as well as the peer.
    model->handleDisplaySAS("inbound-1", 0x0A0B0C, "Bravo", "m-bravo");
    pump();
    EXPECT_EQ(model->pendingPairing(), pending("inbound-1", 0x0A0B0C, "Bravo"));
    EXPECT_TRUE(
        traces.has("tapped peer=inbound-1, on screen peer=inbound-1); nobody has compared the "
                   "current words"));

    // Confirmed on a later turn.
    model->acceptPendingPairing();
    // acceptPendingPairing() notes what is on screen and queues the confirmation, so the pairing
    // is still pending until the pump.
    EXPECT_TRUE(model->pendingPairing());
    pump();
    EXPECT_FALSE(model->pendingPairing());

    // Nothing on screen at the press, nor at the confirmation.
    traces.take();
    model->acceptPendingPairing();
    pump();
    EXPECT_TRUE(traces.has("tapped peer=none, on screen peer=none"));
}

TEST_F(PairingActions, ConfirmationFromAnotherThreadRunsOnTheMainQueue) {
    sas("inbound-1", 0x010203, "Bravo");
    const std::optional<PendingPairing> shown = model->pendingPairing();
    // Joining at once keeps shown alive for the thread and makes sure the call has returned before
    // the checks. What is left is then the work it handed to the main queue.
    std::thread([&] { model->confirmPendingPairing(shown); }).join();
    EXPECT_TRUE(model->pendingPairing()) << "nothing before the main queue runs";
    pump();
    EXPECT_FALSE(model->pendingPairing());
}

TEST_F(PairingActions, DenyDeclinesThePendingPairingOnce) {
    platform::LogCapture log;
    // Counts over all the captured lines, not just the new ones, so the count has to stay at 1
    // after the last call; a second refusal would make it 2.
    const auto refusals = [&] {
        const auto lines = log.lines();
        return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.find("pairing refused (the user declined) \u2014 telling the peer") != std::string::npos;
        });
    };
    model->abandonPendingPairing();  // nothing pending: nothing happens
    session("inbound-1");
    sas("inbound-1", 0x010203, "Bravo");
    model->abandonPendingPairing();
    EXPECT_FALSE(model->pendingPairing());
    EXPECT_EQ(refusals(), 1) << "the peer is told on the pairing link";
    EXPECT_TRUE(hasSession("inbound-1")) << "declined, not dropped: it retires once the peer was told";
    model->abandonPendingPairing();
    EXPECT_EQ(refusals(), 1);
}

TEST_F(PairingActions, DiscoveredRowsDialPairedMacsByMachineIDAndOthersByTheirServiceName) {
    model->pinStore()->add(actionsPin("m-paired", 1));
    model->refreshPairedPeers();
    model->setDiscoveredPeers({discovered("m-paired"), discovered("m-new")});
    const std::string newHash = DiscoveryTXT::serviceInstanceName("m-new");
    // One name belongs to a row about to be dialled and the other to no row here, so the check
    // below can tell removing one entry from clearing the set.
    model->setUnreachablePeers({newHash, "m-other"});

    model->connect(discovered("m-paired"));
    EXPECT_TRUE(hasSession("m-paired"));
    EXPECT_FALSE(hasSession(DiscoveryTXT::serviceInstanceName("m-paired")));

    // pair() takes a machine ID and needs a discovered row for it; with no such row there is
    // nothing to dial and it returns false.
    EXPECT_FALSE(model->pair("m-absent"));
    EXPECT_TRUE(model->pair("m-new"));
    EXPECT_TRUE(hasSession(newHash));
    EXPECT_EQ(model->unreachablePeers(), MachineIDSet{"m-other"});

    // Pairing by hand with a paired Mac (one that now presents another identity) dials it to pair,
    // under its service name: a dial under its machine ID would check the old pin.
    EXPECT_TRUE(model->pair("m-paired"));
    EXPECT_TRUE(hasSession(DiscoveryTXT::serviceInstanceName("m-paired")));
}

TEST_F(PairingActions, UnpairForgetsTheMacEverywhereItWasKept) {
    model->pinStore()->add(actionsPin("m-p", 1));
    model->pinStore()->add(actionsPin("m-q", 2));
    // m-q is pinned in two stores and m-p in one, so the two unpairings cover both a Mac allowed
    // at the login window and one that is not.
    model->loginWindowPins()->add(actionsPin("m-q", 2));
    model->refreshPairedPeers();
    model->setPeerStatuses({{"m-p", PeerStatus::inputReady}, {"m-q", PeerStatus::paired}});
    session("m-p");

    // m-p was never allowed at the login window.
    model->unpair(actionsPin("m-p", 1));
    EXPECT_TRUE(model->unpairTombstones()->isLive("m-p"));
    EXPECT_FALSE(holds(*model->pinStore(), "m-p"));
    EXPECT_FALSE(hasSession("m-p")) << "told and retired";
    EXPECT_EQ(model->peerStatuses(), (PeerStatusMap{{"m-q", PeerStatus::paired}}));
    EXPECT_EQ(model->pairedPeers(), std::vector<PinnedPeer>{actionsPin("m-q", 2)});

    model->unpair(actionsPin("m-q", 2));
    EXPECT_FALSE(holds(*model->loginWindowPins(), "m-q"));
    EXPECT_TRUE(model->pairedPeers().empty());
}

// A paired Mac introduces five; two of them link here. Unpairing it takes the three that never linked
// with it, and keeps the two, a Mac it did not introduce, and what another Mac introduced.
TEST_F(PairingActions, UnpairingAnIntroducerRemovesOnlyTheMacsItIntroducedThatNeverLinked) {
    model->pinStore()->add(actionsPin("m-p", 1));
    model->pinStore()->add(actionsPin("m-q", 2));
    model->refreshPairedPeers();
    std::vector<WireMeshPeer> roster;
    for (uint8_t k = 0; k < 5; ++k)
        roster.push_back({"m-x" + std::to_string(k), Bytes(32, uint8_t(0x40 + k))});
    manager().receiveMeshRoster(roster, "m-p");
    manager().receiveMeshRoster({{"m-y", Bytes(32, 0x60)}}, "m-q");
    pump();
    ASSERT_TRUE(holds(*model->pinStore(), "m-x4"));
    // m-x1 and m-x3 now count as linked, which leaves m-x0, m-x2 and m-x4 to be removed with m-p.
    // m-q also completes a session, but it was paired directly, so the ledger must not note it.
    manager().noteSessionCompleted("m-x1");
    manager().noteSessionCompleted("m-x3");
    manager().noteSessionCompleted("m-q");
    session("m-x0");

    model->unpair(actionsPin("m-p", 1));
    pump();
    std::set<std::string> left;
    for (const auto& peer : model->pinStore()->load())
        left.insert(peer.machineID);
    EXPECT_EQ(left, (std::set<std::string>{"m-q", "m-x1", "m-x3", "m-y"}));
    EXPECT_FALSE(hasSession("m-x0")) << "a dial to a removed Mac goes on";
    EXPECT_FALSE(model->unpairTombstones()->isLive("m-x0")) << "only the unpaired Mac is told";
    // The ledger keeps the introducer of the Macs that stay, even though m-p itself is gone, and
    // drops the entries of the three that were removed.
    EXPECT_EQ(model->introductionLedger()->introducedBy(),
              (DefaultsStringTable{{"m-x1", "m-p"}, {"m-x3", "m-p"}, {"m-y", "m-q"}}));
    EXPECT_TRUE(model->introductionLedger()->hasLinked("m-x1"));
    EXPECT_FALSE(model->introductionLedger()->hasLinked("m-q")) << "only introduced Macs are noted";
}

TEST_F(PairingActions, ReconnectRedialsADiscoveredMacAndOtherwiseReestablishesOrForgets) {
    struct Case {
        const char* what;
        bool discovered;
        PeerStatus status;
        bool hasSession;
        bool statusKept;
        bool sessionAfter;
    };
    // A discovered Mac is dialled with either status tried here. For one that is gone the status
    // decides: connected and remote try to re-establish the link, which needs a session, while
    // paired counts as not connected, so its session is dropped even though there is one.
    const Case cases[] = {
        {"discovered: redialled, status kept", true, PeerStatus::inputReady, true, true, true},
        {"discovered without a session: dialled", true, PeerStatus::paired, false, true, true},
        {"gone but connected: the link is re-established", false, PeerStatus::connected, true, true, true},
        {"gone, connected, nothing to re-establish: forgotten", false, PeerStatus::remote, false, false,
         false},
        {"gone and not connected: dropped and forgotten", false, PeerStatus::paired, true, false, false},
    };
    model->pinStore()->add(actionsPin("m-p", 1));
    model->refreshPairedPeers();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the session left by the case before; the discovered rows and statuses are
        // replaced whole below. Without this, a case meant to start with no session could begin
        // with one.
        manager().disconnect("m-p");
        model->setDiscoveredPeers(c.discovered ? std::vector<DiscoveredPeer>{discovered("m-p")}
                                               : std::vector<DiscoveredPeer>{});
        model->setPeerStatuses({{"m-p", c.status}});
        if (c.hasSession)
            session("m-p");
        model->reconnect("m-p");
        EXPECT_EQ(model->peerStatuses().count("m-p"), c.statusKept ? 1u : 0u);
        EXPECT_EQ(hasSession("m-p"), c.sessionAfter);
    }
}

TEST_F(PairingActions, PermissionSettingsOpenTheFirstMissingPermissionsPage) {
    struct Case {
        bool accessibility;
        bool inputMonitoring;
        const char* page;
    };
    // Accessibility comes before input monitoring, so with both missing its page opens. With both
    // granted the local network page opens, although the model was told that access is not denied.
    const Case cases[] = {
        {false, false, "Privacy_Accessibility"},
        {false, true, "Privacy_Accessibility"},
        {true, false, "Privacy_ListenEvent"},
        {true, true, "Privacy_LocalNetwork"},
    };
    model->setLocalNetworkDenied(false);
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        model->setAccessibilityGranted(c.accessibility);
        model->setInputMonitoringGranted(c.inputMonitoring);
        model->openPermissionSettings();
        expected.push_back(std::string("x-apple.systempreferences:com.apple.preference.security?") + c.page);
    }
    // The list is compared whole and in call order, so an extra or a missing opening shows as well
    // as a wrong page.
    EXPECT_EQ(workspace->opened(), expected);
}
