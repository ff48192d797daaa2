/*
 * Checks the removal of abandoned drag staging folders at three levels: the sweep over one root,
 * the pass that adds the legacy folder and runs on a queue, and the loop that repeats a sweep on a
 * timer. The sweep tests work on real folders in a temporary place, with modification dates set by
 * hand against a fixed now. Entries must be written first, aged next and swept last, because
 * writing gives them the real time again. Publishers record which nodes were retired, and manual
 * clocks and queues let time pass without waiting.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "FerrovelApp/CrossedDrop/DragRepresentationKey.h"
#include "FerrovelApp/CrossedDrop/IncomingDropMountPublisher.h"
#include "FerrovelApp/DropStagingSweep/DropStagingSweep.h"
#include "FerrovelApp/DropStagingSweep/DropStagingSweepLoop.h"
#include "FerrovelApp/tests/RecordingIncomingDrop.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "testsupport/TemporaryFolder.h"
#include "testsupport/TraceCapture.h"

using namespace ferrovel;
namespace fs = std::filesystem;
using ferrovel::testsupport::RecordingPublisher;

namespace {

// Times here are whole nanoseconds in signed 64-bit integers. The fixed now is 1.7e18, well under
// the limit of about 9.2e18.
constexpr int64_t sweepSecond = 1'000'000'000;
constexpr int64_t day = 86'400 * sweepSecond;
constexpr int64_t sweepNow = 1'700'000'000 * sweepSecond;
// The session whose folder the sweeps spare by default; `dragSessionHex` turns it into the
// folder's name.
const DragSessionID current{0x1, 0xab};

// Gives the entry (never following a link) the modification date `ago` before now.
void touch(const fs::path& path, int64_t ago) {
    const int64_t when = sweepNow - ago;
    // Splits the nanoseconds into seconds and a remainder below one second, as `timespec`
    // requires. For 601 seconds ago that is 1,699,999,399 and 0. Access and modification dates get
    // the same value.
    const struct timespec times[2] = {{when / sweepSecond, when % sweepSecond},
                                      {when / sweepSecond, when % sweepSecond}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The same for a folder and everything below it: the deepest first, so no later change moves a
// folder's own date. Files are made at the real time, which lies after the tests' now.
void age(const fs::path& path, int64_t ago) {
    // Uses the status of the entry itself, so a link to a folder is dated as a link and not
    // entered. Following it would change the dates of files outside the tree.
    if (fs::is_directory(fs::symlink_status(path)))
        for (const auto& entry : fs::directory_iterator(path))
            age(entry.path(), ago);
    touch(path, ago);
}

// Creates missing parent folders. A new file also moves its folder's date to the real time, so
// tests that depend on dates age the tree after calling this.
void writeStaged(const fs::path& path, const std::string& text = "x") {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// Returns all recorded calls, not just those that retire a node, so an unexpected call of another
// kind makes the comparison fail. A set is used because folders are listed in no fixed order.
std::set<std::string> retired(RecordingPublisher& drive) {
    std::set<std::string> out;
    for (const auto& call : drive.calls())
        out.insert(call);
    return out;
}

// `temporary` comes first since the other paths are built from it, and it is destroyed last.
// `root` is just a path until something is written below it, which the test of a missing root
// relies on.
struct SweepRig {
    testsupport::TemporaryFolder temporary{"ferrovel-sweep"};
    fs::path root = temporary.path() / "CrossedDrops";
    fs::path outside = temporary.path() / "Elsewhere";
    platform::PosixFileCalls files;
    RecordingPublisher drive;

    // A drag folder holding one representation's file, marked delivered when asked, aged as a whole.
    fs::path dragFolder(const std::string& name, int64_t ago, bool delivered = false) {
        const fs::path folder = root / name;
        writeStaged(folder / "1-1" / "a.txt");
        // The marker is written before the folder is aged; written afterwards it would be the
        // newest entry and make the folder look recent.
        if (delivered)
            writeStaged(folder / DropStagingSweep::deliveredMarkerName, "");
        age(folder, ago);
        return folder;
    }
    // Spares the current session unless told otherwise and uses the real age limits against the
    // fixed now.
    std::vector<fs::path> sweep(std::optional<DragSessionID> sparing = current) {
        return DropStagingSweep::sweepAgedStaging(root, sparing, sweepNow, DropStagingSweep::idleAgeSeconds,
                                                  DropStagingSweep::deliveredAgeSeconds, &drive, files);
    }
};

TEST(DropStagingSweep, RemovesOnlyAgedDragFoldersAndRetiresTheirNodesFirst) {
    testsupport::TraceCapture trace;
    // The cases lie close to both limits: 601 and 599 seconds for an undelivered folder, 8 days
    // and one second under 7 days for a delivered one. A delivered folder of 601 seconds stays,
    // which shows that the marker selects the longer limit.
    SweepRig rig;
    const struct {
        const char* name;
        int64_t ago;
        bool delivered;
        bool removed;
    } cases[] = {
        {"undelivered-601", 601 * sweepSecond, false, true},
        {"undelivered-599", 599 * sweepSecond, false, false},
        {"delivered-8-days", 8 * day, true, true},
        {"delivered-7-days-less-1", 7 * day - sweepSecond, true, false},
        {"delivered-601", 601 * sweepSecond, true, false},
    };
    for (const auto& c : cases)
        rig.dragFolder(c.name, c.ago, c.delivered);
    // The current drag's folder, however old.
    rig.dragFolder(dragSessionHex(current), 30 * day);
    // An old folder with one file that changed a moment ago.
    const fs::path recent = rig.dragFolder("old-but-one-recent-file", 30 * day);
    // Changing a file's date does not alter its folder's, so the folder still looks 30 days old by
    // itself. The file from 10 seconds ago must be found for it to be kept.
    age(recent / "1-1" / "a.txt", 10 * sweepSecond);
    // A plain file in the root.
    writeStaged(rig.root / "stray.txt");
    age(rig.root / "stray.txt", 30 * day);
    // A link planted in the root, to a folder outside it whose contents changed just now.
    writeStaged(rig.outside / "keep.txt");
    fs::create_directory_symlink(rig.outside, rig.root / "planted");
    // This dates the link, not its target. The sweep has to go by the link's date, because the
    // fresh contents outside would make it look too recent to remove.
    age(rig.root / "planted", 30 * day);

    std::set<fs::path> removed;
    for (const auto& url : rig.sweep())
        removed.insert(url);
    std::set<fs::path> expected{rig.root / "planted"};
    std::set<std::string> expectedRetires{"retire planted"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fs::exists(rig.root / c.name), !c.removed);
        if (c.removed) {
            expected.insert(rig.root / c.name);
            expectedRetires.insert(std::string("retire ") + c.name);
        }
    }
    EXPECT_EQ(removed, expected);
    EXPECT_EQ(retired(rig.drive), expectedRetires);
    EXPECT_TRUE(fs::exists(rig.root / dragSessionHex(current) / "1-1" / "a.txt"));
    EXPECT_TRUE(fs::exists(recent / "1-1" / "a.txt"));
    EXPECT_TRUE(fs::exists(rig.root / "stray.txt"));
    // The link went as a link; what it named is untouched.
    EXPECT_FALSE(fs::exists(fs::symlink_status(rig.root / "planted")));
    EXPECT_TRUE(fs::exists(rig.outside / "keep.txt"));
    // The sweep itself stays silent even after removing folders; the summary line is written by
    // the pass.
    EXPECT_TRUE(trace.lines().empty());

    // Without a session to spare, the current drag's folder is as old as it is.
    rig.sweep(std::nullopt);
    // Undelivered and 30 days old, the folder goes as soon as nothing protects it. The first sweep
    // had therefore kept it for its session alone.
    EXPECT_FALSE(fs::exists(rig.root / dragSessionHex(current)));
}

TEST(DropStagingSweep, RetiresTheNodesOfTheMountedDriveThroughItsAdapter) {
    SweepRig rig;
    // The folder and the published drop carry the same name, and that is how the sweep's retire
    // call finds the node on the drive.
    const std::string hex = "000000000000000200000000000000cd";
    const fs::path folder = rig.dragFolder(hex, 601 * sweepSecond);
    platform::ManualDispatchQueueFactory dispatch;
    auto mount = IncomingDropMount::make(IncomingDropDriveStore::make(0, dispatch.clock()));
    mount->noteMounted("/media/ferrovel");
    auto watermark = DropWatermark::make(1, dispatch.makeQueue("app.ferrovel.drop-watermark"));
    // Must succeed for the last check to mean anything: a drop never published would have no
    // visible name either.
    ASSERT_TRUE(mount->publishDrop(hex, "a.txt", (folder / "1-1" / "a.txt").string(), watermark));
    auto drive = IncomingDropMountPublisher::make(mount);
    EXPECT_EQ(
        DropStagingSweep::sweepAgedStaging(rig.root, current, sweepNow, DropStagingSweep::idleAgeSeconds,
                                           DropStagingSweep::deliveredAgeSeconds, drive.get(), rig.files),
        (std::vector<fs::path>{folder}));
    EXPECT_EQ(mount->store()->visibleName(hex, "a.txt"), std::nullopt);
}

TEST(DropStagingSweep, AMissingOrUnreadableRootRemovesNothingQuietly) {
    testsupport::TraceCapture trace;
    SweepRig rig;
    // Nothing has been written yet, so the root does not exist.
    EXPECT_TRUE(rig.sweep().empty());
    writeStaged(rig.root);  // a plain file where the root should be
    EXPECT_TRUE(rig.sweep().empty());
    EXPECT_TRUE(rig.drive.calls().empty());
    EXPECT_TRUE(trace.lines().empty());
    // A missing path gives no date at all instead of a zero one, which would look extremely old.
    EXPECT_EQ(DropStagingSweep::newestModificationDate(rig.temporary.path() / "missing", rig.files),
              std::nullopt);
}

TEST(DropStagingSweep, NewestDateLooksBelowTheFolderButNotThroughLinks) {
    SweepRig rig;
    const fs::path folder = rig.dragFolder("drag", 30 * day);
    writeStaged(rig.outside / "fresh.txt");
    // The file behind the link has the real time, which is later than the tests' now. Were the
    // link followed, that date would win over all others.
    fs::create_directory_symlink(rig.outside, folder / "1-1" / "link");
    age(folder / "1-1", 25 * day);
    // Ageing the subfolder had set the link to 25 days. Setting it to 20 makes the link's own date
    // the newest in the tree, and so the expected answer.
    touch(folder / "1-1" / "link", 20 * day);
    EXPECT_EQ(DropStagingSweep::newestModificationDate(folder, rig.files), sweepNow - 20 * day);

    writeStaged(folder / "1-1" / "deep" / "er" / "new.txt");
    // Adding the nested folders gave `1-1` a new date, so everything below it is aged again. This
    // also puts the link back to 25 days, the date checked at the end.
    age(folder / "1-1", 25 * day);
    // The newest entry now lies several levels down while the folders above it are old, so looking
    // at folder dates or direct children would miss it.
    touch(folder / "1-1" / "deep" / "er" / "new.txt", 3 * sweepSecond);
    EXPECT_EQ(DropStagingSweep::newestModificationDate(folder, rig.files), sweepNow - 3 * sweepSecond);
    // A link itself is judged by its own date.
    EXPECT_EQ(DropStagingSweep::newestModificationDate(folder / "1-1" / "link", rig.files),
              sweepNow - 25 * day);
}

TEST(DropStagingSweep, TheLegacyFolderIsReclaimedOnceAndOnlyAsAFolder) {
    testsupport::TraceCapture trace;
    SweepRig rig;
    const fs::path received = rig.temporary.path() / "Received";
    writeStaged(received / ".ferrovel-incoming" / "old" / "b.bin");
    EXPECT_EQ(DropStagingSweep::reclaimLegacyIncomingFolder(received, rig.files),
              received / ".ferrovel-incoming");
    EXPECT_FALSE(fs::exists(received / ".ferrovel-incoming"));
    EXPECT_TRUE(
        trace.has("drag-proxy: reclaimed the staging directory an older build left in " + received.string()));
    // The folder is already gone, so a repeated call reports nothing; calling it again does no
    // harm.
    EXPECT_EQ(DropStagingSweep::reclaimLegacyIncomingFolder(received, rig.files), std::nullopt);

    // A link of that name is left, and so is what it names.
    writeStaged(rig.outside / "keep.txt");
    fs::create_directory_symlink(rig.outside, received / ".ferrovel-incoming");
    // Unlike a planted link in the staging root, which is old enough to be removed, a link with
    // the legacy name stays in place.
    EXPECT_EQ(DropStagingSweep::reclaimLegacyIncomingFolder(received, rig.files), std::nullopt);
    EXPECT_TRUE(fs::exists(rig.outside / "keep.txt"));
    EXPECT_TRUE(fs::is_symlink(received / ".ferrovel-incoming"));
}

TEST(DropStagingSweepPass, SweepsTheRootAndTheLegacyFolderAndCountsBoth) {
    testsupport::TraceCapture trace;
    SweepRig rig;
    const fs::path received = rig.temporary.path() / "Received";
    rig.dragFolder("gone", 601 * sweepSecond);
    rig.dragFolder(dragSessionHex(current), 601 * sweepSecond);
    writeStaged(received / ".ferrovel-incoming" / "x");
    // The clock's wall time is in milliseconds, so the fixed now is divided by a million. This
    // keeps the pass's now in step with the dates set on the folders.
    auto clock = std::make_shared<platform::ManualClock>(0, static_cast<uint64_t>(sweepNow / 1'000'000));
    auto drive = std::make_shared<RecordingPublisher>();
    // Builds the same parts for both modes, so the outcome differs by the access probe alone.
    const auto parts = [&](DragHostAccessProbe::Mode mode) {
        return DropStagingSweepPass::Parts{DragHostAccessProbe::make(mode),
                                           rig.root,
                                           [] { return std::optional(current); },
                                           [received] { return received; },
                                           drive,
                                           std::make_shared<platform::PosixFileCalls>(),
                                           clock};
    };

    // Refused the file system: nothing goes.
    EXPECT_EQ(DropStagingSweepPass(parts(DragHostAccessProbe::Mode::denyAndRecord)).run(), 0u);
    // The folder is over the age limit and would have gone, so the refused access is what kept it.
    EXPECT_TRUE(fs::exists(rig.root / "gone"));

    // The pass runs on the queue it is given.
    platform::ManualDispatchQueueFactory dispatch;
    const auto sweep = DropStagingSweepPass::onQueue(
        dispatch.makeQueue("app.ferrovel.drop-staging-sweep"),
        std::make_shared<DropStagingSweepPass>(parts(DragHostAccessProbe::Mode::allowAndRecord)));
    sweep();
    // Calling the function merely queues the pass; nothing is removed until the queue runs.
    EXPECT_TRUE(fs::exists(rig.root / "gone"));
    dispatch.runUntilIdle();
    EXPECT_FALSE(fs::exists(rig.root / "gone"));
    EXPECT_FALSE(fs::exists(received / ".ferrovel-incoming"));
    EXPECT_TRUE(fs::exists(rig.root / dragSessionHex(current)));
    // The legacy folder was removed without a retire call, although the count of 2 in the trace
    // below includes it along with `gone`.
    EXPECT_EQ(drive->calls(), (std::vector<std::string>{"retire gone"}));
    EXPECT_TRUE(
        trace.has("drag-proxy: swept 2 abandoned staging directories — their Drive nodes came down first"));

    // Nothing left to sweep: no trace.
    trace.clear();
    // The current session's folder is still there and spared, so this pass removes nothing and
    // must not report a count of zero.
    sweep();
    dispatch.runUntilIdle();
    EXPECT_FALSE(trace.has("swept"));
}

TEST(DropStagingSweepLoop, SweepsWhenIdleEveryTenMinutesUntilReleased) {
    platform::ManualDispatchQueueFactory dispatch;
    bool live = false;
    int sweeps = 0;
    int reclaims = 0;
    auto listeners = std::make_shared<DropStagingSweepListeners>();
    auto owner = std::make_shared<int>(0);
    // Listeners run with each sweep that takes place, so this count follows `sweeps` and shows
    // whether they wait along with it.
    listeners->add(owner, [&] { ++reclaims; });
    auto loop = DropStagingSweepLoop::make([&] { return live; },
                                           DropStagingSweepLoop::scheduleOnMain(dispatch.mainQueue()),
                                           [&] { ++sweeps; }, listeners);
    const uint64_t minute = 60 * static_cast<uint64_t>(sweepSecond);

    loop->start();
    EXPECT_EQ(sweeps, 1);
    EXPECT_EQ(reclaims, 1);
    // One nanosecond short of ten minutes no sweep may happen; the next step of a single
    // nanosecond brings the tick.
    dispatch.advance(10 * minute - 1);
    EXPECT_EQ(sweeps, 1);
    dispatch.advance(1);
    EXPECT_EQ(sweeps, 2);
    EXPECT_EQ(reclaims, 2);

    // A drop streaming: the whole pass waits, the other areas' reclaims too.
    live = true;
    // The tick comes due but does no work. It still has to schedule the next one, or the sweeps
    // would end after the first busy moment.
    dispatch.advance(10 * minute);
    EXPECT_EQ(sweeps, 2);
    EXPECT_EQ(reclaims, 2);
    live = false;

    // Starting again sweeps at once but adds no second chain of ticks.
    loop->start();
    EXPECT_EQ(sweeps, 3);
    dispatch.advance(10 * minute);
    // Exactly one more sweep in ten minutes. It comes from the chain that outlived the skipped
    // tick; a second chain added by `start` would have made it 5.
    EXPECT_EQ(sweeps, 4);
    EXPECT_EQ(reclaims, 4);

    // Released: the tick already scheduled finds it gone and schedules none.
    loop.reset();
    dispatch.advance(10 * minute);
    EXPECT_EQ(sweeps, 4);
    // No timer is left, so the pending tick neither kept the loop alive nor renewed itself.
    EXPECT_EQ(dispatch.nextDeadlineNanos(), std::nullopt);
}

// The loop counts as running even though its first sweep was skipped, and that sweep is made up
// 600 seconds later at the first tick. It also works with no listeners given.
TEST(DropStagingSweepLoop, AStreamingDropAtStartWaitsForTheFirstTick) {
    platform::ManualDispatchQueueFactory dispatch;
    bool live = true;
    int sweeps = 0;
    auto loop = DropStagingSweepLoop::make([&] { return live; },
                                           DropStagingSweepLoop::scheduleOnMain(dispatch.mainQueue()),
                                           [&] { ++sweeps; }, nullptr);
    loop->start();
    EXPECT_EQ(sweeps, 0);
    EXPECT_TRUE(loop->isRunning());
    live = false;
    dispatch.advance(600 * static_cast<uint64_t>(sweepSecond));
    EXPECT_EQ(sweeps, 1);
}

}  // namespace
