// The manager's layout-memory scheduling: one evaluation per armed deadline, the timer slot, the
// live-machine reports, and nothing at all while the arrangement is read-only.
#include <gtest/gtest.h>

#include <limits>

#include "FerrovelNet/tests/ManagerTestSupport.h"
#include "platform/Dispatch/ManualDispatch.h"

namespace ferrovel {
namespace {

constexpr uint64_t second = 1'000'000'000;

class ManagerLayoutMemoryTimer : public ::testing::Test {
protected:
    std::shared_ptr<platform::ManualDispatchQueueFactory> queues =
        std::make_shared<platform::ManualDispatchQueueFactory>(second);
    // Each evaluation reads the pins once, and nothing else here does.
    std::shared_ptr<managertest::ScriptedPinStore> pins = std::make_shared<managertest::ScriptedPinStore>();
    std::shared_ptr<PeerSessionManager> manager = [&] {
        managertest::ManagerStores stores;
        stores.pins = pins;
        return managertest::makeManager("machine-a", queues, nullptr, stores);
    }();

    uint64_t now() const { return queues->clock()->uptimeNanos(); }
    // Evaluations since the last call.
    int evaluations() {
        int count = pins->loads() - seen_;
        seen_ = pins->loads();
        return count;
    }

private:
    int seen_ = 0;
};

TEST_F(ManagerLayoutMemoryTimer, ADeadlineArmedTwiceRunsOnceAndADifferentOneRunsToo) {
    queues->runUntilIdle();
    evaluations();
    manager->armLayoutMemoryTimer(now() + 5 * second, now());
    manager->armLayoutMemoryTimer(now() + 5 * second, now());
    queues->advance(5 * second);
    EXPECT_EQ(evaluations(), 1) << "the same deadline was scheduled twice";

    // The slot was cleared by its item: the same deadline arms again, and one already past runs now.
    manager->armLayoutMemoryTimer(now() - second, now());
    manager->armLayoutMemoryTimer(now() - second, now());
    queues->runUntilIdle();
    EXPECT_EQ(evaluations(), 1);

    // A different deadline replaces the slot, and the item of each runs its evaluation.
    manager->armLayoutMemoryTimer(now() + 2 * second, now());
    manager->armLayoutMemoryTimer(now() + 3 * second, now());
    queues->advance(3 * second);
    EXPECT_GE(evaluations(), 2);

    // The farthest deadline is clamped, not wrapped round into the past.
    queues->advance(60 * second);
    evaluations();
    manager->armLayoutMemoryTimer(std::numeric_limits<uint64_t>::max(), 0);
    queues->advance(60 * second);
    EXPECT_EQ(evaluations(), 0);
}

TEST_F(ManagerLayoutMemoryTimer, LiveMachineChangesScheduleOneEvaluationAndReadOnlySchedulesNone) {
    queues->runUntilIdle();
    evaluations();
    manager->updateMeshLiveMachines({"machine-b"});
    queues->runUntilIdle();
    EXPECT_EQ(evaluations(), 1);
    manager->updateMeshLiveMachines({"machine-b"});
    queues->runUntilIdle();
    EXPECT_EQ(evaluations(), 0) << "an unchanged set scheduled an evaluation";

    manager->setArrangementReadOnly(true);
    manager->updateMeshLiveMachines({"machine-b", "machine-c"});
    manager->scheduleLayoutMemoryEvaluation();
    manager->armLayoutMemoryTimer(now(), now());
    queues->runUntilIdle();
    EXPECT_EQ(evaluations(), 0) << "evaluated while read-only";
}

}  // namespace
}  // namespace ferrovel
