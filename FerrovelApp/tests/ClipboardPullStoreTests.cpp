/*
 * Covers the two sides of a clipboard pull: the store folder that pulled files land in, and the
 * feed of progress rows for large pulls. The store tests build real folders, run one of three
 * reclaim rules and compare both the returned count and what is left on disk. The feed tests set
 * the clock by hand and record each list of rows the feed emits. Rows pass from begin through
 * updateProgress to finish, which shows the row a last time and then forgets it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "FerrovelApp/Clipboard/ClipboardPullNotchFeed.h"
#include "FerrovelApp/Clipboard/ClipboardPullStore.h"
#include "testsupport/TemporaryFolder.h"

using namespace ferrovel;
namespace fs = std::filesystem;

namespace {

void touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
}

// Reclaimed holds the number of files removed and whether the folder ended up empty. All three
// rules clear the empty subfolder without counting it; the abandoned-partials rule alone takes the
// partial, hence {1, true}, while the others leave it and report {0, false}.
TEST(ClipboardPullStore, EachRuleRemovesItsFilesAndEmptiedFolders) {
    struct Case {
        const char* name;
        int rule;  // 0 superseded, 1 abandoned partials, 2 unreferenced
        ClipboardPullStore::Reclaimed expected;
        std::vector<std::string> left;
    };
    // The folder: one partial file and an empty subfolder, as a store a crash left behind.
    const std::vector<Case> cases = {
        {"superseded", 0, {0, false}, {".ferrovel-1-0.partial"}},
        {"abandoned partials", 1, {1, true}, {}},
        {"unreferenced", 2, {0, false}, {".ferrovel-1-0.partial"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TemporaryFolder tmp;
        touch(tmp.path() / ".ferrovel-1-0.partial");
        fs::create_directory(tmp.path() / "empty");
        platform::PosixFileCalls files;
        ClipboardPullStore::Reclaimed got;
        if (c.rule == 0)
            got = ClipboardPullStore::reclaimSuperseded(files, tmp.path());
        else if (c.rule == 1)
            got = ClipboardPullStore::reclaimAbandonedPartials(files, tmp.path());
        else
            got = ClipboardPullStore::reclaimUnreferenced({}, files, tmp.path());
        EXPECT_EQ(got, c.expected);
        std::vector<std::string> left;
        // Directory iteration has no set order. The comparison holds because at most one entry is
        // expected to remain.
        for (const auto& entry : fs::directory_iterator(tmp.path()))
            left.push_back(entry.path().filename().string());
        EXPECT_EQ(left, c.left);
    }
}

TEST(ClipboardPullStore, TheUnreferencedRuleKeepsWhatThePasteboardNamesAndNeverFollowsLinks) {
    testsupport::TemporaryFolder tmp;
    testsupport::TemporaryFolder outside;
    const auto store = tmp.path() / "store";
    touch(store / "kept.pdf");
    touch(store / "old.txt");
    touch(store / "sub" / "deep.bin");
    touch(store / "sub" / ".ferrovel-2-1.partial");
    touch(outside.path() / "precious");
    fs::create_directory_symlink(outside.path(), store / "link-out");
    // Reached through a link to the store: paths compare with links resolved.
    fs::create_directory_symlink(store, tmp.path() / "alias");

    platform::PosixFileCalls files;
    // The kept path is spelled with links resolved while the store is passed as "alias". Comparing
    // the raw strings would find no match and delete kept.pdf.
    const auto kept = fs::canonical(store).string() + "/kept.pdf";
    auto got = ClipboardPullStore::reclaimUnreferenced({kept}, files, tmp.path() / "alias");
    EXPECT_EQ(got, (ClipboardPullStore::Reclaimed{3, false}));  // old.txt, deep.bin and the link itself
    EXPECT_TRUE(fs::exists(store / "kept.pdf"));
    // The partial is neither removed nor counted by this rule, and its presence keeps "sub" in
    // place although deep.bin is gone.
    EXPECT_TRUE(fs::exists(store / "sub" / ".ferrovel-2-1.partial"));
    EXPECT_FALSE(fs::exists(store / "old.txt"));
    EXPECT_FALSE(fs::is_symlink(store / "link-out"));
    // Removing link-out took away the link alone; descending through it would have deleted this
    // file outside the store.
    EXPECT_TRUE(fs::exists(outside.path() / "precious"));

    // Once nothing is kept, the whole store empties apart from the partial's folder.
    EXPECT_EQ(ClipboardPullStore::reclaimUnreferenced({}, files, store),
              (ClipboardPullStore::Reclaimed{1, false}));
    // The one removal is the partial in "sub". Its folder is then empty and goes too, so the store
    // itself reports as emptied.
    EXPECT_EQ(ClipboardPullStore::reclaimAbandonedPartials(files, store),
              (ClipboardPullStore::Reclaimed{1, true}));
    EXPECT_TRUE(fs::is_empty(store));

    // A listing failure reports the folder as not emptied and removes nothing.
    touch(store / "a");
    platform::FaultyFileCalls faulty;
    faulty.failCall(platform::FileCalls::Call::listDirectory, EIO);
    EXPECT_EQ(ClipboardPullStore::reclaimSuperseded(faulty, store),
              (ClipboardPullStore::Reclaimed{0, false}));
    EXPECT_TRUE(fs::exists(store / "a"));
    // A missing folder gives the same result as one that cannot be listed: nothing removed, not
    // emptied, and no exception.
    EXPECT_EQ(ClipboardPullStore::reclaimSuperseded(files, tmp.path() / "missing"),
              (ClipboardPullStore::Reclaimed{0, false}));
}

struct FeedRig {
    double now = 0;
    std::vector<std::vector<CrossedDropProgress>> emitted;
    // The feed reads the time through this lambda, so setting now moves its throttle. now and
    // emitted are declared first, so they outlive the feed that refers to them.
    ClipboardPullNotchFeed feed{[this] { return now; }};
    FeedRig() {
        feed.setOnRows([this](const std::vector<CrossedDropProgress>& rows) { emitted.push_back(rows); });
    }
};

// One byte above 8 × 1024 × 1024 = 8,388,608, the largest size that still gets no row.
constexpr uint64_t large = 8'388'609;

TEST(ClipboardPullNotchFeed, OnlyLargePullsGetARow) {
    FeedRig rig;
    // Exactly at the limit counts as small. The later calls for this id must stay silent too,
    // although the feed never showed it.
    rig.feed.begin("1-0", "small.bin", 8'388'608);
    rig.feed.updateProgress("1-0", 10);
    rig.feed.finish("1-0", DropTransferState::complete);
    EXPECT_TRUE(rig.emitted.empty());
    rig.feed.begin("1-1", "large.bin", large);
    ASSERT_EQ(rig.emitted.size(), 1u);
    EXPECT_EQ(
        rig.emitted[0],
        (std::vector<CrossedDropProgress>{{"1-1", "large.bin", 0, large, DropTransferState::streaming}}));
}

// begin has emitted at time 0 too, yet the update at 0.00 still goes out, so begin does not start
// the 0.1 s pause. At 0.30 the pause is long over, and the step is silent purely because 2,500 is
// below the 3,000 already shown.
TEST(ClipboardPullNotchFeed, ProgressIsThrottledAndNeverGoesBack) {
    struct Step {
        double at;
        uint64_t bytes;
        bool emits;
        uint64_t shown;
    };
    const std::vector<Step> steps = {
        {0.00, 1000, true, 1000},        // the first update after begin emits at once
        {0.05, 2000, false, 2000},       // 50 ms later: held back
        {0.10, 3000, true, 3000},        // 0.1 s after the last emission
        {0.30, 2500, false, 3000},       // fewer bytes change nothing
        {0.50, large + 5, true, large},  // beyond the total shows the total
    };
    FeedRig rig;
    rig.feed.begin("7-0", "movie.mov", large);
    for (const auto& step : steps) {
        SCOPED_TRACE(step.at);
        rig.now = step.at;
        const size_t before = rig.emitted.size();
        rig.feed.updateProgress("7-0", step.bytes);
        EXPECT_EQ(rig.emitted.size() - before, step.emits ? 1u : 0u);
        // For silent steps the shown value is not compared, since nothing was emitted to compare
        // it with.
        if (step.emits) {
            EXPECT_EQ(rig.emitted.back()[0].done, step.shown);
        }
    }
}

TEST(ClipboardPullNotchFeed, FinishShowsTheFinalStateOnceAndThenDropsTheRow) {
    FeedRig rig;
    rig.feed.begin("1-0", "a", large);
    rig.feed.begin("1-1", "b", large);
    rig.feed.updateProgress("1-0", 500);
    rig.feed.finish("1-0", DropTransferState::failed);
    auto last = rig.emitted.back();
    ASSERT_EQ(last.size(), 2u);
    EXPECT_EQ(last[0].state, DropTransferState::failed);
    EXPECT_EQ(last[0].done, 500u);  // failed keeps the bytes
    // The clock still reads 0, the instant at which 1-0 had its update, but the first update of
    // 1-1 is not held back by that.
    rig.feed.updateProgress("1-1", 10);
    EXPECT_EQ(rig.emitted.back().size(), 1u);  // the finished row is gone
    const size_t before = rig.emitted.size();
    rig.feed.finish("1-1", DropTransferState::complete);
    ASSERT_EQ(rig.emitted.size(), before + 1);
    // Completion fills the bar: done jumps from 10 to the full size, whereas a failed row keeps
    // what it had.
    EXPECT_EQ(rig.emitted.back(),
              (std::vector<CrossedDropProgress>{{"1-1", "b", large, large, DropTransferState::complete}}));
    // The id is forgotten by now, so a repeated finish or a late update must not bring the row
    // back.
    rig.feed.finish("1-1", DropTransferState::complete);
    rig.feed.updateProgress("1-1", large);
    EXPECT_EQ(rig.emitted.size(), before + 1);  // nothing after the last row, never an empty list
}

}  // namespace
