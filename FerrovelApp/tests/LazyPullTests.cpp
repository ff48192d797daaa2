#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "FerrovelApp/Clipboard/LazyFileProvider.h"
#include "FerrovelApp/Clipboard/LazyPullRegistry.h"
#include "FerrovelApp/Clipboard/PullTimeoutState.h"
#include "FerrovelCore/Support/DebugTrace.h"
#include "platform/Dispatch/LiveDispatch.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "testsupport/Nanoseconds.h"
#include "testsupport/Wait.h"

using namespace ferrovel;

namespace {

using ferrovel::nanoseconds::ms;
using ferrovel::nanoseconds::second;
const PullKey2 pullKey{77, 1};
const std::filesystem::path landedPath = "/pulls/report.pdf";

// A wait in virtual time: the test's queues run while the paste waits, 10 ms at a time, until the
// semaphore is signalled or the bound has passed.
LazyFileProvider::Wait manualWait(platform::ManualDispatchQueueFactory& queues) {
    return [&queues](PullSemaphore& semaphore, uint64_t bound) {
        const uint64_t deadline = queues.manualClock()->uptimeNanos() + bound;
        for (;;) {
            if (semaphore.tryAcquire())
                return true;
            const uint64_t now = queues.manualClock()->uptimeNanos();
            if (now >= deadline)
                return false;
            queues.advance(std::min<uint64_t>(10 * ms, deadline - now));
        }
    };
}

struct ProviderRig {
    std::shared_ptr<LazyPullRegistry> registry = std::make_shared<LazyPullRegistry>();
    std::atomic<int> requests{0};
    std::shared_ptr<LazyFileProvider> make(bool waits, LazyFileProvider::Wait wait, PullKey2 k = pullKey) {
        return LazyFileProvider::make(
            k, registry, [this](uint64_t, int64_t) { ++requests; },
            LazyFileProvider::defaultLocalBackstopSeconds, waits, std::move(wait), [] { return false; });
    }
};

TEST(LazyFileProvider, OnlyTheFileURLTypeDoesAnything) {
    for (bool waits : {true, false}) {
        ProviderRig rig;
        auto provider = rig.make(waits, [](PullSemaphore&, uint64_t) -> bool {
            ADD_FAILURE() << "waited";
            return false;
        });
        for (auto type :
             {lazyFilePasteboardType, std::string_view("public.utf8-plain-text"), std::string_view("")})
            EXPECT_EQ(provider->provideData(type), std::nullopt) << type;
        EXPECT_EQ(rig.requests, 0);
        EXPECT_EQ(rig.registry->probe(pullKey),
                  LazyPullRegistry::RequestProbe(LazyPullRegistry::RequestNow{}));
    }
}

TEST(LazyFileProvider, AFileLandingAfterTheBackstopServesTheNextPaste) {
    platform::ManualDispatchQueueFactory queues;
    ProviderRig rig;
    auto provider = rig.make(true, manualWait(queues));
    queues.mainQueue()->asyncAfter(2500 * ms, [&] { rig.registry->resolve(pullKey, landedPath); });

    std::vector<std::string> traces;
    const auto saved = DebugTrace::configuration();
    DebugTrace::configure(true, [&](const std::string& category, const std::string& message) {
        traces.push_back(category + ": " + message);
    });
    EXPECT_EQ(provider->provideData(fileURLPasteboardType), std::nullopt);
    DebugTrace::configure(saved.first, saved.second);
    EXPECT_EQ(queues.manualClock()->uptimeNanos(), 2 * second);
    EXPECT_EQ(rig.requests, 1);
    EXPECT_EQ(traces, (std::vector<std::string>{"clip: provider FIRED offerID=77 idx=1 isMain=false"}));

    queues.advance(second);
    EXPECT_EQ(provider->provideData(fileURLPasteboardType), landedPath);
    EXPECT_EQ(queues.manualClock()->uptimeNanos(), 3 * second);
    EXPECT_EQ(rig.requests, 1);

    // A paste whose file lands within the backstop gets it from that same paste.
    ProviderRig second;
    auto quick = second.make(true, manualWait(queues));
    queues.mainQueue()->asyncAfter(1500 * ms, [&] { second.registry->resolve(pullKey, landedPath); });
    EXPECT_EQ(quick->provideData(fileURLPasteboardType), landedPath);
    EXPECT_EQ(queues.manualClock()->uptimeNanos(), 4500 * ms);
}

TEST(LazyFileProvider, ALargeFileIsRequestedOnceAndAnsweredOnlyOnceLanded) {
    ProviderRig rig;
    auto provider = rig.make(false, nullptr);
    EXPECT_EQ(provider->provideData(fileURLPasteboardType), std::nullopt);
    EXPECT_EQ(rig.requests, 1);
    EXPECT_EQ(provider->provideData(fileURLPasteboardType), std::nullopt);
    EXPECT_EQ(rig.requests, 1);
    rig.registry->resolve(pullKey, landedPath);
    EXPECT_EQ(provider->provideData(fileURLPasteboardType), landedPath);
    EXPECT_EQ(rig.requests, 1);
    // A pull given up is asked for again by the next paste; a cleared result is gone.
    const PullKey2 other{77, 2};
    auto second = rig.make(false, nullptr, other);
    EXPECT_EQ(second->provideData(fileURLPasteboardType), std::nullopt);
    rig.registry->resolve(other, std::nullopt);
    EXPECT_EQ(second->provideData(fileURLPasteboardType), std::nullopt);
    EXPECT_EQ(rig.requests, 3);
    rig.registry->clearResult(pullKey);
    EXPECT_EQ(rig.registry->cachedResult(pullKey), std::nullopt);
}

// What a request that does not block was answered, and how often.
struct Answers {
    std::vector<std::optional<std::filesystem::path>> given;
    LazyFileProvider::Answer answer() {
        return [this](std::optional<std::filesystem::path> url) { given.push_back(std::move(url)); };
    }
};

TEST(LazyFileProvider, ARequestThatDoesNotBlockIsAnsweredOnceWhenTheFileLandsWhateverItsSize) {
    for (bool waits : {true, false}) {
        SCOPED_TRACE(waits ? "small file" : "large file");
        ProviderRig rig;
        auto provider = rig.make(waits, [](PullSemaphore&, uint64_t) -> bool {
            ADD_FAILURE() << "blocked";
            return false;
        });
        Answers other;
        EXPECT_EQ(provider->requestData(lazyFilePasteboardType, other.answer()), nullptr);
        EXPECT_EQ(other.given, (std::vector<std::optional<std::filesystem::path>>{std::nullopt}));
        EXPECT_EQ(rig.requests, 0);

        Answers first;
        Answers second;
        auto pending = provider->requestData(fileURLPasteboardType, first.answer());
        auto alongside = provider->requestData(fileURLPasteboardType, second.answer());
        ASSERT_TRUE(pending && alongside);
        EXPECT_EQ(rig.requests, 1) << "two pastes of one file ask for it once";
        EXPECT_TRUE(first.given.empty());
        rig.registry->resolve(pullKey, landedPath);
        EXPECT_EQ(first.given, (std::vector<std::optional<std::filesystem::path>>{landedPath}));
        EXPECT_EQ(second.given, (std::vector<std::optional<std::filesystem::path>>{landedPath}));
        pending->giveUp();
        EXPECT_EQ(first.given.size(), 1u) << "answered twice";

        // Landed: the next paste is answered at once, from the cache.
        Answers later;
        EXPECT_EQ(provider->requestData(fileURLPasteboardType, later.answer()), nullptr);
        EXPECT_EQ(later.given, (std::vector<std::optional<std::filesystem::path>>{landedPath}));
        EXPECT_EQ(rig.requests, 1);
    }
}

TEST(LazyFileProvider, AGivenUpRequestAnswersNoneAndOnlyASmallFileIsAskedForAgain) {
    for (bool waits : {true, false}) {
        SCOPED_TRACE(waits ? "small file" : "large file");
        ProviderRig rig;
        std::vector<PullKey2> early;
        rig.registry->setOnEarlyPaste([&](const PullKey2& key) { early.push_back(key); });
        auto provider = rig.make(waits, nullptr);
        Answers first;
        auto pending = provider->requestData(fileURLPasteboardType, first.answer());
        ASSERT_TRUE(pending);
        EXPECT_TRUE(early.empty()) << "told before the paste gave up";
        pending->giveUp();
        pending->giveUp();
        EXPECT_EQ(first.given, (std::vector<std::optional<std::filesystem::path>>{std::nullopt}));
        EXPECT_EQ(early, std::vector<PullKey2>{pullKey}) << "the paste went without its file";

        // A small file's request is forgotten, as after a blocking wait that ran out; a large one's
        // pull goes on, and the next paste waits for it without asking again.
        Answers next;
        auto again = provider->requestData(fileURLPasteboardType, next.answer());
        EXPECT_EQ(rig.requests, waits ? 2 : 1);
        rig.registry->resolve(pullKey, landedPath);
        EXPECT_EQ(next.given, (std::vector<std::optional<std::filesystem::path>>{landedPath}));
        EXPECT_EQ(first.given.size(), 1u);
        // Answered with the file, given up or not: nothing early about it.
        again->giveUp();
        EXPECT_EQ(early.size(), 1u);
    }
}

TEST(LazyFileProvider, APullThatCannotStartAnswersTheRequestAtOnce) {
    auto registry = std::make_shared<LazyPullRegistry>();
    // The request sender resolves the key with no file, as when no session with the peer is up.
    auto provider = LazyFileProvider::make(
        pullKey, registry, [&](uint64_t, int64_t) { registry->resolve(pullKey, std::nullopt); },
        LazyFileProvider::defaultLocalBackstopSeconds, false, nullptr, nullptr);
    Answers answers;
    auto pending = provider->requestData(fileURLPasteboardType, answers.answer());
    EXPECT_EQ(answers.given, (std::vector<std::optional<std::filesystem::path>>{std::nullopt}));
    if (pending)
        pending->giveUp();
    EXPECT_EQ(answers.given.size(), 1u);
}

TEST(LazyFileProvider, ABlockingRequestWithNoTimeLeftAsksWithoutWaitingOrForgetting) {
    ProviderRig rig;
    auto provider = rig.make(true, [](PullSemaphore&, uint64_t) -> bool {
        ADD_FAILURE() << "waited";
        return false;
    });
    EXPECT_EQ(provider->provideData(fileURLPasteboardType, 0), std::nullopt);
    EXPECT_EQ(provider->provideData(fileURLPasteboardType, 0), std::nullopt);
    EXPECT_EQ(rig.requests, 1);
    rig.registry->resolve(pullKey, landedPath);
    EXPECT_EQ(provider->provideData(fileURLPasteboardType, 0), landedPath);
}

TEST(LazyPullRegistry, AWakerIsCalledOnceUnlessTakenBack) {
    LazyPullRegistry registry;
    std::vector<std::optional<std::filesystem::path>> first;
    std::vector<std::optional<std::filesystem::path>> second;
    auto one = registry.listen(pullKey, [&](const auto& url) { first.push_back(url); });
    auto two = registry.listen(pullKey, [&](const auto& url) { second.push_back(url); });
    ASSERT_TRUE(std::holds_alternative<LazyPullRegistry::Listening>(one));
    ASSERT_TRUE(std::holds_alternative<LazyPullRegistry::Listening>(two));
    EXPECT_TRUE(std::get<LazyPullRegistry::Listening>(one).shouldRequest);
    EXPECT_FALSE(std::get<LazyPullRegistry::Listening>(two).shouldRequest);
    EXPECT_TRUE(registry.stopListening(pullKey, std::get<LazyPullRegistry::Listening>(two).id));
    EXPECT_FALSE(registry.stopListening(pullKey, std::get<LazyPullRegistry::Listening>(two).id));

    // A pull that ended without its file wakes the waker empty-handed and is forgotten.
    registry.resolve(pullKey, std::nullopt);
    EXPECT_EQ(first, (std::vector<std::optional<std::filesystem::path>>{std::nullopt}));
    EXPECT_TRUE(second.empty());
    EXPECT_FALSE(registry.stopListening(pullKey, std::get<LazyPullRegistry::Listening>(one).id));
    auto three = registry.listen(pullKey, [&](const auto& url) { second.push_back(url); });
    EXPECT_TRUE(std::get<LazyPullRegistry::Listening>(three).shouldRequest);
    registry.resolve(pullKey, landedPath);
    EXPECT_EQ(second, (std::vector<std::optional<std::filesystem::path>>{landedPath}));
    EXPECT_EQ(registry.listen(pullKey, [](const auto&) { ADD_FAILURE() << "woken"; }),
              LazyPullRegistry::Subscription(LazyPullRegistry::Cached{landedPath}));
}

TEST(LazyPullRegistry, ThePreRequestMarksOnlyKeysNotYetAskedForOrLanded) {
    LazyPullRegistry registry;
    registry.resolve({1, 0}, landedPath);
    EXPECT_EQ(registry.probe({1, 2}), LazyPullRegistry::RequestProbe(LazyPullRegistry::RequestNow{}));
    const auto marked = registry.markRequested({{1, 0}, {1, 1}, {1, 2}, {1, 3}, {1, 1}});
    EXPECT_EQ(marked, (std::vector<PullKey2>{{1, 1}, {1, 3}}));
    EXPECT_EQ(registry.probe({1, 1}), LazyPullRegistry::RequestProbe(LazyPullRegistry::AlreadyRequested{}));
    EXPECT_EQ(registry.probe({1, 0}), LazyPullRegistry::RequestProbe(LazyPullRegistry::Cached{landedPath}));
    EXPECT_NE(std::hash<PullKey2>{}({1, 2}), std::hash<PullKey2>{}({2, 1}));
}

TEST(LazyPullLiveWait, ReturnsWithinTheBackstopWhenNothingLands) {
    ProviderRig rig;
    auto provider = rig.make(true, LazyFileProvider::blockingWait());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(provider->provideData(fileURLPasteboardType), std::nullopt);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Waits out the whole backstop on the real clock, and only once: how late a loaded machine wakes
    // the thread after the deadline is not the provider's, so the far bound is a second backstop.
    const auto backstop = std::chrono::duration<double>(LazyFileProvider::defaultLocalBackstopSeconds);
    EXPECT_GE(elapsed, backstop);
    EXPECT_LT(elapsed, 2 * backstop);
    // Given up: the next paste asks again.
    EXPECT_EQ(rig.registry->probe(pullKey), LazyPullRegistry::RequestProbe(LazyPullRegistry::RequestNow{}));
}

TEST(LazyPullConcurrency, ProvidersWaitingForOneFileShareOneRequestAndTheLandedURL) {
    for (bool preRequest : {false, true}) {
        SCOPED_TRACE(preRequest ? "pre-requested by the installer" : "requested by a paste");
        ProviderRig rig;
        if (preRequest) {
            auto marked = rig.registry->markRequested({pullKey});
            ASSERT_EQ(marked.size(), 1u);
            ++rig.requests;
        }
        std::vector<std::optional<std::filesystem::path>> answers(2);
        std::vector<std::thread> pastes;
        for (int i = 0; i < 2; ++i)
            pastes.emplace_back([&, i] {
                answers[i] =
                    rig.make(true, LazyFileProvider::blockingWait())->provideData(fileURLPasteboardType);
            });
        std::thread landing([&] {
            ASSERT_TRUE(testsupport::waitFor([&] { return rig.requests.load() >= 1; }));
            rig.registry->resolve(pullKey, landedPath);
        });
        for (auto& paste : pastes)
            paste.join();
        landing.join();
        EXPECT_EQ(rig.requests, 1);
        EXPECT_EQ(answers[0], landedPath);
        EXPECT_EQ(answers[1], landedPath);
    }
}

// A scheduler whose cancellations always come too late: the timers fire regardless, so only the
// generations keep stale actions from running.
class LateCancelScheduler final : public PullTimeoutScheduling {
public:
    explicit LateCancelScheduler(platform::DispatchQueueFactory& queues) : live_(queues) {}
    std::shared_ptr<PullTimeoutCancelling> schedule(double after, std::function<void()> action) override {
        kept_.push_back(live_.schedule(after, std::move(action)));
        return std::make_shared<Inert>();
    }

private:
    struct Inert final : PullTimeoutCancelling {
        void cancel() override {}
    };
    SystemPullTimeoutScheduler live_;
    std::vector<std::shared_ptr<PullTimeoutCancelling>> kept_;
};

TEST(PullTimeoutState, OnlyTheLatestArmingOfAKeyRuns) {
    enum class Step { armFirst, armSecond, cancel, advance20, advance45 };
    struct Case {
        const char* name;
        bool lateCancel;
        std::vector<Step> steps;
        std::vector<int> fired;
    };
    const std::vector<Case> cases = {
        {"re-armed", false, {Step::armFirst, Step::advance20, Step::armSecond, Step::advance45}, {2}},
        {"re-armed, late cancel",
         true,
         {Step::armFirst, Step::advance20, Step::armSecond, Step::advance45},
         {2}},
        {"cancelled", false, {Step::armFirst, Step::advance20, Step::cancel, Step::advance45}, {}},
        {"cancelled, late cancel", true, {Step::armFirst, Step::cancel, Step::advance45}, {}},
        {"cancelled after it ran",
         false,
         {Step::armFirst, Step::advance45, Step::cancel, Step::advance45},
         {1}},
        {"armed again after it ran",
         false,
         {Step::armFirst, Step::advance45, Step::armSecond, Step::advance45},
         {1, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::ManualDispatchQueueFactory queues;
        std::shared_ptr<PullTimeoutScheduling> scheduler;
        if (c.lateCancel)
            scheduler = std::make_shared<LateCancelScheduler>(queues);
        else
            scheduler = std::make_shared<SystemPullTimeoutScheduler>(queues);
        auto state = PullTimeoutState::make(scheduler);
        std::vector<int> fired;
        for (auto step : c.steps) {
            switch (step) {
                case Step::armFirst:
                    state->arm(pullKey, 45, [&] { fired.push_back(1); });
                    break;
                case Step::armSecond:
                    state->arm(pullKey, 45, [&] { fired.push_back(2); });
                    break;
                case Step::cancel:
                    state->cancel(pullKey);
                    break;
                case Step::advance20:
                    queues.advance(20 * second);
                    break;
                case Step::advance45:
                    queues.advance(45 * second);
                    break;
            }
        }
        EXPECT_EQ(fired, c.fired);
        EXPECT_EQ(state->armedCount(), 0u);
    }
}

TEST(PullTimeoutState, TimersRunOnTheirOwnQueueAndNotAfterTheStateIsGone) {
    platform::ManualDispatchQueueFactory queues;
    auto state = PullTimeoutState::make(std::make_shared<LateCancelScheduler>(queues));
    int fired = 0;
    state->arm(pullKey, 1, [&] { ++fired; });
    state.reset();
    queues.advance(2 * second);
    EXPECT_EQ(fired, 0);

    platform::LiveDispatchQueueFactory live(1);
    auto liveState = PullTimeoutState::make(std::make_shared<SystemPullTimeoutScheduler>(live));
    std::atomic<bool> onMain{true};
    std::atomic<int> liveFired{0};
    liveState->arm(pullKey, 0.01, [&] {
        onMain = live.isMainThread();
        ++liveFired;
    });
    EXPECT_TRUE(testsupport::waitFor([&] { return liveFired.load() == 1; }));
    EXPECT_FALSE(onMain);
    live.shutDown();
}

// A paste that does not block, given up on one thread while its file lands on another: its answer
// runs once, with the file or with none, and the file stays landed for the next paste.
TEST(LazyPullConcurrency, AGivenUpRequestAndItsFileLandingRaceToOneAnswer) {
    for (bool waits : {true, false}) {
        SCOPED_TRACE(waits ? "small file" : "large file");
        for (int round = 0; round < 300; ++round) {
            ProviderRig rig;
            auto provider = rig.make(waits, nullptr);
            std::atomic<int> answers{0};
            auto pending = provider->requestData(fileURLPasteboardType, [&](auto) { ++answers; });
            ASSERT_TRUE(pending);
            std::atomic<bool> go{false};
            std::thread landing([&] {
                while (!go) {
                }
                rig.registry->resolve(pullKey, landedPath);
            });
            std::thread givingUp([&] {
                while (!go) {
                }
                pending->giveUp();
            });
            go = true;
            landing.join();
            givingUp.join();
            EXPECT_EQ(answers, 1);
            EXPECT_EQ(rig.registry->cachedResult(pullKey), landedPath);
            if (answers != 1)
                break;
        }
    }
}

TEST(LazyPullConcurrency, RegistryAndTimeoutsUnderEightThreads) {
    platform::LiveDispatchQueueFactory live(2);
    auto registry = std::make_shared<LazyPullRegistry>();
    auto timeouts = PullTimeoutState::make(std::make_shared<SystemPullTimeoutScheduler>(live));
    std::atomic<int> timeoutsFired{0};
    std::atomic<int> requests{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            std::mt19937 random(static_cast<unsigned>(t) * 7919u + 1);
            for (int i = 0; i < 1500; ++i) {
                const PullKey2 k{random() % 3, static_cast<int64_t>(random() % 4)};
                switch (random() % 8) {
                    case 0:
                        (void)registry->registerWaiter(k);
                        break;
                    case 1:
                        (void)registry->probe(k);
                        break;
                    case 2:
                        registry->resolve(k, landedPath);
                        break;
                    case 3:
                        registry->resolve(k, std::nullopt);
                        break;
                    case 4:
                        registry->clearResult(k);
                        break;
                    case 5:
                        timeouts->arm(k, (random() % 3) * 0.001, [&, k] {
                            ++timeoutsFired;
                            registry->resolve(k, std::nullopt);
                        });
                        break;
                    case 6:
                        timeouts->cancel(k);
                        break;
                    case 7: {
                        auto provider = LazyFileProvider::make(
                            k, registry, [&](uint64_t, int64_t) { ++requests; }, 0.001, random() % 2 == 0,
                            LazyFileProvider::blockingWait(), [&] { return live.isMainThread(); });
                        (void)provider->provideData(fileURLPasteboardType);
                        break;
                    }
                }
            }
        });
    for (auto& thread : threads)
        thread.join();
    for (uint64_t o = 0; o < 3; ++o)
        for (int64_t f = 0; f < 4; ++f)
            timeouts->arm({o, f}, 0, [&] { ++timeoutsFired; });
    EXPECT_TRUE(testsupport::waitFor([&] { return timeouts->armedCount() == 0; }));
    EXPECT_GT(timeoutsFired.load(), 0);
    live.shutDown();
}

}  // namespace
