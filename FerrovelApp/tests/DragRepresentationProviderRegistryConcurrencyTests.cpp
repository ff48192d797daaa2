/*
 * Races four ways of ending one provider request and counts how often its completion and the
 * finished callback run. The main thread builds a new bulk registry, provider registry and request
 * for each round, then opens the `start` barrier; four workers act at once and meet it again at
 * `finish`. The shared variables are plain ones: the main thread writes them while the workers
 * wait at `start`, and the workers read them between the two barriers.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "FerrovelApp/CrossedDrop/DragRepresentationProviderRegistry.h"
#include "FerrovelApp/DragGestureOwner/DragClock.h"
#include "FerrovelApp/tests/DragRepresentationRigs.h"
#include "FerrovelNet/Bulk/DragBulkReceiveRegistry.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "platform/Log/Logger.h"

using namespace ferrovel;
using namespace ferrovel::representation_rigs;

namespace {

// The failures the races log on purpose would bury the output.
struct QuietLog {
    // Initialized before the constructor body raises the level, so it keeps the level that was set
    // outside the test.
    const platform::LogLevel previous = platform::Logger::minimumLevel();
    QuietLog() { platform::Logger::setMinimumLevel(platform::LogLevel::fault); }
    ~QuietLog() { platform::Logger::setMinimumLevel(previous); }
};

}  // namespace

// The inline answer, the bulk transfer's end, the deadline and the drag's cancellation all reach one
// request at once from four threads. Whichever wins, the request completes exactly once, and the
// finished callback hears of it once.
TEST(DragRepresentationProviderRegistryConcurrency, OneRequestCompletesOnceWhateverRaces) {
    // Declared first and so destroyed last: the log level comes back after everything else in the
    // test is gone.
    const QuietLog quiet;
    constexpr int rounds = 10'000;
    constexpr int threads = 4;
    const MachineID peer{"source-mac"};
    const Bytes bytes = bytesOf("four");
    const auto ids = std::make_shared<SystemDragIDGenerator>(
        DragHostAccessProbe::make(DragHostAccessProbe::Mode::allowAndRecord));
    // Keeps the deadlines the registry arms, so that a worker can fire one by hand instead of
    // waiting for time to pass.
    const auto deadlines = std::make_shared<HeldDeadlines>();
    const auto files = std::make_shared<platform::PosixFileCalls>();
    platform::ManualDispatchQueueFactory dispatch;

    std::shared_ptr<DragRepresentationProviderRegistry> registry;
    std::shared_ptr<DragBulkReceiveRegistry> bulk;
    std::function<void()> deadline;
    DragProviderRequestID requestID;
    uint64_t transferID = 0;
    std::atomic<int> completions{0};
    std::atomic<int> finished{0};
    // Five parties: the four workers and the main thread. With a smaller count a round could begin
    // before the main thread had finished setting it up.
    std::barrier start(threads + 1);
    std::barrier finish(threads + 1);
    std::vector<std::thread> workers;
    for (int worker = 0; worker < threads; ++worker) {
        // `worker` is captured by value because the loop variable changes and goes away while the
        // thread runs; the rest is shared by reference.
        workers.emplace_back([&, worker] {
            for (int round = 0; round < rounds; ++round) {
                start.arrive_and_wait();
                switch (worker) {
                    case 0:
                        registry->completeInline(requestID, bytes);
                        break;
                    case 1:
                        // Chunk and end come from one worker because records of a transfer have an
                        // order. The start record was handled before the race, so this is the last
                        // part of a transfer already under way.
                        bulk->handle(BulkChunk{transferID, 0, bytes}, peer);
                        bulk->handle(BulkEnd{transferID, digestOf(bytes)}, peer);
                        break;
                    case 2:
                        if (deadline)
                            deadline();
                        break;
                    default:
                        registry->cancel(session, generation);
                        break;
                }
                finish.arrive_and_wait();
            }
        });
    }
    int failedRounds = 0;
    for (int round = 0; round < rounds; ++round) {
        // Both counters are cleared before the request exists, so that whatever they show at the
        // end belongs to this round.
        completions = 0;
        finished = 0;
        deadlines->clear();
        // The clock given to the bulk registry stands still at 0, so its stall timeout cannot end
        // a transfer as an unplanned fifth contender.
        bulk = DragBulkReceiveRegistry::make(
            4, DragBulkReceiveRegistry::defaultStallTimeoutNanos, std::nullopt, [] { return uint64_t{0}; },
            dispatch);
        // A registry admits a representation for one on-demand request, so each round needs a new
        // one to ask for representation 1 again.
        registry = DragRepresentationProviderRegistry::make(
            {manifestOf({descriptor(1, DragStorageClass::promisedFile)}), DragRepresentationCache::make(),
             ids, bulk, peer, deadlines, files});
        registry->setProviderFinishedCallback([&](DragProviderRequestID, bool) { ++finished; });
        const auto request =
            registry->request(session, generation, itemID, DragRepresentationID{1},
                              [&](const DragRepresentationProviderResult&) { ++completions; });
        requestID = request.requestID;
        // Different in each round and starting from 1, so the IDs run from 1 to 10,000.
        transferID = static_cast<uint64_t>(round) + 1;
        auto receiver = std::make_shared<RecordingReceiver>();
        ASSERT_TRUE(registry->attachReceiver(receiver, requestID));
        // Bound to the request before the start record is handled, so the worker's chunk and end
        // go straight to this receiver.
        ASSERT_TRUE(
            registry->acceptProviderBulk(requestID, transferID, bytes.size(), digestOf(bytes), receiver));
        bulk->handle(BulkStart{transferID, 0, 1, 0, "rep", "public.data", bytes.size(),
                               BulkOrigin::nativeDragRepresentation, 0, 0},
                     peer);
        deadline = deadlines->takeLatest();  // the 10-second one, armed with no progress yet
        start.arrive_and_wait();
        finish.arrive_and_wait();
        // Read after `finish`, when all four calls have returned. Zero would mean a lost answer
        // and two a repeated one. A bad round is counted and the loop goes on, because the workers
        // expect to meet the main thread in every round.
        if (completions != 1 || finished != 1)
            ++failedRounds;
        // Dropped while the workers are held at the next `start`, so none of them can be inside
        // these objects.
        deadline = nullptr;
        registry.reset();
        bulk.reset();
    }
    for (auto& worker : workers)
        worker.join();
    EXPECT_EQ(failedRounds, 0);
}
