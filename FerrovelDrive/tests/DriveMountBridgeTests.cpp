// The mount bridge over a scripted mount driver and a real loopback NFS server, and once over the
// system's own driver.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "FerrovelDrive/Volume/CompositeDriveStore.h"
#include "FerrovelDrive/Volume/DriveMountBridge.h"
#include "FerrovelDrive/tests/PortNotingDriving.h"
#include "FerrovelDriveLegacySpike/Mount/FerrovelMountSweepLock.h"
#include "FerrovelDriveLegacySpike/Mount/LegacyMountError.h"
#include "FerrovelDriveLegacySpike/Mount/SystemMountTable.h"
#include "FerrovelDriveLegacySpike/tests/LoopbackNFSServerTestSupport.h"
#include "FerrovelDriveMountKit/Store/InMemoryDriveStore.h"
#include "FerrovelDriveMountKit/tests/DriveStoreTestSupport.h"
#include "platform/CryptoKit/Crypto.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "platform/Foundation/ProcessRunner.h"
#include "platform/Log/Logger.h"
#include "testsupport/TcpPortProbe.h"
#include "testsupport/TemporaryFolder.h"
#include "testsupport/TraceCapture.h"
#include "testsupport/Wait.h"

namespace ferrovel {
namespace drivemountbridgetest {

using namespace std::chrono_literals;

using testsupport::refusesConnections;

// True once nothing listens on the port: a stopped server's listener closes its socket on its queue,
// a moment after the stop returns.
bool stopsListening(uint16_t port) {
    // Polls for up to 10 s and returns as soon as a connection is refused; false means the port
    // still took connections at the end.
    return testsupport::waitFor([&] { return refusesConnections(port); }, 10'000ms);
}

// A driver told what each operation does; it records every call in order.
class ScriptedDriver final : public DriveMountDriving {
public:
    std::function<void()> onMount;            // runs inside mount; may throw
    bool mountedAfterFailure = false;         // what isMounted answers
    // Plain and forced unmounts draw from the same queue, so two entries fail the first attempt
    // and the forced one after it. A null entry would let its call succeed.
    std::deque<std::exception_ptr> unmounts;  // per unmount call, in order; none left: it succeeds
    std::function<void(const std::filesystem::path&)> onRemove = [](const std::filesystem::path& path) {
        std::filesystem::remove_all(path);
    };
    // Unlike an entry in unmounts this is not used up: once set, each sweep throws it.
    std::exception_ptr sweepFailure;
    bool recovered = true;

    void mount(const LegacyMountConfiguration& configuration, Duration, std::stop_token) override {
        record("mount");
        {
            std::lock_guard lock(mutex_);
            configurations.push_back(configuration);
        }
        // The hook runs last and outside the lock. When it throws, the call and the configuration
        // are already recorded, so a test can still look up the port that the failed mount was
        // given.
        if (onMount)
            onMount();
    }
    void unmount(const std::filesystem::path&, bool force, Duration, std::stop_token) override {
        record(force ? "unmount forced" : "unmount");
        std::exception_ptr failure;
        {
            std::lock_guard lock(mutex_);
            if (!unmounts.empty()) {
                failure = unmounts.front();
                unmounts.pop_front();
            }
        }
        if (failure)
            std::rethrow_exception(failure);
    }
    bool isMounted(const std::filesystem::path&) override {
        // Recorded as well, because the tests check when the bridge asks: after a failed mount or
        // a failed directory removal, not on the normal path.
        record("isMounted");
        return mountedAfterFailure;
    }
    void removeMountPointDirectory(const std::filesystem::path& path) override {
        record("remove directory");
        onRemove(path);
    }
    void sweepFerrovelLoopbackExports(const FerrovelExportSweepScope& scope, Duration,
                                      std::stop_token) override {
        // Only the automount scope gives the name the tests expect; a sweep with another scope
        // shows up as a differing call list.
        record(scope == FerrovelExportSweepScope::automounts() ? "sweep automounts" : "sweep other");
        if (sweepFailure)
            std::rethrow_exception(sweepFailure);
    }
    bool recoverOrphanedFerrovelExports(Duration, std::stop_token) override {
        record("recover");
        return recovered;
    }

    // Returns a copy taken under the lock, so a test can look while the mount still runs on its
    // own thread.
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // Read by the tests without the lock, so look at it only once the mounting call has finished.
    std::vector<LegacyMountConfiguration> configurations;

private:
    // Takes the lock itself, and the mutex is not recursive, so a caller must not hold it already;
    // mount and unmount record first and lock afterwards.
    void record(const std::string& call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(call);
    }
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

// A descriptor-source factory that cannot watch anything: a server on it cannot start.
class RefusingSources final : public platform::DispatchSourceFactory {
public:
    std::shared_ptr<platform::DispatchSource> makeReadSource(
        int, std::shared_ptr<platform::DispatchQueue>) override {
        throw std::runtime_error("no descriptor sources here");
    }
    std::shared_ptr<platform::DispatchSource> makeWriteSource(
        int, std::shared_ptr<platform::DispatchQueue>) override {
        throw std::runtime_error("no descriptor sources here");
    }
    std::shared_ptr<platform::DispatchSource> makeSignalSource(
        int, std::shared_ptr<platform::DispatchQueue>) override {
        throw std::runtime_error("no descriptor sources here");
    }
};


size_t countOf(const std::vector<std::string>& lines, const std::string& text) {
    size_t n = 0;
    for (const auto& line : lines)
        n += line.find(text) != std::string::npos;
    return n;
}

// The server side is real, with live queues, sources and a loopback socket, while the settle timer
// sits on a manual clock, so no test waits for it in real time. folder comes first because
// mountPoint is built from it, and because members go in reverse order, which keeps the directory
// until the rest is gone.
struct MountBridgeRig {
    testsupport::TemporaryFolder folder{"ferrovel-bridge"};
    std::filesystem::path mountPoint = folder.path() / "Ferrovel Drive";
    std::shared_ptr<platform::LiveDispatchQueueFactory> queues =
        std::make_shared<platform::LiveDispatchQueueFactory>(2);
    std::shared_ptr<platform::DispatchSourceFactory> sources =
        std::make_shared<platform::LiveDispatchSourceFactory>();
    std::shared_ptr<platform::ManualDispatchQueueFactory> timers =
        std::make_shared<platform::ManualDispatchQueueFactory>();
    std::shared_ptr<IncomingDropMount> drops = IncomingDropMount::make(IncomingDropDriveStore::make(
        IncomingDropMount::sharedReadGraceNanos, std::make_shared<platform::SystemClock>()));
    std::shared_ptr<ScriptedDriver> driver = std::make_shared<ScriptedDriver>();
    std::shared_ptr<InMemoryDriveStore> tree = std::make_shared<InMemoryDriveStore>(DriveFixtureSeed::empty);
    std::function<Bytes()> secret = LoopbackNFSServer::makeMountSecret;
    std::shared_ptr<NFS4AttributeTrace> attributeTrace =
        std::make_shared<NFS4AttributeTrace>(std::make_shared<platform::SystemClock>());

    MountBridgeRig() { std::filesystem::create_directory(mountPoint); }

    // Hands over the fields as they are at the call, so sources, secret and drops must be replaced
    // before it. The driver is shared, so its script may still change once the bridge exists,
    // which the unmount test relies on.
    DriveMountBridge bridge() {
        return DriveMountBridge(driver, secret, 120'000'000'000ull, drops,
                                {{queues, sources, testing::wallClockMs, attributeTrace}, timers});
    }
    // Runs the work on a thread of its own and moves the settle's clock once its timer is armed.
    template <typename Work>
    auto settling(Work work) {
        auto done = std::async(std::launch::async, std::move(work));
        const auto finished = [&] { return done.wait_for(0s) == std::future_status::ready; };
        // Waiting for the timer alone would stall on work that fails early, such as a server that
        // cannot start, because no timer is armed then. So each round waits for either the end or
        // a deadline, and looks for the deadline again before moving the clock.
        while (!finished()) {
            EXPECT_TRUE(testsupport::waitFor(
                [&] { return finished() || timers->nextDeadlineNanos().has_value(); }, 30'000ms));
            if (timers->nextDeadlineNanos())
                timers->advance(DriveMountBridge::settleNanos);
        }
        // get() throws again whatever the work threw, which is how whatOf comes to see the
        // bridge's error.
        return done.get();
    }
    DriveMountBridge::Mounted mounted(DriveMountBridge& bridge) {
        return settling([&] { return bridge.mount(tree, mountPoint, 5s, {}); });
    }
    uint16_t lastPort() const {
        return driver->configurations.empty() ? 0 : driver->configurations.back().nfsPort;
    }
};

// Gives the message of a standard exception and "" when nothing was thrown, so an expected "" in a
// case means that the call completes. Something not derived from std::exception passes through.
std::string whatOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

TEST(DriveMountBridge, MountsAComposedVolumeThatSettlesOnTheClockAndServesIncoming) {
    MountBridgeRig rig;
    platform::LogCapture log;
    testsupport::TraceCapture trace;
    DriveMountBridge bridge = rig.bridge();
    ASSERT_TRUE(bridge.mountSecret());
    EXPECT_EQ(bridge.mountSecret()->size(), 16u);

    // Started by hand and not through settling(), because the clock has to stop one nanosecond
    // before the settle ends. At that point the driver has mounted but not yet swept.
    auto done =
        std::async(std::launch::async, [&] { return bridge.mount(rig.tree, rig.mountPoint, 5s, {}); });
    ASSERT_TRUE(testsupport::waitFor([&] { return rig.timers->nextDeadlineNanos().has_value(); }, 30'000ms));
    rig.timers->advance(DriveMountBridge::settleNanos - 1);
    EXPECT_EQ(done.wait_for(0s), std::future_status::timeout) << "settled before half a second had passed";
    EXPECT_EQ(rig.driver->calls(), std::vector<std::string>{"mount"});
    rig.timers->advance(1);
    const DriveMountBridge::Mounted result = done.get();

    EXPECT_EQ(rig.driver->calls(), (std::vector<std::string>{"mount", "sweep automounts"}));
    ASSERT_EQ(rig.driver->configurations.size(), 1u);
    EXPECT_EQ(result.configuration, rig.driver->configurations[0]);
    EXPECT_EQ(result.configuration.mountPoint, rig.mountPoint);
    EXPECT_TRUE(result.configuration.hideFromFinder);
    EXPECT_EQ(result.configuration.exportPath, result.server->exportPath());
    EXPECT_TRUE(result.server->exportPath().ends_with("/Ferrovel Drive"));
    EXPECT_EQ(rig.drops->mountPoint(), rig.mountPoint.string());
    const std::string path = rig.mountPoint.string();
    // The mount point names the user: the log keeps it private.
    EXPECT_TRUE(log.contains("Ferrovel Drive mount starting at <private>."));
    EXPECT_TRUE(log.contains("Ferrovel Drive mount ready at <private> on port " +
                             std::to_string(result.configuration.nfsPort) + "."));
    EXPECT_FALSE(log.contains(path));
    // The trace, unlike the log, holds the path in full.
    EXPECT_TRUE(trace.has("drive: mount ready \u2014 point=" + path +
                          " nfsPort=" + std::to_string(result.configuration.nfsPort)));

    // The server listens on the port it gave and serves the composite: "Incoming" comes first.
    testing::NFSClient client("nfs://127.0.0.1" + result.server->exportPath() +
                              "?version=4&nfsport=" + std::to_string(result.configuration.nfsPort));
    ASSERT_TRUE(client.mounted()) << client.error();
    EXPECT_EQ(client.list("/"), std::vector<std::string>{"Incoming"});
    // The attribute trace writes to the drive trace once a file's size moves.
    const DriveNodeID grown = testing::makeFile(*rig.tree, rig.tree->root(), "grow.txt", "ab").id;
    struct nfs_stat_64 st {};
    // This first stat gives the trace a size to compare with, 2 for "ab". Three bytes written at
    // offset 2 make 5, so it is the second stat that yields "size=5 prev=2". The write goes
    // straight to the tree, not through the client.
    ASSERT_EQ(client.stat("/grow.txt", st), 0);
    EXPECT_EQ(st.nfs_size, 2u);
    const DriveHandleID h = rig.tree->open(grown, DriveOpenMode::readWrite());
    rig.tree->write(h, 2, testing::view("cde"));
    rig.tree->close(h);
    ASSERT_EQ(client.stat("/grow.txt", st), 0);
    EXPECT_EQ(st.nfs_size, 5u);
    bool traced = false;
    for (const auto& message : trace.messages("drive"))
        traced = traced ||
                 (message.starts_with("nfs getattr ") && message.find(" size=5 prev=2") != std::string::npos);
    EXPECT_TRUE(traced) << "no size line in the drive trace";

    // relinquish stops the server and clears the drop area's mount point without calling the
    // driver: the call list below is still the one from the mount.
    bridge.relinquish(result.server);
    EXPECT_FALSE(rig.drops->mountPoint());
    EXPECT_TRUE(stopsListening(result.configuration.nfsPort));
    EXPECT_EQ(rig.driver->calls(), (std::vector<std::string>{"mount", "sweep automounts"}));
    bridge.relinquish(result.server);  // again: nothing
}

TEST(DriveMountBridge, ComposesOnlyWithADropAreaAndNamesTheVolumeAfterTheMountPoint) {
    MountBridgeRig rig;
    const std::shared_ptr<DriveStore> tree = rig.tree;
    EXPECT_EQ(DriveMountBridge::composedStore(tree, nullptr), tree);
    const auto composed = DriveMountBridge::composedStore(tree, rig.drops);
    ASSERT_TRUE(std::dynamic_pointer_cast<CompositeDriveStore>(composed));
    EXPECT_EQ(composed->enumerate(composed->root(), std::nullopt, 10).entries.at(0).name, "Incoming");

    // The bridge is given drops when it is made, so this comes first. "Shared Mac" is not created
    // on disk, which is enough here because the scripted driver mounts nothing.
    rig.drops = nullptr;
    rig.mountPoint = rig.folder.path() / "Shared Mac";
    DriveMountBridge bridge = rig.bridge();
    const auto result = rig.mounted(bridge);
    EXPECT_TRUE(result.server->exportPath().ends_with("/Shared Mac"));
    testing::NFSClient client("nfs://127.0.0.1" + result.server->exportPath() +
                              "?version=4&nfsport=" + std::to_string(result.configuration.nfsPort));
    ASSERT_TRUE(client.mounted()) << client.error();
    EXPECT_EQ(client.list("/"), std::vector<std::string>{});
    bridge.relinquish(result.server);
}

TEST(DriveMountBridge, AFailedMountLeavesNoServerAndBacksOutWhatLanded) {
    const auto driverError = LegacyMountError::commandFailed("mount_nfs", 32, "mount.nfs4: No such device");
    struct Case {
        const char* what;
        std::function<void(MountBridgeRig&, std::stop_source&)> script;
        std::vector<std::string> calls;
        std::string thrown;
        size_t backOutLines;
    };
    // The call list shows how far the bridge got. An empty one means that it failed before
    // reaching the driver; a forced unmount appears where the volume had landed, and those are the
    // cases with one back-out line in the log.
    const std::vector<Case> cases = {
        {"the server cannot start",
         [](MountBridgeRig& rig, std::stop_source&) { rig.sources = std::make_shared<RefusingSources>(); },
         {},
         "no descriptor sources here",
         0},
        {"the secure random source fails",
         [](MountBridgeRig& rig, std::stop_source&) {
             // The return type is spelled out because a lambda that only throws would otherwise
             // return void and not fit the function type. The bridge is built outside whatOf, so
             // the failure has to come out of mount() and not out of the constructor.
             rig.secret = []() -> Bytes { throw platform::CryptoError("getrandom failed"); };
         },
         {},
         "getrandom failed",
         0},
        {"the driver's mount fails and nothing is mounted",
         [&](MountBridgeRig& rig, std::stop_source&) { rig.driver->onMount = [&] { throw driverError; }; },
         {"mount", "isMounted"},
         driverError.what(),
         0},
        {"the driver's mount fails but the mount point is mounted",
         [&](MountBridgeRig& rig, std::stop_source&) {
             rig.driver->onMount = [&] { throw driverError; };
             // The driver reported a failure, yet the volume is there, so it is unmounted by
             // force. That unmount fails as well, and its error must not replace the driver's,
             // which is the one the caller gets.
             rig.driver->mountedAfterFailure = true;
             rig.driver->unmounts = {std::make_exception_ptr(LegacyMountError::unmountDidNotTakeEffect("x"))};
         },
         {"mount", "isMounted", "unmount forced"},
         driverError.what(),
         1},
        {"cancelled during the settle",
         [](MountBridgeRig& rig, std::stop_source& stop) {
             // The stop is requested inside the driver's mount, which then returns normally. The
             // volume has therefore landed, and the bridge goes to the forced unmount without
             // asking isMounted.
             rig.driver->onMount = [&stop] { stop.request_stop(); };
         },
         {"mount", "unmount forced"},
         LegacyMountCancelled().what(),
         1},
        {"the alias sweep fails",
         [](MountBridgeRig& rig, std::stop_source&) {
             // The volume is mounted and settled by the time this fails; it still counts as a
             // failed mount and is backed out.
             rig.driver->sweepFailure = std::make_exception_ptr(LegacyMountError::mountTableUnavailable(5));
         },
         {"mount", "sweep automounts", "unmount forced"},
         LegacyMountError::mountTableUnavailable(5).what(),
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MountBridgeRig rig;
        std::stop_source stop;
        c.script(rig, stop);
        platform::LogCapture log;
        DriveMountBridge bridge = rig.bridge();
        const std::string thrown = whatOf([&] {
            rig.settling([&] { return bridge.mount(rig.tree, rig.mountPoint, 5s, stop.get_token()); });
        });
        EXPECT_EQ(thrown, c.thrown);
        EXPECT_EQ(rig.driver->calls(), c.calls);
        EXPECT_EQ(countOf(log.lines(), "Ferrovel Drive mount at <private> failed after landing; backing it out."),
                  c.backOutLines);
        EXPECT_FALSE(log.contains("mount ready"));
        EXPECT_FALSE(rig.drops->mountPoint());
        // The first two cases never reach the driver, so they leave no port to test.
        if (!rig.driver->configurations.empty()) {
            EXPECT_TRUE(stopsListening(rig.lastPort())) << "a server is still listening";
        }
    }
}

TEST(DriveMountBridge, UnmountForcesARefusalAndGoesOnPastADirectoryThatStaysOrIsGone) {
    const auto refusal = LegacyMountError::commandFailed("umount", 16, "umount: target is busy");
    const auto forcedFailure = LegacyMountError::unmountDidNotTakeEffect("/x");
    struct Case {
        const char* what;
        std::function<void(MountBridgeRig&)> script;
        std::vector<std::string> calls;
        std::string thrown;  // empty: the unmount completes and the server stops
        std::string line;    // a line the log must hold
    };
    // isMounted is asked only when the removal failed and the directory is still there. A
    // directory that is gone is passed over without asking, and one that stays but is not mounted
    // is left in place. One that is still mounted ends the unmount with the driver's error, before
    // the sweep.
    const std::vector<Case> cases = {
        {"a plain unmount",
         [](MountBridgeRig&) {},
         {"unmount", "remove directory", "sweep automounts"},
         "",
         ""},
        {"refused, then forced",
         [&](MountBridgeRig& rig) { rig.driver->unmounts = {std::make_exception_ptr(refusal)}; },
         {"unmount", "unmount forced", "remove directory", "sweep automounts"},
         "",
         "Unmount of Ferrovel Drive at <private> was refused (<private>); forcing."},
        {"refused, and the forced one fails too",
         [&](MountBridgeRig& rig) {
             // The caller gets the error of the forced unmount, not the first refusal. The volume
             // may still be mounted, and neither the directory removal nor the sweep is tried.
             rig.driver->unmounts = {std::make_exception_ptr(refusal),
                                     std::make_exception_ptr(forcedFailure)};
         },
         {"unmount", "unmount forced"},
         forcedFailure.what(),
         ""},
        {"the directory is already gone",
         [](MountBridgeRig& rig) {
             // The folder is removed before the throw, because its absence is what sets this case
             // apart: the still-mounted case below throws the same kind of error and has to fail.
             rig.driver->onRemove = [](const std::filesystem::path& path) {
                 std::filesystem::remove_all(path);
                 throw LegacyMountError::directoryRemovalRefused(path.string(),
                                                                 "it is not a readable directory");
             };
         },
         {"unmount", "remove directory", "sweep automounts"},
         "",
         "was already gone ("},
        {"an adopted directory that still holds the user's files",
         [](MountBridgeRig& rig) {
             // A real file is put in the folder and the hook deletes nothing, so the path still
             // exists after the failure.
             std::ofstream(rig.mountPoint / "kept.txt") << "mine";
             rig.driver->onRemove = [](const std::filesystem::path& path) {
                 throw LegacyMountError::directoryRemovalFailed(path.string(), ENOTEMPTY);
             };
         },
         {"unmount", "remove directory", "isMounted", "sweep automounts"},
         "",
         "stays in place ("},
        {"a directory still mounted",
         [](MountBridgeRig& rig) {
             rig.driver->mountedAfterFailure = true;
             rig.driver->onRemove = [](const std::filesystem::path& path) {
                 throw LegacyMountError::directoryRemovalRefused(path.string(), "it is still mounted");
             };
         },
         {"unmount", "remove directory", "isMounted"},
         LegacyMountError::directoryRemovalRefused("@", "it is still mounted").what(),
         ""},
        {"the alias sweep fails",
         [](MountBridgeRig& rig) {
             rig.driver->sweepFailure = std::make_exception_ptr(LegacyMountError::mountTableUnavailable(5));
         },
         {"unmount", "remove directory", "sweep automounts"},
         LegacyMountError::mountTableUnavailable(5).what(),
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MountBridgeRig rig;
        DriveMountBridge bridge = rig.bridge();
        // The mount runs with the driver's default script and the case's own is set after it, so
        // failures meant for the unmount cannot hit the mount. The size taken below marks where
        // the mount's calls end.
        const auto result = rig.mounted(bridge);
        ASSERT_EQ(rig.drops->mountPoint(), rig.mountPoint.string());
        const auto before = rig.driver->calls().size();
        c.script(rig);
        platform::LogCapture log;
        testsupport::TraceCapture trace;
        std::string thrown = whatOf([&] { bridge.unmount(result.server, rig.mountPoint, 5s, {}); });
        // The mount point is known only once the rig exists, so the table writes "@" for it and
        // the path is filled in here.
        std::string expected = c.thrown;
        if (const auto at = expected.find("@"); at != std::string::npos)
            expected.replace(at, 1, rig.mountPoint.string());
        EXPECT_EQ(thrown, expected);
        const auto calls = rig.driver->calls();
        EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<long>(before), calls.end()), c.calls);
        // Holds for all the cases: the drop area loses its mount point even when the unmount
        // throws.
        EXPECT_FALSE(rig.drops->mountPoint());
        if (!c.line.empty()) {
            EXPECT_TRUE(log.contains(c.line)) << c.line;
        }
        // The server stops only when the whole unmount went through. After a throw it goes on
        // listening, even if just the sweep failed, and relinquish then stops it so that it does
        // not outlive the case.
        if (c.thrown.empty()) {
            EXPECT_TRUE(stopsListening(result.configuration.nfsPort));
        } else {
            EXPECT_FALSE(refusesConnections(result.configuration.nfsPort)) << "the server was stopped";
            bridge.relinquish(result.server);
        }
        // Only the refused-then-forced case has this word in its log line, so the trace is checked
        // there alone.
        if (c.line.find("refused") != std::string::npos) {
            EXPECT_TRUE(trace.has("forcing, because a mount left behind blocks every later mount"));
        }
    }
}

TEST(DriveMountBridge, CleanupReturnsTheDriversAnswer) {
    MountBridgeRig rig;
    DriveMountBridge bridge = rig.bridge();
    EXPECT_TRUE(bridge.cleanupStaleFerrovelExports(5s, {}));
    rig.driver->recovered = false;
    EXPECT_FALSE(bridge.cleanupStaleFerrovelExports(5s, {}));
    EXPECT_EQ(rig.driver->calls(), (std::vector<std::string>{"recover", "recover"}));
}

// The system's driver, where it cannot mount: as a normal user mount.nfs4 refuses, and without it the
// tool is missing. Either way the driver's report comes back and no server is left listening.
TEST(DriveMountBridgeLive, AMountTheSystemRefusesLeavesNoServerListening) {
    const bool mountTool =
        std::filesystem::exists("/sbin/mount.nfs4") || std::filesystem::exists("/usr/sbin/mount.nfs4");
    if (::geteuid() == 0 && mountTool)
        GTEST_SKIP() << "as root with mount.nfs4 the volume could really mount";
    MountBridgeRig rig;
    // Links are resolved first, so the root given to the driver and the mount point built from the
    // same string agree in spelling.
    const std::string root = std::filesystem::canonical(rig.folder.path()).string();
    std::vector<std::string> lines;
    // The driver's callback can run on the thread that settling() starts, hence the lock. Both it
    // and the lines are declared before the driver, so they outlive the callback that refers to
    // them.
    std::mutex linesLock;
    auto driver = std::make_shared<LegacyMountDriver>(
        std::make_shared<SubprocessRunner>(std::make_shared<platform::LiveProcessRunner>()),
        std::make_shared<SystemMountTable>(), std::vector<std::filesystem::path>{root}, 5s, 20s,
        std::make_shared<FixedFerrovelMountSweepAuthority>(true), [&](const std::string& line) {
            std::lock_guard lock(linesLock);
            lines.push_back(line);
        });
    // A failed mount returns nothing to read a port from, so this wrapper notes the port on the
    // way to the system's driver.
    auto recording = std::make_shared<drivetest::PortNotingDriving>(std::make_shared<LegacyDriveMountDriving>(driver));
    DriveMountBridge bridge(recording, LoopbackNFSServer::makeMountSecret, 120'000'000'000ull, rig.drops,
                            {{rig.queues, rig.sources, testing::wallClockMs}, rig.timers});
    // The rig's constructor has already made this directory, so the driver meets an existing one.
    // The last check makes sure that no marker file stays behind in it after the failure.
    const std::filesystem::path mountPoint = root + "/Ferrovel Drive";
    try {
        rig.settling([&] { return bridge.mount(rig.tree, mountPoint, 10s, {}); });
        FAIL() << "the system mounted the volume";
    } catch (const LegacyMountError& error) {
        if (mountTool) {
            EXPECT_EQ(error.kind(), LegacyMountError::Kind::commandFailed) << error.what();
            EXPECT_EQ(error.status(), 32) << error.what();
        } else {
            EXPECT_EQ(error.kind(), LegacyMountError::Kind::commandUnavailable) << error.what();
        }
        EXPECT_FALSE(error.description().empty());
    }
    // Zero would mean that no port was noted, and the check after it would then say nothing about
    // the server.
    ASSERT_NE(recording->port.load(), 0);
    EXPECT_TRUE(stopsListening(recording->port.load())) << "the bridge's server still listens";
    EXPECT_FALSE(rig.drops->mountPoint());
    EXPECT_FALSE(std::filesystem::exists(mountPoint / LegacyMountDriver::mountPointMarkerName));
}

}  // namespace drivemountbridgetest
}  // namespace ferrovel
