// Offers of copied files from a peer on the in-memory pasteboard, and the pulls of their files: what is
// requested when, what a cancel, a refusal, a timeout or a newer offer leaves behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "FerrovelApp/Clipboard/LazyFileItem.h"
#include "FerrovelApp/Settings/SettingsKey.h"
#include "FerrovelApp/tests/ClipboardBridgeRig.h"
#include "testsupport/Nanoseconds.h"

namespace ferrovel {
namespace {

namespace fs = std::filesystem;
namespace T = platform::PasteboardType;
using cliptest::BridgeRig;

constexpr uint64_t MiB = 1'048'576;
using ferrovel::nanoseconds::second;

// Names follow the position in the list, so sizes {100, 200} give file0.bin and file1.bin, and an
// expected name tells which index a row or notice belongs to.
std::vector<WireClipboardFileMeta> metasOf(const std::vector<uint64_t>& sizes) {
    std::vector<WireClipboardFileMeta> metas;
    for (size_t i = 0; i < sizes.size(); ++i)
        metas.push_back({"file" + std::to_string(i) + ".bin", "public.data", sizes[i]});
    return metas;
}

std::vector<std::string> rowIDs(const TransferProgressModel& progress) {
    std::vector<std::string> ids;
    for (const auto& row : progress.active())
        ids.push_back(row.id);
    return ids;
}

// Adds two peers and a record of notch rows to the bridge rig. Rows are appended and not replaced,
// so a test can still see a state that was shown briefly and then left the feed.
struct PullRig : BridgeRig {
    std::vector<CrossedDropProgress> notchRows;  // every row of every emission, in order
    PullRig() {
        // The role is this Mac's own towards that peer: it is the host for peer-a and the client
        // for peer-b. One-way sharing depends on it, so the choice of peer matters in the tests
        // below.
        manager->roles = {{"peer-a", DeviceRole::host}, {"peer-b", DeviceRole::client}};
        bridge->pullNotchFeed().setOnRows([this](const std::vector<CrossedDropProgress>& rows) {
            notchRows.insert(notchRows.end(), rows.begin(), rows.end());
        });
    }
    // Enters through the manager's callback, as an offer from a session would, then runs the
    // queued work so that the requests, rows and pasteboard items can be checked on return.
    void offer(const std::string& peer, uint64_t offerID, const std::vector<uint64_t>& sizes) {
        manager->callbacks().onClipboardOffer.get()(peer, offerID, metasOf(sizes));
        run();
    }
    // Counts the pulls whose silence timeout is running; a pull that has ended must no longer be
    // among them.
    size_t armed() { return bridge->pullTimeoutState()->armedCount(); }
};

TEST(ClipboardBridgeInboundOffers, SmallFilesArePulledAtOnceAndALargeOneOnlyWhenPasted) {
    PullRig rig;
    rig.offer("peer-b", 7, {MiB, 10 * MiB, 100});
    // Pull keys read offer-index, so 7-0 and 7-2 are the files of 1 MiB and 100 bytes. The 10 MiB
    // file at index 1 gets neither a request nor a row until a paste asks for it.
    EXPECT_EQ(rig.manager->takePullCalls(),
              (std::vector<std::string>{"request 7-0 peer-b", "request 7-2 peer-b"}));
    EXPECT_EQ(rowIDs(*rig.progress), (std::vector<std::string>{"7-0", "7-2"}));
    EXPECT_EQ(rig.progress->active()[1].name, "file2.bin");
    EXPECT_EQ(rig.progress->active()[1].total, 100u);
    EXPECT_TRUE(rig.notchRows.empty()) << "a small pull got a notch row";
    EXPECT_EQ(rig.armed(), 2u);
    auto types = rig.pb->types().value_or(std::vector<std::string>{});
    EXPECT_NE(std::find(types.begin(), types.end(), lazyFilePasteboardType), types.end());
    EXPECT_EQ(rig.bridge->installedOfferID(), 7u);
    const int64_t installed = rig.pb->changeCount();
    // The bridge's own write raised the change count. Suppressing up to exactly that count keeps
    // the next poll from taking the items for a local copy, while a later copy by the user has a
    // higher count and still goes out.
    EXPECT_EQ(rig.bridge->sync().suppressedUntil, installed) << "the lazy items would be offered back";

    // The two small files land; a paste then asks every item, which starts the large one's pull.
    rig.bridge->lazyPullRegistry()->resolve({7, 0}, rig.pulls / "file0.bin");
    rig.bridge->lazyPullRegistry()->resolve({7, 2}, rig.pulls / "file2.bin");
    auto pasted = rig.pb->data(T::fileURL);
    ASSERT_TRUE(pasted);
    // The paste returns the two landed files in offer order and goes without the one at index 1
    // instead of waiting for it.
    EXPECT_EQ(
        std::string(pasted->begin(), pasted->end()),
        fileURLString(rig.pulls / "file0.bin") + "\r\n" + fileURLString(rig.pulls / "file2.bin") + "\r\n");
    EXPECT_EQ(rig.manager->takePullCalls(), std::vector<std::string>{"request 7-1 peer-b"});
    rig.run();
    ASSERT_FALSE(rig.notchRows.empty());
    EXPECT_EQ(rig.notchRows.back(),
              (CrossedDropProgress{"7-1", "file1.bin", 0, 10 * MiB, DropTransferState::streaming}));
    (void)rig.pb->data(T::fileURL);
    EXPECT_TRUE(rig.manager->takePullCalls().empty()) << "a paste while the pull runs asked again";

    // The same offer again changes nothing, not even the pasteboard.
    rig.offer("peer-b", 7, {MiB, 10 * MiB, 100});
    // An equal change count shows the items were not written again, which would have replaced the
    // ones that hold the landed files.
    EXPECT_EQ(rig.pb->changeCount(), installed);
    EXPECT_TRUE(rig.manager->takePullCalls().empty());
}

TEST(ClipboardBridgeInboundOffers, APasteBeforeItsFileArrivedSaysItIsOnItsWay) {
    PullRig rig;
    rig.offer("peer-b", 7, {10 * MiB, 100});
    rig.bridge->lazyPullRegistry()->resolve({7, 1}, rig.pulls / "file1.bin");
    // The large file is only requested by this paste, which goes without it: the user hears why.
    auto pasted = rig.pb->data(T::fileURL);
    ASSERT_TRUE(pasted);
    EXPECT_EQ(std::string(pasted->begin(), pasted->end()), fileURLString(rig.pulls / "file1.bin") + "\r\n");
    rig.run();
    EXPECT_EQ(rig.notifier->notices, std::vector<std::string>{"arriving file0.bin"});
    (void)rig.pb->data(T::fileURL);
    rig.run();
    // Each paste that goes without the file gives its own notice, even though the second one
    // starts no new pull.
    EXPECT_EQ(rig.notifier->notices, (std::vector<std::string>{"arriving file0.bin", "arriving file0.bin"}));

    // Once it has landed a paste gets it, and nothing more is said.
    rig.bridge->lazyPullRegistry()->resolve({7, 0}, rig.pulls / "file0.bin");
    pasted = rig.pb->data(T::fileURL);
    ASSERT_TRUE(pasted);
    EXPECT_EQ(
        std::string(pasted->begin(), pasted->end()),
        fileURLString(rig.pulls / "file0.bin") + "\r\n" + fileURLString(rig.pulls / "file1.bin") + "\r\n");
    rig.run();
    EXPECT_EQ(rig.notifier->notices.size(), 2u);

    // A file of an offer that is no longer on the pasteboard is on nobody's way.
    rig.offer("peer-b", 8, {10 * MiB});
    rig.notifier->notices.clear();
    // Offer 8 has replaced offer 7, so a late report about key {7, 0} must be dropped; the notices
    // were emptied first so that nothing older can hide one.
    rig.bridge->pasteCameBeforeFile({7, 0});
    rig.run();
    EXPECT_TRUE(rig.notifier->notices.empty());
}

TEST(ClipboardBridgeInboundOffers, OffersFailingTheirChecksChangeNothing) {
    struct Case {
        const char* name;
        std::string peer;
        std::vector<uint64_t> sizes;
        bool sharing = true;
        const char* direction = "twoWay";
    };
    // UINT64_MAX plus 2 wraps round to 1, so an unchecked sum would make that offer look like a
    // single byte. peer-z is missing from the roles the rig sets up, which makes it a peer without
    // a session.
    const std::vector<Case> cases = {
        {"no files", "peer-b", {}},
        {"sharing off", "peer-b", {100}, false},
        {"sizes summing past 64 bits", "peer-b", {UINT64_MAX, 2}},
        {"a peer without a session", "peer-z", {100}},
        {"one way from a Mac where this one is the host", "peer-a", {100}, true, "oneWay"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PullRig rig;
        rig.defaults->set(SettingsKey::clipboardShareEnabled, c.sharing);
        rig.defaults->set(SettingsKey::clipboardDirection, std::string(c.direction));
        const int64_t before = rig.pb->changeCount();
        rig.offer(c.peer, 9, c.sizes);
        // The same change count means the user's clipboard survives a rejected offer; checking
        // only the installed offer would miss a pasteboard that had been cleared.
        EXPECT_EQ(rig.pb->changeCount(), before);
        EXPECT_FALSE(rig.bridge->installedOfferID());
        EXPECT_TRUE(rig.manager->takePullCalls().empty());
        EXPECT_TRUE(rig.bridge->inboundOfferSource().empty());
    }
    // One way is fine where this Mac is the client.
    PullRig rig;
    rig.defaults->set(SettingsKey::clipboardDirection, std::string("oneWay"));
    rig.offer("peer-b", 9, {100});
    EXPECT_EQ(rig.bridge->installedOfferID(), 9u);
}

// The old offer's pulls are cleared at the Mac that made it, even after one of its files was retired
// (its source must outlive that file), and nothing of it can be pasted any more.
TEST(ClipboardBridgeInboundOffers, ANewOfferAbandonsTheOldOnesPullsAtItsSource) {
    PullRig rig;
    // The three files are brought to different states before the next offer: index 0 is retired,
    // index 1 still has a paste waiting, and index 2 has landed. The new offer has to clean up
    // after each of them.
    rig.offer("peer-a", 1, {100, 200, 300});
    rig.bridge->lazyPullRegistry()->resolve({1, 2}, rig.pulls / "landed");
    std::ofstream(rig.pulls / "landed") << "x";
    std::ofstream(rig.pulls / "resumable.partial") << "x";
    rig.bridge->retirePull("peer-a", 1, 0);
    EXPECT_EQ(rig.bridge->inboundOfferSource().at(1), "peer-a");
    // std::get throws unless the registry answers Waiting, so this line also checks that 1-1 is
    // still pending.
    auto waiter = std::get<LazyPullRegistry::Waiting>(rig.bridge->lazyPullRegistry()->registerWaiter({1, 1}));
    // Empties the recorded calls, so the clears expected below can come only from the new offer.
    rig.manager->takePullCalls();

    rig.offer("peer-b", 2, {400});
    // The clears go to peer-a although the new offer is from peer-b, and they cover the retired
    // and the landed file as well. They come before the new request.
    EXPECT_EQ(rig.manager->takePullCalls(),
              (std::vector<std::string>{"clear 1-0 peer-a", "clear 1-1 peer-a", "clear 1-2 peer-a",
                                        "request 2-0 peer-b"}));
    EXPECT_TRUE(waiter.semaphore->tryAcquire()) << "a paste of the old offer still waits";
    EXPECT_FALSE(rig.bridge->lazyPullRegistry()->cachedResult({1, 2})) << "the old landed file can be pasted";
    EXPECT_EQ(rowIDs(*rig.progress), std::vector<std::string>{"2-0"});
    EXPECT_EQ(rig.armed(), 1u);
    for (int64_t i = 0; i < 3; ++i)
        EXPECT_FALSE(rig.bridge->holdsPullBookkeeping({1, i})) << i;
    EXPECT_EQ(rig.bridge->inboundOfferSource(), (std::map<uint64_t, std::string>{{2, "peer-b"}}));
    // Only what belongs to the old offer goes: its landed file is deleted, while a partial whose
    // name does not carry one of its keys stays.
    EXPECT_FALSE(fs::exists(rig.pulls / "landed")) << "a superseded pulled file was kept";
    EXPECT_TRUE(fs::exists(rig.pulls / "resumable.partial"));
}

TEST(ClipboardBridgePulls, RowIDsAreExactlyTwoDecimalPieces) {
    // The offer part may fill 64 bits and the index part 32, so the largest value of each is
    // accepted and one more is refused rather than wrapped to 0. Signs, empty pieces and a third
    // piece are refused too, which a lenient number parser might let through.
    const std::vector<std::pair<std::string, std::optional<PullKey2>>> cases = {
        {"12-3", PullKey2{12, 3}},
        {"18446744073709551615-4294967295", PullKey2{UINT64_MAX, 4294967295}},
        {"123", std::nullopt},
        {"-5", std::nullopt},
        {"5-", std::nullopt},
        {"x-1", std::nullopt},
        {"1-x", std::nullopt},
        {"+1-2", std::nullopt},
        {"1-2-3", std::nullopt},
        {"1--2", std::nullopt},
        {"18446744073709551616-0", std::nullopt},
        {"1-4294967296", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [rowID, key] : cases)
        EXPECT_EQ(ClipboardBridge::parsePullRowID(rowID), key) << rowID;
    EXPECT_EQ(ClipboardBridge::pullRowID(12, 3), "12-3");
}

TEST(ClipboardBridgePulls, CancellingARowStopsThePullEverywhere) {
    PullRig rig;
    rig.offer("peer-b", 5, {20 * MiB, 100});
    rig.bridge->requestPull(5, 0, 0, "peer-b");  // as a paste of the large file does
    rig.run();
    // Progress is what tells the bridge the transfer's number, here 77. The cancel below needs it
    // to stop the bulk transfer itself, and the 4 MiB recorded here reappear in the failed row.
    rig.bridge->recordPullProgress(5, 0, 77, "peer-b", 4 * MiB);
    auto waiter = std::get<LazyPullRegistry::Waiting>(rig.bridge->lazyPullRegistry()->registerWaiter({5, 0}));
    rig.manager->takePullCalls();
    rig.notchRows.clear();

    rig.progress->cancel("5-0");
    // The checks follow the cancel with no run() between them, so the transfer is stopped, the
    // source told and the waiting paste released before cancel returns.
    EXPECT_EQ(rig.manager->takePullCalls(),
              (std::vector<std::string>{"cancelBulk 77 peer-b", "clear 5-0 peer-b"}));
    EXPECT_TRUE(waiter.semaphore->tryAcquire());
    const std::vector<CrossedDropProgress> failed = {
        {"5-0", "file0.bin", 4 * MiB, 20 * MiB, DropTransferState::failed}};
    EXPECT_EQ(rig.notchRows, failed);
    EXPECT_FALSE(rig.bridge->holdsPullBookkeeping({5, 0}));
    EXPECT_EQ(rowIDs(*rig.progress), std::vector<std::string>{"5-1"});

    // Without cancel info the manager is not asked; cancelling all takes every row.
    rig.bridge->cancelAllPulls();
    // No progress was recorded for 5-1, so the bridge has no transfer number to cancel, and the
    // manager gets no call for it. Its row, timeout and bookkeeping go all the same.
    EXPECT_TRUE(rig.manager->takePullCalls().empty());
    EXPECT_TRUE(rig.progress->active().empty());
    EXPECT_EQ(rig.armed(), 0u);
    EXPECT_FALSE(rig.bridge->holdsPullBookkeeping({5, 1}));

    // Row IDs that name no pull are ignored.
    rig.offer("peer-b", 6, {100});
    // Gives 6-0 a transfer number, so that a malformed ID wrongly read as this pull would show up
    // as a cancelBulk call.
    rig.bridge->recordPullProgress(6, 0, 78, "peer-b", 10);
    rig.manager->takePullCalls();
    for (const char* rowID : {"6", "-0", "6-", "6-x", "6-0-0"})
        rig.bridge->cancelPull(rowID);
    EXPECT_TRUE(rig.manager->takePullCalls().empty());
    EXPECT_TRUE(rig.bridge->holdsPullBookkeeping({6, 0}));
    EXPECT_EQ(rig.armed(), 1u);
}

// A request the manager cannot send (no session with the offering Mac) wakes its paste at once, on
// the caller's thread, and leaves neither rows nor a timeout behind.
TEST(ClipboardBridgePulls, ARequestThatCannotBeSentIsRetiredAtOnce) {
    PullRig rig;
    // At 30 MiB the file is not pulled on arrival, so the refusal set next meets the first request
    // for it.
    rig.offer("peer-b", 3, {30 * MiB});
    rig.manager->requestAnswer = false;
    auto waiter = std::get<LazyPullRegistry::Waiting>(rig.bridge->lazyPullRegistry()->registerWaiter({3, 0}));
    // The request is made from another thread, and join returns once that call is over. Since
    // run() has not been called yet, the semaphore can only have been released by the requesting
    // thread, not by work left for the main queue.
    std::thread([&] { rig.bridge->requestPull(3, 0, 0, "peer-b"); }).join();
    EXPECT_TRUE(waiter.semaphore->tryAcquire()) << "the paste still waits for a pull that never started";
    EXPECT_EQ(rig.armed(), 0u);
    rig.run();
    EXPECT_EQ(rig.manager->takePullCalls(),
              (std::vector<std::string>{"request 3-0 peer-b", "clear 3-0 peer-b"}));
    // Row changes wait for the main queue and must arrive in order, streaming and then failed. The
    // other way round, the late start would leave a row that nothing removes.
    ASSERT_EQ(rig.notchRows.size(), 2u) << "the rows were not begun and then removed";
    EXPECT_EQ(rig.notchRows[0].state, DropTransferState::streaming);
    EXPECT_EQ(rig.notchRows[1].state, DropTransferState::failed);
    EXPECT_TRUE(rig.progress->active().empty());
    EXPECT_FALSE(rig.bridge->holdsPullBookkeeping({3, 0}));
    // Ending one pull does not end its offer: the source is kept because a later paste or a newer
    // offer still needs to know whom to address.
    EXPECT_EQ(rig.bridge->inboundOfferSource().at(3), "peer-b") << "the installed offer lost its source";
}

TEST(ClipboardBridgePulls, FortyFiveSilentSecondsRetireAPullAndProgressOrARepeatMovesThem) {
    PullRig rig;
    rig.offer("peer-b", 4, {100, 200});
    rig.manager->takePullCalls();
    auto waiter = std::get<LazyPullRegistry::Waiting>(rig.bridge->lazyPullRegistry()->registerWaiter({4, 0}));
    // Both timeouts started at 0 and would end at 45 s. At 30 s, progress moves the one for 4-0
    // and a repeated request the one for 4-1, so both now end at 75 s.
    rig.queues->advance(30 * second);
    rig.bridge->recordPullProgress(4, 0, 9, "peer-b", 50);  // as the app model does on progress
    rig.bridge->requestPull(4, 1, 0, "peer-b");             // a second request while pending
    rig.run();
    EXPECT_EQ(rowIDs(*rig.progress), (std::vector<std::string>{"4-0", "4-1"}));
    // This reaches 74 s, past the first deadline and one second short of the moved one, so rows
    // that are still here prove that both were moved.
    rig.queues->advance(44 * second);
    EXPECT_EQ(rowIDs(*rig.progress), (std::vector<std::string>{"4-0", "4-1"}))
        << "retired before 45 s of silence";
    EXPECT_FALSE(waiter.semaphore->tryAcquire());
    rig.queues->advance(second);
    rig.run();
    EXPECT_TRUE(waiter.semaphore->tryAcquire());
    EXPECT_TRUE(rig.progress->active().empty());
    // The repeated request at 30 s was sent on to the peer, not swallowed. The two clears follow
    // only at 75 s, when the silence has lasted 45 s.
    EXPECT_EQ(rig.manager->takePullCalls(),
              (std::vector<std::string>{"request 4-1 peer-b", "clear 4-0 peer-b", "clear 4-1 peer-b"}));
    EXPECT_EQ(rig.armed(), 0u);
    EXPECT_FALSE(rig.bridge->holdsPullBookkeeping({4, 0}));
}

// However a pull ends without its file (its source died and the session reported it failed, it fell
// silent, the user cancelled it, or a newer offer replaced it), the partial file it was writing goes
// at once, in the pull store's root or below it; other pulls' partials stay.
TEST(ClipboardBridgePulls, APullThatEndsWithoutItsFileLeavesNoPartial) {
    struct Ending {
        const char* what;
        std::function<void(PullRig&)> end;
    };
    // Each ending enters by a different route: a direct retire, the clock, the progress model's
    // cancel and a newer offer. The timeout case advances 46 s, one more than the limit, counted
    // from the progress recorded just before.
    const std::vector<Ending> endings = {
        {"reported failed", [](PullRig& rig) { rig.bridge->retirePull("peer-b", 8, 0); }},
        {"silent for the timeout", [](PullRig& rig) { rig.queues->advance(46 * second); }},
        {"cancelled", [](PullRig& rig) { rig.progress->cancel("8-0"); }},
        {"superseded", [](PullRig& rig) { rig.offer("peer-b", 9, {100}); }},
    };
    for (const auto& ending : endings) {
        SCOPED_TRACE(ending.what);
        PullRig rig;
        rig.offer("peer-b", 8, {30 * MiB, 20 * MiB});
        rig.bridge->requestPull(8, 0, 0, "peer-b");
        rig.run();
        rig.bridge->recordPullProgress(8, 0, 70, "peer-b", MiB);
        // The partial's name carries the pull's key, 8-0, and that is how it is told from the one
        // of 7-0. The nested copy checks that folders below the root are searched as well.
        const fs::path partial = rig.pulls / ".ferrovel-8-0.partial";
        const fs::path nested = rig.pulls / "bundle" / ".ferrovel-8-0.partial";
        const fs::path other = rig.pulls / ".ferrovel-7-0.partial";
        fs::create_directories(nested.parent_path());
        for (const auto& path : {partial, nested, other})
            std::ofstream(path) << "part of a file";

        ending.end(rig);
        rig.run();
        EXPECT_FALSE(fs::exists(partial));
        EXPECT_FALSE(fs::exists(nested));
        EXPECT_TRUE(fs::exists(other)) << "another pull's partial went too";
    }
}

TEST(ClipboardBridgePulls, RowsOfUnknownPullsAndOfferZero) {
    PullRig rig;
    // No offer 9 was made, so the row falls back to the name "file" and a total of 0 instead of
    // being left out.
    rig.bridge->beginPullRows(9, 4);
    ASSERT_EQ(rig.progress->active().size(), 1u);
    EXPECT_EQ(rig.progress->active()[0],
              (PullTransferRow{"9-4", "file", 0, 0, PullTransferRow::State::active, 0}));
    rig.bridge->beginPullRows(0, 1);
    // Retiring has no effect for offer 0: its row stays and the manager is sent no clear, although
    // the same call ends a pull of any offer tested above.
    rig.bridge->retirePull("peer-b", 0, 1);
    EXPECT_EQ(rowIDs(*rig.progress), (std::vector<std::string>{"9-4", "0-1"})) << "offer 0 was retired";
    EXPECT_TRUE(rig.manager->takePullCalls().empty());
}

TEST(ClipboardBridgeServedRequests, OnlyAFileOfTheCurrentOfferIsSent) {
    PullRig rig;
    const std::vector<fs::path> urls = {rig.tmp.path() / "a.txt", rig.tmp.path() / "b.txt"};
    for (const auto& url : urls)
        std::ofstream(url) << "bytes";
    // Makes this Mac the offering side, so the request below comes in from the peer and the answer
    // is a send, not a pull.
    rig.bridge->broadcastOffer(urls, ClipboardBridge::fileMetas(urls, {5, 5}));
    const uint64_t offerID = rig.bridge->currentOffer()->first;
    // The last argument, 3, comes back as @3 in the recorded send, which shows it is passed
    // through. takePullCalls also empties the record, so each check sees its own request alone.
    auto request = [&](uint64_t id, uint32_t index) {
        rig.manager->callbacks().onClipboardRequest.get()("peer-b", id, index, 3);
        rig.run();
        return rig.manager->takePullCalls();
    };
    EXPECT_EQ(request(offerID, 1),
              std::vector<std::string>{"send b.txt " + std::to_string(offerID) + "-1 @3 peer-b"});
    // Two files give the indices 0 and 1, so 2 is the first one out of range.
    EXPECT_TRUE(request(offerID, 2).empty()) << "an index equal to the count was served";
    EXPECT_TRUE(request(offerID + 1, 0).empty());
    // Sharing is checked when the request arrives, not only when the offer is made: index 0 is a
    // valid file of the current offer, so the switch alone explains why nothing is sent.
    rig.defaults->set(SettingsKey::clipboardShareEnabled, false);
    EXPECT_TRUE(request(offerID, 0).empty());
}

}  // namespace
}  // namespace ferrovel
