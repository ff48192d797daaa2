#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "FerrovelApp/tests/RemoteControlSinkFixture.h"
#include "FerrovelCore/Input/EventCodec.h"
#include "platform/Dispatch/LiveDispatch.h"
#include "testsupport/Condition.h"
#include "testsupport/Wait.h"

using namespace ferrovel;
using namespace ferrovel::sinktest;

namespace {

// The tap thread, the capture worker, the live park timer and watchdog, a thread switching targets and
// the main queue forcing input home all run against one sink; afterwards it settles home.
TEST(RemoteControlSinkConcurrency, TapWorkerTimersAndCommandsRaceToAConsistentHome) {
    auto queues = std::make_shared<platform::LiveDispatchQueueFactory>(3);
    auto events = platform::SimulatedEventSystem::make();
    auto journal = std::make_shared<Journal>();
    auto routing = std::make_shared<RecordingRouting>(journal);
    auto defaults = std::make_shared<platform::InMemoryDefaultsStore>();
    RemoteControlSink::Parts parts;
    parts.queues = queues;
    parts.events = events;
    parts.power = platform::PowerManager::make();
    parts.defaults = defaults;
    parts.selfMachineID = selfID;
    parts.dragTapGate = std::make_shared<DragGestureTapGate>();
    parts.poster = std::make_shared<RecordingPoster>(journal);
    parts.topology = std::make_shared<MockDisplayTopology>(machineWith({Rect(0, 0, 1920, 1080)}));
    auto sink = RemoteControlSink::make(std::move(parts));
    sink->setManager(routing);
    events->setPhysicalFlags(platform::InputEventFlags::shift);

    std::atomic<uint64_t> generation{0};
    std::atomic<bool> done{false};
    std::thread hardware([&] {
        for (int i = 0; i < 400; ++i) {
            events->injectHardwareEvent(keyEvent(i % 2 ? InputEventType::keyUp : InputEventType::keyDown, 0));
            events->injectHardwareEvent(mouseEvent(InputEventType::mouseMoved, 100 + i % 50, 100));
        }
    });
    std::thread commands([&] {
        for (int i = 0; i < 200; ++i) {
            const char* target = i % 3 == 0 ? selfID : (i % 3 == 1 ? peerB : peerC);
            sink->setActiveTarget(target, ExitReason::hotkey, std::nullopt, ++generation);
            if (i % 50 == 0)
                sink->commitDragAuthority({1, uint64_t(i)}, peerB, 1);
            if (i % 50 == 25)
                sink->releaseDragAuthority({1, uint64_t(i - 25)});
        }
        done = true;
    });
    // The test's thread is the main queue here.
    for (int i = 0; !done; ++i) {
        if (i % 4 == 0)
            queues->mainQueue()->async([&] { sink->forceRecoupleHome(); });
        queues->drainMainQueue();
        std::this_thread::yield();
    }
    hardware.join();
    commands.join();
    ASSERT_TRUE(events->waitUntilIdle(5'000'000'000));
    queues->drainMainQueue();

    sink->setActiveTarget(selfID, ExitReason::hotkey, std::nullopt, ++generation);
    sink->forceRecoupleHome();
    // Whatever interleaving latched, the watchdog undoes it.
    EXPECT_TRUE(testsupport::waitFor([&] { return !sink->isSwallowing() && !sink->isDecoupled(); }));
    EXPECT_EQ(sink->activePeer(), std::nullopt);
    EXPECT_FALSE(sink->isParkTimerArmed());
    EXPECT_TRUE(events->isCursorAssociated());
    EXPECT_GT(journal->entries().size(), 0u);
    sink.reset();
    queues->shutDown();
}

// Two controllers' session queues inject at once while control changes hands and releases are applied.
TEST(RemoteControlSinkConcurrency, TwoSessionQueuesInjectingAtOnce) {
    auto queues = std::make_shared<platform::LiveDispatchQueueFactory>(3);
    auto events = platform::SimulatedEventSystem::make();
    auto journal = std::make_shared<Journal>();
    RemoteControlSink::Parts parts;
    parts.queues = queues;
    parts.events = events;
    parts.power = platform::PowerManager::make();
    parts.defaults = std::make_shared<platform::InMemoryDefaultsStore>();
    parts.selfMachineID = selfID;
    parts.poster = std::make_shared<RecordingPoster>(journal);
    parts.topology = std::make_shared<MockDisplayTopology>(machineWith({Rect(0, 0, 1920, 1080)}));
    parts.captureInterlock = NativeDragCaptureInterlock::make();
    auto interlock = parts.captureInterlock;
    auto sink = RemoteControlSink::make(std::move(parts));

    constexpr int perQueue = 300;
    auto inject = [&](const char* peer) {
        for (int i = 0; i < perQueue; ++i) {
            if (i % 100 == 0)
                sink->setBeingControlled(peer, {double(i), 10});
            auto move = mouseEvent(InputEventType::mouseMoved, 0, 0);
            sink->injectRemote(EventCodec::encode(move), 1, int64_t(i) * 256, 0);
            sink->injectReliable(
                EventCodec::encode(keyEvent(i % 2 ? InputEventType::keyUp : InputEventType::keyDown, 3)));
            if (i % 97 == 0)
                sink->applyReleases({ReleaseAction::keyUp(3), ReleaseAction::buttonUp(0)});
            if (i % 150 == 0)
                sink->clearBeingControlled(peer);
        }
    };
    std::thread b([&] { inject(peerB); });
    std::thread c([&] { inject(peerC); });
    for (int i = 0; i < 50; ++i) {
        auto token = interlock->acquire();
        sink->setPointerLockHeld(i % 2 == 0, peerB);
    }
    b.join();
    c.join();
    EXPECT_GE(journal->entries().size(), size_t(perQueue));
    EXPECT_EQ(interlock->activeCount(), 0);
    sink.reset();
    queues->shutDown();
}

// The owner's release is the end of the sink, on the owner's thread, even while the capture's worker is
// in the middle of forwarding: nothing of the sink is left to be torn down later on a capture thread,
// after its owner has gone on to shut the queues down.
TEST(RemoteControlSinkConcurrency, TheOwnersReleaseEndsTheSinkWhileTheWorkerIsForwarding) {
    SinkFixture f;
    auto routing = std::make_shared<HeldRouting>();
    f.sink->setManager(routing);
    f.sink->setActiveTarget(peerB, std::nullopt, std::nullopt, 1);
    f.env.events->injectHardwareEvent(keyEvent(InputEventType::keyDown, 0));
    ASSERT_TRUE(routing->waitUntilEntered()) << "the worker forwards the key to the peer";

    std::weak_ptr<RemoteControlSink> weak = f.sink;
    std::atomic<bool> released{false};
    std::thread owner([&] {
        f.sink.reset();
        released = true;
    });
    // The release either returns at once (the worker still holding the sink) or stops the capture first,
    // which takes its tap out of the event system and then waits for the worker.
    EXPECT_TRUE(testsupport::waitFor([&] { return released || f.env.events->taps().empty(); }));
    EXPECT_FALSE(released) << "the release returned while the worker still held the sink";
    routing->release();
    owner.join();
    EXPECT_TRUE(weak.expired());
}

}  // namespace
