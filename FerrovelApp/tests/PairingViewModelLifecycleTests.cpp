// The model made and destroyed over and over on live queues: nothing of it keeps running afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "FerrovelApp/Model/PairingViewModel.h"
#include "FerrovelNet/Discovery/PeerDiscovery.h"
#include "FerrovelApp/Settings/SettingsSyncCoordinator.h"
#include "FerrovelNet/Manager/PeerSessionManager.h"
#include "FerrovelNet/Power/MeshActivityCoordinator.h"
#include "FerrovelNet/Reachability/ReachabilityUpkeep.h"
#include "platform/Dispatch/LiveDispatch.h"
#include "testsupport/ProcessResources.h"
#include "testsupport/Wait.h"

using namespace ferrovel;

using testsupport::threadNames;

TEST(PairingViewModelLifecycle, FiftyMakeAndDestroyCyclesLeaveNoThreadAndNoLiveClosure) {
    platform::TestEnvironment test = platform::makeTestEnvironment(true);
    const auto queues = std::make_shared<platform::LiveDispatchQueueFactory>(2);
    platform::Environment environment = test.environment();
    environment.queues = queues;
    environment.clock = queues->clock();
    const PairingViewModel::Options options{[] { return std::optional<std::string>("Studio"); }};

    std::atomic<int> ran{0};
    std::function<void()> kept;
    std::vector<std::weak_ptr<ReachabilityUpkeep>> upkeeps;
    std::vector<std::weak_ptr<PeerSessionManager>> managers;
    std::vector<std::weak_ptr<SettingsSyncCoordinator>> settingsSyncs;
    std::vector<std::weak_ptr<MeshActivityCoordinator>> activities;
    const auto cycle = [&] {
        auto model = PairingViewModel::make(environment, "m-self", options);
        // Browsing started: the upkeep's scanning end and health timer are armed.
        EXPECT_TRUE(model->isBrowsing());
        upkeeps.push_back(model->reachability());
        // The session manager exists and listens on the network.
        EXPECT_TRUE(model->sessionManager());
        managers.push_back(model->sessionManager());
        // So do the settings sync and the mesh activity coordinator, whose timers go with them.
        EXPECT_TRUE(model->settingsSync());
        settingsSyncs.push_back(model->settingsSync());
        EXPECT_TRUE(model->meshActivity());
        activities.push_back(model->meshActivity());
        EXPECT_TRUE(testsupport::waitFor([&] {
            queues->drainMainQueue();
            return model->discovery()->advertisedPort().has_value();
        }));
        kept = model->mainActorTask<>([&ran](PairingViewModel&) { ++ran; });
        kept();
        const int before = ran.load();
        ASSERT_TRUE(testsupport::waitFor([&] {
            queues->drainMainQueue();
            return ran.load() == before + 1;
        }));
        model.reset();
    };
    cycle();  // the pool, the network runtime and the caches start once
    // Pool work that held the input sink as a model went ends it on a pool thread, joining the
    // capture's threads there a moment later: the baseline is what is left once they are gone.
    ASSERT_TRUE(testsupport::waitFor([] {
        const auto names = threadNames();
        return std::none_of(names.begin(), names.end(),
                            [](const std::string& name) { return name.starts_with("app.ferrovel.in"); });
    }));
    const std::vector<std::string> baseline = threadNames();
    for (int i = 0; i < 50; ++i)
        cycle();
    EXPECT_EQ(ran.load(), 51);
    // The same for the last model's capture threads; a thread that never ends fails here.
    EXPECT_TRUE(testsupport::waitFor([&] { return threadNames() == baseline; }));
    EXPECT_EQ(threadNames(), baseline);
    // No upkeep outlives its model, so none of its timers or tasks can run on.
    for (const auto& upkeep : upkeeps)
        EXPECT_TRUE(upkeep.expired());
    for (const auto& manager : managers)
        EXPECT_TRUE(manager.expired());
    for (const auto& sync : settingsSyncs)
        EXPECT_TRUE(sync.expired());
    for (const auto& activity : activities)
        EXPECT_TRUE(activity.expired());

    // The closure of the last model outlives it and does nothing.
    kept();
    queues->drainMainQueue();
    EXPECT_EQ(ran.load(), 51);
    queues->shutDown();
}
