// The drag input authority claiming, routing and releasing from the main queue while the sink's tap
// thread and capture worker read its drag token for every hardware event.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "FerrovelApp/DragGestureOwner/DragInputAuthority.h"
#include "FerrovelApp/tests/DragStackDoubles.h"
#include "FerrovelApp/tests/RemoteControlSinkFixture.h"
#include "platform/Dispatch/LiveDispatch.h"
#include "testsupport/Wait.h"

namespace {

using namespace ferrovel;
using namespace ferrovel::sinktest;

// Runs one thread that floods the sink with simulated mouse moves and ups while the test thread
// plays sixty drags of three claims each. Each up the sink reports through its drag hook hops to
// the main queue, which runs only when the test drains it, so claims, routed ups and endings take
// turns on one thread while the flood goes on beside them. Once the flood has stopped and its
// backlog is gone, authority and sink must agree that no drag is held and that input is home.
TEST(DragInputAuthorityConcurrency, MainQueueClaimsRaceTheTapThreadToAConsistentHome) {
    auto queues = std::make_shared<platform::LiveDispatchQueueFactory>(2);
    auto events = platform::SimulatedEventSystem::make();
    auto journal = std::make_shared<Journal>();
    auto routing = std::make_shared<RecordingRouting>(journal);
    RemoteControlSink::Parts parts;
    parts.queues = queues;
    parts.events = events;
    parts.power = platform::PowerManager::make();
    parts.defaults = std::make_shared<platform::InMemoryDefaultsStore>();
    parts.selfMachineID = selfID;
    parts.dragTapGate = std::make_shared<DragGestureTapGate>();
    parts.poster = std::make_shared<RecordingPoster>(journal);
    parts.topology = std::make_shared<MockDisplayTopology>(machineWith({Rect(0, 0, 1920, 1080)}));
    auto sink = RemoteControlSink::make(std::move(parts));
    sink->setManager(routing);

    auto claimer = std::make_shared<drag_doubles::ScriptedPeerControl>();
    auto authority = std::make_shared<RemoteControlDragInputAuthority>(
        std::make_shared<RemoteControlSinkDragEffectApplier>(sink, claimer),
        DragHostAccessProbe::make(DragHostAccessProbe::Mode::allowAndRecord), claimer);
    // The physical release of a drag hops to the main queue, as the drag owner's does.
    std::atomic<uint64_t> committedGeneration{0};
    std::atomic<int> physicalUps{0};
    // The sink stores the hook and the authority's applier is built on the sink, so a strong
    // capture here could close an ownership cycle.
    std::weak_ptr<RemoteControlDragInputAuthority> weakAuthority = authority;
    sink->setOnDragPhysicalMouseUp([&, weakAuthority, main = queues->mainQueue()] {
        ++physicalUps;
        // Gesture and generation are read when the block runs, not when the up arrived. An up seen
        // before a claim may therefore be routed under that claim, and one that runs after the
        // drag ended finds no gesture and does nothing.
        main->async([&, weakAuthority] {
            if (auto a = weakAuthority.lock())
                if (const auto g = a->committedGestureID())
                    a->routeMouseUp(*g, committedGeneration);
        });
    });

    std::atomic<bool> done{false};
    std::atomic<int> played{0};
    std::thread hardware([&] {
        for (int i = 0; !done; ++i) {
            events->injectHardwareEvent(mouseEvent(InputEventType::mouseMoved, 100 + i % 50, 100));
            events->injectHardwareEvent(mouseEvent(InputEventType::leftMouseUp, 100, 100));
            ++played;
        }
    });
    // Claims start only once events are flowing, otherwise the first drags could pass without any
    // contention.
    ASSERT_TRUE(testsupport::waitFor([&] { return played > 0; }));
    // The test's thread is the main queue.
    for (uint64_t drag = 1; drag <= 60; ++drag) {
        // A new gesture for each round lets the generations start again at 1.
        const DragSessionID g{7, drag};
        for (uint64_t generation = 1; generation <= 3; ++generation) {
            // Stored before the commit and its drain, so that a hop run by that drain asks for the
            // generation just committed.
            committedGeneration = generation;
            // The peers go B, C, B, so generations 2 and 3 both change peer. Only the third says
            // that the previous peer was already released.
            authority->commitControl(MachineID(generation == 2 ? peerC : peerB), {1, 1}, g, generation,
                                     generation == 3);
            queues->drainMainQueue();
        }
        // The three endings take turns: drag 1 retires, drag 2 abandons, drag 3 releases. Drag 4
        // thus starts after a release and drag 5 after a retire.
        if (drag % 3 == 0)
            authority->releaseCommittedDrag(g, {50, 60});
        else if (drag % 3 == 1)
            authority->retireControlAsOrdinary(g);
        else
            authority->abandonCommittedDrag();
        queues->drainMainQueue();
    }
    EXPECT_TRUE(testsupport::waitFor([&] { return played > 100; }));
    done = true;
    // Joined before the idle wait, because the backlog can only run out once nothing injects any
    // more.
    hardware.join();
    // A loaded machine leaves a long backlog of the flood behind: the bound is a limit, not a delay.
    ASSERT_TRUE(events->waitUntilIdle(60'000'000'000));
    // The last events may still have queued hops, which must run before the final state is read.
    queues->drainMainQueue();
    authority->abandonCommittedDrag();
    sink->forceRecoupleHome();

    EXPECT_EQ(authority->committedGestureID(), std::nullopt);
    EXPECT_FALSE(sink->dragAuthority());
    EXPECT_TRUE(testsupport::waitFor([&] { return !sink->isSwallowing() && !sink->isDecoupled(); }));
    // The hook refers to locals of this test, so it is removed before they go out of scope.
    sink->setOnDragPhysicalMouseUp(nullptr);
    sink.reset();
    queues->shutDown();
}

}  // namespace
