// The drag handoff transport over a session manager: who owns the manager's drag callbacks, the
// host-access probe in front of every network-facing call, the checks a handoff record passes on its
// way to one link, and the lost-peer report when a link carrying live gestures drops.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <string_view>
#include <thread>

#include "FerrovelCore/Wire/CapabilityFlags.h"
#include "FerrovelCore/tests/DragGestureTestSupport.h"
#include "FerrovelNet/DragLink/PeerDragHandoffTransport.h"
#include "FerrovelNet/tests/ManagerHarness.h"
#include "FerrovelNet/tests/ManagerTestSupport.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "platform/Log/Logger.h"
#include "testsupport/Condition.h"
#include "testsupport/Wait.h"

namespace ferrovel {
namespace {

using Kind = DragHandoffSendOutcome::Kind;
using Probe = DragHostAccessProbe;

size_t linesWith(const platform::LogCapture& log, std::string_view text) {
    auto lines = log.lines();
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(),
                                             [&](const std::string& l) { return l.find(text) != l.npos; }));
}

const DragSessionID gesture{7, 9};

DragHandoffRecord representationRequest(uint64_t requestID) {
    return {DragHandoffRecord::RepresentationRequest{gesture, 1, DragProviderRequestID{requestID}, 1,
                                                     DragRepresentationID{2}}};
}

// An inline answer to request `requestID` whose legacy payload is `payload` bytes long.
DragHandoffRecord inlineOfSize(size_t payload, uint64_t requestID = 5) {
    DragHandoffRecord::RepresentationInline answer{
        gesture, 1, DragProviderRequestID{requestID}, {}, Bytes(32, 1)};
    size_t overhead = DragHandoffRecord{answer}.encodePayload(DragHandoffWireFormat::legacy).size();
    answer.data = Bytes(payload - overhead, 3);
    return DragHandoffRecord{answer};
}

struct PeerDragHandoffTransport : ::testing::Test {
    std::shared_ptr<platform::ManualDispatchQueueFactory> queues =
        std::make_shared<platform::ManualDispatchQueueFactory>(1'000'000'000);
    std::shared_ptr<PeerSessionManager> manager = managertest::makeManager("machine-a", queues);
    std::shared_ptr<Probe> allowing = Probe::make(Probe::Mode::allowAndRecord);

    void TearDown() override {
        for (auto& session : manager->registeredSessions())
            session->stop(false, false);
        queues->runUntilIdle();
    }
    // A link to machine-b whose table knows a gesture that machine-b started and hosts.
    managertest::ChannelSession linkWithGesture(uint64_t capabilities) {
        auto link = managertest::ChannelSession::make(manager, "machine-b", capabilities);
        link.session->withLock([](PeerSession::Core& core) {
            DragGestureLinkAdmission::Entry entry;
            entry.record = DragGestureRecord(gesture, MachineID("machine-b"), MachineID("machine-b"));
            core.gestureAdmission("machine-a").gestures[gesture] = entry;
        });
        return link;
    }
};

TEST_F(PeerDragHandoffTransport, OneTransportAtATimeOwnsTheManagersDragCallbacks) {
    using ferrovel::PeerDragHandoffTransport;
    platform::LogCapture log;
    auto first = PeerDragHandoffTransport::make(manager, allowing);
    std::vector<MachineID> lost;
    first->setOnPeerLost([&](const MachineID& peer) { lost.push_back(peer); });
    EXPECT_TRUE(first->attach());
    EXPECT_FALSE(first->attach());
    EXPECT_EQ(linesWith(log, "drag handoff transport attach refused: already attached"), 1u);
    auto second = PeerDragHandoffTransport::make(manager, allowing);
    EXPECT_FALSE(second->attach());
    EXPECT_EQ(linesWith(log, "the manager's drag callbacks are already owned"), 1u);

    // What the manager reports reaches the attached transport's handler, as a machine ID.
    manager->dragPeerLost("machine-b");
    EXPECT_EQ(lost, std::vector<MachineID>{MachineID("machine-b")});

    first->detach();
    first->detach();
    EXPECT_FALSE(first->isAttached());
    EXPECT_FALSE(manager->dragCallbacksOwned());
    EXPECT_TRUE(first->onPeerLost());  // the transport's own handlers stay
    EXPECT_TRUE(second->attach());
    manager->dragPeerLost("machine-b");
    EXPECT_EQ(lost.size(), 1u);

    // The manager's closures hold the transport weakly: once it is gone they do nothing.
    second.reset();
    manager->dragPeerLost("machine-b");
    EXPECT_TRUE(manager->dragCallbacksOwned());
}

TEST_F(PeerDragHandoffTransport, AnotherOwnersGestureCallbackRefusesTheAttachAndIsKept) {
    size_t calls = 0;
    manager->callbacks().onDragGesture.set([&](const std::string&, const DragGestureMessage&) { ++calls; });
    auto transport = ferrovel::PeerDragHandoffTransport::make(manager, allowing);
    EXPECT_FALSE(transport->attach());
    EXPECT_FALSE(transport->isAttached());
    EXPECT_FALSE(manager->callbacks().onDragHandoff.get());
    manager->dragGesture("machine-b", DragGestureMessage(DragGestureMessage::HopReady{}));
    EXPECT_EQ(calls, 1u);
}

TEST_F(PeerDragHandoffTransport, ADenyingProbeMakesEachNetworkCallInertOnceAndForgettingNeedsNoProbe) {
    auto link = linkWithGesture(CapabilityFlags::dragGesture | CapabilityFlags::nativeDragHandoffV1);
    auto denying = Probe::make(Probe::Mode::denyAndRecord);
    auto transport = ferrovel::PeerDragHandoffTransport::make(manager, denying);
    const MachineID peer("machine-b");
    platform::LogCapture log;
    auto message = DragGestureMessage(DragGestureMessage::HopReady{});
    EXPECT_EQ(transport->sendGesture(message, peer).kind, Kind::hostAccessDenied);
    EXPECT_EQ(transport->sendResult(representationRequest(1), peer).kind, Kind::hostAccessDenied);
    EXPECT_FALSE(transport->send(representationRequest(1), peer));
    EXPECT_FALSE(transport->canHandoff(peer));
    EXPECT_FALSE(transport->canSendGesture(peer));
    EXPECT_TRUE(transport->linkedPeers().empty());
    EXPECT_TRUE(transport->capablePeers().empty());
    EXPECT_TRUE(transport->negotiatedPeers().empty());
    EXPECT_EQ(linesWith(log, "drag handoff transport inert: network host access denied"), 8u);
    EXPECT_EQ(denying->entries().size(), 8u);
    EXPECT_TRUE(link.takeSent().empty());

    transport->forgetGesture(gesture);
    EXPECT_EQ(denying->entries().size(), 8u);
    auto table = link.session->withLock([](PeerSession::Core& core) { return core.dragGestures; });
    EXPECT_TRUE(table.gestures.empty());
    EXPECT_FALSE(table.isPoisoned(gesture));

    // Allowed, the same link is linked, capable and negotiated.
    auto open = ferrovel::PeerDragHandoffTransport::make(manager, allowing);
    EXPECT_EQ(open->linkedPeers(), std::set<MachineID>{peer});
    EXPECT_EQ(open->capablePeers(), std::set<MachineID>{peer});
    EXPECT_EQ(open->negotiatedPeers(), std::set<MachineID>{peer});
}

TEST_F(PeerDragHandoffTransport, AHandoffRecordPassesPhaseCapabilityChannelSizeAndTheLinksTablesInOrder) {
    const MachineID peer("machine-b");
    auto transport = ferrovel::PeerDragHandoffTransport::make(manager, allowing);
    EXPECT_EQ(transport->sendResult(representationRequest(1), peer).kind, Kind::noSession);

    // Without native drag handoff advertised: not capable, whatever the record.
    {
        auto link = linkWithGesture(CapabilityFlags::dragGesture);
        EXPECT_FALSE(transport->canHandoff(peer));
        EXPECT_EQ(transport->sendResult(representationRequest(1), peer).kind, Kind::peerNotCapable);
        EXPECT_EQ(manager->gestureNegotiatedPeers(), std::set<std::string>{"machine-b"});
        link.session->stop(false, false);
        queues->runUntilIdle();
    }
    auto link = linkWithGesture(CapabilityFlags::nativeDragHandoffV1);
    EXPECT_TRUE(transport->canHandoff(peer));
    EXPECT_FALSE(transport->canSendGesture(peer));
    EXPECT_TRUE(manager->gestureCapablePeers().empty());

    // The envelope adds 11 bytes: a 4085-byte payload fits one 4096-byte frame, one byte more does not.
    // (An inline answer with no request outstanding gets past the size check to the ledger's refusal.)
    EXPECT_EQ(inlineOfSize(4085).encodePayload(DragHandoffWireFormat::legacy).size(), 4085u);
    EXPECT_EQ(transport->sendResult(inlineOfSize(4085), peer).kind, Kind::refusedBySessionGuard);
    EXPECT_EQ(transport->sendResult(inlineOfSize(4086), peer),
              DragHandoffSendOutcome::oversizedForControlFrame(4086, 4096));

    // A prepare record is not gesture payload: the session guard refuses it.
    DragHandoffRecord prepare{DragHandoffRecord::Prepare{drag_test::manifest(peer, 1, gesture)}};
    EXPECT_EQ(transport->sendResult(prepare, peer).kind, Kind::refusedBySessionGuard);
    EXPECT_TRUE(link.takeSent().empty());

    // A request the table admits goes once; the same request ID again is refused.
    EXPECT_TRUE(transport->send(representationRequest(11), peer));
    auto sent = link.takeSentLabels();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].find("representationRequest"), std::string::npos) << sent[0];
    EXPECT_EQ(transport->sendResult(representationRequest(11), peer).kind, Kind::refusedBySessionGuard);

    // The channel closes after the checks: nothing was sent, so the outcome is no session, and the
    // ledger keeps the request it took.
    link.session->withLock([](PeerSession::Core& core) { core.control->cancel(); });
    EXPECT_EQ(transport->sendResult(representationRequest(12), peer).kind, Kind::noSession);
    EXPECT_TRUE(link.takeSent().empty());
    auto ledger = link.session->withLock([](PeerSession::Core& core) { return core.dragAdmission; });
    EXPECT_EQ(ledger.outboundRequests().used.count(DragProviderRequestID{12}), 1u);
}

TEST_F(PeerDragHandoffTransport, ALinkDroppedWithLiveGesturesReportsItsPeerOnceAndLeavesAnEmptyTable) {
    std::vector<std::string> lost;
    manager->callbacks().onDragPeerLost.set([&](const std::string& peer) { lost.push_back(peer); });
    auto live = linkWithGesture(CapabilityFlags::dragGesture);
    live.session->tearDownChannels();
    queues->runUntilIdle();
    EXPECT_EQ(lost, std::vector<std::string>{"machine-b"});
    auto table = live.session->withLock([](PeerSession::Core& core) { return core.dragGestures; });
    EXPECT_TRUE(table.gestures.empty());
    EXPECT_EQ(table.localMachine, MachineID("machine-a"));
    EXPECT_EQ(table.peer, MachineID("machine-b"));

    // A link without live gestures drops without a report.
    auto quiet = managertest::ChannelSession::make(manager, "machine-c", CapabilityFlags::dragGesture);
    quiet.session->tearDownChannels();
    live.session->tearDownChannels();
    queues->runUntilIdle();
    EXPECT_EQ(lost.size(), 1u);
}

// This Mac ("machine-a") started the gesture and controls it.
const DragGestureRecord ownGesture(gesture, MachineID("machine-a"), MachineID("machine-a"));

// A launch of the gesture toward machine-c whose payload is `target` bytes: the manifest takes items
// with long names until it fits exactly.
DragGestureMessage launchOfSize(size_t target) {
    auto manifest = drag_test::manifest(MachineID("machine-a"), 1, gesture);
    auto message = [&] {
        return DragGestureMessage(
            DragGestureMessage::LaunchHop{drag_test::kHop, ownGesture, manifest, Point{1, 1}});
    };
    for (uint32_t next = 2; message().encodePayload().size() < target; ++next) {
        auto item = manifest.items[0];
        item.itemID = next;
        item.representations[0].id = DragRepresentationID{next};
        item.suggestedName = std::string(900, 'n');
        manifest.items.push_back(item);
        size_t size = message().encodePayload().size();
        auto& name = *manifest.items.back().suggestedName;
        if (size > target)
            name.resize(name.size() - (size - target));
        else
            name.append(std::min<size_t>(target - size, 100), 'n');
    }
    return message();
}

TEST_F(PeerDragHandoffTransport, AGestureGoesOnceItsLinkAndTheOtherLinksAdmitItAndItFitsOneFrame) {
    platform::LogCapture log;
    auto transport = ferrovel::PeerDragHandoffTransport::make(manager, allowing);
    const MachineID destination("machine-c");
    auto link = managertest::ChannelSession::make(manager, "machine-c", CapabilityFlags::dragGesture);
    auto table = [&] {
        return link.session->withLock([](PeerSession::Core& core) { return core.dragGestures; });
    };

    // The payload limit: 4085 bytes make a 4096-byte frame.
    auto fits = launchOfSize(4085);
    ASSERT_EQ(fits.encodePayload().size(), 4085u);
    EXPECT_EQ(transport->sendGesture(launchOfSize(4086), destination),
              DragHandoffSendOutcome::oversizedForControlFrame(4086, 4096));
    EXPECT_TRUE(link.takeSent().empty());
    EXPECT_EQ(transport->sendGesture(fits, destination).kind, Kind::sent);
    EXPECT_EQ(link.takeSent().size(), 1u);
    EXPECT_EQ(table().gestures.count(gesture), 1u);  // installed on the destination's link as it went

    // A hop prepared toward a link already carrying four other gestures: the routed install is
    // refused, both lines say so, and nothing is sent.
    auto full = managertest::ChannelSession::make(manager, "machine-c", CapabilityFlags::dragGesture);
    link = full;
    full.session->withLock([](PeerSession::Core& core) {
        auto& others = core.gestureAdmission("machine-a");
        for (uint64_t n = 1; n <= DragGestureLinkAdmission::maximumGestures; ++n) {
            DragGestureLinkAdmission::Entry entry;
            entry.record =
                DragGestureRecord(DragSessionID{99, n}, MachineID("machine-c"), MachineID("machine-c"));
            others.gestures[entry.record.gestureID] = entry;
        }
    });
    DragGestureMessage prepare(DragGestureMessage::PrepareHop{drag_test::kHop, ownGesture, destination});
    EXPECT_EQ(transport->sendGesture(prepare, destination).kind, Kind::refusedByPeerRouting);
    EXPECT_EQ(linesWith(log, "cross-link routing refused reason=gestureTableFull"), 1u);
    EXPECT_EQ(linesWith(log, "drag gesture admission update refused reason=gestureTableFull"), 1u);
    EXPECT_TRUE(full.takeSent().empty());
    EXPECT_EQ(table().gestures.size(), DragGestureLinkAdmission::maximumGestures);
}

// Threads against each other: arrivals reach whichever handler is set while another thread detaches
// and attaches the transport and a third sends through it and reads its peer sets.
TEST(PeerDragHandoffTransportThreads, ArrivalsSendsAndAttachmentRunTogether) {
    auto queues = std::make_shared<platform::ManualDispatchQueueFactory>(1'000'000'000);
    auto manager = managertest::makeManager("machine-a", queues);
    auto link = managertest::ChannelSession::make(
        manager, "machine-b", CapabilityFlags::dragGesture | CapabilityFlags::nativeDragHandoffV1);
    auto transport =
        ferrovel::PeerDragHandoffTransport::make(manager, Probe::make(Probe::Mode::allowAndRecord));
    std::atomic<size_t> arrived{0};
    transport->setOnGesture([&](const MachineID&, const DragGestureMessage&) { ++arrived; });
    ASSERT_TRUE(transport->attach());
    std::atomic<bool> stop{false};
    std::thread arrivals([&] {
        while (!stop.load())
            manager->dragGesture("machine-b", DragGestureMessage(DragGestureMessage::HopReady{}));
    });
    std::thread sender([&] {
        for (uint64_t n = 1; !stop.load(); ++n) {
            transport->sendResult(representationRequest(n), MachineID("machine-b"));
            transport->linkedPeers();
        }
    });
    for (int i = 0; i < 200; ++i) {
        transport->detach();
        transport->setOnGesture([&](const MachineID&, const DragGestureMessage&) { ++arrived; });
        EXPECT_TRUE(transport->attach());
    }
    // Attached at the end, arrivals reach the handler.
    EXPECT_TRUE(testsupport::waitFor([&] { return arrived.load() > 0; }));
    stop = true;
    arrivals.join();
    sender.join();
    EXPECT_TRUE(transport->isAttached());
    link.session->stop(false, false);
    queues->runUntilIdle();
}

// ---- Managers linked over pinned TLS 1.3 on loopback, each with its drag transport attached ----

using managertest::ManagedMac;
using managertest::ManagerHarness;
using Gesture = DragGestureMessage;

const MachineID macA("machine-a"), macB("machine-b"), macC("machine-c");

// One Mac's attached transport and what reached its handlers, in arrival order.
class DragEnd {
public:
    explicit DragEnd(ManagedMac& mac)
        : transport(ferrovel::PeerDragHandoffTransport::make(mac.manager,
                                                             Probe::make(Probe::Mode::allowAndRecord))) {
        transport->setOnGesture([this](const MachineID& from, const Gesture& message) {
            arrived_.change([&] { gestures_.emplace_back(from, message); });
        });
        transport->setOnRecord([this](const MachineID& from, const DragHandoffRecord& record) {
            arrived_.change([&] { records_.emplace_back(from, record); });
        });
        transport->setOnPeerLost(
            [this](const MachineID& peer) { arrived_.change([&] { lost_.push_back(peer); }); });
        EXPECT_TRUE(transport->attach());
    }

    template <typename F>
    auto locked(F read) {
        std::lock_guard lock(arrived_.mutex());
        return read();
    }

    size_t gestureCount() {
        return locked([&] { return gestures_.size(); });
    }
    size_t recordCount() {
        return locked([&] { return records_.size(); });
    }
    std::pair<MachineID, Gesture> gesture(size_t n) {
        return locked([&] { return gestures_.at(n); });
    }
    std::pair<MachineID, DragHandoffRecord> record(size_t n) {
        return locked([&] { return records_.at(n); });
    }
    std::vector<MachineID> lost() {
        return locked([&] { return lost_; });
    }

    const std::shared_ptr<ferrovel::PeerDragHandoffTransport> transport;

private:
    testsupport::Condition arrived_;
    std::vector<std::pair<MachineID, Gesture>> gestures_;
    std::vector<std::pair<MachineID, DragHandoffRecord>> records_;
    std::vector<MachineID> lost_;
};

// Three pinned Macs with a transport each. The harness is declared last, so it stops every session
// and joins its queue threads before the transports' handlers go.
struct LinkedMacs {
    std::deque<DragEnd> ends;
    ManagerHarness h;

    explicit LinkedMacs(bool liveQueues) : h(liveQueues, 3) {
        for (auto& mac : h.macs)
            ends.emplace_back(mac);
    }
    // Dials and waits until each end's session is established and knows the other's capabilities
    // (no motion path is needed, so no virtual time has to pass).
    bool link(ManagedMac& dialer, ManagedMac& listener) {
        dialer.manager->connect(listener.machineID, listener.endpoint(), std::nullopt);
        auto established = [](ManagedMac& mac, ManagedMac& peer) {
            auto session = mac.manager->session(peer.machineID);
            return session && session->withLock([](PeerSession::Core& core) {
                return core.phase == PeerSessionPhase::session && core.control && core.peerCapabilities != 0;
            });
        };
        return h.pumpUntil([&] { return established(dialer, listener) && established(listener, dialer); },
                           std::chrono::seconds(15));
    }
    DragEnd& at(const MachineID& machine) { return ends.at(static_cast<size_t>(machine.raw.back() - 'a')); }

    // `message` goes from one Mac to another and is the next gesture the receiver hears.
    void deliver(const MachineID& from, const MachineID& to, const Gesture& message) {
        SCOPED_TRACE(message.traceLabel() + " from " + from.raw + " to " + to.raw);
        auto& receiver = at(to);
        size_t before = receiver.gestureCount();
        ASSERT_EQ(at(from).transport->sendGesture(message, to).kind, Kind::sent);
        ASSERT_TRUE(h.pumpUntil([&] { return receiver.gestureCount() > before; }));
        EXPECT_EQ(receiver.gesture(before), std::pair(from, message));
    }
    // `record` goes from one Mac to another and is the next record the receiver hears.
    void deliver(const MachineID& from, const MachineID& to, const DragHandoffRecord& record) {
        SCOPED_TRACE(std::string(traceLabel(record.kind())) + " from " + from.raw + " to " + to.raw);
        auto& receiver = at(to);
        size_t before = receiver.recordCount();
        ASSERT_EQ(at(from).transport->sendResult(record, to).kind, Kind::sent);
        ASSERT_TRUE(h.pumpUntil([&] { return receiver.recordCount() > before; }));
        EXPECT_EQ(receiver.record(before), std::pair(from, record));
    }
    // A's gesture, not hopped yet, hops to B by the given launch; returns the committed record.
    DragGestureRecord hopToB(const Gesture& launch) {
        deliver(macA, macB, launch);
        deliver(macB, macA, Gesture(Gesture::HopReady{drag_test::kHop}));
        auto atB = ownGesture.hopped(macB);
        deliver(macA, macB, Gesture(Gesture::CommitHop{drag_test::kHop, atB, std::nullopt}));
        return atB;
    }
    // The gesture table of `machine`'s link to `peer`.
    DragGestureLinkAdmission table(const MachineID& machine, const MachineID& peer) {
        auto session = h.macs.at(static_cast<size_t>(machine.raw.back() - 'a')).manager->session(peer.raw);
        if (!session)
            return {};
        return session->withLock([](PeerSession::Core& core) { return core.dragGestures; });
    }
};

DragHandoffRecord requestFor(uint64_t generation, uint64_t requestID) {
    return {DragHandoffRecord::RepresentationRequest{gesture, generation, DragProviderRequestID{requestID}, 1,
                                                     DragRepresentationID{1}}};
}
DragHandoffRecord answerTo(uint64_t generation, uint64_t requestID) {
    return {DragHandoffRecord::RepresentationInline{gesture, generation, DragProviderRequestID{requestID},
                                                    Bytes(64, 7), Bytes(32, 1)}};
}

// On manual queues, so nothing but the test moves: C withholds native drag handoff.
TEST(PeerDragHandoffLive, LinkedManagersSendWhatTheirTablesAdmitAndWhatOneFrameHolds) {
    LinkedMacs m(false);
    auto& h = m.h;
    h.c().manager->setWithheldCapabilities(CapabilityFlags::nativeDragHandoffV1 |
                                           CapabilityFlags::dragGesturePieces);
    ASSERT_TRUE(m.link(h.a(), h.b()));
    ASSERT_TRUE(m.link(h.a(), h.c()));
    auto& atA = *m.at(macA).transport;
    auto& atB = *m.at(macB).transport;

    // The hop's launch fills one 4096-byte frame and crosses intact; a byte more is refused unsent to
    // a peer that takes no pieces.
    EXPECT_EQ(atA.sendGesture(launchOfSize(4086), macC),
              DragHandoffSendOutcome::oversizedForControlFrame(4086, 4096));
    auto launch = launchOfSize(4085);
    ASSERT_EQ(launch.encodePayload().size(), 4085u);
    m.hopToB(launch);

    // B hosts generation 1 and asks A for its payload: once, and the same request ID again is refused.
    m.deliver(macB, macA, requestFor(1, 11));
    EXPECT_EQ(atB.sendResult(requestFor(1, 11), macA).kind, Kind::refusedBySessionGuard);
    // A's answer fills one frame; a byte more does not fit.
    EXPECT_EQ(atA.sendResult(inlineOfSize(4086, 11), macB),
              DragHandoffSendOutcome::oversizedForControlFrame(4086, 4096));
    m.deliver(macA, macB, inlineOfSize(4085, 11));
    // A prepare record is no gesture payload: the session guard refuses it.
    DragHandoffRecord prepare{DragHandoffRecord::Prepare{drag_test::manifest(macA, 1, gesture)}};
    EXPECT_EQ(atA.sendResult(prepare, macB).kind, Kind::refusedBySessionGuard);

    // C takes gestures but never advertised native drag handoff.
    EXPECT_TRUE(atA.canSendGesture(macC));
    EXPECT_FALSE(atA.canHandoff(macC));
    EXPECT_EQ(atA.sendResult(requestFor(1, 12), macC).kind, Kind::peerNotCapable);
    EXPECT_EQ(atA.capablePeers(), (std::set<MachineID>{macB, macC}));

    // B's control channel closes after the checks: nothing is sent, the outcome is no session, and B's
    // ledger keeps the request it took.
    auto bToA = h.b().manager->session(macA.raw);
    bToA->withLock([](PeerSession::Core& core) { core.control->cancel(); });
    EXPECT_EQ(atB.sendResult(requestFor(1, 13), macA).kind, Kind::noSession);
    auto ledger = bToA->withLock([](PeerSession::Core& core) { return core.dragAdmission; });
    EXPECT_EQ(ledger.outboundRequests().used.count(DragProviderRequestID{13}), 1u);

    // The link drops with the gesture live on both ends: each reports its peer once and keeps an empty
    // table. A heard nothing more from B before the close.
    ASSERT_TRUE(h.pumpUntil([&] { return !m.at(macA).lost().empty() && !m.at(macB).lost().empty(); }));
    h.pump();
    EXPECT_EQ(m.at(macA).lost(), std::vector<MachineID>{macB});
    EXPECT_EQ(m.at(macB).lost(), std::vector<MachineID>{macA});
    EXPECT_TRUE(m.table(macA, macB).gestures.empty());
    EXPECT_TRUE(m.table(macB, macA).gestures.empty());
    EXPECT_EQ(m.at(macA).recordCount(), 1u);
    EXPECT_EQ(m.at(macB).recordCount(), 1u);
}

// A launch whose manifest holds as many items as a manifest may goes in pieces to a peer that joins
// them, arrives whole and before what A sends after it; a peer that takes no pieces gets nothing and
// its link's table stays as it was.
TEST(PeerDragHandoffLive, ALaunchTooLongForOneFrameCrossesInPiecesAndInOrder) {
    LinkedMacs m(true);
    auto& h = m.h;
    h.c().manager->setWithheldCapabilities(CapabilityFlags::dragGesturePieces);
    ASSERT_TRUE(m.link(h.a(), h.b()));
    ASSERT_TRUE(m.link(h.a(), h.c()));
    auto manifest = drag_test::manifest(macA, 1, gesture);
    while (manifest.items.size() < static_cast<size_t>(DragHandoffLimits::maximumItems)) {
        auto item = manifest.items[0];
        const auto n = static_cast<uint32_t>(manifest.items.size() + 1);
        item.itemID = n;
        item.suggestedName = "photo " + std::to_string(n) + " from the long weekend.png";
        item.representations[0].id = DragRepresentationID{n};
        item.representations[0].suggestedFilename = item.suggestedName;
        manifest.items.push_back(item);
    }
    const Gesture launch(Gesture::LaunchHop{drag_test::kHop, ownGesture, manifest, Point{1, 1}});
    const size_t payload = launch.encodePayload().size();
    ASSERT_GT(payload, 4 * control::DragGesturePiece::maximumBytes);

    EXPECT_EQ(m.at(macA).transport->sendGesture(launch, macC),
              DragHandoffSendOutcome::oversizedForControlFrame(payload, 4096));
    EXPECT_FALSE(m.table(macA, macC).gestures.count(gesture));

    // The launch, then at once a message that fits one frame: B hears both, in that order.
    const Gesture next(Gesture::Keepalive{gesture});
    auto& atB = m.at(macB);
    ASSERT_EQ(m.at(macA).transport->sendGesture(launch, macB).kind, Kind::sent);
    ASSERT_EQ(m.at(macA).transport->sendGesture(next, macB).kind, Kind::sent);
    ASSERT_TRUE(h.pumpUntil([&] { return atB.gestureCount() >= 2; }));
    EXPECT_EQ(atB.gesture(0), std::pair(macA, launch));
    EXPECT_EQ(atB.gesture(1), std::pair(macA, next));
    EXPECT_EQ(m.table(macB, macA).gestures.count(gesture), 1u);
    EXPECT_EQ(m.at(macC).gestureCount(), 0u);
}

// A, which started the gesture and controls it, takes it to B and then on to C; every link's table
// passes each step, and each host's payload requests reach A and are answered.
TEST(PeerDragHandoffLive, AHopFromAThroughBToCPassesEveryLinksTable) {
    LinkedMacs m(true);
    auto& h = m.h;
    ASSERT_TRUE(m.link(h.a(), h.b()));
    ASSERT_TRUE(m.link(h.a(), h.c()));
    ASSERT_TRUE(m.link(h.b(), h.c()));
    auto manifest = drag_test::manifest(macA, 1, gesture);
    auto atB = m.hopToB(Gesture(Gesture::LaunchHop{drag_test::kHop, ownGesture, manifest, Point{1, 1}}));
    m.deliver(macB, macA, requestFor(1, 21));
    m.deliver(macA, macB, answerTo(1, 21));

    // The second hop: B, the host, prepares; C launches and is ready; A commits to both.
    const DragHopID second{7, 2};
    m.deliver(macA, macB, Gesture(Gesture::PrepareHop{second, atB, macC}));
    m.deliver(macB, macA, Gesture(Gesture::HopPrepared{second, std::nullopt}));
    m.deliver(macA, macC, Gesture(Gesture::LaunchHop{second, atB, manifest, Point{2, 2}}));
    m.deliver(macC, macA, Gesture(Gesture::HopReady{second}));
    auto atC = atB.hopped(macC);
    m.deliver(macA, macB, Gesture(Gesture::CommitHop{second, atC, std::nullopt}));
    m.deliver(macA, macC, Gesture(Gesture::CommitHop{second, atC, std::nullopt}));
    for (auto [machine, peer] :
         {std::pair{macA, macB}, std::pair{macA, macC}, std::pair{macB, macA}, std::pair{macC, macA}}) {
        SCOPED_TRACE(machine.raw + " to " + peer.raw);
        auto table = m.table(machine, peer);
        ASSERT_EQ(table.gestures.count(gesture), 1u);
        EXPECT_EQ(table.gestures.at(gesture).record, atC);
        EXPECT_FALSE(table.gestures.at(gesture).pendingHopID);
    }
    EXPECT_FALSE(m.table(macB, macC).gestures.count(gesture));  // B and C never spoke of it

    // C, the new host, asks A; B's late request for its own generation still passes.
    m.deliver(macC, macA, requestFor(2, 31));
    m.deliver(macA, macC, answerTo(2, 31));
    m.deliver(macB, macA, requestFor(1, 22));
    m.deliver(macA, macB, answerTo(1, 22));
    // B cannot fetch the generation C hosts: A's table drops it, and the next record A hears is B's next.
    EXPECT_EQ(m.at(macB).transport->sendResult(requestFor(2, 23), macA).kind, Kind::sent);
    m.deliver(macB, macA, requestFor(1, 24));
}

TEST(PeerDragHandoffLive, APreparedHopTowardALinkCarryingFourGesturesIsRefusedAndSendsNothing) {
    LinkedMacs m(true);
    auto& h = m.h;
    ASSERT_TRUE(m.link(h.a(), h.b()));
    ASSERT_TRUE(m.link(h.a(), h.c()));
    // Four other gestures of A's launch toward C: A's link to C is full.
    for (uint64_t n = 1; n <= DragGestureLinkAdmission::maximumGestures; ++n) {
        DragSessionID other{99, n};
        DragGestureRecord record(other, macA, macA);
        m.deliver(macA, macC,
                  Gesture(Gesture::LaunchHop{DragHopID{8, n}, record, drag_test::manifest(macA, 1, other),
                                             Point{1, 1}}));
    }
    auto atB = m.hopToB(Gesture(
        Gesture::LaunchHop{drag_test::kHop, ownGesture, drag_test::manifest(macA, 1, gesture), Point{1, 1}}));

    platform::LogCapture log;
    EXPECT_EQ(m.at(macA)
                  .transport->sendGesture(Gesture(Gesture::PrepareHop{DragHopID{7, 2}, atB, macC}), macB)
                  .kind,
              Kind::refusedByPeerRouting);
    EXPECT_EQ(linesWith(log, "cross-link routing refused reason=gestureTableFull"), 1u);
    EXPECT_EQ(linesWith(log, "drag gesture admission update refused reason=gestureTableFull"), 1u);
    // Nothing went to B: the next gesture it hears is the one sent after.
    m.deliver(macA, macB, Gesture(Gesture::DragActivity{true, 1}));
    EXPECT_EQ(m.at(macB).gestureCount(), 3u);
    auto full = m.table(macA, macC);
    EXPECT_EQ(full.gestures.size(), DragGestureLinkAdmission::maximumGestures);
    EXPECT_FALSE(full.gestures.count(gesture));
}

}  // namespace
}  // namespace ferrovel
