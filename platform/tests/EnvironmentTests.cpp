#include <gtest/gtest.h>

#include "testsupport/TemporaryFolder.h"
#include "platform/Dispatch/LiveDispatch.h"
#include "platform/Environment/Environment.h"

using namespace ferrovel::platform;

TEST(Environment, TheLiveBuilderMakesEveryPartLiveOverTheFoldersItIsGiven) {
    ferrovel::testsupport::TemporaryFolder root;
    LiveEnvironmentOptions options;
    options.directory = std::make_shared<InProcessServiceDirectory>();
    options.keychainFolder = root.path() / "keychain";
    options.defaultsFolder = root.path() / "config";
    auto env = makeLiveEnvironment(options);
    ASSERT_TRUE(env.queues && env.clock && env.network && env.keychain && env.defaults && env.events &&
                env.power && env.processes);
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

    // Time moves only when the test moves it, and queue work runs then.
    bool fired = false;
    auto queue = env.queues->makeQueue("app.ferrovel.test.env");
    queue->asyncAfter(5'000'000, [&] { fired = true; });
    test.queues->runUntilIdle();
    EXPECT_FALSE(fired);
    test.queues->advance(5'000'000);
    EXPECT_TRUE(fired);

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
