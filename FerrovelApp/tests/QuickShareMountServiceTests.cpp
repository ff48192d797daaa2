// The drive mount service over the real mount bridge and loopback NFS servers, with a mount driver
// whose calls the test completes by hand, and once over the system's own driver.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "FerrovelApp/QuickShare/QuickShareMountService.h"
#include "FerrovelDrive/tests/PortNotingDriving.h"
#include "FerrovelDriveLegacySpike/Mount/FerrovelMountSweepLock.h"
#include "FerrovelDriveLegacySpike/Mount/LegacyMountError.h"
#include "FerrovelDriveLegacySpike/Mount/SubprocessRunner.h"
#include "FerrovelDriveLegacySpike/Mount/SystemMountTable.h"
#include "platform/Dispatch/DispatchSource.h"
#include "platform/Dispatch/LiveDispatch.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "platform/Foundation/ProcessRunner.h"
#include "platform/Log/Logger.h"
#include "testsupport/Nanoseconds.h"
#include "testsupport/TcpPortProbe.h"
#include "testsupport/TemporaryFolder.h"
#include "testsupport/TraceCapture.h"
#include "testsupport/Wait.h"

namespace ferrovel {
namespace {

using namespace std::chrono_literals;
using Outcome = QuickShareMountOutcome;
using ferrovel::nanoseconds::second;

using testsupport::refusesConnections;

// A mount driver whose mounts and unmounts wait, when held, until the test lets one through or the
// call is asked to stop. It keeps which ports are mounted now and the order of its calls.
class HandDriver final : public DriveMountDriving {
public:
    std::atomic<bool> holdMounts{false};
    std::atomic<bool> holdUnmounts{false};
    std::atomic<bool> unmountsIgnoreStop{false};
    std::atomic<bool> recovered{true};

    // The call is listed before it waits, so a test can read the port of a mount that is still
    // held. A held mount then needs one pass from letMount() or a stop; a stopped one throws and
    // leaves nothing in mounted_.
    void mount(const LegacyMountConfiguration& configuration, Duration, std::stop_token stop) override {
        std::unique_lock lock(mutex_);
        calls_.push_back("mount " + std::to_string(configuration.nfsPort));
        ++waitingMounts_;
        changed_.notify_all();
        // This wait returns the value of its condition, so a mount that has a pass goes ahead even
        // if a stop came too. Without a hold there is no wait and no pass is used up.
        const bool let = !holdMounts || changed_.wait(lock, stop, [&] { return mountPasses_ > 0; });
        --waitingMounts_;
        if (!let) {
            calls_.push_back("mount cancelled");
            throw LegacyMountCancelled();
        }
        if (holdMounts)
            --mountPasses_;
        // The folder is not checked for an earlier entry. A second mount over a live one therefore
        // shows up as two entries and lifts maxMounted_ to 2.
        mounted_.emplace_back(configuration.mountPoint.string(), configuration.nfsPort);
        ports_.push_back(configuration.nfsPort);
        maxMounted_ = std::max(maxMounted_, mounted_.size());
        changed_.notify_all();
    }
    // Plain and forced unmounts share one hold and one count of passes, so letUnmount() serves
    // whichever is waiting. A stopped unmount throws before the list is touched and the folder
    // stays mounted.
    void unmount(const std::filesystem::path& mountPoint, bool force, Duration, std::stop_token stop) override {
        std::unique_lock lock(mutex_);
        calls_.push_back(force ? "unmount forced" : "unmount");
        ++waitingUnmounts_;
        changed_.notify_all();
        if (holdUnmounts) {
            // With unmountsIgnoreStop the wait takes no token and the comma expression yields
            // true, so such an unmount ends by a pass alone.
            const bool let = unmountsIgnoreStop ? (changed_.wait(lock, [&] { return unmountPasses_ > 0; }), true)
                                                : changed_.wait(lock, stop, [&] { return unmountPasses_ > 0; });
            if (!let) {
                --waitingUnmounts_;
                throw LegacyMountCancelled();
            }
            --unmountPasses_;
        }
        --waitingUnmounts_;
        for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it)
            if (it->first == mountPoint.string()) {
                // The search runs from the newest entry back. A reverse iterator's base() lies one
                // past its element, so the step by next() comes first: for the last of two
                // entries, base() is the end and next(it).base() is that entry. Erasing
                // invalidates the iterators, hence the break.
                mounted_.erase(std::next(it).base());
                break;
            }
        changed_.notify_all();
    }
    bool isMounted(const std::filesystem::path& mountPoint) override {
        std::lock_guard lock(mutex_);
        for (const auto& [path, port] : mounted_)
            if (path == mountPoint.string())
                return true;
        return false;
    }
    void removeMountPointDirectory(const std::filesystem::path&) override {}
    void sweepFerrovelLoopbackExports(const FerrovelExportSweepScope&, Duration, std::stop_token) override {}
    // Each call is listed whatever the answer, so tests can count recoveries. False stands for
    // another process holding the sweep lock.
    bool recoverOrphanedFerrovelExports(Duration, std::stop_token) override {
        std::lock_guard lock(mutex_);
        calls_.push_back("recover");
        return recovered;
    }

    void letMount() { pass(mountPasses_); }
    void letUnmount() { pass(unmountPasses_); }
    size_t waitingMounts() const {
        std::lock_guard lock(mutex_);
        return waitingMounts_;
    }
    size_t waitingUnmounts() const {
        std::lock_guard lock(mutex_);
        return waitingUnmounts_;
    }
    std::vector<uint16_t> ports() const {
        std::lock_guard lock(mutex_);
        return ports_;
    }
    std::vector<std::pair<std::string, uint16_t>> mounted() const {
        std::lock_guard lock(mutex_);
        return mounted_;
    }
    size_t maxMounted() const {
        std::lock_guard lock(mutex_);
        return maxMounted_;
    }
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    // Passes are counted, so one given before the call arrives is kept for it and not lost.
    void pass(int& passes) {
        {
            std::lock_guard lock(mutex_);
            ++passes;
        }
        changed_.notify_all();
    }
    mutable std::mutex mutex_;
    // The waits that take a stop token need the _any kind; std::condition_variable has no such
    // overload.
    std::condition_variable_any changed_;
    int mountPasses_ = 0;
    int unmountPasses_ = 0;
    // Counts calls inside their wait. It drops under the same lock that ends the wait, so a
    // cancelled call is no longer counted once "mount cancelled" is listed.
    size_t waitingMounts_ = 0;
    size_t waitingUnmounts_ = 0;
    // The highest size mounted_ ever reached; unmounting does not lower it. A value of 1 at the
    // end of a test proves that no two mounts were up together.
    size_t maxMounted_ = 0;
    std::vector<std::pair<std::string, uint16_t>> mounted_;  // in mount order
    std::vector<uint16_t> ports_;                             // of every mount that landed
    std::vector<std::string> calls_;
};

size_t forcedUnmountsOf(const HandDriver& driver) {
    const auto calls = driver.calls();
    return static_cast<size_t>(std::count(calls.begin(), calls.end(), std::string("unmount forced")));
}

// Reads as ours while the driver has the folder mounted, absent otherwise, unless told `reading`.
class DriverProbe final : public DriveMountProbing {
public:
    explicit DriverProbe(std::shared_ptr<HandDriver> driver) : driver_(std::move(driver)) {}
    std::atomic<int> readings{-1};  // -1: follow the driver; else a DriveMountOwnership
    DriveMountOwnership ownership(const std::filesystem::path& mountPoint, const std::string&) const override {
        // A set reading overrides the driver, so a test can make a mount seem gone or foreign
        // while the driver still lists it.
        if (readings >= 0)
            return static_cast<DriveMountOwnership>(readings.load());
        return driver_->isMounted(mountPoint) ? DriveMountOwnership::ours : DriveMountOwnership::absent;
    }
    DriveMountDiagnostics diagnostics(const std::filesystem::path&) const override { return {}; }

private:
    std::shared_ptr<HandDriver> driver_;
};

// The loopback servers run on live queues, while the service and the bridge's timing share one
// manual factory, so time passes for them only when a test advances it. Members are built in the
// order written: probe and driving need driver, and mountPoint needs folder.
struct ServiceRig {
    testsupport::TemporaryFolder folder{"ferrovel-mount-service"};
    std::filesystem::path mountPoint = folder.path() / "Ferrovel Drive";
    std::shared_ptr<platform::LiveDispatchQueueFactory> serverQueues =
        std::make_shared<platform::LiveDispatchQueueFactory>(2);
    std::shared_ptr<platform::ManualDispatchQueueFactory> queues =
        std::make_shared<platform::ManualDispatchQueueFactory>();
    std::shared_ptr<HandDriver> driver = std::make_shared<HandDriver>();
    std::shared_ptr<DriverProbe> probe = std::make_shared<DriverProbe>(driver);
    std::shared_ptr<CoordinatedDriveStore> coordinated = CoordinatedDriveStore::make({});
    std::shared_ptr<DriveMountDriving> driving = driver;
    std::shared_ptr<DriveMountBridge> bridge;
    std::shared_ptr<QuickShareMountService> service;
    std::mutex mutex;
    std::vector<Outcome> supervision;

    // A driver passed in replaces the hand driver under the bridge only. The probe still reads the
    // hand driver, which then has no mounts and reports absent.
    explicit ServiceRig(std::shared_ptr<DriveMountDriving> using_ = nullptr) {
        if (using_)
            driving = std::move(using_);
        bridge = std::make_shared<DriveMountBridge>(
            driving, LoopbackNFSServer::makeMountSecret, DriveMountBridge::applicationDispatchTimeoutNanos, nullptr,
            DriveMountBridge::Environment{
                {serverQueues, std::make_shared<platform::LiveDispatchSourceFactory>(),
                 [] { return platform::SystemClock().wallClockMs(); }},
                queues});
        service = QuickShareMountService::make(bridge, probe, {queues, [] { return 0.0; }});
        // The callback writes into this rig, so the destructor lets go of the service while the
        // mutex and the list still exist.
        service->setOnSupervisionOutcome([this](const Outcome& outcome) {
            std::lock_guard lock(mutex);
            supervision.push_back(outcome);
        });
    }
    ~ServiceRig() {
        // Let anything still held through, so the service's threads end.
        driver->holdMounts = false;
        // Clearing the holds wakes nobody by itself, because the waits look at the passes. The
        // holds go first so that later calls do not wait, then the passes wake the calls already
        // waiting.
        driver->holdUnmounts = false;
        driver->letMount();
        driver->letUnmount();
        service.reset();
    }

    std::future<Outcome> mount(bool retryRecovery = false) {
        // The promise sits behind a shared pointer because std::promise cannot be copied and a
        // callback holding it directly could not be either. An outcome delivered twice would throw
        // from set_value.
        auto promise = std::make_shared<std::promise<Outcome>>();
        service->mount(coordinated, mountPoint, retryRecovery,
                       [promise](const Outcome& outcome) { promise->set_value(outcome); });
        return promise->get_future();
    }
    std::future<Outcome> unmount() {
        auto promise = std::make_shared<std::promise<Outcome>>();
        service->unmount(coordinated, [promise](const Outcome& outcome) { promise->set_value(outcome); });
        return promise->get_future();
    }
    // Runs the service's queue, and moves the bridge's settle along, until the condition holds.
    bool pumpUntil(const std::function<bool()>& condition) {
        return testsupport::waitFor(
            [&] {
                queues->runUntilIdle();
                const auto next = queues->nextDeadlineNanos();
                // The limit keeps a pump from running into the far deadlines of supervision or
                // quitting while it waits for something else.
                if (next && *next <= queues->manualClock()->uptimeNanos() + DriveMountBridge::settleNanos)
                    queues->advance(*next - queues->manualClock()->uptimeNanos());
                return condition();
            },
            20'000ms);
    }
    template <typename T>
    T await(std::future<T>& future) {
        // The queue must be pumped while waiting, since the service's work on the manual queue
        // does not run by itself. get() empties the future, so each one can be awaited once.
        EXPECT_TRUE(pumpUntil([&] { return future.wait_for(0s) == std::future_status::ready; }));
        return future.get();
    }
    std::vector<Outcome> supervised() {
        std::lock_guard lock(mutex);
        return supervision;
    }
};

TEST(QuickShareMountService, TwoQuickMountsGiveCancelledThenMountedWithOneLiveServer) {
    ServiceRig rig;
    rig.driver->holdMounts = true;
    auto first = rig.mount();
    ASSERT_TRUE(rig.pumpUntil([&] { return rig.driver->waitingMounts() == 1; }));
    // The last call reads like "mount 50123"; dropping the six characters of "mount " leaves the
    // port 50123. It has to be read now, as later calls follow it and a cancelled mount does not
    // get into ports().
    const uint16_t firstPort = static_cast<uint16_t>(std::stoi(rig.driver->calls().back().substr(6)));
    auto second_ = rig.mount();
    // One waiting mount was already true of the first. The third call, its cancellation, shows
    // that the one now waiting is the second, so the pass below goes to the right mount.
    ASSERT_TRUE(rig.pumpUntil([&] { return rig.driver->waitingMounts() == 1 && rig.driver->calls().size() >= 3; }));
    rig.driver->letMount();
    EXPECT_EQ(rig.await(first), Outcome::cancelled());
    EXPECT_EQ(rig.await(second_), Outcome::mounted(rig.mountPoint));
    EXPECT_EQ(rig.service->mountPoint(), rig.mountPoint);
    EXPECT_EQ(rig.driver->mounted().size(), 1u);
    EXPECT_EQ(rig.driver->maxMounted(), 1u);
    // The outcome may arrive before the old server has closed its socket, so this polls rather
    // than checking once.
    EXPECT_TRUE(testsupport::waitFor([&] { return refusesConnections(firstPort); })) << "the first server lives";
    const uint16_t live = rig.driver->mounted().begin()->second;
    EXPECT_NE(live, firstPort);
    EXPECT_FALSE(refusesConnections(live));
    // The list runs recover, first mount, its cancellation, second mount, so index 2 shows that
    // the first ended before the second began.
    EXPECT_EQ(rig.driver->calls().at(2), "mount cancelled");
}

TEST(QuickShareMountService, AnOvertakenAttemptUnmountsBeforeTheNextMountStarts) {
    ServiceRig rig;
    rig.driver->holdMounts = true;
    rig.driver->holdUnmounts = true;
    // The unmount that backs out the first mount must stay held until the test lets it through,
    // even if its token is stopped.
    rig.driver->unmountsIgnoreStop = true;
    auto first = rig.mount();
    ASSERT_TRUE(rig.pumpUntil([&] { return rig.driver->waitingMounts() == 1; }));
    // The first mount lands and is settling when the second request arrives: it backs out.
    rig.driver->letMount();
    // This waits without pumping on purpose. pumpUntil would move the clock over the settle
    // deadline and let the first mount finish before the second request is made.
    ASSERT_TRUE(testsupport::waitFor(
        [&] { return rig.driver->mounted().size() == 1 && rig.queues->nextDeadlineNanos().has_value(); }));
    auto second_ = rig.mount();
    ASSERT_TRUE(rig.pumpUntil([&] { return rig.driver->waitingUnmounts() == 1; }));
    // The count covers all calls, not mounts alone. If it grew while the unmount is held, the
    // second mount would have started too early.
    const size_t mountsBefore = rig.driver->calls().size();
    rig.queues->runUntilIdle();
    EXPECT_EQ(rig.driver->calls().size(), mountsBefore) << "the second mount started before the first unmounted";
    rig.driver->letUnmount();
    ASSERT_TRUE(rig.pumpUntil([&] { return rig.driver->waitingMounts() == 1; }));
    rig.driver->letMount();
    EXPECT_EQ(rig.await(first), Outcome::cancelled());
    EXPECT_EQ(rig.await(second_), Outcome::mounted(rig.mountPoint));
    const auto calls = rig.driver->calls();
    ASSERT_GE(calls.size(), 4u);
    // Seven characters match a plain and a forced unmount alike; the test cares only that one came
    // before the second mount.
    EXPECT_EQ(calls[2].substr(0, 7), "unmount");
    EXPECT_EQ(calls[3].substr(0, 6), "mount ");
    EXPECT_EQ(rig.driver->mounted().size(), 1u) << "the newer mount was taken down";
    EXPECT_EQ(rig.driver->maxMounted(), 1u);
}

// The held mount never gets a pass, so only the stop caused by the unmount request can end it.
TEST(QuickShareMountService, AnUnmountDuringAMountLeavesNothingMounted) {
    ServiceRig rig;
    rig.driver->holdMounts = true;
    auto mounting = rig.mount();
    ASSERT_TRUE(rig.pumpUntil([&] { return rig.driver->waitingMounts() == 1; }));
    auto unmounting = rig.unmount();
    // The unmount is awaited first, although it was asked for last: the pump serves both, and the
    // older mount's outcome is kept in its future until it is read.
    EXPECT_EQ(rig.await(unmounting), Outcome::unmounted());
    EXPECT_EQ(rig.await(mounting), Outcome::cancelled());
    EXPECT_TRUE(rig.driver->mounted().empty());
    EXPECT_FALSE(rig.service->mountPoint());
}

TEST(QuickShareMountService, SupervisionOutcomesArriveInOrder) {
    ServiceRig rig;
    auto mounting = rig.mount();
    ASSERT_EQ(rig.await(mounting), Outcome::mounted(rig.mountPoint));
    // The mount vanishes; supervision remounts through the service.
    rig.probe->readings = static_cast<int>(DriveMountOwnership::absent);
    // The check has to take its reading during this advance, as the next line puts the probe back
    // to following the driver. The remount can then be seen as ours.
    rig.queues->advance(2 * second);
    rig.probe->readings = -1;
    ASSERT_TRUE(rig.pumpUntil([&] { return rig.supervised().size() >= 2; }));
    const std::vector<Outcome> expected = {Outcome::failed("Ferrovel Drive is no longer mounted. Reconnecting\u2026"),
                                           Outcome::mounted(rig.mountPoint)};
    EXPECT_EQ(rig.supervised(), expected);
    // The driver kept its entry while the probe said absent. One mount now and never more than one
    // show that the old entry was taken down before the remount.
    EXPECT_EQ(rig.driver->mounted().size(), 1u);
    EXPECT_EQ(rig.driver->maxMounted(), 1u);

    // A foreign mount: the service forgets its mount without unmounting it.
    rig.probe->readings = static_cast<int>(DriveMountOwnership::foreign);
    rig.queues->advance(2 * second);
    ASSERT_TRUE(rig.pumpUntil([&] { return rig.supervised().size() >= 3; }));
    EXPECT_EQ(rig.supervised().back(),
              Outcome::failed("Another Ferrovel instance is using Ferrovel Drive on this computer."));
    // The mount point may be cleared after the outcome has been reported, so it is pumped for and
    // not read at once.
    EXPECT_TRUE(rig.pumpUntil([&] { return !rig.service->mountPoint(); }));
}

TEST(QuickShareMountService, UnmountForQuitReturnsByItsLimitWhileTheUnmountHangs) {
    ServiceRig rig;
    auto mounting = rig.mount();
    ASSERT_EQ(rig.await(mounting), Outcome::mounted(rig.mountPoint));
    // The hold is set after mounting so that the unmount at quit is the one that hangs.
    rig.driver->holdUnmounts = true;
    platform::LogCapture log;
    std::atomic<bool> done{false};
    rig.service->unmountForQuit(5 * second, [&] { done = true; });
    ASSERT_TRUE(rig.pumpUntil([&] { return rig.driver->waitingUnmounts() == 1; }));
    // The plain unmount is stopped with the forced one's share of the limit still left; the forced
    // one then has that share.
    rig.queues->advance(3 * second);
    ASSERT_TRUE(rig.pumpUntil([&] { return forcedUnmountsOf(*rig.driver) == 1; }));
    // The plain unmount left the count when it was stopped, so the one waiting here is the forced
    // one.
    ASSERT_TRUE(rig.pumpUntil([&] { return rig.driver->waitingUnmounts() == 1; }));
    // The clock stands one nanosecond short of the full 5 seconds: 3 s + 2 s - 1 ns. Completion is
    // not allowed yet, and the single nanosecond added below must bring it.
    rig.queues->advance(2 * second - 1);
    rig.queues->runUntilIdle();
    EXPECT_FALSE(done);
    rig.queues->advance(1);
    EXPECT_TRUE(rig.pumpUntil([&] { return done.load(); }));
    // The service gives up its mount point even though the driver's unmount is still held and
    // never landed.
    EXPECT_FALSE(rig.service->mountPoint());
    // The path is logged as private, so the text carries a placeholder in its stead.
    EXPECT_TRUE(log.contains("Unmounting Ferrovel Drive at <private> \u2014 the app is quitting."));

    // With nothing mounted it returns at once and logs nothing.
    platform::LogCapture quiet;
    done = false;
    rig.service->unmountForQuit(5 * second, [&] { done = true; });
    EXPECT_TRUE(rig.pumpUntil([&] { return done.load(); }));
    EXPECT_FALSE(quiet.contains("Unmounting"));
}

// A stop at quit during a slow unmount: the forced unmount runs under its own token and bound, and
// the server stops listening whether or not the forced one gets through.
TEST(QuickShareMountService, QuitStopsTheServerWhenTheStoppedUnmountIsForced) {
    for (const bool forcedLands : {true, false}) {
        SCOPED_TRACE(forcedLands ? "the forced unmount lands" : "the forced unmount runs out of time");
        ServiceRig rig;
        auto mounting = rig.mount();
        ASSERT_EQ(rig.await(mounting), Outcome::mounted(rig.mountPoint));
        // The port is kept now because the server must be probed after the service has let go of
        // it.
        const uint16_t port = rig.driver->ports().back();
        ASSERT_FALSE(refusesConnections(port));
        rig.driver->holdUnmounts = true;
        std::atomic<bool> done{false};
        rig.service->unmountForQuit(5 * second, [&] { done = true; });
        ASSERT_TRUE(rig.pumpUntil([&] { return rig.driver->waitingUnmounts() == 1; }));
        rig.queues->advance(3 * second);
        // The forced call must have arrived before a pass is given; an earlier pass would let the
        // plain unmount through and no forced one would follow.
        ASSERT_TRUE(rig.pumpUntil([&] { return forcedUnmountsOf(*rig.driver) == 1; }));
        if (forcedLands)
            rig.driver->letUnmount();
        else
            rig.queues->advance(2 * second);
        EXPECT_TRUE(rig.pumpUntil([&] { return done.load(); }));
        // done may come before the server has closed its socket, so the port is polled in real
        // time, which the manual clock does not affect.
        EXPECT_TRUE(testsupport::waitFor([&] { return refusesConnections(port); }, 10'000ms));
        // If the forced unmount ran out of time, the driver still lists the mount, yet the server
        // has stopped all the same.
        EXPECT_EQ(rig.driver->mounted().empty(), forcedLands);
    }
}

TEST(QuickShareMountService, AMountPointThatCannotBeMadeFailsWithNoServerStarted) {
    ServiceRig rig;
    { std::ofstream(rig.folder.path() / "file") << "x"; }
    // The parent is a regular file, so no directory can be created beneath it.
    rig.mountPoint = rig.folder.path() / "file" / "Ferrovel Drive";
    platform::LogCapture log;
    auto mounting = rig.mount();
    const Outcome outcome = rig.await(mounting);
    EXPECT_EQ(outcome.kind, Outcome::Kind::failed);
    EXPECT_NE(outcome.message.find("file"), std::string::npos) << outcome.message;
    // The recovery comes before the folder is made, so it is the one call expected. A mount would
    // have added a second entry.
    EXPECT_EQ(rig.driver->calls(), std::vector<std::string>{"recover"}) << "a mount was attempted";
    EXPECT_TRUE(log.contains("Ferrovel Drive mount at <private> failed: "));
    EXPECT_FALSE(rig.service->mountPoint());
}

TEST(QuickShareMountService, ManyMountsRunTheLaunchCleanupOnce) {
    ServiceRig rig;
    // A recovery that stands down must neither fail the mounts nor be tried again by each of them.
    rig.driver->recovered = false;  // another process holds the sweep lock
    testsupport::TraceCapture trace;
    platform::LogCapture log;
    std::vector<std::future<Outcome>> outcomes;
    for (int i = 0; i < 4; ++i)
        outcomes.push_back(rig.mount());
    // The outcomes are not checked: requests queued together may overtake one another, and which
    // of them mount is not the point here.
    for (auto& outcome : outcomes)
        rig.await(outcome);
    // Asking for a retry runs the recovery again although the launch clean-up is done. Five mounts
    // in all thus give two recoveries.
    auto last = rig.mount(true);
    EXPECT_EQ(rig.await(last), Outcome::mounted(rig.mountPoint));
    size_t recovers = 0;
    for (const auto& call : rig.driver->calls())
        recovers += call == "recover";
    EXPECT_EQ(recovers, 2u) << "one launch clean-up and one retry recovery";
    // The clean-up counts as completed even though it stood down without sweeping.
    EXPECT_TRUE(rig.service->startupCleanupCompleted());
    EXPECT_TRUE(log.contains("Another Ferrovel process is managing Drive mounts on this Mac; skipping the "
                             "orphaned-export sweep rather than unmounting its volume."));
    EXPECT_TRUE(trace.has("drive: retry recovery stood down \u2014 another Ferrovel process holds the sweep lock"));
}

TEST(QuickShareMountServiceConcurrency, InterleavedRequestsEndInTheStateOfTheLast) {
    ServiceRig rig;
    std::atomic<int> issued{0};
    std::atomic<int> answered{0};
    std::mutex orderMutex;
    std::vector<bool> order;  // true: mount, in the order the service took them
    // The lock covers both the note and the call to the service. Without it one thread could note
    // its request first yet reach the service second, and order.back() would name the wrong
    // request.
    auto request = [&](bool mount) {
        std::lock_guard lock(orderMutex);
        order.push_back(mount);
        ++issued;
        if (mount)
            rig.service->mount(rig.coordinated, rig.mountPoint, false, [&](const Outcome&) { ++answered; });
        else
            rig.service->unmount(rig.coordinated, [&](const Outcome&) { ++answered; });
    };
    std::thread a([&] {
        for (int i = 0; i < 10; ++i)
            request(i % 2 == 0);
    });
    std::thread b([&] {
        for (int i = 0; i < 10; ++i)
            request(i % 3 != 0);
    });
    a.join();
    b.join();
    // Two threads send ten requests each, and each request must be answered, the overtaken ones
    // with cancelled.
    ASSERT_TRUE(rig.pumpUntil([&] { return answered == 20; }));
    const bool lastMounts = order.back();
    EXPECT_EQ(rig.service->mountPoint().has_value(), lastMounts);
    EXPECT_EQ(rig.driver->mounted().size(), lastMounts ? 1u : 0u);
    // The maximum may also be 0, when every mount was overtaken before it landed.
    EXPECT_LE(rig.driver->maxMounted(), 1u);
    // Every server that was started is stopped, but the one kept for the mount.
    const auto mounted = rig.driver->mounted();
    // ports() lists mounts that landed, including those since taken down; the port of the mount
    // still up, if there is one, is left out of the check.
    for (const uint16_t port : rig.driver->ports())
        if (mounted.empty() || port != mounted.front().second) {
            EXPECT_TRUE(testsupport::waitFor([&] { return refusesConnections(port); })) << port;
        }
}


// As a normal user the system refuses the mount (or has no tool for it): the service reports the
// driver's text, starts no supervision and leaves no server listening.
TEST(QuickShareMountServiceLive, AMountTheSystemRefusesFailsWithTheDriversText) {
    // The test needs a refusal, and root may be granted the mount.
    if (::geteuid() == 0)
        GTEST_SKIP() << "root may really mount here";
    testsupport::TemporaryFolder home{"ferrovel-live-mount"};
    // Links are resolved so that the allowed root and the mount point built from it are spelled
    // with the real path; on macOS, for one, /tmp is a link.
    const std::string root = std::filesystem::canonical(home.path()).string();
    std::vector<std::string> lines;
    std::mutex linesLock;
    auto driver = std::make_shared<LegacyMountDriver>(
        std::make_shared<SubprocessRunner>(std::make_shared<platform::LiveProcessRunner>()),
        std::make_shared<SystemMountTable>(), std::vector<std::filesystem::path>{root}, 5s, 20s,
        std::make_shared<FixedFerrovelMountSweepAuthority>(true), [&](const std::string& line) {
            std::lock_guard lock(linesLock);
            lines.push_back(line);
        });
    // The hand driver is bypassed here and its ports() stays empty, so this wrapper notes the port
    // the bridge asks to have mounted.
    auto noting = std::make_shared<drivetest::PortNotingDriving>(std::make_shared<LegacyDriveMountDriving>(driver));
    ServiceRig rig(noting);
    rig.mountPoint = root + "/Ferrovel Drive";
    auto mounting = rig.mount();
    const Outcome outcome = rig.await(mounting);
    ASSERT_EQ(outcome.kind, Outcome::Kind::failed) << outcome.message;
    EXPECT_FALSE(outcome.message.empty());
    EXPECT_FALSE(rig.service->mountPoint());
    // A port of 0 would mean that no mount reached the driver, and the check that the server has
    // stopped would prove nothing.
    ASSERT_NE(noting->port.load(), 0);
    EXPECT_TRUE(testsupport::waitFor([&] { return refusesConnections(noting->port.load()); }, 10'000ms))
        << "the server still listens";
    // Five times the 2 seconds after which the supervision test sees a lost mount, so a
    // supervision started by mistake would have reported by now.
    rig.queues->advance(10 * second);
    rig.queues->runUntilIdle();
    EXPECT_TRUE(rig.supervised().empty()) << "supervision started";
}

// Where the mount tool cannot run at all, the outcome carries its reason in one line beside the
// driver's text; a failure of the mount itself carries none.
TEST(QuickShareMountServiceLive, AMountToolThatCannotRunGivesItsReason) {
    testsupport::TemporaryFolder home{"ferrovel-live-mount"};
    const std::string root = std::filesystem::canonical(home.path()).string();
    platform::SystemToolTable table;
    table.driveMountProgram = home.path() / "ferrovel-drive-mount";  // not there
    // The expected text is taken from the platform for the same missing path, so the test does not
    // repeat its wording. The assertion below guards the later dereferences.
    const auto expected = platform::driveFUSEMountUnavailableReason(*table.driveMountProgram);
    ASSERT_TRUE(expected);
    auto driver = std::make_shared<LegacyMountDriver>(
        std::make_shared<SubprocessRunner>(std::make_shared<platform::LiveProcessRunner>(table)),
        std::make_shared<SystemMountTable>(), std::vector<std::filesystem::path>{root}, 5s, 20s,
        std::make_shared<FixedFerrovelMountSweepAuthority>(true), [](const std::string&) {});
    ServiceRig rig(std::make_shared<LegacyDriveMountDriving>(driver));
    rig.mountPoint = root + "/Ferrovel Drive";
    auto mounting = rig.mount();
    const Outcome outcome = rig.await(mounting);
    ASSERT_EQ(outcome.kind, Outcome::Kind::failed) << outcome.message;
    // The reason stands alone in its own field and must also appear within the longer message, so
    // a caller showing only the message does not lose it.
    EXPECT_EQ(outcome.reason, *expected);
    EXPECT_NE(outcome.message.find(*expected), std::string::npos) << outcome.message;
    EXPECT_FALSE(rig.service->mountPoint());
}

}  // namespace
}  // namespace ferrovel
