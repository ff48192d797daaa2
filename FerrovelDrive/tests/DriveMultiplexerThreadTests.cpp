/*
 * Puts one multiplexer under load from many threads and checks the totals once they have all
 * joined. Sends push operation IDs onto a locked queue; the answering thread takes them from the
 * front, replies to some, and advances the clock and reaps every sixteenth turn. Each request has
 * its own counter, so a lost completion shows as 0 and a repeated one as 2 or more.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "FerrovelDrive/Client/DriveMultiplexer.h"

namespace ferrovel {
namespace {

// Eight threads request while another answers some requests, reaps the rest on a moving clock and,
// once the requesters are done, cancels: every completion runs exactly once and nothing stays pending.
TEST(DriveMultiplexerThreads, EveryCompletionRunsOnceUnderRequestsRepliesReapsAndCancel) {
    constexpr int threads = 8;
    constexpr int perThread = 300;
    const UUID share = *UUID::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");

    std::atomic<uint64_t> clock{0};
    std::mutex sentMutex;
    std::deque<DriveOperationID> sent;
    // The clock moves in steps of 500, so a metadata request expires after two steps and a data
    // request after four.
    auto mux = DriveMultiplexer::make(
        16, 1'000, 2'000, 0, [&clock] { return clock.load(); },
        [&](const DriveMessage& message) {
            std::lock_guard lock(sentMutex);
            sent.push_back(*message.operationID());
            // The ID is queued before the failure is reported, so for 14 the answerer's reply and
            // the failed send can compete for one completion.
            return message.operationID()->rawValue % 7 != 0;  // some sends fail
        });

    // Atomics can be neither copied nor moved, so the vector holds pointers to them.
    std::vector<std::unique_ptr<std::atomic<int>>> runs;
    for (int i = 0; i < threads * perThread; ++i)
        runs.push_back(std::make_unique<std::atomic<int>>(0));

    std::atomic<int> requestersDone{0};
    std::atomic<bool> stopAnswering{false};
    std::thread answerer([&] {
        uint64_t turn = 0;
        while (!stopAnswering.load()) {
            std::optional<DriveOperationID> id;
            {
                // Held only while taking an ID. The send callback needs the same mutex, so calling
                // the multiplexer under it could block requesters or deadlock.
                std::lock_guard lock(sentMutex);
                if (!sent.empty()) {
                    id = sent.front();
                    sent.pop_front();
                }
            }
            if (id && id->rawValue % 3 != 0)  // every third is left to the reaper or the cancel
                mux->handleInbound(DriveStatResult{*id, share, {}});
            // Empty turns count too, so time moves on even when nothing is queued.
            if (++turn % 16 == 0) {
                clock.fetch_add(500);
                mux->reapDeadlines();
            }
            if (!id)
                std::this_thread::yield();
        }
    });

    std::vector<std::thread> requesters;
    for (int t = 0; t < threads; ++t) {
        requesters.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                // Thread 2 at i = 5 uses counter 605; no two requests share one, and the vector no
                // longer changes size.
                std::atomic<int>* counter = runs[t * perThread + i].get();
                const DriveMessage message = DriveStatRequest{mux->mintOperationID(), share, 1};
                mux->request(message, i % 2 == 0,
                             [counter](DriveMultiplexer::Outcome) { counter->fetch_add(1); });
                // Multiples of 32 are even, so this touches data requests only, some perhaps
                // already finished.
                if (i % 32 == 0)
                    mux->noteDataProgress(*message.operationID());
            }
            requestersDone.fetch_add(1);
        });
    }
    for (auto& requester : requesters)
        requester.join();
    // Stopping may leave IDs in the queue; their requests get their completion from cancelAll, if
    // not earlier.
    stopAnswering.store(true);
    answerer.join();
    mux->cancelAll(DriveMultiplexer::Error::offline);

    EXPECT_EQ(mux->pendingCount(), 0u);
    int wrong = 0;
    for (const auto& counter : runs)
        wrong += counter->load() != 1;
    EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace ferrovel
