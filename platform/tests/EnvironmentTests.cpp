#include <gtest/gtest.h>

#include <atomic>

#include "platform/Dispatch/LiveDispatch.h"
#include "platform/Environment/Environment.h"
#include "testsupport/DispatchProbe.h"
#include "testsupport/TemporaryFolder.h"

using namespace ferrovel::platform;

TEST(Environment, TheLiveBuilderMakesEveryPartLiveOverTheFoldersItIsGiven) {
    ferrovel::testsupport::TemporaryFolder root;
    LiveEnvironmentOptions options;
    options.directory = std::make_shared<InProcessServiceDirectory>();
    options.keychainFolder = root.path() / "keychain";
    options.defaultsFolder = root.path() / "config";
    auto env = makeLiveEnvironment(options);
    ASSERT_TRUE(env.queues && env.clock && env.network && env.keychain && env.defaults && env.events &&
                env.power && env.processes && env.selection);
    EXPECT_NE(dynamic_cast<LiveDispatchQueueFactory*>(env.queues.get()), nullptr);
    EXPECT_EQ(env.clock, env.queues->clock()) << "one clock for the queues and everything else";
    EXPECT_NE(dynamic_cast<SystemClock*>(env.clock.get()), nullptr);
    EXPECT_NE(dynamic_cast<LiveNetwork*>(env.network.get()), nullptr);
    auto* keychain = dynamic_cast<FileKeychain*>(env.keychain.get());
    ASSERT_NE(keychain, nullptr);
    EXPECT_EQ(keychain->folder(), root.path() / "keychain");
    auto* defaults = dynamic_cast<FileDefaultsStore*>(env.defaults.get());
    ASSERT_NE(defaults, nullptr);
    EXPECT_EQ(defaults->path(), root.path() / "config" / "app.ferrovel.json");
    EXPECT_NE(dynamic_cast<LiveProcessRunner*>(env.processes.get()), nullptr);

    auto other = makeLiveEnvironment(options);
    EXPECT_NE(other.power, env.power) << "nothing is shared behind the builder's back";
    EXPECT_NE(other.events, env.events);
}

TEST(Environment, TheLiveBuilderTakesTheWakeupAndTheDesktopAndItsShutdownStopsThePool) {
    ferrovel::testsupport::TemporaryFolder root;
    LiveEnvironmentOptions options;
    options.directory = std::make_shared<InProcessServiceDirectory>();
    options.keychainFolder = root.path() / "keychain";
    options.defaultsFolder = root.path() / "config";
    std::atomic<int> wakeups{0};
    options.mainQueueWakeup = [&] { ++wakeups; };
    const auto desktop = SimulatedEventSystem::make();
    std::function<uint64_t()> clockGiven;
    options.desktopEvents = [&](std::function<uint64_t()> nowNanos) -> std::shared_ptr<EventSystem> {
        clockGiven = std::move(nowNanos);
        return desktop;
    };
    const auto selection = std::make_shared<SimulatedSelectionSource>();
    options.desktopSelection = [&]() -> std::shared_ptr<SelectionSource> { return selection; };
    auto env = makeLiveEnvironment(options);
    EXPECT_EQ(env.events, desktop) << "the desktop's event system when it opens";
    EXPECT_EQ(env.selection, selection) << "the desktop's selection source when it opens";
    ASSERT_TRUE(clockGiven);
    const uint64_t before = env.clock->uptimeNanos();
    const uint64_t given = clockGiven();
    EXPECT_LE(before, given) << "the queues' uptime clock";
    EXPECT_LE(given, env.clock->uptimeNanos());

    bool ran = false;
    env.queues->mainQueue()->async([&] { ran = true; });
    EXPECT_GE(wakeups.load(), 1) << "a post wakes the loop that drains the main queue";
    auto* pool = dynamic_cast<LiveDispatchQueueFactory*>(env.queues.get());
    ASSERT_NE(pool, nullptr);
    pool->drainMainQueue();
    EXPECT_TRUE(ran);

    // No desktop: the simulated system stands in.
    options.desktopEvents = [](std::function<uint64_t()>) { return std::shared_ptr<EventSystem>(); };
    auto headless = makeLiveEnvironment(options);
    EXPECT_NE(dynamic_cast<SimulatedEventSystem*>(headless.events.get()), nullptr);
    options.desktopSelection = [] { return std::shared_ptr<SelectionSource>(); };
    auto noSelection = makeLiveEnvironment(options);
    EXPECT_NE(dynamic_cast<SimulatedSelectionSource*>(noSelection.selection.get()), nullptr)
        << "an in-memory source stands in";
    noSelection.shutDown();

    // The shutdown step stops the pool: work handed to it afterwards is dropped. A second call does nothing.
    auto queue = env.queues->makeQueue("app.ferrovel.test.shutdown");
    env.shutDown();
    EXPECT_TRUE(ferrovel::testsupport::poolDropsWork(*queue));
    env.shutDown();
    headless.shutDown();
}

TEST(Environment, TheTestBuilderHandsDownItsDoublesAndMakesANetworkOnlyWhenAsked) {
    auto test = makeTestEnvironment();
    auto env = test.environment();
    EXPECT_EQ(env.queues, test.queues);
    EXPECT_EQ(env.clock, test.clock);
    EXPECT_EQ(env.queues->clock(), env.clock) << "the queues run on the test's clock";
    EXPECT_EQ(env.network, nullptr);
    EXPECT_EQ(env.keychain, test.keychain);
    EXPECT_EQ(env.defaults, test.defaults);
    EXPECT_EQ(env.events, test.events);
    EXPECT_EQ(env.power, test.power);
    EXPECT_EQ(env.processes, test.processes);
    ASSERT_TRUE(env.selection);
    EXPECT_EQ(env.selection, test.selection);

    // Time moves only when the test moves it, and queue work runs then.
    bool fired = false;
    auto queue = env.queues->makeQueue("app.ferrovel.test.env");
    queue->asyncAfter(5'000'000, [&] { fired = true; });
    test.queues->runUntilIdle();
    EXPECT_FALSE(fired);
    test.queues->advance(5'000'000);
    EXPECT_TRUE(fired);

    EXPECT_FALSE(env.shutDownStep) << "a test environment has nothing to shut down";

    auto networked = makeTestEnvironment(true);
    ASSERT_NE(networked.network, nullptr);
    EXPECT_EQ(networked.environment().network, networked.network);
}

TEST(ProcessRunner, TheScriptedRunnerAnswersInOrderAndReportsAnUnscriptedToolUnavailable) {
    ScriptedProcessRunner runner;
    ProcessResult ok;
    ok.started = true;
    ok.exitCode = 0;
    ok.standardOutput = "done";
    runner.script(ok);
    EXPECT_EQ(runner.run({"mount_nfs", "a"}, {}).standardOutput, "done");
    const auto missing = runner.run({"fdesetup", "status"}, {});
    EXPECT_FALSE(missing.started);
    EXPECT_EQ(missing.error, "fdesetup: not available");
    const auto calls = runner.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"mount_nfs", "a"}));
    EXPECT_EQ(calls[1].argv, (std::vector<std::string>{"fdesetup", "status"}));
}

TEST(ProcessRunner, TheLiveRunnerRunsTheProgram) {
    LiveProcessRunner runner;
    const auto result = runner.run({"printf", "%s", "ferrovel"}, {});
    EXPECT_TRUE(result.succeeded());
    EXPECT_EQ(result.standardOutput, "ferrovel");
}
