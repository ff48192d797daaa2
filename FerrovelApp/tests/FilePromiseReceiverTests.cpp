#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "FerrovelApp/DropRouter/FilePromiseReceiver.h"
#include "FerrovelCore/Support/ExceptionBridge.h"
#include "platform/Dispatch/LiveDispatch.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "testsupport/Nanoseconds.h"
#include "testsupport/TemporaryFolder.h"
#include "testsupport/TraceCapture.h"
#include "testsupport/Wait.h"

using namespace ferrovel;
namespace fs = std::filesystem;

namespace {

using ferrovel::nanoseconds::second;

// Every result a receive hands back, so a test can tell one resumption from two.
struct Results {
    std::mutex lock;
    std::vector<FilePromiseReceiveResult> all;
    FilePromiseReceiveContinuation sink() {
        return [this](FilePromiseReceiveResult result) {
            std::lock_guard guard(lock);
            all.push_back(std::move(result));
        };
    }
    size_t count() {
        std::lock_guard guard(lock);
        return all.size();
    }
    FilePromiseReceiveResult only() {
        std::lock_guard guard(lock);
        EXPECT_EQ(all.size(), 1u);
        return all.empty() ? FilePromiseReceiveResult{} : all.front();
    }
};

template <typename Error>
bool holds(const FilePromiseReceiveResult& result) {
    if (result.ok())
        return false;
    try {
        std::rethrow_exception(result.error);
    } catch (const Error&) {
        return true;
    } catch (...) {
        return false;
    }
}

std::shared_ptr<platform::InMemoryFilePromise> promise(
    std::vector<platform::InMemoryFilePromise::File> files) {
    return std::make_shared<platform::InMemoryFilePromise>(std::move(files),
                                                           std::vector<std::string>{"public.data"});
}

AppKitFilePromiseReceiver receiverOver(std::shared_ptr<platform::PlatformFilePromise> source,
                                       std::optional<uint64_t> timeout,
                                       const std::shared_ptr<platform::DispatchQueueFactory>& queues,
                                       std::shared_ptr<DragHostAccessProbe> probe = nullptr,
                                       std::shared_ptr<const platform::Logger> log = nullptr) {
    return AppKitFilePromiseReceiver(std::move(source), timeout, std::move(probe), std::move(log), queues,
                                     queues->clock());
}

const std::optional<uint64_t> bothPaths[] = {std::nullopt, 60 * second};

}  // namespace

// Both paths on a live queue: the files the source wrote come back in the order it finished them,
// and a failing promise beside a good one gives the failure alone, traced with its domain and code.
TEST(FilePromiseReceiver, LiveQueueGivesFilesInFinishingOrderOrTheFailure) {
    auto queues = std::make_shared<platform::LiveDispatchQueueFactory>();
    for (const auto timeout : bothPaths) {
        SCOPED_TRACE(timeout ? "with timeout" : "without timeout");
        testsupport::TemporaryFolder folder;
        const std::string destination = folder.path().string();
        testsupport::TraceCapture trace;

        Results good;
        auto receiver = receiverOver(promise({{"b.txt", "bee"}, {"a.txt", "ay"}}), timeout, queues);
        receiver.receive(destination, CancellationToken::make(), good.sink());
        ASSERT_TRUE(testsupport::waitFor([&] { return good.count() == 1; }));
        const auto received = good.only();
        ASSERT_TRUE(received.ok());
        EXPECT_EQ(received.paths, (std::vector<std::string>{destination + "/b.txt", destination + "/a.txt"}));
        EXPECT_TRUE(fs::exists(destination + "/a.txt"));
        EXPECT_TRUE(trace.has("drag-proxy: promise receive dest=" + destination +
                              " fileNames=[\"b.txt\", \"a.txt\"] fileTypes=[\"public.data\"]"));
        EXPECT_TRUE(trace.has("drag-proxy: promise receive OK urls=[\"b.txt\", \"a.txt\"]"));

        Results mixed;
        platform::InMemoryFilePromise::File failing{
            "bad.txt", "", platform::FilePromiseError("PromiseDomain", 7, "disk full")};
        auto failingReceiver = receiverOver(promise({failing, {"good.txt", "fine"}}), timeout, queues);
        failingReceiver.receive(destination, CancellationToken::make(), mixed.sink());
        ASSERT_TRUE(testsupport::waitFor([&] { return mixed.count() == 1; }));
        const auto failed = mixed.only();
        EXPECT_TRUE(holds<platform::FilePromiseError>(failed));
        EXPECT_TRUE(failed.paths.empty());
        EXPECT_TRUE(trace.has("drag-proxy: promise receive FAILED domain=PromiseDomain code=7 path=" +
                              destination + " underlying=disk full"));
    }
}

// With a 60 s timeout on a manual clock, a source that never writes ends in timedOut 60 s after the
// call into it returned (time the machine slept counts), and a file written afterwards is not added.
TEST(FilePromiseReceiver, TimeoutCountsFromTheWaitersStartAndIgnoresLateFiles) {
    for (const bool sleeps : {false, true}) {
        SCOPED_TRACE(sleeps ? "the machine sleeps half of it" : "awake");
        auto queues = std::make_shared<platform::ManualDispatchQueueFactory>();
        testsupport::TemporaryFolder folder;
        const std::string destination = folder.path().string();
        auto source = promise({{"late.txt", "late", std::nullopt, true}});
        // The call into the source takes 10 s: the timeout starts only once it returned.
        source->setDuringReceive([&] { queues->manualClock()->advance(10 * second); });
        auto receiver = receiverOver(source, 60 * second, queues);
        Results results;
        receiver.receive(destination, CancellationToken::make(), results.sink());
        queues->runUntilIdle();
        if (sleeps)
            queues->manualClock()->advanceSuspended(30 * second);
        queues->advance((sleeps ? 30 : 60) * second - 1);
        EXPECT_EQ(results.count(), 0u);
        queues->advance(1);
        ASSERT_EQ(results.count(), 1u);
        EXPECT_TRUE(holds<DragPromiseReceiveError>(results.only()));

        EXPECT_TRUE(source->releaseHeld());
        queues->runUntilIdle();
        queues->advance(120 * second);
        EXPECT_TRUE(fs::exists(destination + "/late.txt"));
        EXPECT_EQ(results.count(), 1u);
    }
}

// When the barrier decides first, the delivery cancels the timeout: no timer is left to report.
TEST(FilePromiseReceiver, BarrierFirstLeavesNoTimeoutBehind) {
    auto queues = std::make_shared<platform::ManualDispatchQueueFactory>();
    testsupport::TemporaryFolder folder;
    auto receiver = receiverOver(promise({{"one.txt", "1"}}), 60 * second, queues);
    Results results;
    receiver.receive(folder.path().string(), CancellationToken::make(), results.sink());
    queues->runUntilIdle();
    ASSERT_EQ(results.count(), 1u);
    EXPECT_TRUE(results.only().ok());
    EXPECT_FALSE(queues->nextDeadlineNanos().has_value());
}

// Cancelling before the receive starts never asks the source; cancelling while the source is being
// called cancels its open writes. Either way the caller gets OperationCancelled once the barrier ran.
TEST(FilePromiseReceiver, CancellationBeforeOrDuringTheCallGivesTheCancellationError) {
    for (const bool during : {false, true}) {
        SCOPED_TRACE(during ? "during the call" : "before the receive");
        auto queues = std::make_shared<platform::ManualDispatchQueueFactory>();
        testsupport::TemporaryFolder folder;
        const std::string destination = folder.path().string();
        auto source = promise({{"held.txt", "x", std::nullopt, true}, {"quick.txt", "y"}});
        auto token = CancellationToken::make();
        if (during)
            source->setDuringReceive([&] { token->cancel(); });
        else
            token->cancel();
        auto receiver = receiverOver(source, 60 * second, queues);
        Results results;
        receiver.receive(destination, token, results.sink());
        queues->runUntilIdle();
        ASSERT_EQ(results.count(), 1u);
        EXPECT_TRUE(holds<OperationCancelled>(results.only()));
        EXPECT_EQ(source->receiveCount(), during ? 1 : 0);
        source->releaseHeld();
        queues->advance(120 * second);
        EXPECT_FALSE(fs::exists(destination + "/held.txt"));
        EXPECT_EQ(results.count(), 1u);
    }
}

// Whatever the platform call raises (an error of ours or a foreign object) is the receive's error, on
// both paths; the path without timeout traces it under "notch", the other logs the promise failure.
TEST(FilePromiseReceiver, ARaiseInsideThePlatformCallBecomesTheError) {
    struct Case {
        const char* name;
        std::function<void()> raise;
        bool foreign;
    };
    const Case cases[] = {
        {"foreign object", [] { throw 42; }, true},
        {"our error", [] { throw std::runtime_error("broken source"); }, false},
    };
    for (const auto timeout : bothPaths) {
        for (const auto& test : cases) {
            SCOPED_TRACE(std::string(test.name) + (timeout ? " with timeout" : " without timeout"));
            auto queues = std::make_shared<platform::ManualDispatchQueueFactory>();
            testsupport::TemporaryFolder folder;
            testsupport::TraceCapture trace;
            platform::LogCapture logs;
            auto source = promise({{"never.txt", "z"}});
            source->setRaise(test.raise);
            auto log = std::make_shared<platform::Logger>("app.ferrovel", "native-drag-promise");
            auto receiver = receiverOver(source, timeout, queues, nullptr, log);
            Results results;
            receiver.receive(folder.path().string(), CancellationToken::make(), results.sink());
            queues->runUntilIdle();
            ASSERT_EQ(results.count(), 1u);
            const auto result = results.only();
            if (test.foreign)
                EXPECT_TRUE(holds<ObjCExceptionError>(result));
            else
                EXPECT_TRUE(holds<std::runtime_error>(result));
            if (timeout) {
                EXPECT_TRUE(logs.contains("native drag promise failed category=appkit-exception"));
                EXPECT_FALSE(trace.has("promise receive raised"));
            } else {
                EXPECT_TRUE(trace.has("notch: promise receive raised — "));
                EXPECT_FALSE(logs.contains("native drag promise failed"));
            }
            EXPECT_TRUE(trace.has("promise receive FAILED"));
        }
    }
}

// A refused access probe ends the receive with its refusal before the source is asked or a single
// line is traced.
TEST(FilePromiseReceiver, ARefusedProbeEndsTheReceiveSilently) {
    for (const auto timeout : bothPaths) {
        auto queues = std::make_shared<platform::ManualDispatchQueueFactory>();
        testsupport::TemporaryFolder folder;
        testsupport::TraceCapture trace;
        auto source = promise({{"a.txt", "a"}});
        auto probe = DragHostAccessProbe::make(DragHostAccessProbe::Mode::denyAndRecord);
        auto receiver = receiverOver(source, timeout, queues, probe);
        Results results;
        receiver.receive(folder.path().string(), CancellationToken::make(), results.sink());
        queues->runUntilIdle();
        ASSERT_EQ(results.count(), 1u);
        EXPECT_TRUE(holds<DragHostAccessProbe::Denied>(results.only()));
        EXPECT_TRUE(trace.lines().empty());
        EXPECT_EQ(source->receiveCount(), 0);
        EXPECT_EQ(probe->entries(),
                  std::vector<DragHostAccessProbe::Boundary>{DragHostAccessProbe::Boundary::appKitUI});
    }
}

// The state machine on its own: a timeout decided before the caller arrives waits in the state and the
// installation delivers it; results recorded after the outcome change nothing.
TEST(DragPromiseReceiveCompletion, AnOutcomeDecidedEarlyWaitsForTheCaller) {
    using Action = DragPromiseReceiveLifecycle::Action;
    auto state = DragPromiseReceiveCompletion::make();
    EXPECT_EQ(state->cancel(), Action::startQuiescenceWaiter);
    EXPECT_EQ(state->cancel(), Action::none);
    EXPECT_FALSE(state->timedOut().has_value());
    state->record("/late", nullptr);
    Results results;
    auto installation = state->install(results.sink());
    EXPECT_EQ(installation.action, Action::skipReceiver);
    ASSERT_TRUE(installation.delivery.has_value());
    installation.delivery->deliver();
    EXPECT_TRUE(holds<DragPromiseReceiveError>(results.only()));
    EXPECT_FALSE(state->queueQuiesced().has_value());
    EXPECT_EQ(state->terminalAction(), Action::completeTimedOut);
    DragPromiseReceiveLifecycle expected;
    expected.cancelled = expected.waiterStarted = expected.completionEmitted = true;
    EXPECT_EQ(state->lifecycle(), expected);
}
