// Files a peer streams to this Mac as the bridge sorts them (pulled, copied, dropped on the notch,
// bundle parts), landed pulls and their rescue, notch drop payloads and a peer's loss.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "FerrovelApp/Clipboard/LazyFileItem.h"
#include "FerrovelApp/Clipboard/PasteboardAdapter.h"
#include "FerrovelApp/DragDetection/DropLinks.h"
#include "FerrovelApp/Settings/SettingsKey.h"
#include "FerrovelApp/tests/ClipboardBridgeRig.h"
#include "testsupport/Wait.h"

namespace ferrovel {
namespace {

namespace fs = std::filesystem;
namespace T = platform::PasteboardType;
using cliptest::BridgeRig;

// One byte above 8 MiB (8 x 1,048,576 = 8,388,608). The rescue test pairs it with a file of
// exactly 8 MiB, so the two sit on either side of the size limit.
constexpr uint64_t largeBytes = 8'388'609;

// Makes the parent folders first, because an ofstream does not create them and would drop the
// bytes without an error. The one-byte default suits tests that look only at where a file goes.
void writeReceived(const fs::path& path, const std::string& bytes = "x") {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// BridgeRig's constructor has already made and installed the bridge when the body here runs, so
// the role, the destination and the receipt hook take effect on a live bridge. The Received folder
// itself is not created here; it appears when something is first written into it.
struct ReceiveRig : BridgeRig {
    fs::path receive = tmp.path() / "Received";
    std::vector<std::string> receipts;
    ReceiveRig() {
        // The assignment replaces the whole role map, so peer-b is the one peer with a role. That
        // is why a file from peer-z counts further down as one from a peer the clipboard does not
        // admit.
        manager->roles = {{"peer-b", DeviceRole::client}};
        defaults->set(SettingsKey::transferDestinationPath, receive.string());
        // Each receipt becomes one string of peer, ID and status number, as in "peer-b 42 1", so a
        // test can compare the whole list and notice a second receipt for the same drop. The
        // lambda captures the rig's address, so a rig has to stay where it was built.
        bridge->notchReceiptOverride = [this](const std::string& peer, uint64_t id,
                                              WireNotchDropReceipt status) {
            receipts.push_back(peer + " " + std::to_string(id) + " " +
                               std::to_string(static_cast<int>(status)));
        };
    }
    // The manager's report of one received file, from a session's queue.
    void received(const fs::path& url, BulkOrigin origin, uint64_t pullOfferID = 0, uint32_t pullIndex = 0,
                  uint64_t batchID = 0, uint32_t batchCount = 0, uint32_t batchIndex = 0,
                  const std::string& uti = "public.data") {
        // Calls the callback directly on the caller's thread and leaves the queues alone. Work the
        // bridge defers waits for run(), which lets a test land several files before that, or look
        // at what happens without it. Zeros in the pull and batch fields stand for a file that
        // belongs to neither.
        manager->callbacks().onBulkReceived.get()("peer-b", url, uti, origin, pullOfferID, pullIndex, batchID,
                                                  batchCount, batchIndex);
    }
    // Unlike received(), this drains the queues, so the offer has been taken in by the time a test
    // goes on to land its files.
    void offer(uint64_t offerID, const std::vector<WireClipboardFileMeta>& metas) {
        manager->callbacks().onClipboardOffer.get()("peer-b", offerID, metas);
        run();
    }
    // Gives an empty list both when the pasteboard has no file URLs and when its URI list cannot
    // be parsed, so a comparison with expected paths fails in either case.
    std::vector<std::string> pastedPaths() {
        auto list = pb->data(T::fileURL);
        if (!list)
            return {};
        return PasteboardAdapter::filePathsInURIList(Bytes(list->begin(), list->end()))
            .value_or(std::vector<std::string>{});
    }
};

// The queues are manual and are not run after the file lands. The waiting paste can therefore end
// early only if the received callback wakes it itself; a wake-up left to the main queue would keep
// the paste blocked until its time limit.
TEST(ClipboardBridgeReceived, APulledFileReachesABlockedPasteBeforeTheMainQueueRuns) {
    ReceiveRig rig;
    rig.offer(3, {{"a.txt", "public.plain-text", 1}});
    const auto landed = rig.pulls / "a.txt";
    writeReceived(landed);
    std::atomic<bool> waiting{false};
    // The pair {3, 0} is the offer ID and file index passed to received() below. It has to match,
    // and the registry has to be the bridge's own, for the landing to find this provider.
    auto provider = LazyFileProvider::make(
        {3, 0}, rig.bridge->lazyPullRegistry(), nullptr, 10, true,
        [&](PullSemaphore& semaphore, uint64_t bound) {
            // Raised just before blocking, so the test lands the file only once the paste has got
            // as far as its wait. Without it the file might already be there when the paste asks,
            // and the wake-up would go untested.
            waiting = true;
            return semaphore.waitFor(bound);
        },
        [] { return false; });
    std::optional<fs::path> pasted;
    std::thread paste([&] { pasted = provider->provideData(T::fileURL); });
    ASSERT_TRUE(testsupport::waitFor([&] { return waiting.load(); }));
    rig.received(landed, BulkOrigin::clipboard, 3, 0);
    // The join also orders the threads: `pasted` is a plain optional written by the paste thread,
    // and reading it earlier would be a data race.
    paste.join();
    EXPECT_EQ(pasted, landed);
}

// All landed with the pasteboard unchanged: the files replace the lazy items, in offer order, and
// the next tick does not offer them back.
TEST(ClipboardBridgeReceived, AllLandedPullsReplaceTheLazyItemsInOfferOrder) {
    ReceiveRig rig;
    rig.offer(4, {{"0.txt", "public.data", 1}, {"1.txt", "public.data", 1}, {"2.txt", "public.data", 1}});
    rig.run();
    // The files land as 2, 0, 1, which differs from the offer order, so a list built in order of
    // arrival would fail the comparison below.
    for (uint32_t i : {2u, 0u, 1u}) {
        writeReceived(rig.pulls / (std::to_string(i) + ".txt"));
        rig.received(rig.pulls / (std::to_string(i) + ".txt"), BulkOrigin::clipboard, 4, i);
        rig.run();
        // Index 1 lands last. Until then the offer has to stay installed, since a paste may still
        // ask for a file that is on its way.
        if (i != 1) {
            EXPECT_EQ(rig.bridge->installedOfferID(), 4u);
        }
    }
    EXPECT_EQ(rig.pastedPaths(),
              (std::vector<std::string>{(rig.pulls / "0.txt").string(), (rig.pulls / "1.txt").string(),
                                        (rig.pulls / "2.txt").string()}));
    // The last landing also clears what the offer kept: its ID, its source, its progress entry and
    // its armed timeouts. Anything left over would describe a pull that is no longer under way.
    EXPECT_FALSE(rig.bridge->installedOfferID());
    EXPECT_TRUE(rig.bridge->inboundOfferSource().empty());
    EXPECT_TRUE(rig.progress->active().empty());
    EXPECT_EQ(rig.bridge->pullTimeoutState()->armedCount(), 0u) << "a landed pull stayed armed";
    // Writing the file URLs changed the pasteboard, and a tick treats an unknown change as a new
    // copy. The empty offer list shows that the bridge recognised its own write.
    rig.tick();
    EXPECT_TRUE(rig.manager->offers().empty()) << "the landed files were offered back";
}

TEST(ClipboardBridgeReceived, TextCopiedBeforeTheLastFileLandsRescuesOnlyTheLargeFiles) {
    ReceiveRig rig;
    std::vector<fs::path> rescued;
    rig.bridge->setOnPullRescued([&](const std::vector<fs::path>& urls) { rescued = urls; });
    // The position in this list is the pull index: big.mov is 0 and edge.bin is 1. The sizes given
    // here decide the rescue, as the files written below hold only a few bytes each.
    rig.offer(5, {{"big.mov", "public.data", largeBytes}, {"edge.bin", "public.data", 8'388'608}});
    // Takes the name in the destination, so the rescued file has to move to "big (1).mov".
    writeReceived(rig.receive / "big.mov", "already here");
    writeReceived(rig.pulls / "big.mov", "pulled");
    writeReceived(rig.pulls / "edge.bin");
    rig.received(rig.pulls / "edge.bin", BulkOrigin::clipboard, 5, 1);
    rig.run();
    // Replaces the lazy items while index 0 is still outstanding. From here on the landed files
    // may not be put on the pasteboard, because that would wipe out the newer text.
    rig.pb->copyFromElsewhere({{{T::plainText, platform::PasteboardBytes{'h', 'i'}}}, {}, nullptr});
    rig.received(rig.pulls / "big.mov", BulkOrigin::clipboard, 5, 0);
    rig.run();
    EXPECT_EQ(rig.pasted(), "hi");
    EXPECT_EQ(rescued, std::vector<fs::path>{rig.receive / "big (1).mov"});
    std::ifstream in(rig.receive / "big (1).mov");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "pulled");
    // The limit is exclusive: exactly 8,388,608 bytes stays in the pull store, one byte more is
    // moved to the destination.
    EXPECT_TRUE(fs::exists(rig.pulls / "edge.bin")) << "a file of 8 MiB was rescued";
    EXPECT_EQ(rig.notifier->notices, std::vector<std::string>{"received big (1).mov"});
}

// The number goes before the last extension, so archive.tar.gz becomes "archive.tar (1).gz", and
// at the end of a name without one. Counting goes on past taken numbers: with report.pdf and
// "report (1).pdf" present, the result is "report (2).pdf".
TEST(ClipboardBridgeReceived, MovedFilesTakeTheFirstFreeName) {
    testsupport::TemporaryFolder tmp;
    const auto into = tmp.path() / "into";
    struct Case {
        std::string name;
        std::vector<std::string> present;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"report.pdf", {"report.pdf", "report (1).pdf"}, "report (2).pdf"},
        {"notes", {"notes"}, "notes (1)"},
        {"fresh.txt", {}, "fresh.txt"},
        {"archive.tar.gz", {"archive.tar.gz"}, "archive.tar (1).gz"},
    };
    platform::PosixFileCalls files;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the names of the previous case. It also leaves no destination folder for
        // fresh.txt, which has no files present, so that case needs moveIntoFolder to create the
        // folder itself.
        fs::remove_all(into);
        for (const auto& name : c.present)
            writeReceived(into / name, "old");
        writeReceived(tmp.path() / "from" / c.name, "new");
        auto moved = ClipboardBridge::moveIntoFolder(files, {tmp.path() / "from" / c.name}, into);
        ASSERT_EQ(moved, std::vector<fs::path>{into / c.expected});
        std::ifstream in(into / c.expected);
        // The older files hold "old", so finding "new" under the expected name shows that the
        // incoming file landed there.
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new");
        EXPECT_FALSE(fs::exists(tmp.path() / "from" / c.name));
    }
}

// The folders are held open: a destination swapped for a link to elsewhere between the name's
// reservation and the rename still gets the file, and the link's target gets nothing.
TEST(ClipboardBridgeReceived, AMoveNeverFollowsAFolderSwappedForALink) {
    testsupport::TemporaryFolder tmp;
    const auto into = tmp.path() / "into";
    const auto elsewhere = tmp.path() / "elsewhere";
    fs::create_directories(elsewhere);
    writeReceived(tmp.path() / "from" / "f.txt", "new");
    platform::FaultyFileCalls files;
    // The hook runs inside moveIntoFolder, just ahead of its rename call. The destination folder
    // already exists by then, made by the move itself, or the first rename in the hook would
    // throw.
    files.beforeCall(platform::FileCalls::Call::renameAt, [&] {
        fs::rename(into, tmp.path() / "moved-away");
        fs::create_directory_symlink(elsewhere, into);
    });
    auto moved = ClipboardBridge::moveIntoFolder(files, {tmp.path() / "from" / "f.txt"}, into);
    EXPECT_EQ(moved.size(), 1u);
    // An open descriptor stays with its folder when that folder is renamed. The file therefore
    // turns up in moved-away, while anything resolved again through the path would have gone to
    // the link's target.
    EXPECT_TRUE(fs::exists(tmp.path() / "moved-away" / "f.txt"));
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

// A rename between two file systems fails, so the bytes have to be copied instead. The copy must
// still keep to the name picked for it, here "clip (1).mov" because clip.mov is taken.
TEST(ClipboardBridgeReceived, AMoveAcrossFileSystemsLandsUnderTheReservedName) {
    testsupport::TemporaryFolder disk;
    std::error_code error;
    // The process ID keeps test runs that go on at the same time out of each other's folder.
    const fs::path shm = fs::path("/dev/shm") / ("ferrovel-move-" + std::to_string(::getpid()));
    fs::create_directories(shm, error);
    struct stat a {
    }, b{};
    // Equal device numbers mean that both folders lie on one file system, where a plain rename
    // works and the copy is not reached. The test is then skipped, as it is when the folder under
    // /dev/shm cannot be made.
    if (error || ::stat(shm.c_str(), &a) != 0 || ::stat(disk.path().c_str(), &b) != 0 ||
        a.st_dev == b.st_dev) {
        fs::remove_all(shm, error);
        GTEST_SKIP() << "needs a tmpfs beside the disk";
    }
    writeReceived(shm / "clip.mov", "bytes on tmpfs");
    writeReceived(disk.path() / "clip.mov", "taken");
    platform::PosixFileCalls files;
    auto moved = ClipboardBridge::moveIntoFolder(files, {shm / "clip.mov"}, disk.path());
    // Done before the ASSERT below, which returns on failure and would leave the folder behind in
    // shared memory.
    fs::remove_all(shm, error);
    ASSERT_EQ(moved, std::vector<fs::path>{disk.path() / "clip (1).mov"});
    std::ifstream in(moved[0]);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "bytes on tmpfs");
    EXPECT_FALSE(fs::exists(shm / "clip.mov"));
}

TEST(ClipboardBridgeReceived, CopiedFilesWithinTwoSecondsGoOnTogether) {
    ReceiveRig rig;
    std::vector<std::string> paths;
    for (int i = 0; i < 4; ++i) {
        const auto path = rig.tmp.path() / ("in" + std::to_string(i));
        writeReceived(path);
        paths.push_back(path.string());
        // The clock moves before each arrival. The first three files come at 0.5, 1.0 and 1.5
        // seconds and the fourth at 4.5, three seconds after its predecessor and so outside the
        // two-second window.
        rig.queues->advance(i == 3 ? 3'000'000'000 : 500'000'000);
        rig.received(path, BulkOrigin::clipboard);
        rig.run();
        if (i == 2) {
            // The pasteboard is rewritten with the whole group as it grows. Writing just the
            // newest file would lose the earlier ones from a paste.
            EXPECT_EQ(rig.pastedPaths(), (std::vector<std::string>{paths[0], paths[1], paths[2]}));
        }
    }
    // The late file starts a new group, which replaces the first three instead of joining them.
    EXPECT_EQ(rig.pastedPaths(), std::vector<std::string>{paths[3]});
    // Recording the change count of its own write is how the bridge keeps the next tick from
    // sending these files back to the peer.
    EXPECT_EQ(rig.bridge->sync().suppressedUntil, rig.pb->changeCount());
    EXPECT_EQ(rig.notifier->notices.size(), 4u);
    // From a peer the clipboard does not admit, nothing is written.
    const int64_t count = rig.pb->changeCount();
    rig.manager->callbacks().onBulkReceived.get()("peer-z", paths[0], "public.data", BulkOrigin::clipboard, 0,
                                                  0, 0, 0, 0);
    rig.run();
    EXPECT_EQ(rig.pb->changeCount(), count);
}

TEST(ClipboardBridgeReceived, ImagesLandUnderTheirTypeAndAnUnreadableOneIsReportedFailed) {
    ReceiveRig rig;
    const auto image = rig.tmp.path() / "shot.png";
    writeReceived(image, "PNGBYTES");
    // The type public.png selects the image path: the bytes themselves go on the pasteboard as PNG
    // data, not a file URL, and the received file is then deleted.
    rig.received(image, BulkOrigin::clipboard, 0, 0, 0, 0, 0, "public.png");
    rig.run();
    auto bytes = rig.pb->data(T::png);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "PNGBYTES");
    EXPECT_FALSE(fs::exists(image));
    const int64_t count = rig.pb->changeCount();
    // No such file was written, so reading it fails. The current pasteboard has to survive that;
    // only the failure notice tells of it.
    rig.received(rig.tmp.path() / "gone.png", BulkOrigin::clipboard, 0, 0, 0, 0, 0, "public.png");
    rig.run();
    EXPECT_EQ(rig.pb->changeCount(), count);
    EXPECT_EQ(rig.notifier->notices, (std::vector<std::string>{"received shot.png", "failed gone.png"}));
}

// record() takes peer, batch ID, file count, index and path. It returns the paths in index order
// on the call that completes a batch, and nothing on the others.
TEST(NotchReceiveBatchAccumulator, CompletesWholeBatchesOnceAndRemembersTheLast256) {
    NotchReceiveBatchAccumulator batches;
    EXPECT_FALSE(batches.record("p", 1, 2, 0, "a"));
    // Batch 1 was begun with a count of 2. A part that claims 3 contradicts it, and the whole
    // batch is dropped, as the pending count of 0 shows.
    EXPECT_FALSE(batches.record("p", 1, 3, 1, "b")) << "a file with another count completed the batch";
    EXPECT_EQ(batches.pendingCount(), 0u);
    // A count of 0 and an index equal to the count are both refused. Neither disturbs batch 2,
    // which completes normally just after.
    EXPECT_FALSE(batches.record("p", 2, 0, 0, "a"));
    EXPECT_FALSE(batches.record("p", 2, 2, 2, "a"));
    EXPECT_FALSE(batches.record("p", 2, 2, 1, "b"));
    // Index 1 came before index 0, yet the result is a, b: the order follows the index, not the
    // arrival.
    EXPECT_EQ(batches.record("p", 2, 2, 0, "a"), (std::vector<fs::path>{"a", "b"}));
    EXPECT_FALSE(batches.record("p", 2, 2, 1, "b")) << "a repeat of a completed batch";
    EXPECT_EQ(batches.pendingCount(), 0u);
    // The IDs 100 to 355 make 256 batches of one file, each complete at once. Together they fill
    // the memory of completed batches and push batch 2 out.
    for (uint64_t id = 100; id < 356; ++id)
        ASSERT_TRUE(batches.record("p", id, 1, 0, "x"));
    // 257 completions since batch 2: a late file of it starts anew.
    EXPECT_FALSE(batches.record("p", 2, 2, 1, "b"));
    EXPECT_EQ(batches.pendingCount(), 1u);
    EXPECT_FALSE(batches.record("p", 355, 1, 0, "x")) << "a recent completion was forgotten";
    // Discarding a peer clears its unfinished batches and also its remembered completions, so ID
    // 355 can complete a second time.
    batches.discardAll("p");
    EXPECT_EQ(batches.pendingCount(), 0u);
    EXPECT_TRUE(batches.record("p", 355, 1, 0, "x"));
}

TEST(ClipboardBridgeReceived, ACompletedNotchBatchIsRevealedByItsTopItemsAndAcknowledgedOnce) {
    ReceiveRig rig;
    const auto root = rig.receive;
    // The first two files share the top folder a, and b.txt lies directly in the root. Three files
    // thus give two items to reveal: a and b.txt.
    const std::vector<fs::path> urls = {root / "a" / "1.txt", root / "a" / "sub" / "2.txt", root / "b.txt"};
    std::vector<std::pair<PeerOperationKey, std::vector<fs::path>>> completed;
    rig.bridge->onNotchBulkBatchCompleted = [&](const PeerOperationKey& key,
                                                const std::vector<fs::path>& all) {
        completed.emplace_back(key, all);
    };
    for (uint32_t i = 0; i < urls.size(); ++i) {
        writeReceived(urls[i]);
        rig.received(urls[i], BulkOrigin::notchDrop, 0, 0, 42, 3, i);
    }
    rig.run();
    EXPECT_EQ(rig.revealed, (std::vector<std::vector<fs::path>>{{root / "a", root / "b.txt"}}));
    // One receipt covers the batch of three files, while the notices below are posted once per
    // file.
    EXPECT_EQ(rig.receipts, std::vector<std::string>{"peer-b 42 1"});
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(completed[0].first, (PeerOperationKey{"peer-b", 42}));
    EXPECT_EQ(completed[0].second, urls);
    EXPECT_EQ(rig.notifier->notices.size(), 3u);
    // Neither a path outside the root nor the root itself has a top item below the root, so both
    // are left out.
    const std::vector<fs::path> outside = {"/elsewhere/x", root};
    EXPECT_TRUE(ClipboardBridge::topLevelItems(outside, root).empty());
}

TEST(ClipboardBridgeNotchDrops, TextAndLinksAreCopiedOpenedOrRejected) {
    // One link more than the sixteen a drop may carry, so the whole payload is rejected instead of
    // being cut to sixteen.
    const std::string seventeen = [] {
        std::string lines;
        for (int i = 0; i < 17; ++i)
            lines += "https://example.com/" + std::to_string(i) + "\n";
        return lines;
    }();
    // `opens` is what the rig's openURL answers. An empty `copied` means that the pasteboard must
    // not change at all, which the loop checks by its change count.
    struct Case {
        const char* name;
        WireNotchDropKind kind;
        std::string payload;
        bool openLinks;
        bool opens;
        WireNotchDropReceipt status;
        std::optional<std::string> copied;
    };
    using K = WireNotchDropKind;
    using R = WireNotchDropReceipt;
    // Links fall back to being copied when opening is off or fails, so the peer's drop is not
    // lost. Copied links are tidied: outer spaces and blank lines go, and one newline joins the
    // rest. Text may have 262,144 bytes (256 x 1,024), that number included, and must be valid
    // UTF-8.
    const std::vector<Case> cases = {
        {"17 links", K::links, seventeen, true, true, R::rejected, std::nullopt},
        {"a line that is no web link", K::links, "https://a.example\nftp://b.example", true, true,
         R::rejected, std::nullopt},
        {"two links, opening off", K::links, " https://a.example \r\n\r\nhttp://b.example/x", false, true,
         R::copied, "https://a.example\nhttp://b.example/x"},
        {"a link that fails to open", K::links, "https://a.example\nhttps://b.example", true, false,
         R::copied, "https://a.example\nhttps://b.example"},
        {"links that open", K::links, "HTTPS://a.example", true, true, R::opened, "HTTPS://a.example"},
        {"text of 262,144 bytes", K::text, std::string(262'144, 'x'), true, true, R::copied,
         std::string(262'144, 'x')},
        {"text of 262,145 bytes", K::text, std::string(262'145, 'x'), true, true, R::rejected, std::nullopt},
        {"text that is not UTF-8", K::text, "\xff\xfe", true, true, R::rejected, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReceiveRig rig;
        rig.defaults->set(SettingsKey::openNotchDropLinks, c.openLinks);
        rig.defaults->set(SettingsKey::clipboardShareEnabled, false);  // notch drops do not ask
        rig.opens = c.opens;
        const int64_t before = rig.pb->changeCount();
        rig.manager->callbacks().onNotchDropPayload.get()("peer-b", 9, c.kind,
                                                          Bytes(c.payload.begin(), c.payload.end()));
        rig.run();
        // Comparing the whole list also shows that each payload is answered by exactly one
        // receipt.
        EXPECT_EQ(rig.receipts,
                  std::vector<std::string>{"peer-b 9 " + std::to_string(static_cast<int>(c.status))});
        if (c.copied) {
            EXPECT_EQ(rig.pasted(), c.copied);
            EXPECT_EQ(rig.bridge->sync().suppressedUntil, rig.pb->changeCount());
        } else {
            EXPECT_EQ(rig.pb->changeCount(), before);
        }
        if (!c.openLinks) {
            EXPECT_TRUE(rig.opened.empty());
        }
    }
}

TEST(ClipboardBridgePeerLoss, ARetiredPeersPartsAndBatchesGoAChannelResetKeepsTheBatches) {
    for (const bool retired : {false, true}) {
        SCOPED_TRACE(retired ? "retired" : "channel reset");
        ReceiveRig rig;
        rig.manager->richPeers.insert("peer-b");
        // Announces two representations under transfer ID 77. One of them arrives below, so the
        // bundle stays incomplete and its part waits in the staging folder.
        rig.bridge->receiveClipboardBundleOffer("peer-b", 1, 77,
                                                {{"public.utf8-plain-text", 2}, {"public.html", 3}});
        const auto part = rig.staging / ".clipboard-bundle-77-0";
        // The part's name carries the transfer ID and the index, and received() repeats them as
        // batch 77, index 0 of 2.
        writeReceived(part, "ab");
        rig.received(part, BulkOrigin::clipboard, 0, 0, 77, 2, 0, "public.utf8-plain-text");
        writeReceived(rig.receive / "n0");
        rig.received(rig.receive / "n0", BulkOrigin::notchDrop, 0, 0, 5, 2, 0);
        rig.run();
        ASSERT_TRUE(fs::exists(part));
        ASSERT_EQ(rig.bridge->notchBatchAccumulator().pendingCount(), 1u);
        if (retired)
            rig.manager->callbacks().onPeerSessionRetired.get()("peer-b");
        else
            rig.manager->callbacks().onPeerChannelReset.get()("peer-b");
        rig.run();
        EXPECT_FALSE(fs::exists(part)) << "the half-received bundle stayed";
        // Both events drop the half-received bundle, but a notch batch outlives a channel reset,
        // so its second file can still complete it. Only a retired peer loses the batch.
        EXPECT_EQ(rig.bridge->notchBatchAccumulator().pendingCount(), retired ? 0u : 1u);
        // The next bundle of that peer is taken from sequence 1 again.
        rig.bridge->receiveClipboardBundle("peer-b", 1, {{"public.utf8-plain-text", Bytes{'n', 'e', 'w'}}});
        rig.run();
        EXPECT_EQ(rig.pasted(), "new");
    }
}

TEST(DropLinks, AcceptsOneToSixteenWebLinks) {
    // The byte sequences are the UTF-8 forms of U+2028 (line separator) and U+0085 (next line).
    // The first separates the two links, and the second is trimmed from the end.
    EXPECT_EQ(linkURLs("https://a.example\xe2\x80\xa8 http://b.example \xc2\x85"),
              (std::vector<std::string>{"https://a.example", "http://b.example"}));
    EXPECT_FALSE(linkURLs(""));
    EXPECT_FALSE(linkURLs(" \n\t\n"));
    // A link needs its http or https scheme, and a line with a space inside it is refused as a
    // whole. A list without a single link gives nothing rather than an empty list.
    EXPECT_FALSE(linkURLs("example.com"));
    EXPECT_FALSE(linkURLs("https://a.example b"));
    EXPECT_FALSE(linkURLs("mailto:a@example.com"));
}

}  // namespace
}  // namespace ferrovel
