// Whether this Mac obeys a peer's lock and sleep requests, and whether a peer may claim control of it
// after this Mac suspended remote control, on the manual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "FerrovelNet/tests/ManagerTestSupport.h"
#include "FerrovelNet/tests/PeerSessionRecordingSink.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "testsupport/Nanoseconds.h"

namespace ferrovel {
namespace {

using ferrovel::nanoseconds::ms;

// One manager on a manual clock with lock and sleep consent both on. Each table row builds a fresh
// one, so a stamp or suspend reason from one row can't decide the next.
struct ConsentManager {
    // Must stay declared before the manager: members are initialised in declaration order, and the
    // lambda below reads this factory.
    std::shared_ptr<platform::ManualDispatchQueueFactory> queues =
        std::make_shared<platform::ManualDispatchQueueFactory>(1'000'000'000);
    // A sink, so that a claim is judged by the suspend rules alone.
    std::shared_ptr<PeerSessionManager> manager = [this] {
        managertest::ManagerStores stores;
        stores.sink = std::make_shared<sessiontest::RecordingSink>();
        return managertest::makeManager("machine-a", queues, std::make_shared<testsupport::FakeNetwork>(),
                                        stores);
    }();

    ConsentManager() {
        manager->setLockSyncConsent(true);
        manager->setSleepSyncConsent(true);
    }
    // Takes nanoseconds. The tests move the clock through this call, so the intervals they check
    // are exact.
    void advance(uint64_t nanos) { queues->manualClock()->advance(nanos); }
};

enum class Request { lock, sleep };

TEST(ManagerConsent, LockAndSleepRequestsFollowConsentDrivingAndTheirWindows) {
    // The defaults describe a lock request that is obeyed, and a row names what departs from that.
    // Designated initialisers must follow the order of these fields, so reordering them breaks the
    // table.
    struct Row {
        const char* name = "";
        Request kind = Request::lock;
        bool afterObeyed = false;   // one request of the kind was obeyed first
        bool afterDriving = false;  // this Mac stopped driving the requester first
        uint64_t then = 0;          // time passed before the request
        bool consent = true;
        // Passed as an argument, like the next flag: no session is registered here for the manager
        // to read them from.
        bool advertised = true;
        bool controlling = false;
        bool locked = false;
        bool obeyed = true;
    };
    // The rows bracket each window without pinning its edge. A repeated lock is refused at 0.5 s
    // and obeyed at 1.5 s, a repeated sleep refused at 3 s and obeyed at 6 s. After driving, a
    // lock is refused at 2 s and obeyed at 5 s. A locked screen turns away a lock request but not
    // a sleep request.
    const Row rows[] = {
        {.name = "lock 0.5 s after an obeyed one",
         .kind = Request::lock,
         .afterObeyed = true,
         .then = 500 * ms,
         .obeyed = false},
        {.name = "lock 1.5 s after an obeyed one",
         .kind = Request::lock,
         .afterObeyed = true,
         .then = 1500 * ms},
        {.name = "sleep 3 s after an obeyed one",
         .kind = Request::sleep,
         .afterObeyed = true,
         .then = 3000 * ms,
         .obeyed = false},
        {.name = "sleep 6 s after an obeyed one",
         .kind = Request::sleep,
         .afterObeyed = true,
         .then = 6000 * ms},
        {.name = "lock 2 s after this Mac stopped driving the requester",
         .kind = Request::lock,
         .afterDriving = true,
         .then = 2000 * ms,
         .obeyed = false},
        {.name = "sleep 2 s after this Mac stopped driving the requester",
         .kind = Request::sleep,
         .afterDriving = true,
         .then = 2000 * ms,
         .obeyed = false},
        {.name = "lock 5 s after this Mac stopped driving the requester",
         .kind = Request::lock,
         .afterDriving = true,
         .then = 5000 * ms},
        {.name = "lock without consent", .kind = Request::lock, .consent = false, .obeyed = false},
        {.name = "sleep without consent", .kind = Request::sleep, .consent = false, .obeyed = false},
        {.name = "lock the peer does not advertise",
         .kind = Request::lock,
         .advertised = false,
         .obeyed = false},
        {.name = "sleep the peer does not advertise",
         .kind = Request::sleep,
         .advertised = false,
         .obeyed = false},
        {.name = "lock from a peer this Mac drives",
         .kind = Request::lock,
         .controlling = true,
         .obeyed = false},
        {.name = "sleep from a peer this Mac drives",
         .kind = Request::sleep,
         .controlling = true,
         .obeyed = false},
        {.name = "lock while the screen is locked", .kind = Request::lock, .locked = true, .obeyed = false},
        {.name = "sleep while the screen is locked", .kind = Request::sleep, .locked = true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ConsentManager m;
        // The flags are parameters because the preparing request below needs the favourable pair
        // whatever the row itself says.
        auto ask = [&](bool advertised, bool controlling) {
            return row.kind == Request::lock
                       ? m.manager->shouldHonorLockRequest("machine-b", advertised, controlling)
                       : m.manager->shouldHonorSleepRequest("machine-b", advertised, controlling);
        };
        auto since = [&] {
            return row.kind == Request::lock ? m.manager->secondsSincePeerRequestedLock()
                                             : m.manager->secondsSincePeerRequestedSleep();
        };
        // This tests whether the optional holds a value, not whether the value is zero: a stamp of
        // 0.0 seconds would count as true.
        EXPECT_FALSE(since()) << "a stamp before any request was obeyed";
        m.advance(60'000 * ms);
        if (row.afterObeyed) {
            // Runs before the row's consent and lock state are applied, so it is judged under the
            // constructor's consent. If it were refused, the row's window would never have begun.
            ASSERT_TRUE(ask(true, false));
        }
        if (row.afterDriving)
            m.manager->noteLastControlling("machine-b");
        // Both consents change together, so these rows don't show that one kind ignores the
        // other's setting.
        m.manager->setLockSyncConsent(row.consent);
        m.manager->setSleepSyncConsent(row.consent);
        m.manager->setScreenLocked(row.locked);
        m.advance(row.then);
        // Ask before reading the stamp below, because an obeyed request sets it.
        EXPECT_EQ(ask(row.advertised, row.controlling), row.obeyed);
        // The stamp is that of the last obeyed request.
        if (row.obeyed) {
            // The clock stands still between the request and this read, so zero is exact. In the
            // 1.5 s row it also proves that the stamp moved; the earlier one would read 1.5.
            EXPECT_EQ(since(), 0.0);
        } else if (row.afterObeyed) {
            // A refused request must leave the old stamp alone: 500 ms gives 500,000,000 / 1e9 =
            // 0.5. If refusals restamped, this would read 0.0 and repeated requests could keep the
            // window open.
            EXPECT_EQ(since(), static_cast<double>(row.then) / 1e9);
        } else {
            EXPECT_FALSE(since());
        }
    }
}

// Reason 1 lets a claim through only while the screen is locked. Reasons 2 and 7 refuse it, and
// after a resume the lock state no longer matters.
TEST(ManagerConsent, AClaimAfterASuspendIsRefusedUnlessTheScreenLockCausedItAndStillHolds) {
    struct Row {
        const char* name;
        std::optional<uint8_t> suspend;  // none: resumed after a suspend
        bool locked;
        bool refused;
        bool lockSuspendApplies;
    };
    const Row rows[] = {
        {"display asleep, screen locked", 2, true, true, false},
        {"screen lock, screen locked", 1, true, false, true},
        {"screen lock, screen unlocked again", 1, false, true, false},
        {"an application reason", 7, false, true, false},
        {"resumed, screen unlocked", std::nullopt, false, false, false},
        {"resumed, screen locked", std::nullopt, true, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ConsentManager m;
        m.manager->setScreenLocked(row.locked);
        // A resumed row first suspends with reason 2, which would refuse a claim, so its accepted
        // claim is due to the resume.
        m.manager->suspendAll(row.suspend.value_or(2));
        if (!row.suspend)
            m.manager->resumeAll();
        // Neither suspending nor resuming may alter the recorded lock state.
        EXPECT_EQ(m.manager->isScreenLocked(), row.locked);
        EXPECT_EQ(m.manager->localClaimRejection(), row.refused);
        EXPECT_EQ(m.manager->screenLockSuspendApplies(), row.lockSuspendApplies);
    }

    // A second suspend only replaces the reason; resuming also ends this Mac's sleep announcement.
    ConsentManager m;
    m.manager->setScreenLocked(true);
    // With the screen locked, reason 2 alone would refuse a claim, as the first row shows. The
    // acceptance below therefore proves that reason 1 took its place.
    m.manager->suspendAll(2);
    m.manager->suspendAll(1);
    EXPECT_EQ(m.manager->lastSuspendReason(), 1u);
    EXPECT_FALSE(m.manager->localClaimRejection());
    m.manager->broadcastImpendingSleep();
    // Without this check the later false could merely mean that nothing was ever announced.
    ASSERT_TRUE(m.manager->isLocalSleepAnnounced());
    m.manager->resumeAll();
    EXPECT_FALSE(m.manager->isLocalSleepAnnounced());
    EXPECT_EQ(m.manager->lastSuspendReason(), 0u);
}

// The local pause is a flag of its own, while peers' pauses are kept by machine ID.
TEST(ManagerConsent, InputSharingPausesHereAndThePeersReportedPaused) {
    ConsentManager m;
    m.manager->setLocalInputSharingPaused(true);
    EXPECT_TRUE(m.manager->inputSharingPaused());
    m.manager->setLocalInputSharingPaused(false);
    EXPECT_FALSE(m.manager->inputSharingPaused());
    m.manager->storePeerInputSharing(PeerInputSharingState::paused, "machine-b");
    m.manager->storePeerInputSharing(PeerInputSharingState::active, "machine-c");
    m.manager->storePeerInputSharing(PeerInputSharingState::paused, "machine-d");
    // Unknown replaces the earlier paused report, so machine-d drops out of the set instead of
    // keeping its last known state.
    m.manager->storePeerInputSharing(PeerInputSharingState::unknown, "machine-d");
    EXPECT_EQ(m.manager->pausedPeerMachineIDs(), std::set<std::string>{"machine-b"});
}

// Two peers' lock requests arrive on two threads at the same instant: one is obeyed.
TEST(ManagerConsentThreads, LockRequestsFromTwoPeersRacingObeyOne) {
    // Shared by all rounds, so each round must outlast the window that the one before it opened.
    ConsentManager m;
    for (int round = 0; round < 200; ++round) {
        std::atomic<int> obeyed{0};
        // Neither thread asks until both have arrived, which makes the two calls likely to
        // overlap.
        std::latch start(2);
        auto request = [&](const char* peer) {
            start.arrive_and_wait();
            obeyed += m.manager->shouldHonorLockRequest(peer, true, false);
        };
        std::thread b(request, "machine-b");
        std::thread c(request, "machine-c");
        b.join();
        c.join();
        // Two would mean that checking the window and stamping it are not one step. Zero would
        // mean that the previous round's window was still open.
        ASSERT_EQ(obeyed.load(), 1) << "round " << round;
        // Moves past the lock window after both threads have joined, so the two requests of a
        // round see the same time.
        m.advance(1100 * ms);
    }
}

}  // namespace
}  // namespace ferrovel
