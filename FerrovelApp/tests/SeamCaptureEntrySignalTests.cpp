// The entry signal of a seam capture in virtual time: at once when the drag is already in, false at
// the deadline without entry, the readiness poll every 16 ms for drags that wait on their promised
// files, and one answer per waiter.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "FerrovelApp/SeamCaptureRuntime/SeamCaptureEntrySignal.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "testsupport/Nanoseconds.h"

namespace ferrovel {
namespace seamcaptureentrysignal {
namespace {

using ferrovel::nanoseconds::ms;

class SeamCaptureEntrySignalTest : public ::testing::Test {
protected:
    std::shared_ptr<SystemSeamCaptureEntrySignal> make(uint64_t deadline,
                                                       std::function<bool()> readiness = nullptr) {
        return SystemSeamCaptureEntrySignal::make(queues.mainQueue(), queues.clock(), deadline,
                                                  std::move(readiness));
    }
    // Starts a wait whose answers land in `answers`.
    void wait(SystemSeamCaptureEntrySignal& signal) {
        signal.awaitEntry([this](bool entered) { answers.push_back(entered); });
    }

    platform::ManualDispatchQueueFactory queues;
    std::vector<bool> answers;
};

TEST_F(SeamCaptureEntrySignalTest, AnAlreadyEnteredDragAnswersAtOnce) {
    auto signal = make(750 * ms);
    signal->markEntered();
    wait(*signal);
    EXPECT_EQ(answers, std::vector<bool>{true}) << "without turning the main queue";
    EXPECT_EQ(signal->waiterCount(), 0u);
    queues.advance(800 * ms);
    EXPECT_EQ(answers.size(), 1u) << "no second answer at the deadline";
}

TEST_F(SeamCaptureEntrySignalTest, NoEntryAnswersFalseAtTheDeadlineAndALaterEntryTrue) {
    auto signal = make(750 * ms);
    wait(*signal);
    queues.advance(749 * ms);
    EXPECT_TRUE(answers.empty());
    queues.advance(1 * ms);
    EXPECT_EQ(answers, std::vector<bool>{false});
    EXPECT_FALSE(signal->enteredButNotReady()) << "the drag never came in";

    // Entry answers the next waiter at once, and markEntered a second time changes nothing.
    wait(*signal);
    signal->markEntered();
    signal->markEntered();
    EXPECT_EQ(answers, (std::vector<bool>{false, true}));
    queues.advance(2000 * ms);
    EXPECT_EQ(answers.size(), 2u);
}

TEST_F(SeamCaptureEntrySignalTest, ReadinessTurningTrueAnswersAtTheNextPoll) {
    bool ready = false;
    int asked = 0;
    auto signal = make(1500 * ms, [&] {
        ++asked;
        return ready;
    });
    wait(*signal);
    signal->markEntered();
    EXPECT_TRUE(answers.empty()) << "entered, not ready";
    EXPECT_TRUE(signal->isPolling());
    queues.runUntilIdle();  // the poll's first look
    queues.advance(3 * 16 * ms);
    const int askedWhileNotReady = asked;
    EXPECT_GE(askedWhileNotReady, 5);
    ready = true;
    queues.advance(15 * ms);
    EXPECT_TRUE(answers.empty()) << "between two polls";
    queues.advance(1 * ms);
    EXPECT_EQ(answers, std::vector<bool>{true});
    EXPECT_FALSE(signal->isPolling());
    EXPECT_FALSE(signal->enteredButNotReady());
    const int askedAtAnswer = asked;
    queues.advance(2000 * ms);
    EXPECT_EQ(asked, askedAtAnswer) << "the poll ended with the answer";
    EXPECT_EQ(answers.size(), 1u);
}

TEST_F(SeamCaptureEntrySignalTest, ReadinessThatNeverComesAnswersFalseAndSaysEnteredButNotReady) {
    int asked = 0;
    auto signal = make(1500 * ms, [&] {
        ++asked;
        return false;
    });
    wait(*signal);
    queues.advance(100 * ms);
    EXPECT_EQ(asked, 0) << "no poll before entry";
    signal->markEntered();
    queues.advance(1400 * ms);
    EXPECT_EQ(answers, std::vector<bool>{false});
    EXPECT_TRUE(signal->enteredButNotReady());
    // About one look per 16 ms from entry to the deadline.
    EXPECT_GE(asked, 1400 / 16);
    EXPECT_LE(asked, 1400 / 16 + 8);
    EXPECT_FALSE(signal->isPolling());
}

TEST_F(SeamCaptureEntrySignalTest, EveryWaiterGetsTheSameAnswerOnce) {
    struct Case {
        const char* what;
        bool enter;
        std::vector<bool> expected;
    };
    const Case cases[] = {
        {"entry", true, {true, true}},
        {"deadline", false, {false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        answers.clear();
        auto signal = make(750 * ms);
        wait(*signal);
        queues.advance(100 * ms);
        wait(*signal);  // its own deadline would be later, but the first one answers both
        if (c.enter)
            signal->markEntered();
        queues.advance(2000 * ms);
        EXPECT_EQ(answers, c.expected);
        EXPECT_EQ(signal->waiterCount(), 0u);
    }
}

TEST_F(SeamCaptureEntrySignalTest, AWaiterAnsweredFromItsCallbackCanWaitAgain) {
    auto signal = make(750 * ms);
    std::optional<bool> secondOne;
    signal->awaitEntry([&](bool entered) {
        answers.push_back(entered);
        signal->awaitEntry([&](bool again) { secondOne = again; });
    });
    signal->markEntered();
    EXPECT_EQ(answers, std::vector<bool>{true});
    EXPECT_EQ(secondOne, true);
}

}  // namespace
}  // namespace seamcaptureentrysignal
}  // namespace ferrovel
