// The manager's layout-memory scheduling: one evaluation per armed deadline, the timer slot, the
// live-machine reports, and nothing at all while the arrangement is read-only.
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "FerrovelCore/tests/MeshTestSupport.h"
#include "FerrovelNet/Mesh/MeshLayoutMemoryStore.h"
#include "FerrovelNet/tests/ManagerTestSupport.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "testsupport/Nanoseconds.h"

namespace ferrovel {
namespace {

using ferrovel::nanoseconds::second;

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

// Layout memory in the process, running a hook once at the next write: the manager writes a changed
// memory before it commits the layout the evaluation recalled.
class HookedLayoutMemoryStore final : public MeshLayoutMemoryStore {
public:
    explicit HookedLayoutMemoryStore(MeshLayoutMemory initial) : memory_(std::move(initial)) {}
    std::optional<MeshLayoutMemory> load() override { return memory_; }
    void store(const MeshLayoutMemory& memory) override {
        memory_ = memory;
        if (auto hook = std::exchange(beforeNextWrite, nullptr))
            hook();
    }
    std::function<void()> beforeNextWrite;

private:
    MeshLayoutMemory memory_;
};

// Machine-b plugs in its second display below its first. The memory remembers these three screens with B
// right of A; the document has B left of A, so A, the Mac whose screens did not change, recalls the layout.
// Between the recall's snapshot and its commit, A's own display may grow over where B is recalled.
TEST(ManagerLayoutMemoryRecall, CommitsTheRememberedLayoutOrTracesTheSkipWhenTheCommitIsRefused) {
    const ScreenID a1(MachineID("machine-a"), "A1", "1:1:1"), b1(MachineID("machine-b"), "B1", "2:2:2"),
        b2(MachineID("machine-b"), "B2", "3:3:3");
    const std::vector<MeshSeat> remembered{{a1, 0, 0}, {b1, 1000, 0}, {b2, 1000, 800}};
    const MeshLayoutMemory memory{{{MeshScreenSet({a1, b1, b2}), remembered, 1}}, 1};
    const auto localDisplay = [](double width) {
        return std::vector<ferrovel::Display>{ferrovel::Display{DisplayID(1), Rect(Point{0, 0}, width, 800)}};
    };
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "refused" : "committed");
        auto queues = std::make_shared<platform::ManualDispatchQueueFactory>(second);
        auto pins = std::make_shared<InMemoryPinStore>();
        pins->add(PinnedPeer{"machine-b", TLSFingerprint{Bytes(32, 0x22)}, "Mac machine-b"});
        auto layouts = std::make_shared<HookedLayoutMemoryStore>(memory);
        managertest::ManagerStores stores;
        stores.pins = pins;
        stores.layoutMemory = layouts;
        auto manager = managertest::makeManager("machine-a", queues, nullptr, stores);

        manager->updateLocalDisplays(localDisplay(1000));
        manager->updateLocalScreenIdentities({WireScreenIdentity{1, "A1", "1:1:1"}});
        ASSERT_TRUE(manager->commitMeshSeat(b1, Point{-1000, 0}));
        ASSERT_TRUE(manager->commitMeshSeat(b2, Point{-1000, 800}));
        manager->updateMeshLiveMachines({"machine-b"});
        manager->storePeerScreenIdentities("machine-b", {WireScreenIdentity{1, "B1", "2:2:2"}});
        manager->recordPeerDisplays("machine-b", {WireDisplay{1, 0, 0, 1000, 800, 200}});
        manager->refreshMeshConfiguration();
        queues->advance(10 * second);

        manager->storePeerScreenIdentities(
            "machine-b", {WireScreenIdentity{1, "B1", "2:2:2"}, WireScreenIdentity{2, "B2", "3:3:3"}});
        manager->recordPeerDisplays(
            "machine-b", {WireDisplay{1, 0, 0, 1000, 800, 200}, WireDisplay{2, 0, 800, 1000, 800, 200}});
        manager->refreshMeshConfiguration();
        const auto before = manager->meshArrangementDocument();
        ASSERT_TRUE(before);
        if (refused)
            layouts->beforeNextWrite = [&] { manager->updateLocalDisplays(localDisplay(1500)); };
        mesh_test::TraceCapture trace;
        queues->advance(10 * second);

        const auto lines = trace.messages();
        const auto traced = [&](const std::string& start, const std::string& end) {
            return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
                return line.starts_with(start) && line.ends_with(end);
            });
        };
        const auto after = manager->meshArrangementDocument();
        if (refused) {
            EXPECT_TRUE(
                traced("memory skip key=",
                       " reason=refused \xE2\x80\x94 sizes moved between the snapshot and the commit"))
                << ::testing::PrintToString(lines);
            EXPECT_FALSE(traced("memory recall", ""));
            EXPECT_EQ(after, before);
        } else {
            EXPECT_TRUE(traced("memory recall key=", "")) << ::testing::PrintToString(lines);
            ASSERT_TRUE(after);
            EXPECT_EQ(after->seats(), remembered);
            EXPECT_GT(after->stamp.revision, before->stamp.revision);
        }
        manager->stop();
        queues->runUntilIdle();
    }
}

}  // namespace
}  // namespace ferrovel
