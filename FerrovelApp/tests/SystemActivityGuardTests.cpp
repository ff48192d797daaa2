/*
 * Drives a guard with workspace notices posted to a simulated center and checks the exact sequence
 * of callbacks it makes, then checks that a sleeper defers its action to the main queue. Each rig
 * feeds the guard a hand-set clock, so resume coalescing depends on the milliseconds a script
 * passes and not on real time. Callbacks append to one journal, which lets a single comparison
 * cover both which calls were made and their order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FerrovelApp/SystemActivity/MainActorMacSleeper.h"
#include "FerrovelApp/SystemActivity/SystemActivityGuard.h"
#include "platform/CoreGraphics/SimulatedEventSystem.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "testsupport/Nanoseconds.h"

using namespace ferrovel;
namespace notice = platform::WorkspaceNotification;

namespace {

using ferrovel::nanoseconds::ms;

// A guard over the simulated event system's workspace center, writing each callback to a journal.
struct GuardRig {
    // The callbacks below capture the rig's address, so a rig has to stay where it was
    // constructed. The guard is declared last and so released first, while the journal and the
    // event system it refers to still exist.
    std::shared_ptr<platform::SimulatedEventSystem> events = platform::SimulatedEventSystem::make();
    uint64_t now = 5'000 * ms;
    std::vector<std::string> journal;
    std::shared_ptr<SystemActivityGuard> guard;

    explicit GuardRig(bool withSleepSignal = true) {
        SystemActivityGuard::Callbacks callbacks{
            [this](uint8_t reason) { journal.push_back("suspend " + std::to_string(reason)); },
            [this] { journal.push_back("resume"); }, [this] { journal.push_back("willSleep"); },
            [this](bool locked) { journal.push_back(locked ? "locked" : "unlocked"); }, nullptr};
        // Without this assignment the sleep signal callback stays empty, which lets a test check
        // that the guard copes with its absence.
        if (withSleepSignal)
            callbacks.onSleepSignal = [this] { journal.push_back("sleepSignal"); };
        guard = SystemActivityGuard::make(
            std::move(callbacks), SystemActivityGuard::defaultResumeCoalesceWindowNanos,
            [this] { return now; }, events->workspaceNotificationCenter());
        guard->start();
    }
    void post(const char* name, uint64_t afterMs = 0) {
        // Time moves before the notice goes out, so afterMs is the gap since the previous post.
        now += afterMs * ms;
        events->workspaceNotificationCenter().post(name);
    }
};

using Journal = std::vector<std::string>;

TEST(SystemActivityGuard, ClassifiesNoticesInOrder) {
    struct Case {
        const char* what;
        std::function<void(GuardRig&)> script;
        Journal expected;
    };
    // Resumes are coalesced by time: the unlock 300 ms after a wake adds no second "resume", while
    // a wake 1000 ms later does. A suspend in between lifts that: wake, lock at 200 ms and unlock
    // at 400 ms resume twice, or the app would stay suspended after the unlock.
    const Case cases[] = {
        {"will sleep",
         [](GuardRig& r) { r.post(notice::willSleep); },
         {"willSleep", "suspend 2", "sleepSignal"}},
        {"a lock", [](GuardRig& r) { r.post(notice::screenIsLocked); }, {"locked", "suspend 1"}},
        {"wake, then unlock 0.3 s later",
         [](GuardRig& r) {
             r.post(notice::didWake);
             r.post(notice::screenIsUnlocked, 300);
         },
         {"resume", "unlocked"}},
        {"wake, lock and unlock within a second",
         [](GuardRig& r) {
             r.post(notice::didWake);
             r.post(notice::screenIsLocked, 200);
             r.post(notice::screenIsUnlocked, 200);
         },
         {"resume", "locked", "suspend 1", "unlocked", "resume"}},
        {"two wakes 1 s apart",
         [](GuardRig& r) {
             r.post(notice::didWake);
             r.post(notice::didWake, 1000);
         },
         {"resume", "resume"}},
        {"the session switched away and back",
         [](GuardRig& r) {
             r.post(notice::sessionDidResignActive);
             r.post(notice::sessionDidBecomeActive, 10);
         },
         {"suspend 3", "resume"}},
        {"a notice it does not watch", [](GuardRig& r) { r.post(notice::screensDidWake); }, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new rig per case keeps one script's last resume from swallowing the first resume of
        // the next.
        GuardRig rig;
        c.script(rig);
        EXPECT_EQ(rig.journal, c.expected);
    }
}

TEST(SystemActivityGuard, WillSleepWithoutASleepSignalStillSuspends) {
    GuardRig rig(false);
    rig.post(notice::willSleep);
    EXPECT_EQ(rig.journal, (Journal{"willSleep", "suspend 2"}));
}

TEST(SystemActivityGuard, ObservesOnceFromStartUntilReleased) {
    GuardRig rig;
    auto& center = rig.events->workspaceNotificationCenter();
    // Taken after the rig's constructor has started the guard, so this count already includes the
    // guard's own observers.
    const size_t before = center.observerCount();
    rig.guard->start();
    EXPECT_EQ(center.observerCount(), before) << "a second start registers nothing";
    rig.post(notice::screenIsLocked);
    EXPECT_EQ(rig.journal, (Journal{"locked", "suspend 1"})) << "each notice handled once";
    rig.guard.reset();
    // Six is one observer for each of the notices posted below; a notice added to the guard
    // changes both places.
    EXPECT_EQ(center.observerCount(), before - 6);
    rig.journal.clear();
    for (const char* name :
         {notice::willSleep, notice::didWake, notice::sessionDidResignActive, notice::sessionDidBecomeActive,
          notice::screenIsLocked, notice::screenIsUnlocked})
        rig.post(name);
    EXPECT_TRUE(rig.journal.empty());
}

TEST(MainActorMacSleeper, RunsItsActionOnTheMainQueue) {
    platform::ManualDispatchQueueFactory queues;
    int sleeps = 0;
    MainActorMacSleeper sleeper(queues.mainQueue(), [&] { ++sleeps; });
    sleeper.sleepMac();
    // Still zero here because sleepMac only queues the action; it runs when the queue is drained.
    EXPECT_EQ(sleeps, 0);
    queues.runUntilIdle();
    EXPECT_EQ(sleeps, 1);
}

}  // namespace
