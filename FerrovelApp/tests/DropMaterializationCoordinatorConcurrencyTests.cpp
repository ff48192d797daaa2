/*
 * Races materialize against cancel, or against a second key, for 200 rounds. In each round the
 * main thread builds a fresh coordinator, releases four workers through the start barrier, meets
 * them again at the finish barrier and checks what they got. The barriers also stand in for a
 * lock: coordinator, got and round are written by the main thread while the workers are held
 * between finish and the next start, and in between a worker writes only its own slot of got.
 */
#include <gtest/gtest.h>

#include <barrier>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "FerrovelApp/CrossedDrop/DropMaterializationCoordinator.h"
#include "FerrovelApp/tests/RecordingIncomingDrop.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "testsupport/TemporaryFolder.h"

using namespace ferrovel;
namespace fs = std::filesystem;

// Three threads materialize the same key while a fourth cancels the drag (or materializes another key).
// Whatever the order: every thread that got an item got the same one, it is the one the coordinator
// lists unless the cancel came first, and once the drag ends every admission ticket is back.
TEST(DropMaterializationCoordinatorConcurrency, OneItemPerKeyUnderRacingCallsAndCancels) {
    testsupport::TemporaryFolder temporary{"ferrovel-coordinator-race"};
    platform::ManualDispatchQueueFactory dispatch;
    const auto files = std::make_shared<platform::PosixFileCalls>();
    const auto probe = DragHostAccessProbe::make(DragHostAccessProbe::Mode::allowAndRecord);
    constexpr int rounds = 200;
    constexpr int threads = 4;

    std::shared_ptr<DropMaterializationCoordinator> coordinator;
    std::vector<std::shared_ptr<DropMaterialization>> got(threads);
    int round = 0;
    // One more than the workers, because the main thread is the fifth party: nobody passes start
    // until the round is set up, nor finish until its calls have returned.
    std::barrier start(threads + 1);
    std::barrier finish(threads + 1);
    std::vector<std::thread> workers;
    for (int worker = 0; worker < threads; ++worker) {
        workers.emplace_back([&, worker] {
            for (int r = 0; r < rounds; ++r) {
                start.arrive_and_wait();
                // The shared round can be read without a lock here, since the main thread changes
                // it only after finish and before the next start.
                const DragSessionID session{1, static_cast<uint64_t>(round) + 1};
                if (worker < 3)
                    got[worker] =
                        coordinator->materialize({session, 1, DragRepresentationID{1}}, "a.txt", 1, false);
                else if (round % 2 == 0)
                    coordinator->cancel();
                else
                    got[worker] =
                        coordinator->materialize({session, 2, DragRepresentationID{1}}, "b.txt", 1, false);
                finish.arrive_and_wait();
            }
        });
    }
    for (round = 0; round < rounds; ++round) {
        const DragSessionID session{1, static_cast<uint64_t>(round) + 1};
        auto store = DragStagedFileStore::make(session, probe, temporary.path() / "Received",
                                               temporary.path() / "CrossedDrops", files);
        auto admission = DropAdmissionController::make([] { return std::optional<uint64_t>(); });
        coordinator =
            DropMaterializationCoordinator::make({session,
                                                  probe,
                                                  store,
                                                  admission,
                                                  std::make_shared<testsupport::RecordingPublisher>(),
                                                  {},
                                                  files},
                                                 dispatch);
        // In even rounds worker 3 cancels and writes no slot, so an item left from the round
        // before would otherwise pass for a new result.
        std::fill(got.begin(), got.end(), nullptr);
        start.arrive_and_wait();
        finish.arrive_and_wait();

        SCOPED_TRACE(round);
        const auto listed = coordinator->materialization({session, 1, DragRepresentationID{1}});
        std::shared_ptr<DropMaterialization> first;
        for (int worker = 0; worker < 3; ++worker) {
            // Null is expected in even rounds, where the cancel may come first. The checks are
            // EXPECT, not ASSERT: returning from the body here would destroy joinable threads,
            // which terminates the process.
            if (!got[worker])
                continue;
            if (!first)
                first = got[worker];
            EXPECT_EQ(got[worker], first);
        }
        // Odd rounds have no cancel, so the three calls for one key must all succeed, and so must
        // worker 3's call for the other key.
        if (round % 2 == 1) {
            EXPECT_TRUE(listed);
            EXPECT_TRUE(got[0] == listed && got[1] == listed && got[2] == listed);
            EXPECT_TRUE(got[3]);
        }
        coordinator->abandonAll();
        // Every ticket is back: four more are admitted.
        for (size_t n = 0; n < DropAdmissionController::maximumConcurrentTickets; ++n)
            EXPECT_NO_THROW(admission->admit(1, false));
        got.assign(threads, nullptr);
        coordinator.reset();
        dispatch.runUntilIdle();
    }
    for (auto& worker : workers)
        worker.join();
}
