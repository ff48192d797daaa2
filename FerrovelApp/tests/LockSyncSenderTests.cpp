#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "FerrovelApp/Power/DeliberateSleepSender.h"
#include "FerrovelApp/Power/LockSyncSender.h"
#include "FerrovelApp/Power/ScreenLocker.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "platform/Log/Logger.h"
#include "testsupport/Nanoseconds.h"

using namespace ferrovel;

namespace {

using ferrovel::nanoseconds::second;

// Both senders over one record, a manual clock and a utility queue in virtual time.
struct SenderRig {
    platform::ManualDispatchQueueFactory queues{100 * second};
    bool lockSetting = true;
    bool sleepSetting = false;
    double idle = 1;
    std::optional<double> peerLockAgo, peerSleepAgo;
    int lockBroadcasts = 0, sleepBroadcasts = 0;
    std::shared_ptr<LockBroadcastRecord> record;
    std::shared_ptr<LockSyncSender> lockSender;
    std::unique_ptr<DeliberateSleepSender> sleepSender;

    explicit SenderRig(std::optional<bool> seed = std::nullopt) {
        auto clock = queues.manualClock();
        auto now = [clock] { return clock->uptimeNanos(); };
        record = std::make_shared<LockBroadcastRecord>(now);
        lockSender = LockSyncSender::make(
            {[this] { return lockSetting; }, [this] { return idle; }, [this] { return peerLockAgo; }, now,
             LockSyncSender::scheduleAfter(queues.makeQueue("app.ferrovel.lock-sync")),
             [this] { ++lockBroadcasts; }, record},
            seed);
        sleepSender = std::make_unique<DeliberateSleepSender>(DeliberateSleepSender::Inputs{
            [this] { return lockSetting; }, [this] { return idle; }, [this] { return peerLockAgo; },
            [this] { ++lockBroadcasts; }, [this] { return sleepSetting; }, [this] { return peerSleepAgo; },
            [this] { ++sleepBroadcasts; }, record});
    }
    void lock(double idleSeconds) {
        idle = idleSeconds;
        lockSender->handleLockChange(true);
    }
    void unlock() { lockSender->handleLockChange(false); }
    // As the guard's sleep signal runs them.
    void willSleep(double idleSeconds) {
        idle = idleSeconds;
        sleepSender->handleSystemWillSleep();
        lockSender->noteSleepSignal();
    }
    void wait(double seconds) { queues.advance(static_cast<uint64_t>(seconds * 1e9)); }
};

TEST(LockAndSleepSenders, SendWhatTheUsersOwnLockOrSleepCallsFor) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* what;
        std::optional<bool> seed;
        bool lockSetting, sleepSetting;
        std::function<void(SenderRig&)> script;
        int expectedLocks, expectedSleeps;
    };
    const Case cases[] = {
        {"a lock with recent input", false, true, false,
         [](SenderRig& r) {
             r.lock(1);
             r.wait(2);
         },
         1, 0},
        {"lock and unlock within 1 s", false, true, false,
         [](SenderRig& r) {
             r.lock(1);
             r.wait(0.5);
             r.unlock();
             r.wait(2);
         },
         0, 0},
        {"a second lock report while locked", false, true, false,
         [](SenderRig& r) {
             r.lock(1);
             r.wait(0.5);
             r.lock(6);
             r.wait(2);
         },
         1, 0},
        {"an unseeded first report of a lock", std::nullopt, true, false,
         [](SenderRig& r) {
             r.lock(1);
             r.wait(2);
         },
         1, 0},
        {"a report of a lock seeded as locked", true, true, false,
         [](SenderRig& r) {
             r.lock(1);
             r.wait(2);
         },
         0, 0},
        {"idle 4.9 s", false, true, false,
         [](SenderRig& r) {
             r.lock(4.9);
             r.wait(2);
         },
         1, 0},
        {"idle 5 s", false, true, false,
         [](SenderRig& r) {
             r.lock(5);
             r.wait(2);
         },
         0, 0},
        {"lock sync off", false, false, false,
         [](SenderRig& r) {
             r.lock(1);
             r.wait(2);
         },
         0, 0},
        {"will-sleep 0.5 s before the lock edge", false, true, false,
         [](SenderRig& r) {
             r.willSleep(40);
             r.wait(0.5);
             r.lock(1);
             r.wait(2);
         },
         0, 0},
        {"will-sleep 0.5 s after the lock edge", false, true, false,
         [](SenderRig& r) {
             r.lock(1);
             r.wait(0.5);
             r.willSleep(40);
             r.wait(2);
         },
         0, 0},
        {"will-sleep 1.5 s before the lock edge", false, true, false,
         [](SenderRig& r) {
             r.willSleep(40);
             r.wait(1.5);
             r.lock(1);
             r.wait(2);
         },
         1, 0},
        {"a peer's lock request 3 s earlier", false, true, true,
         [](SenderRig& r) {
             r.peerLockAgo = 3;
             r.lock(1);
             r.wait(2);
             r.willSleep(1);
         },
         0, 0},
        {"a peer's sleep request 3 s earlier", false, true, true,
         [](SenderRig& r) {
             r.peerSleepAgo = 3;
             r.willSleep(1);
         },
         0, 0},
        {"a peer's requests 12 s earlier", false, true, true,
         [](SenderRig& r) {
             r.peerLockAgo = 12;
             r.peerSleepAgo = 20;
             r.willSleep(1);
         },
         1, 1},
        {"will-sleep 4 s after a broadcast lock edge", false, true, true,
         [](SenderRig& r) {
             r.lock(1);
             r.wait(1);
             r.wait(4);
             r.willSleep(2);
         },
         1, 1},
        {"will-sleep 11 s after a broadcast lock edge", false, true, true,
         [](SenderRig& r) {
             r.lock(1);
             r.wait(1);
             r.wait(11);
             r.willSleep(2);
         },
         2, 1},
        {"lock sync off, sleep sync on", false, false, true, [](SenderRig& r) { r.willSleep(1); }, 0, 1},
        {"will-sleep after 30 s without input", false, true, true, [](SenderRig& r) { r.willSleep(30); }, 0,
         0},
        {"will-sleep after 29 s without input", false, true, true, [](SenderRig& r) { r.willSleep(29); }, 1,
         1},
        {"idle NaN", false, true, true,
         [nan](SenderRig& r) {
             r.lock(nan);
             r.wait(2);
             r.willSleep(nan);
         },
         0, 0},
        {"idle negative", false, true, true,
         [](SenderRig& r) {
             r.lock(-1);
             r.wait(2);
             r.willSleep(-1);
         },
         0, 0},
        {"idle infinite", false, true, true,
         [inf](SenderRig& r) {
             r.lock(inf);
             r.wait(2);
             r.willSleep(inf);
         },
         0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SenderRig rig(c.seed);
        rig.lockSetting = c.lockSetting;
        rig.sleepSetting = c.sleepSetting;
        c.script(rig);
        EXPECT_EQ(rig.lockBroadcasts, c.expectedLocks);
        EXPECT_EQ(rig.sleepBroadcasts, c.expectedSleeps);
    }
}

TEST(LockAndSleepSenders, LogTheirDecisions) {
    platform::LogCapture log;
    SenderRig rig(false);
    rig.lockSetting = false;
    rig.sleepSetting = true;
    rig.willSleep(1);
    rig.lockSetting = true;
    rig.lock(2.5);
    rig.wait(1);
    EXPECT_TRUE(
        log.contains("[app.ferrovel:lock-sync] will sleep: lock=false sent=false sleep=true idle=1.000000s"));
    EXPECT_TRUE(
        log.contains("[app.ferrovel:lock-sync] lock edge: broadcast=false idle=2.500000s sleep=true"));
}

TEST(LockAndSleepSenders, NoDecisionRunsForASenderThatIsGone) {
    SenderRig rig(false);
    rig.lock(1);
    rig.lockSender.reset();
    rig.wait(2);
    EXPECT_EQ(rig.lockBroadcasts, 0);
    EXPECT_EQ(rig.record->lastSentAt(), std::nullopt);
}

TEST(LockBroadcastRecord, ClaimsAtMostOnceInTenSecondsAndNotAgainstABackwardClock) {
    uint64_t now = 50 * second;
    LockBroadcastRecord record([&] { return now; });
    EXPECT_TRUE(record.tryClaim());
    now += 9 * second;
    EXPECT_FALSE(record.tryClaim());
    now += second;
    EXPECT_TRUE(record.tryClaim());
    now -= 20 * second;
    EXPECT_FALSE(record.tryClaim()) << "a clock reading before the stamp";
}

// A locker over a manual main queue, its entry point counting calls.
struct LockerRig {
    platform::ManualDispatchQueueFactory queues;
    int resolves = 0, locks = 0;
    int32_t status = 0;
    bool present = true;
    ScreenLocker locker{[this]() -> ScreenLocker::EntryPoint {
                            ++resolves;
                            if (!present)
                                return nullptr;
                            return [this] {
                                ++locks;
                                return status;
                            };
                        },
                        ScreenLocker::onMainQueue(queues.mainQueue()), "logind Session.Lock"};
};

TEST(ScreenLocker, ResolvesOnceAndLocksOnTheMainQueue) {
    platform::LogCapture log;
    LockerRig rig;
    EXPECT_TRUE(rig.locker.lockNow());
    EXPECT_EQ(rig.locks, 0) << "dispatched, not yet run";
    rig.queues.runUntilIdle();
    EXPECT_EQ(rig.locks, 1);
    EXPECT_TRUE(log.contains("screen locked"));
    rig.status = 5;
    EXPECT_TRUE(rig.locker.lockNow());
    rig.queues.runUntilIdle();
    EXPECT_EQ(rig.locks, 2);
    EXPECT_EQ(rig.resolves, 1);
    EXPECT_TRUE(log.contains("logind Session.Lock returned 5"));
    // On the main queue itself the lock runs at once.
    rig.queues.mainQueue()->async([&] { rig.locker.lockNow(); });
    rig.queues.runUntilIdle();
    EXPECT_EQ(rig.locks, 3);
}

TEST(ScreenLocker, WithoutAnEntryPointRefusesAndSaysSoOnceAtResolution) {
    platform::LogCapture log;
    LockerRig rig;
    rig.present = false;
    EXPECT_FALSE(rig.locker.lockFunction());
    EXPECT_FALSE(rig.locker.lockNow());
    EXPECT_FALSE(rig.locker.lockNow());
    rig.queues.runUntilIdle();
    EXPECT_EQ(rig.resolves, 1);
    EXPECT_EQ(rig.locks, 0);
    size_t notFound = 0, refused = 0;
    for (const auto& line : log.lines()) {
        notFound +=
            line.find("logind Session.Lock not found — lock sync cannot lock this Mac") != std::string::npos;
        refused += line.find("lock requested but logind Session.Lock is unavailable") != std::string::npos;
    }
    EXPECT_EQ(notFound, 1u);
    EXPECT_EQ(refused, 2u);
}

}  // namespace
