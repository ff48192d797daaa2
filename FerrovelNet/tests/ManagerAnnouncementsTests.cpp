// What the manager announces to its peers: wake endpoints, advertised capabilities and the
// login-window key; and the refresh of every link after this Mac resumed.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "FerrovelCore/Wire/CapabilityFlags.h"
#include "FerrovelNet/Session/AdvertisedCapabilities.h"
#include "FerrovelNet/tests/ManagerHarness.h"

namespace ferrovel {
namespace {

using managertest::ChannelSession;
using managertest::linesContaining;
using managertest::ManagerHarness;

// A registered session over a fake control connection, established with its peer's key of `role`.
ChannelSession establishedSession(const std::shared_ptr<PeerSessionManager>& manager, const std::string& peer,
                                  uint64_t capabilities, PeerKeyRole role = PeerKeyRole::main) {
    auto made = ChannelSession::make(manager, peer, capabilities);
    // The link state is written straight into the core, so the session counts as input-ready
    // without any link handshake having run.
    made.session->withLock([&](PeerSession::Core& core) {
        core.link = LinkState::inputReady;
        core.peerKeyRole = role;
    });
    // Reading the sent messages also empties them, so whatever was sent during setup is discarded
    // here and a test's first check sees only messages sent after this point.
    made.takeSent();
    return made;
}

TEST(ManagerAnnouncements, CapabilitiesReachEverySessionAndTheLoginWindowKeyOnlyItsAllowedPeers) {
    auto queues = std::make_shared<platform::ManualDispatchQueueFactory>(1'000'000'000);
    auto manager =
        managertest::makeManager("machine-a", queues, std::make_shared<testsupport::FakeNetwork>());
    const uint64_t flag = CapabilityFlags::loginWindowKey;
    // This session has the flag too, so only its pairing phase can be what keeps the login-window
    // key from it further down.
    auto pairing = ChannelSession::make(manager, "machine-p", flag);
    pairing.session->withLock([](PeerSession::Core& core) { core.phase = PeerSessionPhase::pairing; });
    auto allowed = establishedSession(manager, "machine-b", flag);
    auto other = establishedSession(manager, "machine-c", flag);
    auto loginWindow = establishedSession(manager, "machine-d", flag, PeerKeyRole::loginWindow);
    // With a capability mask of 0 this peer never advertised the login-window key, which must
    // outweigh its place in the allowed list below.
    auto unaware = establishedSession(manager, "machine-e", 0);
    ChannelSession* all[] = {&pairing, &allowed, &other, &loginWindow, &unaware};
    auto sent = [](ChannelSession& session) { return session.takeSent(); };

    manager->setWithheldCapabilities(CapabilityFlags::drive);
    manager->refreshAdvertisedCapabilities();
    const ControlMessage capabilities(
        control::Capabilities{AdvertisedCapabilities::minus(CapabilityFlags::drive)});
    // The session still in pairing is included: capabilities go to it as well, unlike the key.
    // Each list must hold exactly one message, so a duplicate announcement fails too.
    for (auto* session : all)
        EXPECT_EQ(sent(*session), std::vector<ControlMessage>{capabilities})
            << session->session->peerMachineID();

    const TLSFingerprint key{Bytes(32, 0x5c)};
    // Of the three peers listed, only machine-b gets the 32 key bytes: machine-d is passed over
    // for its key role and machine-e for its missing flag. Unlisted machine-c understands the
    // message and is sent an empty key instead of nothing.
    manager->setLoginWindowKey(key, {"machine-b", "machine-d", "machine-e"});
    EXPECT_EQ(sent(allowed), std::vector<ControlMessage>{ControlMessage(control::LoginWindowKey{key.bytes})});
    EXPECT_EQ(sent(other), std::vector<ControlMessage>{ControlMessage(control::LoginWindowKey{Bytes{}})});
    EXPECT_TRUE(sent(loginWindow).empty()) << "a peer on its login-window key is not told";
    EXPECT_TRUE(sent(unaware).empty());
    EXPECT_TRUE(sent(pairing).empty());

    // Withheld, the key goes to nobody.
    manager->setWithheldCapabilities(CapabilityFlags::drive | CapabilityFlags::loginWindowKey);
    // machine-c is newly allowed here and would now receive the key if it were not withheld. The
    // check also covers the withholding call itself: without a refresh it sends no capabilities,
    // and not even an empty key goes out.
    manager->setLoginWindowKey(key, {"machine-b", "machine-c"});
    for (auto* session : all)
        EXPECT_TRUE(sent(*session).empty()) << session->session->peerMachineID();

    for (auto* session : all)
        session->session->stop(false, false);
    queues->runUntilIdle();
}

// Two pinned Macs on manual queues whose link came up; Mac A offers wake-on-LAN with one endpoint.
struct PinnedPair {
    // Members are destroyed in reverse order, so the log, the flag and the endpoint must stay
    // declared before the harness: its manager holds callbacks that read them through this object.
    platform::LogCapture log;
    std::atomic<bool> wakeEnabled{true};
    const WireWakeEndpoint endpoint{Bytes{0x02, 0x11, 0x22, 0x33, 0x44, 0x55}, WakeInterfaceKind::ethernet};
    ManagerHarness h{false};

    PinnedPair() {
        // The providers are set before the dial because the endpoints are announced as the link
        // comes up, with no explicit publish call.
        auto& callbacks = h.a().manager->callbacks();
        // The flag is read on each call, so a test can turn the feature off later without
        // installing a new provider.
        callbacks.wakeFeatureEnabledProvider.set([this] { return wakeEnabled.load(); });
        callbacks.localWakeEndpointsProvider.set([this] { return std::vector<WireWakeEndpoint>{endpoint}; });
        h.a().manager->connect(h.b().machineID, h.b().endpoint(), std::nullopt);
    }
    std::shared_ptr<PeerSession> sessionOnA() { return h.a().manager->session(h.b().machineID); }
    std::shared_ptr<PeerSession> sessionOnB() { return h.b().manager->session(h.a().machineID); }
    // A missing session yields 0, the same as one that has heard nothing yet, so this can be
    // polled before the link exists.
    static uint64_t peerFlags(const std::shared_ptr<PeerSession>& session) {
        return session ? session->withLock([](PeerSession::Core& core) { return core.peerCapabilities; }) : 0;
    }
    // Each side heard the other's capabilities.
    bool capabilitiesExchanged() {
        return h.pumpUntil([&] { return peerFlags(sessionOnA()) != 0 && peerFlags(sessionOnB()) != 0; });
    }
    // Both sessions report input-ready; the motion path's wait is run out in virtual time.
    bool bothInputReady() {
        // A side may already be input-ready or still be waiting for its motion path; both count as
        // far enough to move the clock.
        auto waitingOrReady = [](const std::shared_ptr<PeerSession>& session) {
            return session && session->withLock([](PeerSession::Core& core) {
                return core.reliableChannelReady() && (core.inputReadyUdpWaitPending() || core.inputReady());
            });
        };
        if (!h.pumpUntil([&] { return waitingOrReady(sessionOnA()) && waitingOrReady(sessionOnB()); }))
            return false;
        // Time moves only once both sides have reached that point: a wait that began after the
        // advance would still be pending, and the status check below could time out.
        h.manual->advance(PeerSession::udpWaitNanos);
        return h.pumpUntil([&] {
            return h.a().statusOf(h.b()) == PeerStatus::inputReady &&
                   h.b().statusOf(h.a()) == PeerStatus::inputReady;
        });
    }
    // What Mac B filed for Mac A's pin.
    std::optional<std::vector<WireWakeEndpoint>> storedOnB() {
        // Nullopt means there is no pin or nothing filed under it; an empty list means an
        // announcement without endpoints was filed. The withdrawal check depends on that
        // difference.
        auto pin = h.b().pins->pinnedPeer(h.a().machineID);
        auto stored = pin ? h.b().manager->wakeEndpoints(*pin) : std::nullopt;
        if (!stored)
            return std::nullopt;
        return stored->endpoints;
    }
};

TEST(ManagerAnnouncementsLoopback, WakeEndpointsAreFiledUnderThePinAndCapabilitiesFollowTheWithheldSet) {
    PinnedPair m;
    auto& a = m.h.a();
    auto& b = m.h.b();
    ASSERT_TRUE(m.capabilitiesExchanged());
    ASSERT_TRUE(m.h.pumpUntil([&] { return m.storedOnB() == std::vector<WireWakeEndpoint>{m.endpoint}; }));

    // The feature turned off withdraws the endpoints.
    m.wakeEnabled = false;
    // The endpoint provider still returns its endpoint, so the flag alone must empty the
    // announcement. Mac B's record has to become an empty list; a nullopt would not compare equal.
    a.manager->publishLocalWakeEndpoints();
    ASSERT_TRUE(m.h.pumpUntil([&] { return m.storedOnB() == std::vector<WireWakeEndpoint>{}; }));

    // A machine without a pin gets nothing filed.
    b.manager->storePeerWakeEndpoints({m.endpoint}, "machine-z");
    EXPECT_EQ(linesContaining(m.log, "drop wakeEndpoints for peer with no pin \u2014 fail closed"), 1u);
    // The pin carries Mac A's fingerprint, under which Mac B does hold a record, so a lookup by
    // fingerprint alone would wrongly find one.
    EXPECT_FALSE(b.manager->wakeEndpoints(PinnedPeer{"machine-z", a.identity.fingerprint, ""}));

    // A newly withheld drive bit is missing from the next capabilities Mac B hears.
    ASSERT_TRUE(PinnedPair::peerFlags(m.sessionOnB()) & CapabilityFlags::drive);
    a.manager->setWithheldCapabilities(CapabilityFlags::drive);
    a.manager->refreshAdvertisedCapabilities();
    EXPECT_TRUE(m.h.pumpUntil([&] {
        // The whole mask is compared, so losing any bit besides the drive bit fails as well.
        return PinnedPair::peerFlags(m.sessionOnB()) == AdvertisedCapabilities::minus(CapabilityFlags::drive);
    })) << PinnedPair::peerFlags(m.sessionOnB());
}

TEST(ManagerAnnouncementsLoopback, ResumeAllProvesTheMotionPathAgainWithoutATeardown) {
    PinnedPair m;
    auto& a = m.h.a();
    auto& b = m.h.b();
    ASSERT_TRUE(m.bothInputReady());
    auto udpProven = [](const std::shared_ptr<PeerSession>& session) {
        return session->withLock([](PeerSession::Core& core) { return core.motionUdpReady; });
    };
    auto session = m.sessionOnA();
    // Input-ready can also be reached by running out the wait, so the proof is awaited separately;
    // otherwise the later check that it was reset could pass without a reset.
    ASSERT_TRUE(m.h.pumpUntil([&] { return udpProven(session); }));
    auto sessionID = session->withLock([](PeerSession::Core& core) { return core.sessionID; });
    std::mutex mutex;
    std::vector<PeerStatus> changes;
    a.manager->callbacks().onStatusChange.set([&](const std::string&, PeerStatus status) {
        std::lock_guard lock(mutex);
        changes.push_back(status);
    });

    a.manager->suspendAll(2);
    a.manager->resumeAll();
    EXPECT_EQ(linesContaining(m.log, "system resume \u2014 re-proving motion paths (no teardown)"), 1u);
    // Nothing is pumped between the resume and this check, since pumping could complete the new
    // proof and hide that the old one was dropped.
    EXPECT_FALSE(udpProven(session)) << "the path was not put to the proof again";
    EXPECT_TRUE(m.h.pumpUntil([&] { return udpProven(session); }));

    // Object and session ID are checked separately, because a link can be built anew inside the
    // same session object.
    EXPECT_EQ(m.sessionOnA(), session);
    EXPECT_EQ(session->withLock([](PeerSession::Core& core) { return core.sessionID; }), sessionID);
    EXPECT_EQ(a.statusOf(b), PeerStatus::inputReady);
    EXPECT_EQ(b.statusOf(a), PeerStatus::inputReady);
    // The callback refers to the local mutex and list, which are destroyed before the managers, so
    // it is removed before they go out of scope.
    a.manager->callbacks().onStatusChange.set(nullptr);
    // The link's own input-ready report can reach the callback late, on a loaded machine after the
    // callback was set; a teardown would report the link leaving input-ready.
    std::lock_guard lock(mutex);
    // An empty list passes: no report at all is the normal result when the link stays up.
    for (const PeerStatus status : changes)
        EXPECT_EQ(status, PeerStatus::inputReady) << peerStatusName(status);
}

}  // namespace
}  // namespace ferrovel
