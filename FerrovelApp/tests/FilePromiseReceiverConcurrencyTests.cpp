/*
 * Races the ways a file promise receive can end and checks that its caller hears back exactly
 * once. The first test drives the completion state directly from four threads and compares the
 * delivered result with the terminal action the state stored. The second runs whole receivers on
 * live queues with real files, and counts only the resumptions, since any outcome is legitimate
 * there.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <latch>
#include <memory>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "FerrovelApp/DropRouter/FilePromiseReceiver.h"
#include "platform/Dispatch/LiveDispatch.h"
#include "testsupport/TemporaryFolder.h"
#include "testsupport/Wait.h"

using namespace ferrovel;
using Action = DragPromiseReceiveLifecycle::Action;

namespace {

// The value none stands for a caller that has not been resumed yet.
enum class Ended { none, success, failure, cancelled, timedOut };

// The error is an exception pointer, so its type can only be told by rethrowing it. Anything that
// is neither a cancellation nor a receive error, such as the runtime_error recorded below, counts
// as a failure.
Ended endedAs(const FilePromiseReceiveResult& result) {
    if (result.ok())
        return Ended::success;
    try {
        std::rethrow_exception(result.error);
    } catch (const OperationCancelled&) {
        return Ended::cancelled;
    } catch (const DragPromiseReceiveError&) {
        return Ended::timedOut;
    } catch (...) {
        return Ended::failure;
    }
}

}  // namespace

// The installation (with its reader calls), the cancellation, the barrier and the timeout of one
// receive race from four threads, in a random order each round. The waiter starts exactly once, the
// caller is resumed exactly once, and the outcome is the terminal action that was stored first.
TEST(FilePromiseReceiverConcurrency, TheCallerIsResumedOnceWithTheFirstTerminalAction) {
    // The fixed seed repeats the same choices and delays in every run; the interleaving of the
    // threads still varies.
    std::mt19937 random(20261219);
    constexpr int rounds = 2000;
    for (int round = 0; round < rounds; ++round) {
        auto state = DragPromiseReceiveCompletion::make();
        std::atomic<int> resumed{0};
        std::atomic<Ended> ended{Ended::none};
        std::atomic<int> waiterStarts{0};
        // All random values are drawn before the threads start, because the generator is not
        // synchronized.
        const bool failing = random() % 2 == 0;
        const bool cancels = random() % 2 == 0;
        const int spin[4] = {static_cast<int>(random() % 64), static_cast<int>(random() % 64),
                             static_cast<int>(random() % 64), static_cast<int>(random() % 64)};
        // An empty delivery means there is nothing to hand over from this call, for instance
        // because the other side has already decided the outcome.
        auto deliver = [](std::optional<DragPromiseReceiveCompletion::Delivery> delivery) {
            if (delivery)
                delivery->deliver();
        };
        auto pause = [](int n) {
            for (int i = 0; i < n; ++i)
                std::atomic_signal_fence(std::memory_order_seq_cst);
        };
        // The latch counts the four threads, so none goes ahead until all are running and the
        // delays alone stagger them.
        std::latch start(4);
        std::thread installer([&] {
            start.arrive_and_wait();
            pause(spin[0]);
            // If the canceller started the waiter early, the timeout or barrier may have decided
            // before this call. The outcome then waited in the state and comes back here as a
            // delivery, which the installer must hand over itself.
            auto installation = state->install([&](FilePromiseReceiveResult result) {
                ended = endedAs(result);
                ++resumed;
            });
            if (installation.delivery)
                installation.delivery->deliver();
            if (installation.action == Action::startReceiver) {
                state->record("/a", nullptr);
                if (failing)
                    state->record("/b", std::make_exception_ptr(std::runtime_error("failed")));
            }
            // This runs even when the receiver was skipped. Either this call or the cancellation
            // is told to start the waiter, never both, which the count of 1 below checks.
            if (state->finishReceiverScheduling() == Action::startQuiescenceWaiter)
                ++waiterStarts;
        });
        std::thread canceller([&] {
            start.arrive_and_wait();
            pause(spin[1]);
            if (cancels && state->cancel() == Action::startQuiescenceWaiter)
                ++waiterStarts;
        });
        // The barrier and the timeout run once the waiter started, as they do in the receiver.
        std::thread barrier([&] {
            start.arrive_and_wait();
            // The loop ends only because the installer or the canceller starts the waiter.
            while (waiterStarts.load() == 0)
                std::this_thread::yield();
            pause(spin[2]);
            deliver(state->queueQuiesced());
        });
        std::thread timeout([&] {
            start.arrive_and_wait();
            while (waiterStarts.load() == 0)
                std::this_thread::yield();
            pause(spin[3]);
            deliver(state->timedOut());
        });
        installer.join();
        canceller.join();
        barrier.join();
        timeout.join();

        ASSERT_EQ(waiterStarts.load(), 1) << round;
        ASSERT_EQ(resumed.load(), 1) << round;
        const auto lifecycle = state->lifecycle();
        const auto terminal = state->terminalAction();
        ASSERT_TRUE(terminal.has_value());
        // A barrier that comes after the timeout leaves this flag unset, so the flag tells which
        // of the two won.
        if (lifecycle.queueQuiesced) {
            // Cancellation outranks a recorded failure. The lifecycle's flag is read instead of
            // `cancels`, because a cancellation that arrives after the outcome must not change it.
            const Ended expected = lifecycle.cancelled ? Ended::cancelled
                                   : failing           ? Ended::failure
                                                       : Ended::success;
            ASSERT_EQ(ended.load(), expected) << round;
            ASSERT_EQ(*terminal,
                      lifecycle.cancelled ? Action::completeCancelled : Action::completeReceiverResult);
        } else {
            ASSERT_EQ(ended.load(), Ended::timedOut) << round;
            ASSERT_EQ(*terminal, Action::completeTimedOut);
        }
    }
}

// The whole receiver on live queues: files arrive, the timeout runs out and the caller cancels, all at
// once. Every receive resumes its caller exactly once.
TEST(FilePromiseReceiverConcurrency, LiveReceivesResumeOnceUnderRacingCancelAndTimeout) {
    auto queues = std::make_shared<platform::LiveDispatchQueueFactory>(3);
    testsupport::TemporaryFolder folder;
    std::mt19937 random(7);
    constexpr int rounds = 300;
    // Atomics cannot be copied or moved, so the vector gets its full size at once; every count
    // starts at zero.
    std::vector<std::atomic<int>> resumed(rounds);
    std::vector<std::shared_ptr<platform::InMemoryFilePromise>> sources;
    for (int round = 0; round < rounds; ++round) {
        const auto directory = folder.path() / std::to_string(round);
        std::filesystem::create_directories(directory);
        // One file is held back until it is released and the other is written at once, so a
        // receive can be caught half finished.
        auto source =
            std::make_shared<platform::InMemoryFilePromise>(std::vector<platform::InMemoryFilePromise::File>{
                {"held.txt", "h", std::nullopt, true}, {"now.txt", "n"}});
        sources.push_back(source);
        auto token = CancellationToken::make();
        // The timeout is between 0 and 199,999 nanoseconds, short enough to compete with the
        // cancellation and the file writes.
        AppKitFilePromiseReceiver receiver(source, random() % 200'000, nullptr, nullptr, queues,
                                           queues->clock());
        // Both threads start before the receive, so the cancellation and the release can land
        // before, during or after it.
        std::thread canceller([token] { token->cancel(); });
        std::thread releaser([source] { source->releaseHeld(); });
        // The round is captured by value because the callback may run after this iteration has
        // ended.
        receiver.receive(directory.string(), token,
                         [&resumed, round](FilePromiseReceiveResult) { ++resumed[round]; });
        canceller.join();
        releaser.join();
        // The releaser may have run before the file was held, so a second release makes sure it
        // does not stay open.
        source->releaseHeld();
    }
    // This wait proves only that each caller was resumed at least once; the exact count is checked
    // after the queues are shut down, where a second resumption would show as 2.
    ASSERT_TRUE(testsupport::waitFor([&] {
        for (auto& count : resumed)
            if (count.load() == 0)
                return false;
        return true;
    }));
    queues->shutDown();
    for (int round = 0; round < rounds; ++round)
        EXPECT_EQ(resumed[round].load(), 1) << round;
}
