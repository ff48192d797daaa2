#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "FerrovelCore/Input/EventCodec.h"
#include "FerrovelInput/Capture/CapturePipeline.h"
#include "FerrovelInput/InputConstants.h"
#include "FerrovelInput/tests/TestSupport.h"

using namespace ferrovel;
using platform::InputEvent;
using platform::InputEventField;
using platform::InputEventType;

TEST(SPSCRing, CapacityOneAndWrapAround) {
    SPSCRing<int> one(1);
    EXPECT_TRUE(one.tryPush(1));
    EXPECT_FALSE(one.tryPush(2));
    EXPECT_EQ(one.headAndTailForTest(), (std::pair<long, long>{0, 0}));
    EXPECT_EQ(one.pop(), 1);
    EXPECT_TRUE(one.tryPush(3));
    EXPECT_EQ(one.headAndTailForTest(), (std::pair<long, long>{0, 0}));

    SPSCRing<int> ring(3);
    EXPECT_FALSE(ring.pop().has_value());
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 3; ++i)
            EXPECT_TRUE(ring.tryPush(round * 10 + i));
        EXPECT_FALSE(ring.tryPush(99));
        EXPECT_EQ(ring.count(), 3);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(ring.pop(), round * 10 + i);
        EXPECT_TRUE(ring.isEmpty());
    }
    ring.tryPush(1);
    ring.tryPush(2);
    ring.pop();
    EXPECT_EQ(ring.headAndTailForTest(), (std::pair<long, long>{1, 2}));
}

TEST(SPSCRing, PoppedSlotsKeepNothing) {
    SPSCRing<std::shared_ptr<int>> ring(2);
    auto value = std::make_shared<int>(5);
    ring.tryPush(value);
    auto popped = ring.pop();
    popped.reset();
    EXPECT_EQ(value.use_count(), 1);
}

namespace {

struct PipelineFixture {
    std::vector<CapturedEvent> seen;
    int overflows = 0;
    std::unique_ptr<CapturePipeline> pipeline;
    explicit PipelineFixture(long capacity, uint64_t deadlineNanos = 250'000'000,
                             CapturePipeline::Gate gate = nullptr) {
        pipeline = std::make_unique<CapturePipeline>(capacity, std::move(gate), deadlineNanos,
                                                     [this](const CapturedEvent& e) { seen.push_back(e); });
    }
    void drain() {
        while (pipeline->drainOnce()) {
        }
    }
};

}  // namespace

TEST(CapturePipeline, EncodesInTapOrderWithConsecutiveSequences) {
    PipelineFixture f(8);
    EXPECT_FALSE(f.pipeline->drainOnce());
    const InputEvent events[] = {support::moveEvent(1, 2), support::keyEvent(InputEventType::keyDown, 4),
                                 support::keyEvent(InputEventType::keyUp, 4)};
    // The tap's swallow decision travels with each event as it was given.
    for (size_t i = 0; i < 3; ++i)
        EXPECT_TRUE(f.pipeline->ingest(events[i], i == 1));
    f.drain();
    ASSERT_EQ(f.seen.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(f.seen[i].swallowed, i == 1);
        EXPECT_EQ(f.seen[i].sequence, i);
        EXPECT_EQ(f.seen[i].type, platform::rawValue(events[i].type()));
        EXPECT_EQ(f.seen[i].encoded, EventCodec::encode(events[i]));
        EXPECT_EQ(f.seen[i].mustDeliver, EventCodec::isMustDeliver(events[i]));
        EXPECT_FALSE(f.seen[i].systemKeyClass.has_value());
        EXPECT_GT(f.seen[i].captureTime, 0u);
    }
}

TEST(CapturePipeline, FullRingDropsDroppableAtOnceWithoutReconcile) {
    PipelineFixture f(1);
    f.pipeline->setOverflowHandler([&] { ++f.overflows; });
    ASSERT_TRUE(f.pipeline->ingest(support::moveEvent(0, 0)));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(f.pipeline->ingest(support::moveEvent(1, 0)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
    EXPECT_EQ(f.pipeline->droppedDroppable(), 1);
    EXPECT_EQ(f.overflows, 0);
    f.drain();
    ASSERT_TRUE(f.pipeline->ingest(support::moveEvent(2, 0)));
    f.drain();
    ASSERT_EQ(f.seen.size(), 2u);
    EXPECT_EQ(f.seen[1].sequence, 1u);  // the dropped event took no number
}

TEST(CapturePipeline, MustDeliverWaitsForTheDeadlineThenDropsAndReportsOnce) {
    PipelineFixture f(1);
    f.pipeline->setOverflowHandler([&] { ++f.overflows; });
    ASSERT_TRUE(f.pipeline->ingest(support::moveEvent(0, 0)));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(f.pipeline->ingest(support::keyEvent(InputEventType::keyDown, 1)));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(250));
    EXPECT_LT(waited, std::chrono::milliseconds(1000));
    EXPECT_EQ(f.pipeline->droppedMustDeliverOverflow(), 1);
    EXPECT_EQ(f.overflows, 1);
    // With no handler it still gives up cleanly.
    f.pipeline->setOverflowHandler(nullptr);
    PipelineFixture quick(1, 10'000'000);
    ASSERT_TRUE(quick.pipeline->ingest(support::moveEvent(0, 0)));
    EXPECT_FALSE(quick.pipeline->ingest(support::keyEvent(InputEventType::keyDown, 1)));
    EXPECT_EQ(quick.pipeline->droppedMustDeliverOverflow(), 1);
}

TEST(CapturePipeline, MustDeliverIsStoredWhenAConsumerFreesASlot) {
    PipelineFixture f(1, 5'000'000'000);
    ASSERT_TRUE(f.pipeline->ingest(support::moveEvent(0, 0)));
    std::atomic<bool> producing{false};
    std::thread consumer([&] {
        support::waitFor([&] { return producing.load(); });
        f.pipeline->drainOnce();
    });
    producing = true;
    EXPECT_TRUE(f.pipeline->ingest(support::keyEvent(InputEventType::keyDown, 1)));
    consumer.join();
    f.drain();
    ASSERT_EQ(f.seen.size(), 2u);
    EXPECT_EQ(f.seen[1].sequence, 1u);
    EXPECT_EQ(f.pipeline->droppedMustDeliverOverflow(), 0);
}

TEST(CapturePipeline, GateRefusalsCountNothing) {
    std::vector<std::pair<uint32_t, bool>> asked;
    PipelineFixture f(4, 250'000'000, [&](uint32_t type, bool mustDeliver) {
        asked.emplace_back(type, mustDeliver);
        return type != platform::rawValue(InputEventType::mouseMoved);
    });
    EXPECT_FALSE(f.pipeline->ingest(support::moveEvent(0, 0)));
    EXPECT_TRUE(f.pipeline->ingest(support::keyEvent(InputEventType::keyDown, 1)));
    f.drain();
    ASSERT_EQ(f.seen.size(), 1u);
    EXPECT_EQ(f.seen[0].sequence, 0u);
    EXPECT_EQ(asked, (std::vector<std::pair<uint32_t, bool>>{{5, false}, {10, true}}));
    EXPECT_EQ(f.pipeline->droppedDroppable() + f.pipeline->droppedMustDeliverOverflow(), 0);
}

TEST(CapturePipeline, EncodeFailuresLeaveAGapAndSystemKeysFallBackToTheCanonicalEvent) {
    PipelineFixture f(8);
    // More fields than the serialised form holds: this event cannot be encoded.
    auto unencodable = support::keyEvent(InputEventType::keyDown, 1);
    for (uint32_t field = 200; field < 200 + InputEvent::maxSerializedFields + 1; ++field)
        unencodable.setIntegerField(field, 1);
    auto media = *SystemDefinedKeyClassifier::canonicalEvent(8, 0x00000A00, 0, true);
    const auto canonical = media;
    for (uint32_t field = 200; field < 200 + InputEvent::maxSerializedFields + 1; ++field)
        media.setIntegerField(field, 1);

    ASSERT_TRUE(f.pipeline->ingest(unencodable));
    ASSERT_TRUE(f.pipeline->ingest(media));
    ASSERT_TRUE(f.pipeline->ingest(support::keyEvent(InputEventType::keyUp, 1)));
    f.drain();
    EXPECT_EQ(f.pipeline->droppedEncodeFailure(), 1);
    ASSERT_EQ(f.seen.size(), 2u);
    EXPECT_EQ(f.seen[0].sequence, 1u);
    EXPECT_EQ(f.seen[0].type, 14u);
    EXPECT_EQ(f.seen[0].encoded, EventCodec::encode(canonical));
    ASSERT_TRUE(f.seen[0].systemKeyClass.has_value());
    EXPECT_EQ(f.seen[0].systemKeyClass->kind(), SystemKeyClass::Kind::safeMedia);
    EXPECT_EQ(f.seen[1].sequence, 2u);
}

TEST(CapturePipeline, RecognisesOurEvents) {
    PipelineFixture f(1);
    auto ours = support::keyEvent(InputEventType::keyDown, 1);
    ours.setIntegerField(InputEventField::sourceUnixProcessID, getpid());
    ours.setIntegerField(InputEventField::sourceUserData, 7);
    auto tagged = support::keyEvent(InputEventType::keyDown, 1);
    tagged.setIntegerField(InputEventField::sourceUnixProcessID, getpid() + 1);
    tagged.setIntegerField(InputEventField::sourceUserData, InputConstants::echoMagic);
    auto foreign = support::keyEvent(InputEventType::keyDown, 1);
    foreign.setIntegerField(InputEventField::sourceUnixProcessID, getpid() + 1);
    EXPECT_TRUE(f.pipeline->isOurEvent(ours));
    EXPECT_TRUE(f.pipeline->isOurEvent(tagged));
    EXPECT_FALSE(f.pipeline->isOurEvent(foreign));
}

TEST(CapturePipeline, ConvertsTheDeadlineToHostTicks) {
    EXPECT_EQ(CapturePipeline::ticksFromNanos(250'000'000, {125, 3}), 6'000'000u);
    EXPECT_EQ(CapturePipeline::ticksFromNanos(250'000'000, {7, 7}), 250'000'000u);
    EXPECT_EQ(CapturePipeline::ticksFromNanos(250'000'000, {0, 3}), 250'000'000u);
}
