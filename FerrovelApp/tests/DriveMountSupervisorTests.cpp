// The drive mount supervisor over a scripted probe and remount, on the manual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "FerrovelApp/QuickShare/DriveMountSupervisor.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "platform/Log/Logger.h"
#include "testsupport/Nanoseconds.h"
#include "testsupport/TraceCapture.h"
#include "testsupport/Wait.h"

namespace ferrovel {
namespace {

using Event = DriveMountSupervisionEvent;
using Own = DriveMountOwnership;
using ferrovel::nanoseconds::second;

// Plays back a list of readings in place of a real look at the mount table. Tests change the list
// while the supervisor runs, so both methods take the lock; the state is mutable because the
// probing interface is const. Until script() is called, every reading is ours.
class ScriptedProbe final : public DriveMountProbing {
public:
    // Each reading is used once; the last one repeats.
    void script(std::vector<Own> readings) {
        // Replaces what is left of the old list but leaves the probe count running on. Pass at
        // least one reading, since ownership() takes the front unconditionally.
        std::lock_guard lock(mutex_);
        readings_.assign(readings.begin(), readings.end());
    }
    DriveMountOwnership ownership(const std::filesystem::path&, const std::string&) const override {
        std::lock_guard lock(mutex_);
        ++probes;
        const Own reading = readings_.front();
        // Keeping the last entry turns {absent, ours} into absent, ours, ours and so on, so a test
        // can advance as long as it likes.
        if (readings_.size() > 1)
            readings_.pop_front();
        return reading;
    }
    DriveMountDiagnostics diagnostics(const std::filesystem::path&) const override {
        return {{"/Users/me/Ferrovel Drive"}, {"/", "/System/Volumes/Data"}};
    }
    mutable int probes = 0;

private:
    mutable std::mutex mutex_;
    mutable std::deque<Own> readings_{Own::ours};
};

// One supervisor with everything it needs. Its callbacks capture `this`, so the rig must stay
// where it was built. The supervisor comes last because make() is given the probe, the queues and
// lambdas over the fields above it.
struct SupervisorRig {
    std::shared_ptr<platform::ManualDispatchQueueFactory> queues =
        std::make_shared<platform::ManualDispatchQueueFactory>();
    std::shared_ptr<ScriptedProbe> probe = std::make_shared<ScriptedProbe>();
    std::mutex mutex;
    std::vector<Event> events;
    std::atomic<int> remounts{0};
    std::atomic<int> relinquishes{0};
    // Looked up at each call by the lambda in start(), so a test can swap it between remounts. Do
    // so only after settle(), when no remount thread is using it.
    std::function<bool(std::stop_token)> remount = [](std::stop_token) { return true; };
    double jitter = 0;
    std::shared_ptr<DriveMountSupervisor> supervisor = DriveMountSupervisor::make(
        probe, *queues, [this] { return jitter; }, [this](const Event& event) {
            std::lock_guard lock(mutex);
            events.push_back(event);
        });

    void start() {
        supervisor->run(
            "/Users/me/Ferrovel Drive",
            [this](std::stop_token stop) {
                ++remounts;
                return remount(stop);
            },
            [] { return std::optional<std::string>("/ferrovel/00112233445566778899aabbccddeeff/Ferrovel Drive"); },
            [this] { ++relinquishes; });
        settle();
    }
    // Runs what is due, including what a remount or relinquish thread posts back, until the loop sleeps.
    void settle() {
        // A remount ends on another thread, so one pass over the queues is not enough: each poll
        // runs the posted work, then checks that a timer is set, nothing is queued and no remount
        // is under way. On a timeout the ASSERT leaves only this function, and the calling test
        // carries on.
        ASSERT_TRUE(testsupport::waitFor([&] {
            queues->runUntilIdle();
            return queues->nextDeadlineNanos().has_value() && queues->pendingTaskCount() == 0 &&
                   !remountPending();
        }));
    }
    bool remountPending() {
        // While a remount runs, the only deadline is its 90-second budget.
        const auto next = queues->nextDeadlineNanos();
        // The longest retry delay is exactly 60 seconds, so the strict comparison does not take it
        // for a remount. Once 30 seconds of the budget are spent, a running remount no longer
        // shows here.
        return next && *next - queues->manualClock()->uptimeNanos() > 60 * second;
    }
    void advance(uint64_t nanos) {
        queues->advance(nanos);
        settle();
    }
    std::vector<Event> taken() {
        std::lock_guard lock(mutex);
        return std::exchange(events, {});
    }
    // Stops the supervisor while the fields its callbacks write to still exist.
    ~SupervisorRig() { supervisor->stop(); }
};

TEST(DriveMountSupervisor, StaysQuietWhileTheMountReadsAsOurs) {
    SupervisorRig rig;
    platform::LogCapture log;
    rig.probe->script({Own::ours, Own::ours, Own::unknown, Own::ours});
    rig.start();
    for (int i = 0; i < 5; ++i)
        rig.advance(2 * second);
    // One reading from start() and one from each of the five advances, the script's last entry
    // serving three of them. The unknown reading must cause neither an event nor a remount.
    EXPECT_EQ(rig.probe->probes, 6);
    EXPECT_TRUE(rig.taken().empty());
    EXPECT_EQ(rig.remounts, 0);
    EXPECT_FALSE(log.contains("Ferrovel Drive"));
}

TEST(DriveMountSupervisor, ALostMountIsAnnouncedOnceAndRecovered) {
    SupervisorRig rig;
    platform::LogCapture log;
    testsupport::TraceCapture trace;
    rig.probe->script({Own::absent, Own::ours});
    rig.start();
    EXPECT_EQ(rig.taken(), (std::vector<Event>{Event::lost(), Event::recovered()}));
    EXPECT_TRUE(log.contains("Ferrovel Drive at <private> is no longer mounted; remounting."));
    EXPECT_TRUE(log.contains("Ferrovel Drive remounted at <private>."));
    EXPECT_FALSE(log.contains("/Users/me")) << "a home folder path reached the log";
    EXPECT_TRUE(trace.has("drive: mount LOST at /Users/me/Ferrovel Drive \u2014 nothing is mounted there any more; "
                          "remounting. candidates=[/Users/me/Ferrovel Drive] mount table f_mntonname=[/ | "
                          "/System/Volumes/Data]"));
    EXPECT_TRUE(trace.has("drive: mount RECOVERED at /Users/me/Ferrovel Drive"));
    for (int i = 0; i < 3; ++i)
        rig.advance(2 * second);
    EXPECT_TRUE(rig.taken().empty());
    EXPECT_EQ(rig.remounts, 1);

    // Failures in a row: one announcement, rising attempts, growing waits.
    rig.remount = [](std::stop_token) { return false; };
    // The remount count is 1 here, so the failing attempts below take it to 2, 3 and 4. With
    // jitter at 0 the waits between them are exactly 1 and 2 seconds.
    rig.probe->script({Own::absent});
    rig.advance(2 * second);
    EXPECT_EQ(rig.taken(), (std::vector<Event>{Event::lost(), Event::retryFailed(1)}));
    EXPECT_TRUE(trace.has("drive: remount of /Users/me/Ferrovel Drive failed (attempt 1) \u2014 waiting 1.0 seconds "
                          "before the next one"));
    rig.advance(second - 1);
    EXPECT_EQ(rig.remounts, 2) << "retried before its delay";
    rig.advance(1);
    EXPECT_EQ(rig.taken(), (std::vector<Event>{Event::retryFailed(2)}));
    rig.advance(2 * second);
    EXPECT_EQ(rig.taken(), (std::vector<Event>{Event::retryFailed(3)}));
    EXPECT_EQ(rig.remounts, 4);
}

TEST(DriveMountSupervisor, GivesUpAfterThreeUnconfirmedRemountsAndResumesWhenOursAgain) {
    SupervisorRig rig;
    platform::LogCapture log;
    testsupport::TraceCapture trace;
    rig.probe->script({Own::absent});
    rig.start();
    rig.advance(2 * second);
    rig.advance(2 * second);
    rig.advance(2 * second);  // the fourth empty reading
    // A remount that returns true is reported as recovered without a new reading, so each of the
    // first three absent readings yields a lost and recovered pair. The fourth finds three
    // successes unconfirmed and yields unverifiable instead of another remount.
    const std::vector<Event> expected = {Event::lost(), Event::recovered(), Event::lost(), Event::recovered(),
                                         Event::lost(), Event::recovered(), Event::unverifiable()};
    EXPECT_EQ(rig.taken(), expected);
    EXPECT_TRUE(log.contains("Ferrovel Drive supervision has stopped remounting <private>: 3 remounts in a row "
                             "reported success and the mount point still does not read as ours. This is a "
                             "mount-state comparison failure, not a lost mount. Looked for one of <private>; the "
                             "mount table reports <private>; expected export path /ferrovel/<32 hex>/Ferrovel Drive."));
    EXPECT_TRUE(trace.has("drive: mount supervision STOOD DOWN at /Users/me/Ferrovel Drive \u2014 3 successful"));
    for (int i = 0; i < 4; ++i)
        rig.advance(2 * second);
    EXPECT_EQ(rig.remounts, 3) << "remounted after giving up";
    EXPECT_TRUE(rig.taken().empty());

    // Probing goes on after the supervisor gives up, so one reading of ours at the next 2-second
    // poll is enough to resume.
    rig.probe->script({Own::ours});
    rig.advance(2 * second);
    EXPECT_TRUE(log.contains("Ferrovel Drive at <private> reads as ours again; resuming supervision."));
    EXPECT_TRUE(trace.has("drive: /Users/me/Ferrovel Drive reads as ours again"));
}

TEST(DriveMountSupervisor, ARemountThatNeverReturnsRunsOutOfItsBudget) {
    SupervisorRig rig;
    platform::LogCapture log;
    std::atomic<bool> askedToStop{false};
    rig.remount = [&](std::stop_token stop) {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        // The predicate is constantly false, so only a stop request ends this wait.
        cv.wait(lock, stop, [] { return false; });
        askedToStop = true;
        return true;  // too late: the budget already settled the race
    };
    rig.probe->script({Own::absent});
    // Calls run() directly because rig.start() would settle, and settle() waits for the remount to
    // end, which here needs the clock to move first.
    rig.supervisor->run(
        "/Users/me/Ferrovel Drive",
        [&](std::stop_token stop) {
            ++rig.remounts;
            return rig.remount(stop);
        },
        [] { return std::optional<std::string>("/ferrovel/ab/Ferrovel Drive"); }, [] {});
    ASSERT_TRUE(testsupport::waitFor([&] {
        rig.queues->runUntilIdle();
        return rig.remounts == 1 && rig.queues->nextDeadlineNanos().has_value();
    }));
    // Moves the clock without settling, for the same reason. One nanosecond before the budget
    // ends, only the loss has been reported.
    rig.queues->advance(DriveMountSupervisor::remountBudgetNanos - 1);
    EXPECT_EQ(rig.taken(), std::vector<Event>{Event::lost()});
    rig.queues->advance(1);
    EXPECT_TRUE(testsupport::waitFor([&] { return askedToStop.load(); }));
    rig.settle();
    // The remount's late true brings no recovered event: the spent budget already counts as failed
    // attempt 1.
    EXPECT_EQ(rig.taken(), std::vector<Event>{Event::retryFailed(1)});
    EXPECT_TRUE(log.contains("a Ferrovel Drive remount did not finish within its budget"));
}

TEST(DriveMountSupervisor, StandsDownOnceForAForeignMount) {
    SupervisorRig rig;
    rig.probe->script({Own::foreign});
    rig.start();
    for (int i = 0; i < 3; ++i)
        rig.advance(2 * second);
    // Four foreign readings, one from start() and three from the advances, give a single event and
    // a single relinquish.
    EXPECT_EQ(rig.taken(), std::vector<Event>{Event::standDown()});
    EXPECT_EQ(rig.relinquishes, 1);
    EXPECT_EQ(rig.remounts, 0);
}

TEST(DriveMountSupervisor, RetryDelaysDoubleToTheCapWithJitterOnTop) {
    // Attempts count from 1 and the delay is 2^(attempt-1) seconds. Full jitter adds half of that,
    // and the cap applies afterwards: attempt 6 gives 32 + 16 = 48, while attempt 7 would start
    // from 64 and stays at 60 either way.
    const uint64_t noJitter[] = {1, 2, 4, 8, 16, 32, 60, 60};
    const double fullJitter[] = {1.5, 3, 6, 12, 24, 48, 60, 60};
    for (int attempt = 1; attempt <= 8; ++attempt) {
        SCOPED_TRACE(attempt);
        EXPECT_EQ(DriveMountSupervisor::remountDelayNanos(attempt, 0), noJitter[attempt - 1] * second);
        EXPECT_EQ(DriveMountSupervisor::remountDelayNanos(attempt, 1),
                  static_cast<uint64_t>(fullJitter[attempt - 1] * second));
    }
    // Jitter is held to the range 0 to 1: -3 and NaN count as 0, and 7 counts as 1, giving 1.5
    // seconds.
    EXPECT_EQ(DriveMountSupervisor::remountDelayNanos(1, -3), second);
    EXPECT_EQ(DriveMountSupervisor::remountDelayNanos(1, std::nan("")), second);
    EXPECT_EQ(DriveMountSupervisor::remountDelayNanos(1, 7), second + second / 2);
    EXPECT_EQ(DriveMountSupervisor::remountDelayNanos(1'000'000, 0), 60 * second);
}

TEST(DriveMountSupervisor, RedactsOnlyLowerCaseHexPiecesOfSixteenOrMore) {
    struct Case {
        std::optional<std::string> path;
        std::string logged;
    };
    // Pieces between slashes are judged one by one: 15 hex digits stay, 16 with one capital stay,
    // and 16 in lower case are replaced by their length, with the doubled slash after them kept.
    const Case cases[] = {
        {std::nullopt, "<no server running>"},
        {"/ferrovel/00112233445566778899aabbccddeeff/Ferrovel Drive", "/ferrovel/<32 hex>/Ferrovel Drive"},
        {"/ferrovel/0123456789abcde/x", "/ferrovel/0123456789abcde/x"},
        {"/ferrovel/0123456789abcdeA/x", "/ferrovel/0123456789abcdeA/x"},
        {"/ferrovel/0123456789abcdef//", "/ferrovel/<16 hex>//"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DriveMountSupervisor::redactedExportPath(c.path), c.logged) << c.logged;
}

}  // namespace
}  // namespace ferrovel
