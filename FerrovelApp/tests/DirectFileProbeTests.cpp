// Probing dragged files on disk, their drift between two probes, and the main-thread waits of the
// seam capture.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelApp/SeamCaptureAdapter/AppKitSeamCaptureError.h"
#include "FerrovelApp/SeamCaptureRuntime/DirectFileProbe.h"
#include "FerrovelApp/SeamCaptureRuntime/DropMountPointReader.h"
#include "platform/Dispatch/LiveDispatch.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "testsupport/TemporaryFolder.h"
#include "testsupport/TraceCapture.h"

namespace ferrovel {
namespace {

using Availability = DragDirectFileAvailability;

class FixedMount final : public DropMountPointReading {
public:
    explicit FixedMount(std::optional<std::filesystem::path> point) : point_(std::move(point)) {}
    std::optional<std::filesystem::path> dropMountPoint() const override { return point_; }

private:
    std::optional<std::filesystem::path> point_;
};

class DirectFileProbeTest : public ::testing::Test {
protected:
    DirectFileProbeContext context(std::optional<std::filesystem::path> mount = std::nullopt) {
        return {files, std::make_shared<FixedMount>(std::move(mount)), {queues, queues->clock(), [this] {
                                                                            queues->runUntilIdle();
                                                                        }}};
    }
    std::filesystem::path write(const std::string& name, const std::string& contents) {
        const auto path = folder.path() / name;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << contents;
        return path;
    }

    testsupport::TemporaryFolder folder;
    std::shared_ptr<platform::FaultyFileCalls> files = std::make_shared<platform::FaultyFileCalls>();
    std::shared_ptr<platform::ManualDispatchQueueFactory> queues =
        std::make_shared<platform::ManualDispatchQueueFactory>();
};

TEST_F(DirectFileProbeTest, ProbesEachFile) {
    const auto text = write("notes.txt", "four");
    const auto image = write("Shot.PNG", "12345678");
    const auto plain = write("README", "x");
    const auto pdf = write("Report.pdf", "pdf");
    std::filesystem::create_directories(folder.path() / "Album");
    std::filesystem::create_symlink(text, folder.path() / "link.txt");
    const std::vector<std::filesystem::path> urls{
        text,
        image,
        plain,
        pdf,
        folder.path() / "Album",
        folder.path() / "link.txt",
        folder.path() / "missing.png",
        "relative/notes.txt",
        std::filesystem::path(text.string() + std::string("\0x", 2))};
    const std::vector<DragProbedDirectFile> expected{
        {"public.plain-text", true, 4, Availability::readable},
        {"public.png", true, 8, Availability::readable},
        {"public.data", true, 1, Availability::readable},
        // A type outside "public." is lifted to its most specific public data type.
        {"public.data", true, 3, Availability::readable},
        // A folder opens read-only: readable, with no size.
        {"public.folder", true, std::nullopt, Availability::readable},
        {"public.plain-text", true, 4, Availability::readable},
        {"public.png", false, std::nullopt, Availability::unreadable},
        {"public.plain-text", false, std::nullopt, Availability::unreadable},
        {"public.data", false, std::nullopt, Availability::unreadable},
    };
    EXPECT_EQ(probeDirectFiles(context(), urls), expected);
    EXPECT_TRUE(probeDirectFiles(context(), {}).empty());
    // A file that cannot be opened is unreadable.
    files->failCall(platform::FileCalls::Call::openAt, EACCES);
    EXPECT_EQ(probeDirectFiles(context(), {text}),
              (std::vector<DragProbedDirectFile>{
                  {"public.plain-text", false, std::nullopt, Availability::unreadable}}));
    // Every descriptor opened is closed again.
    EXPECT_EQ(files->count(platform::FileCalls::Call::openAt), 8);
    EXPECT_EQ(files->count(platform::FileCalls::Call::close), 6);
    EXPECT_EQ(directFileUTI("movie.mov"), "public.movie");
    EXPECT_FALSE(isUndownloadedUbiquitousItem(text));
}

TEST_F(DirectFileProbeTest, SkipsTheDriveMount) {
    testsupport::TraceCapture trace;
    const auto mount = folder.path() / "Ferrovel Drive";
    const auto inside = write("Ferrovel Drive/Incoming/a.txt", "a");
    const auto sibling = write("Ferrovel Drive 2/b.txt", "bb");
    const auto probed =
        probeDirectFiles(context(mount), {inside, sibling, mount, mount / "x/../Incoming/a.txt"});
    ASSERT_EQ(probed.size(), 4u);
    EXPECT_EQ(probed[0].availability, Availability::unreadable);
    EXPECT_EQ(probed[1], (DragProbedDirectFile{"public.plain-text", true, 2, Availability::readable}));
    EXPECT_EQ(probed[2].availability, Availability::unreadable);
    EXPECT_EQ(probed[3].availability, Availability::unreadable);
    EXPECT_EQ(trace.lines(),
              (std::vector<std::string>{
                  "native-drag-gate: direct file skipped — path is on Ferrovel Drive mount: a.txt",
                  "native-drag-gate: direct file skipped — path is on Ferrovel Drive mount: Ferrovel Drive",
                  "native-drag-gate: direct file skipped — path is on Ferrovel Drive mount: a.txt"}));
    // No drive installed: nothing is skipped.
    EXPECT_FALSE(IncomingDropMountPointReader(nullptr).dropMountPoint());
    EXPECT_TRUE(probeDirectFiles({files,
                                  std::make_shared<IncomingDropMountPointReader>(nullptr),
                                  {queues, queues->clock(), [this] { queues->runUntilIdle(); }}},
                                 {inside})[0]
                    .isReadable);
    EXPECT_TRUE(isOnDropMount("/Volumes/Drive/", "/Volumes/Drive"));
    EXPECT_FALSE(isOnDropMount("/Volumes/DriveX/a", "/Volumes/Drive/"));
}

TEST_F(DirectFileProbeTest, ATimedOutProbeReportsEveryFileUnreadable) {
    testsupport::TraceCapture trace;
    const auto text = write("notes.txt", "four");
    // The main loop turns, but the probe's queue never gets to run before the deadline.
    const auto clock = queues->manualClock();
    DirectFileProbeContext slow{files, nullptr, {queues, clock, [clock] { clock->advance(100'000'000); }}};
    const auto probed = probeDirectFiles(slow, {text, folder.path() / "b.png"});
    EXPECT_EQ(probed, (std::vector<DragProbedDirectFile>{
                          {"public.plain-text", false, std::nullopt, Availability::unreadable},
                          {"public.png", false, std::nullopt, Availability::unreadable}}));
    EXPECT_EQ(trace.lines(),
              std::vector<std::string>{"native-drag-gate: directFiles spin timed out after 2.0s — "
                                       "treating all 2 file(s) as unreadable"});
    // The probe finishing afterwards changes nothing.
    EXPECT_EQ(files->count(platform::FileCalls::Call::openAt), 0);
    queues->runUntilIdle();
    EXPECT_EQ(files->count(platform::FileCalls::Call::openAt), 2);
    EXPECT_EQ(probed[0].availability, Availability::unreadable);
}

TEST(DirectFileDrift, Table) {
    const auto sized = [](uint64_t size) {
        return DragProbedDirectFile{"public.data", true, size, Availability::readable};
    };
    const DragProbedDirectFile folder{"public.folder", true, std::nullopt, Availability::readable};
    const DragProbedDirectFile gone{"public.data", false, std::nullopt, Availability::unreadable};
    using Drift = DragDirectFileDrift;
    struct Case {
        const char* what;
        std::vector<DragProbedDirectFile> probed, current;
        std::optional<Drift> drift;
        std::string description;
    };
    const Case cases[] = {
        {"unchanged", {sized(4), folder}, {sized(4), folder}, std::nullopt, ""},
        {"one more file",
         {sized(4)},
         {sized(4), sized(1)},
         Drift{Drift::FileCount{1, 2}},
         "file-count probed=1 current=2"},
        {"one fewer file",
         {sized(4), sized(1)},
         {sized(4)},
         Drift{Drift::FileCount{2, 1}},
         "file-count probed=2 current=1"},
        {"still being written",
         {sized(4), sized(4)},
         {sized(4), sized(9)},
         Drift{Drift::Grew{1, 4, 9}},
         "file=1 probed=4 current=9 (still being written; the probed prefix is what crosses)"},
        {"truncated", {sized(4)}, {sized(2)}, Drift{Drift::Changed{0, 4, 2}}, "file=0 probed=4 current=2"},
        {"deleted",
         {sized(4)},
         {gone},
         Drift{Drift::Changed{0, 4, std::nullopt}},
         "file=0 probed=4 current=unreadable-or-not-regular"},
        {"now a folder",
         {sized(4)},
         {folder},
         Drift{Drift::Changed{0, 4, std::nullopt}},
         "file=0 probed=4 current=unreadable-or-not-regular"},
        {"no byte count never drifts", {folder, gone}, {sized(7), sized(1)}, std::nullopt, ""},
        {"the first difference wins",
         {sized(1), sized(1)},
         {sized(2), sized(0)},
         Drift{Drift::Grew{0, 1, 2}},
         "file=0 probed=1 current=2 (still being written; the probed prefix is what crosses)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto drift = directFileDrift(c.probed, c.current);
        EXPECT_EQ(drift, c.drift);
        if (drift) {
            EXPECT_EQ(drift->description(), c.description);
        }
    }
}

TEST(SeamCaptureAwait, GivesTheValueOrTheError) {
    auto queues = std::make_shared<platform::ManualDispatchQueueFactory>();
    const SeamCaptureAwaitContext context{queues, queues->clock(), [&] { queues->runUntilIdle(); }};
    EXPECT_EQ(awaitMainActor<int>(context, 10'000'000'000, [] { return 42; }), 42);
    EXPECT_THROW(
        awaitMainActor<int>(context, 10'000'000'000, []() -> int { throw std::runtime_error("failed"); }),
        std::runtime_error);
}

TEST(SeamCaptureAwait, ATaskFinishingAfterTheTimeOutChangesNothing) {
    testsupport::TraceCapture trace;
    auto queues = std::make_shared<platform::ManualDispatchQueueFactory>();
    const auto clock = queues->manualClock();
    const SeamCaptureAwaitContext context{queues, clock, [clock] { clock->advance(1'000'000); }};
    auto ran = std::make_shared<int>(0);
    try {
        awaitMainActor<int>(context, 10'000'000, [ran] { return ++*ran; });
        FAIL() << "did not time out";
    } catch (const AppKitSeamCaptureError& error) {
        EXPECT_EQ(error.kind(), AppKitSeamCaptureError::Kind::captureTimedOut);
    }
    EXPECT_EQ(trace.lines(),
              std::vector<std::string>{
                  "native-drag-gate: main-actor await timed out after 0.01s — capture failed"});
    EXPECT_EQ(*ran, 0);
    queues->runUntilIdle();
    EXPECT_EQ(*ran, 1);
    EXPECT_EQ(trace.lines().size(), 1u);
    EXPECT_EQ(seamcaptureawait::secondsText(10'000'000'000), "10.0");
    EXPECT_EQ(seamcaptureawait::secondsText(2'000'000'000), "2.0");
}

// The awaited work runs on a real thread and can finish only once work queued for the main thread
// has run: the wait's slices must run it.
TEST(SeamCaptureAwait, TheSpinLetsQueuedMainWorkRun) {
    auto workers = std::make_shared<platform::LiveDispatchQueueFactory>(2);
    platform::ManualDispatchQueueFactory main;
    std::mutex lock;
    std::condition_variable changed;
    bool mainWorkRan = false;
    main.mainQueue()->async([&] {
        {
            std::lock_guard guard(lock);
            mainWorkRan = true;
        }
        changed.notify_all();
    });
    const SeamCaptureAwaitContext context{workers, workers->clock(), [&] { main.runUntilIdle(); }};
    const bool sawIt = awaitMainActor<bool>(context, 20'000'000'000, [&] {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(20), [&] { return mainWorkRan; });
    });
    EXPECT_TRUE(sawIt);
    workers->shutDown();
}

}  // namespace
}  // namespace ferrovel
