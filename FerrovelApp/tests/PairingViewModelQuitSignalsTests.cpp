// The system's sleep and lock notices arriving on a thread of their own, as the logind watcher posts
// them, while the model quits: each reaches the model whole or not at all, and the model goes on the
// thread that quits it (run under ThreadSanitizer too).
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "FerrovelApp/Model/PairingViewModel.h"
#include "FerrovelApp/Model/PowerAndLockCoordinator.h"
#include "platform/CoreGraphics/EventSystem.h"
#include "platform/Dispatch/LiveDispatch.h"
#include "testsupport/Wait.h"

using namespace ferrovel;

TEST(PairingViewModelQuitSignals, LogindNoticesWhileTheModelQuitsReachNothingGone) {
    platform::TestEnvironment test = platform::makeTestEnvironment();
    const auto queues = std::make_shared<platform::LiveDispatchQueueFactory>(2);
    platform::Environment environment = test.environment();
    environment.queues = queues;
    environment.clock = queues->clock();
    ASSERT_TRUE(environment.events);
    platform::NotificationCenter& center = environment.events->workspaceNotificationCenter();
    const PairingViewModel::Options options{[] { return std::optional<std::string>("Studio"); }};
    namespace notice = platform::WorkspaceNotification;

    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        auto model = PairingViewModel::make(environment, "m-self", options);
        ASSERT_TRUE(model->powerAndLock() && model->powerAndLock()->guardStarted());
        std::atomic<bool> quit{false};
        std::atomic<int> cycles{0};
        std::thread logind([&] {
            while (!quit) {
                for (const char* name : {notice::screenIsLocked, notice::willSleep, notice::didWake,
                                         notice::screenIsUnlocked, notice::sessionDidResignActive,
                                         notice::sessionDidBecomeActive})
                    center.post(name);
                ++cycles;
            }
        });
        // The notices are flowing when the quit begins.
        const bool flowing = testsupport::waitFor([&] {
            queues->drainMainQueue();
            return cycles.load() >= 2;
        });
        // The quit ends here, on the quitting thread: no notice under way keeps the model for itself
        // (and lets it go on the notice's thread later).
        const std::weak_ptr<PairingViewModel> gone = model;
        model.reset();
        const bool endedHere = gone.expired();
        quit = true;
        logind.join();
        queues->drainMainQueue();
        ASSERT_TRUE(flowing);
        ASSERT_TRUE(endedHere);
    }
    queues->shutDown();
}
