/*
 * Feeds byte counts to the pull progress model under a clock moved by hand, and checks the rows
 * and rates that come out. A count is taken only if it is above the last one and its sample is not
 * too close to the one before, so the tests alternate clock steps with updates. Counting the
 * change signal shows which calls leave the model alone.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "FerrovelApp/Transfers/TransferProgressModel.h"
#include "testsupport/Nanoseconds.h"

using namespace ferrovel;

namespace {

using ferrovel::nanoseconds::ms;

struct TransferProgress : ::testing::Test {
    // Has to stay above `model`, whose initializer reads it: members are built in declaration
    // order.
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    TransferProgressModel model{clock};
    int changes = 0;

    TransferProgress() {
        QObject::connect(&model, &TransferProgressModel::activeChanged, [this] { ++changes; });
    }
    // Needs a listed row. EXPECT_EQ only records a wrong size, and front() is still called.
    const PullTransferRow& only() {
        EXPECT_EQ(model.active().size(), 1u);
        return model.active().front();
    }
};

}  // namespace

TEST_F(TransferProgress, RatesAreSmoothedFromSamplesAtLeastATenthOfASecondApart) {
    model.start("7-0", "photo.heic", 10'000);
    model.update("7-0", 1'000);
    EXPECT_EQ(only().received, 1'000u);
    EXPECT_EQ(only().bytesPerSec, 0) << "no rate from the first sample";
    clock->advance(1'000 * ms);
    model.update("7-0", 3'000);
    // The first rate is taken as measured, 2,000 bytes in 1 s, with nothing to smooth against.
    EXPECT_DOUBLE_EQ(only().bytesPerSec, 2'000);
    clock->advance(1'000 * ms);
    model.update("7-0", 4'000);
    // The new sample weighs 0.35 and the old rate 0.65: 0.65 * 2,000 + 0.35 * 1,000 = 1,650.
    EXPECT_DOUBLE_EQ(only().bytesPerSec, 1'650);

    // Samples under 0.1 s after the last one taken are dropped whole, and so are counts not going up.
    const int before = changes;
    clock->advance(50 * ms);
    model.update("7-0", 5'000);
    model.update("7-0", 4'000);
    EXPECT_EQ(only().received, 4'000u);
    EXPECT_EQ(changes, before);
    clock->advance(40 * ms);
    model.update("7-0", 5'500);
    EXPECT_EQ(only().received, 4'000u);
    // 50 + 40 + 10 ms make exactly 0.1 s since the sample of 4,000, and the limit itself is
    // accepted. The 1,500 bytes since then give 15,000 per second.
    clock->advance(10 * ms);
    model.update("7-0", 5'500);
    EXPECT_EQ(only().received, 5'500u);
    EXPECT_NEAR(only().bytesPerSec, 0.65 * 1'650 + 0.35 * 15'000, 1e-6);
}

TEST_F(TransferProgress, AnEqualCountLeavesEvenTheSampleTime) {
    model.start("1-0", "a", 0);
    model.update("1-0", 500);
    clock->advance(200 * ms);
    model.update("1-0", 500);  // not above: the sample at 0 s stays
    clock->advance(800 * ms);
    model.update("1-0", 1'500);
    // 1,000 bytes over the whole second. Had the equal count moved the sample time, 0.8 s would
    // give 1,250.
    EXPECT_DOUBLE_EQ(only().bytesPerSec, 1'000);
}

TEST_F(TransferProgress, ARestartKeepsTheBytesAndMeasuresAfresh) {
    model.start("2-0", "old", 9'000);
    model.update("2-0", 1'000);
    clock->advance(1'000 * ms);
    model.update("2-0", 4'000);
    ASSERT_GT(only().bytesPerSec, 0);
    model.start("2-0", "new", 12'000);
    EXPECT_EQ(only(), (PullTransferRow{"2-0", "new", 4'000, 12'000, PullTransferRow::State::active, 0}));
    // Far below the 0.1 s spacing, so this update would be dropped if the restart had kept the old
    // sample.
    clock->advance(10 * ms);
    model.update("2-0", 5'000);  // a new baseline, taken at once
    EXPECT_EQ(only().received, 5'000u);
    EXPECT_EQ(only().bytesPerSec, 0);
}

TEST_F(TransferProgress, EndingAPullRemovesOnlyItsRow) {
    std::vector<std::string> cancelled;
    model.start("a", "a", 1);
    model.start("b", "b", 1);
    model.start("c", "c", 1);
    model.cancel("b");  // no canceller yet: the row still goes
    model.setCanceller([&](const std::string& id) { cancelled.push_back(id); });
    model.cancel("c");
    // "b" is missing: a cancel made before the canceller was set is not passed on later.
    EXPECT_EQ(cancelled, std::vector<std::string>{"c"});
    const int before = changes;
    model.finish("unknown");
    model.update("unknown", 10);
    // Unknown ids add no row and send no signal.
    EXPECT_EQ(changes, before);
    ASSERT_EQ(model.active().size(), 1u);
    model.complete("a");
    EXPECT_TRUE(model.active().empty());
    // A pull ended while unlisted only forgets its samples: a later start measures from nothing.
    model.start("a", "a", 1);
    model.update("a", 10);
    EXPECT_EQ(only().bytesPerSec, 0);
}
