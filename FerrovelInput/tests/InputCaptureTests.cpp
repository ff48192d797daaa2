#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "FerrovelCore/Input/EventCodec.h"
#include "FerrovelInput/Capture/InputCapture.h"
#include "FerrovelInput/Injection/InputInjector.h"
#include "FerrovelInput/InputConstants.h"
#include "FerrovelInput/Tap/CGTapEventTap.h"
#include "FerrovelInput/tests/TestSupport.h"
#include "platform/CoreGraphics/SimulatedEventSystem.h"
#include "platform/Dispatch/ManualDispatch.h"

using namespace ferrovel;
using platform::InputEvent;
using platform::InputEventField;
namespace InputEventFlags = platform::InputEventFlags;
using platform::InputEventType;

namespace {

constexpr uint64_t kCaptureIdle = 5'000'000'000;

// A live tap on a private event system, a capture with a collecting sink that can be held.
struct CaptureFixture {
    std::shared_ptr<platform::SimulatedEventSystem> system = platform::SimulatedEventSystem::make();
    std::shared_ptr<platform::PowerManager> power = platform::PowerManager::make();
    std::shared_ptr<CGTapEventTap> tap = CGTapEventTap::make(true, system);
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<CapturedEvent> sunk;
    bool holdSink = false;
    std::shared_ptr<InputCapture> capture;

    explicit CaptureFixture(long capacity = 4096, CapturePipeline::Gate gate = nullptr,
                            InputCapture::WorkerStart startWorker = nullptr) {
        capture = InputCapture::make(
            tap, capacity, std::move(gate),
            [this](const CapturedEvent& e) {
                std::unique_lock lock(mutex);
                cv.wait(lock, [&] { return !holdSink; });
                sunk.push_back(e);
            },
            system, power, std::move(startWorker));
    }
    ~CaptureFixture() {
        release();
        capture->stop();
    }
    void release() {
        {
            std::lock_guard lock(mutex);
            holdSink = false;
        }
        cv.notify_all();
    }
    size_t sunkCount() {
        std::lock_guard lock(mutex);
        return sunk.size();
    }
    std::vector<InputEvent> delivered() {
        EXPECT_TRUE(system->waitUntilIdle(kCaptureIdle));
        return system->delivered();
    }
    void press(InputEvent e) { system->injectHardwareEvent(std::move(e)); }
};

InputEvent taggedEvent(InputEvent e) {
    InputInjector::tag(e);
    return e;
}

}  // namespace

TEST(InputCapture, EventsGoInAndEncodedEventsComeOutInOrder) {
    CaptureFixture f;
    f.capture->start();
    f.capture->start();  // a second start changes nothing
    EXPECT_TRUE(f.capture->isRunningForTest());
    EXPECT_EQ(f.system->taps().size(), 1u);
    EXPECT_EQ(f.power->activeActivities(), std::vector<std::string>{"Ferrovel input capture"});
    std::vector<InputEvent> sent;
    for (int i = 0; i < 50; ++i) {
        sent.push_back(i % 3 == 0
                           ? support::keyEvent(i % 2 ? InputEventType::keyDown : InputEventType::keyUp, 4)
                           : support::moveEvent(i, i));
        f.press(sent.back());
    }
    ASSERT_TRUE(support::waitFor([&] { return f.sunkCount() == sent.size(); }));
    std::lock_guard lock(f.mutex);
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(f.sunk[i].sequence, i);
        EXPECT_EQ(f.sunk[i].encoded, EventCodec::encode(sent[i]));
    }
    EXPECT_EQ(f.delivered().size(), sent.size());  // not swallowing: everything continues
}

TEST(InputCapture, StopDeliversWhatIsQueuedOnTheCallingThread) {
    CaptureFixture f;
    f.capture->start();
    f.tap->stop();  // the worker would otherwise race us; events are fed straight to the tap path
    for (int i = 0; i < 3; ++i) {
        auto e = support::keyEvent(InputEventType::keyDown, static_cast<uint16_t>(i));
        f.tap->handle(e);
    }
    f.capture->stop();
    EXPECT_FALSE(f.capture->isRunningForTest());
    EXPECT_TRUE(f.power->activeActivities().empty());
    EXPECT_EQ(f.sunkCount(), 3u);
    EXPECT_EQ(f.capture->pipeline().queuedCount(), 0);
}

TEST(InputCapture, SwallowingRemovesLocalEventsButOurOwnPassUntouched) {
    CaptureFixture f;
    f.capture->start();
    f.capture->setSwallow(true);
    f.press(support::keyEvent(InputEventType::keyDown, 5));
    auto own = taggedEvent(support::keyEvent(InputEventType::keyDown, 6));
    f.system->post(platform::EventTapLocation::hid, own);
    auto magicOnly = support::keyEvent(InputEventType::keyDown, 7);
    magicOnly.setIntegerField(InputEventField::sourceUserData, InputConstants::echoMagic);
    f.system->post(platform::EventTapLocation::hid, magicOnly);
    const auto delivered = f.delivered();
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[0], own);
    EXPECT_EQ(delivered[1], magicOnly);
    ASSERT_TRUE(support::waitFor([&] { return f.sunkCount() == 1; }));
    EXPECT_EQ(f.capture->heldForTest(), (HeldInputSet{HeldInput::key(5)}));
    f.capture->setSwallow(false);
    f.press(support::keyEvent(InputEventType::keyUp, 5));
    EXPECT_EQ(f.delivered().size(), 3u);
    // Each captured event says what the tap did with it.
    ASSERT_TRUE(support::waitFor([&] { return f.sunkCount() == 2; }));
    std::lock_guard lock(f.mutex);
    EXPECT_TRUE(f.sunk[0].swallowed);
    EXPECT_FALSE(f.sunk[1].swallowed);
}

TEST(InputCapture, HooksSeeEventsAndConsumeRemovesWithoutQueueing) {
    CaptureFixture f(4096, [](uint32_t type, bool) { return type != 5; });  // the gate refuses motion
    std::atomic<int> seenLocally{0};
    f.capture->setOnLocalInput([&](const InputEvent&) { ++seenLocally; });
    f.capture->setPreSwallowHook([](const InputEvent& e) {
        return e.integerField(InputEventField::keyboardKeycode) == 9 ? CaptureVerdict::consume
                                                                     : CaptureVerdict::pass;
    });
    f.capture->start();
    f.press(support::keyEvent(InputEventType::keyDown, 9));  // consumed
    f.press(support::keyEvent(InputEventType::keyDown, 1));  // passes and is queued
    ASSERT_TRUE(f.system->waitUntilIdle(kCaptureIdle));
    f.capture->setSwallow(true);
    f.press(support::moveEvent(3, 3));  // refused by the gate, still removed locally
    const auto delivered = f.delivered();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].integerField(InputEventField::keyboardKeycode), 1);
    EXPECT_EQ(seenLocally.load(), 3);
    ASSERT_TRUE(support::waitFor([&] { return f.sunkCount() == 1; }));
    f.capture->setPreSwallowHook(nullptr);
    f.capture->setOnLocalInput(nullptr);
    f.press(support::keyEvent(InputEventType::keyDown, 9));
    f.delivered();
    EXPECT_EQ(seenLocally.load(), 3);
    ASSERT_TRUE(support::waitFor([&] { return f.sunkCount() == 2; }));
}

TEST(InputCapture, TracksHeldInputs) {
    CaptureFixture f;
    f.capture->start();
    f.press(*InputEvent::makeMouseEvent(InputEventType::otherMouseDown, {0, 0}, 0x103));   // low 8 bits: 3
    f.press(support::keyEvent(InputEventType::flagsChanged, 56, InputEventFlags::shift));  // left shift
    f.press(support::keyEvent(InputEventType::flagsChanged, 60, InputEventFlags::shift));  // right shift
    // Right shift released, left still held: the flags keep the shift bit.
    f.press(support::keyEvent(InputEventType::flagsChanged, 60, InputEventFlags::shift));
    f.press(support::keyEvent(InputEventType::flagsChanged, 57, 0x10000));  // caps lock: never held
    f.press(*SystemDefinedKeyClassifier::canonicalEvent(8, 0x00000A00, 0, true));
    f.delivered();
    const auto media = SystemDefinedHeldKey::fromKeyDown(8, 0x00000A00, 0);
    EXPECT_EQ(f.capture->heldForTest(),
              (HeldInputSet{HeldInput::button(3), HeldInput::modifier(InputEventFlags::shift),
                            HeldInput::systemDefined(media)}));
    EXPECT_EQ(f.capture->trackedSystemKeys(), (HeldInputSet{HeldInput::systemDefined(media)}));
    f.press(support::keyEvent(InputEventType::flagsChanged, 56, 0));
    f.press(*InputEvent::makeMouseEvent(InputEventType::otherMouseUp, {0, 0}, 3));
    f.delivered();
    EXPECT_EQ(f.capture->heldForTest(), (HeldInputSet{HeldInput::systemDefined(media)}));
}

TEST(InputCapture, AReenabledTapReleasesWhatIsNoLongerDown) {
    CaptureFixture f;
    f.capture->start();
    f.press(support::keyEvent(InputEventType::keyDown, 1));
    f.press(support::keyEvent(InputEventType::keyDown, 2));
    f.press(*SystemDefinedKeyClassifier::canonicalEvent(8, 0x00000A00, 0, true));
    f.delivered();
    f.system->clearDelivered();
    // Key 1 came up while its key-up was lost; key 2 is still down.
    f.system->setPhysicalKeyDown(1, false);
    f.system->timeOutTap(f.tap->portForTest());
    ASSERT_TRUE(
        support::waitFor([&] { return f.capture->heldForTest() == HeldInputSet{HeldInput::key(2)}; }));
    const auto delivered = f.delivered();
    ASSERT_EQ(delivered.size(), 2u);  // key 1 up, then the media key up, in plan order
    EXPECT_EQ(delivered[0].type(), InputEventType::keyUp);
    EXPECT_EQ(delivered[0].integerField(InputEventField::keyboardKeycode), 1);
    EXPECT_EQ(delivered[1].type(), InputEventType::systemDefined);
    for (const auto& e : delivered) {
        EXPECT_EQ(e.integerField(InputEventField::sourceUnixProcessID), getpid());
        EXPECT_EQ(e.integerField(InputEventField::sourceUserData), InputConstants::echoMagic);
    }
    EXPECT_TRUE(f.tap->portForTest()->isEnabled());
}

TEST(InputCapture, ADroppedMustDeliverEventReconcilesOnceWithATaggedKeyUp) {
    CaptureFixture f(1);
    f.holdSink = true;
    f.capture->start();
    f.press(support::keyEvent(InputEventType::keyDown, 1));  // the worker takes it and is held in the sink
    ASSERT_TRUE(support::waitFor([&] { return f.capture->pipeline().queuedCount() == 0; }));
    f.press(support::keyEvent(InputEventType::keyDown, 2));  // fills the ring
    ASSERT_TRUE(f.system->waitUntilIdle(kCaptureIdle));
    f.press(support::moveEvent(5, 5));  // droppable: dropped at once
    ASSERT_TRUE(f.system->waitUntilIdle(kCaptureIdle));
    EXPECT_EQ(f.capture->pipeline().droppedDroppable(), 1);
    f.system->clearDelivered();
    f.system->setPhysicalKeyDown(1, false);  // key 1's release was lost
    const auto start = std::chrono::steady_clock::now();
    f.press(support::keyEvent(InputEventType::keyDown, 3));  // must-deliver: waits, then is dropped
    const auto delivered = f.delivered();
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
    EXPECT_EQ(f.capture->pipeline().droppedMustDeliverOverflow(), 1);
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[0].integerField(InputEventField::keyboardKeycode), 3);
    EXPECT_EQ(delivered[1].type(), InputEventType::keyUp);
    EXPECT_EQ(delivered[1].integerField(InputEventField::keyboardKeycode), 1);
    EXPECT_EQ(delivered[1].integerField(InputEventField::sourceUserData), InputConstants::echoMagic);
    EXPECT_EQ(f.capture->heldForTest(), (HeldInputSet{HeldInput::key(2), HeldInput::key(3)}));
    f.release();
    ASSERT_TRUE(support::waitFor([&] { return f.sunkCount() == 2; }));
}

TEST(InputCapture, AFailedStartLeavesNothingRunningAndCanBeRetried) {
    CaptureFixture f;
    f.system->setListenEventAccess(false);
    EXPECT_THROW(f.capture->start(), InputError);
    EXPECT_FALSE(f.capture->isRunningForTest());
    EXPECT_TRUE(f.power->activeActivities().empty());
    f.system->setListenEventAccess(true);
    f.capture->start();
    EXPECT_TRUE(f.capture->isRunningForTest());
}

TEST(InputCapture, AWorkerThreadTheSystemRefusesFailsTheStartAndStopsTheTap) {
    // A system that refuses the first worker thread and then lets them start.
    bool refuse = true;
    CaptureFixture* fixture = nullptr;
    CaptureFixture f(4096, nullptr, [&](platform::Thread& worker) {
        if (!refuse)
            return worker.start();
        // The refusal comes once the tap runs: what it swallowed meanwhile must still reach the sink.
        fixture->press(support::keyEvent(InputEventType::keyDown, 5));
        EXPECT_TRUE(fixture->system->waitUntilIdle(kCaptureIdle));
        return false;
    });
    fixture = &f;
    f.capture->setSwallow(true);
    EXPECT_THROW(f.capture->start(), InputError);
    EXPECT_FALSE(f.capture->isRunningForTest());
    EXPECT_EQ(f.tap->portForTest(), nullptr) << "the tap is stopped";
    EXPECT_TRUE(f.power->activeActivities().empty());
    EXPECT_EQ(f.sunkCount(), 1u);
    EXPECT_EQ(f.capture->pipeline().queuedCount(), 0);

    refuse = false;
    f.capture->start();
    EXPECT_TRUE(f.capture->isRunningForTest());
    f.press(support::keyEvent(InputEventType::keyUp, 5));
    ASSERT_TRUE(support::waitFor([&] { return f.sunkCount() == 2; })) << "a worker drains again";
}

TEST(InputCapture, AReconcileWithNothingHeldPostsNothing) {
    CaptureFixture f;
    f.capture->start();
    f.system->timeOutTap(f.tap->portForTest());
    ASSERT_TRUE(support::waitFor([&] { return f.tap->portForTest()->isEnabled(); }));
    EXPECT_TRUE(f.delivered().empty());
}

namespace {
// A tap that only records what the capture asks of it.
struct SwallowRecordingTap final : EventTap {
    std::vector<bool> swallows;
    void start() override {}
    void stop() override {}
    void setSwallow(bool swallow) override { swallows.push_back(swallow); }
};
}  // namespace

TEST(InputCapture, SwallowingIsPassedToTheTapAndReachesTheLivePort) {
    auto system = platform::SimulatedEventSystem::make();
    auto recording = std::make_shared<SwallowRecordingTap>();
    auto capture = InputCapture::make(
        recording, 64, nullptr, [](const CapturedEvent&) {}, system, platform::PowerManager::make());
    capture->setSwallow(true);
    capture->setSwallow(false);
    EXPECT_EQ(recording->swallows, (std::vector<bool>{true, false}));

    CaptureFixture f;
    f.capture->start();
    auto port = f.tap->portForTest();
    ASSERT_TRUE(port);
    EXPECT_FALSE(port->isExclusive());
    f.capture->setSwallow(true);
    EXPECT_TRUE(port->isExclusive());
    f.capture->setSwallow(false);
    EXPECT_FALSE(port->isExclusive());
}
