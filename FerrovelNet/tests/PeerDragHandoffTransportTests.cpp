// The drag handoff transport over a session manager: who owns the manager's drag callbacks, the
// host-access probe in front of every network-facing call, the checks a handoff record passes on its
// way to one link, and the lost-peer report when a link carrying live gestures drops.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string_view>
#include <thread>

#include "FerrovelCore/Wire/CapabilityFlags.h"
#include "FerrovelCore/tests/DragGestureTestSupport.h"
#include "FerrovelNet/DragLink/PeerDragHandoffTransport.h"
#include "FerrovelNet/tests/ManagerTestSupport.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "platform/Log/Logger.h"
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
    auto inlineOfSize = [](size_t payload) {
        DragHandoffRecord::RepresentationInline answer{
            gesture, 1, DragProviderRequestID{5}, {}, Bytes(32, 1)};
        size_t overhead = DragHandoffRecord{answer}.encodePayload(DragHandoffWireFormat::legacy).size();
        answer.data = Bytes(payload - overhead, 3);
        return DragHandoffRecord{answer};
    };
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

}  // namespace
}  // namespace ferrovel
