/*
 * Drives a folder of arriving files through publishing, listing, reading, hand-back and
 * withdrawal. A drop is published under a session and a name with a staged file and a watermark;
 * clients then reach it by visible name, node and handle, and the watermark decides how far a read
 * may go. An owner armed with armRemoval is told when its drop was read in full, was removed or
 * had its drag end. The fixture's manual clock drives both the dates and the grace that a read
 * waits. Blocking reads therefore run on a second thread, and the clock moves once the
 * registration hook has fired.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include "FerrovelDrive/Client/DefaultDriveCapacity.h"
#include "FerrovelDrive/tests/IncomingDropTestSupport.h"
#include "FerrovelDriveMountKit/tests/DriveStoreTestSupport.h"
#include "testsupport/TraceCapture.h"
#include "testsupport/Wait.h"

using namespace ferrovel;
using namespace ferrovel::testing;
using Kind = DriveStoreError::Kind;

namespace {

// Keeps the order of the page, so comparing the result checks the sorting along with the content.
std::vector<std::string> entryNames(const DriveDirectoryPage& page) {
    std::vector<std::string> out;
    for (const auto& entry : page.entries)
        out.push_back(entry.name);
    return out;
}

std::string textOf(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace

TEST(IncomingDropName, Spellings) {
    struct Case {
        const char* name;
        int attempt;
        const char* expected;
    };
    // Attempts up to 1 leave the name alone; from 2 on the number goes before the last dot, so
    // archive.tar.gz becomes archive.tar 2.gz. A dot that opens or closes the name starts no
    // extension, and the number then goes at the end.
    const Case cases[] = {
        {"photo.jpg", 1, "photo.jpg"},       {"photo.jpg", 0, "photo.jpg"},   {"photo.jpg", -3, "photo.jpg"},
        {"photo.jpg", 2, "photo 2.jpg"},     {"photo.jpg", 1000, "photo 1000.jpg"},
        {"archive.tar.gz", 2, "archive.tar 2.gz"}, {"notes", 2, "notes 2"},
        {".profile", 2, ".profile 2"},       {"trailing.", 3, "trailing. 3"}, {"...", 2, "... 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " #" + std::to_string(c.attempt));
        EXPECT_EQ(IncomingDropName::spelling(c.name, c.attempt), c.expected);
    }
}

TEST(IncomingDropDriveStore, PublishingSpellsAndKeepsNodes) {
    IncomingDropFixture f;
    const uint64_t root = f.store->root().rawValue;
    EXPECT_GE(root, 1u);
    EXPECT_LT(root, uint64_t{1} << 62);
    const auto a = f.publish("s1", "photo.jpg", "abc", 3);
    const auto b = f.publish("s2", "photo.jpg", "abc", 3);
    const auto c = f.publish("s3", "photo.jpg", "abc", 3);
    // Nodes are numbered upwards from the root, the first drop at root + 2. No drop gets root + 1,
    // which other tests here use as a node that does not exist.
    EXPECT_EQ(a, (IncomingDropDriveStore::Publication{DriveNodeID{root + 2}, "photo.jpg"}));
    EXPECT_EQ(b, (IncomingDropDriveStore::Publication{DriveNodeID{root + 3}, "photo 2.jpg"}));
    EXPECT_EQ(c.visibleName, "photo 3.jpg");
    // Spellings are counted for each name on its own: three photos in the folder do not make the
    // first notes a numbered one.
    EXPECT_EQ(f.publish("s1", "notes", "x", 1).visibleName, "notes");
    EXPECT_EQ(f.publish("s2", "notes", "x", 1).visibleName, "notes 2");
    // Looked up by the name the session published under, not by the spelling it was given.
    EXPECT_EQ(f.store->visibleName("s2", "photo.jpg"), "photo 2.jpg");
    EXPECT_EQ(f.store->visibleName("s9", "photo.jpg"), std::nullopt);

    // Republishing keeps name and node, replaces the file, forgets the owner, moves the date.
    auto owner = std::make_shared<RecordingDropOwner>();
    f.store->armRemoval(owner, "s1", "photo.jpg");
    const double before = f.store->attributes(a.id).modificationDate;
    const auto again = f.publish("s1", "photo.jpg", "longer", 6);
    EXPECT_EQ(again, a);
    EXPECT_EQ(f.store->attributes(a.id).size, 6u);
    EXPECT_GT(f.store->attributes(a.id).modificationDate, before);
    // Removal needs an armed owner. The republication dropped the one armed above, so the drop is
    // refused like one that never had an owner.
    EXPECT_DRIVE_ERROR(f.store->remove("photo.jpg", f.store->root()), readOnly);

    // None of these can name a single directory entry: the empty name, the two dot names and one
    // holding a path separator.
    for (const char* bad : {"", "..", ".", "a/b"})
        EXPECT_DRIVE_ERROR(f.store->publish("s1", bad, f.stage("bad", "x"), f.watermark(1)), invalidName);
}

// No drag carries its files' dates: a drop is dated when it arrived, and the folder when its contents
// last changed, each change later than the one before even where the clock has not moved.
TEST(IncomingDropDriveStore, DropsAreDatedWhenTheyArrivedAndTheFolderWhenItLastChanged) {
    IncomingDropFixture f;
    const auto clock = f.dispatch.manualClock();
    const uint64_t startMs = clock->wallClockMs();
    // The wall clock counts milliseconds and drive dates count seconds, so the 60'000 set below
    // shows up as start + 60.
    const double start = driveDateOfWallClockMs(startMs);
    ASSERT_GT(start, 365.0 * 24 * 3600) << "the fixture's clock stands in 2001";
    const DriveNodeAttributes emptyFolder = f.store->attributes(f.store->root());
    EXPECT_DOUBLE_EQ(emptyFolder.creationDate, start);
    EXPECT_DOUBLE_EQ(emptyFolder.modificationDate, start);

    clock->setWallClockMs(startMs + 60'000);
    const auto first = f.publish("s1", "report.txt", "abc", 3);
    const auto second = f.publish("s1", "notes.txt", "de", 2);  // the same instant
    const DriveNodeAttributes firstDrop = f.store->attributes(first.id);
    EXPECT_DOUBLE_EQ(firstDrop.modificationDate, start + 60);
    EXPECT_DOUBLE_EQ(firstDrop.creationDate, start + 60);
    const double secondDate = f.store->attributes(second.id).modificationDate;
    // Both drops arrive at the same clock reading, so the second is dated slightly later to keep
    // changes in order. The shift stays under a second: the date lies between start + 60 and start
    // + 61.
    EXPECT_GT(secondDate, firstDrop.modificationDate);
    EXPECT_LT(secondDate, start + 61);
    const DriveNodeAttributes folder = f.store->attributes(f.store->root());
    EXPECT_DOUBLE_EQ(folder.creationDate, start);
    // The folder takes the date of its latest change, here the second drop with its small shift,
    // and keeps its own creation date.
    EXPECT_DOUBLE_EQ(folder.modificationDate, secondDate);
    // A listing shows the same dates; a change elsewhere in the folder leaves a drop's date alone.
    const auto page = f.store->enumerate(f.store->root(), std::nullopt, 10);
    ASSERT_EQ(page.entries.size(), 2u);
    for (const auto& entry : page.entries)
        EXPECT_EQ(entry.attributes, f.store->attributes(entry.id)) << entry.name;
    clock->setWallClockMs(startMs + 120'000);
    f.store->retire("s1", "notes.txt");
    // Retiring a neighbour is a change of the folder, not of this drop. Comparing the whole
    // attributes would catch a change in size as well as in date.
    EXPECT_EQ(f.store->attributes(first.id), firstDrop);
    EXPECT_DOUBLE_EQ(f.store->attributes(f.store->root()).modificationDate, start + 120);
    // A clock set back dates the next change after the last all the same.
    clock->setWallClockMs(startMs);
    const auto third = f.publish("s2", "later.txt", "x", 1);
    EXPECT_GT(f.store->attributes(third.id).modificationDate, start + 120);
}

// A name dropped again takes its own spelling once the drop that held it has landed (served in full
// to its destination, with an owner to hand it back to); a drop still arriving, one only read in part
// or one nobody owns keeps its spelling, and the new drop is numbered.
TEST(IncomingDropDriveStore, ADropThatLandedGivesItsNameToTheNextDropOfThatName) {
    struct Case {
        const char* label;
        bool owned;
        int64_t readBytes;  // of 3
        const char* spelled;
    };
    // One row meets both conditions, an armed owner and all 3 bytes read. The other rows each miss
    // one of them, and the new drop then becomes photo 2.jpg.
    for (const Case& c : std::vector<Case>{{"landed", true, 3, "photo.jpg"},
                                           {"read in part", true, 2, "photo 2.jpg"},
                                           {"never read", true, 0, "photo 2.jpg"},
                                           {"owned by nobody", false, 3, "photo 2.jpg"}}) {
        SCOPED_TRACE(c.label);
        IncomingDropFixture f;
        const auto first = f.publish("s1", "photo.jpg", "abc", 3);
        auto owner = std::make_shared<RecordingDropOwner>();
        if (c.owned)
            f.store->armRemoval(owner, "s1", "photo.jpg");
        // Kept open across the second publication, to show what becomes of a handle whose drop has
        // been replaced.
        const DriveHandleID h = f.store->open(first.id, DriveOpenMode::read());
        if (c.readBytes > 0)
            f.store->read(h, 0, c.readBytes);
        const auto second = f.publish("s2", "photo.jpg", "defg", 4);
        EXPECT_EQ(second.visibleName, c.spelled);
        const bool tookOver = std::string(c.spelled) == "photo.jpg";
        // Giving up the name counts as a removal: the earlier owner is told once, and not at all
        // when its drop stays.
        EXPECT_EQ(owner->removed.load(), tookOver ? 1 : 0);
        EXPECT_EQ(f.store->visibleName("s1", "photo.jpg"),
                  tookOver ? std::nullopt : std::optional<std::string>("photo.jpg"));
        if (tookOver) {
            EXPECT_DRIVE_ERROR(f.store->read(h, 0, 3), staleHandle);
            // The name now leads to the new drop, recognised by its 4 bytes where the old one had
            // 3.
            EXPECT_EQ(f.store->attributes(f.store->lookup("photo.jpg", f.store->root()).id).size, 4u);
        }
        // The same session publishing again keeps its own spelling whatever was read.
        EXPECT_EQ(f.publish("s2", "photo.jpg", "defgh", 5), second);
    }
}

TEST(IncomingDropDriveStore, ThousandLiveSpellingsRefuseTheNext) {
    IncomingDropFixture f;
    // One staged file serves all the sessions, since this test is about names and not about
    // content.
    const std::string path = f.stage("a", "x");
    for (int i = 1; i <= IncomingDropName::maximumAttempts; ++i)
        f.store->publish("s" + std::to_string(i), "a.txt", path, f.watermark(1));
    // Session number i got spelling number i: s1 has a.txt itself, s2 has a 2.txt and s1000 has
    // the last one allowed.
    EXPECT_EQ(f.store->visibleName("s1000", "a.txt"), "a 1000.txt");
    testsupport::TraceCapture trace;
    EXPECT_DRIVE_ERROR(f.store->publish("late", "a.txt", path, f.watermark(1)), alreadyExists);
    // The refusal leaves nothing behind under this session, so the same publication can be tried
    // again further down.
    EXPECT_EQ(f.store->visibleName("late", "a.txt"), std::nullopt);
    EXPECT_EQ(trace.lines(), (std::vector<std::string>{
                                 "drive: no free spelling of a.txt is left in Incoming/ — 1000 are alive at once"}));
    // One leaves: its spelling is free again.
    f.store->retire("s7");
    // Retiring s7 freed a 7.txt. The search starts from the first spelling again and finds that
    // gap, the single one in the thousand.
    EXPECT_EQ(f.store->publish("late", "a.txt", path, f.watermark(1)).visibleName, "a 7.txt");
}

TEST(IncomingDropDriveStore, ReadsWaitForTheWatermark) {
    IncomingDropFixture f;
    const std::string content(1000, 'q');
    std::shared_ptr<DropWatermark> mark;
    // The staged file holds 1000 bytes while the watermark vouches for 100. The size shown to
    // clients is the full 1000 from the start.
    const auto drop = f.publish("s", "big.bin", content, 100, &mark);
    EXPECT_EQ(f.store->attributes(drop.id).size, 1000u);
    EXPECT_EQ(f.store->attributes(drop.id).kind, DriveNodeKind::file);
    const DriveHandleID h = f.store->open(drop.id, DriveOpenMode::read());
    // A read that starts below the watermark does not wait: it is cut to the 100 durable bytes,
    // although 4096 were asked for.
    EXPECT_EQ(f.store->read(h, 0, 4096).size(), 100u);
    // Offset 1000 is the end of the file, so the answer is an ordinary empty read and not a wait
    // for more bytes.
    EXPECT_TRUE(f.store->read(h, 1000, 10).empty());
    EXPECT_TRUE(f.store->read(h, 10, 0).empty());
    EXPECT_DRIVE_ERROR(f.store->read(h, 0, -1), invalidName);
    // An offset of 2^63 is one more than a signed 64-bit file offset can express.
    EXPECT_DRIVE_ERROR(f.store->read(h, uint64_t{1} << 63, 1), invalidName);

    // At 500: the grace passes with nothing new, so the kernel is asked to retry.
    std::atomic<int> registered{0};
    // The counter stays in use for both waiting reads below, so the second one is recognised by
    // the value 2.
    mark->setRegistrationHookForTesting([&] { ++registered; });
    std::optional<Kind> outcome;
    std::thread busy([&] {
        // An exception leaving the thread's function would end the process, so the error is caught
        // here and its kind handed to the test.
        try {
            f.store->read(h, 500, 10);
        } catch (const DriveStoreError& e) {
            outcome = e.kind();
        }
    });
    ASSERT_TRUE(testsupport::waitFor([&] { return registered.load() == 1; }));
    f.dispatch.advance(IncomingDropFixture::grace);
    busy.join();
    EXPECT_EQ(outcome, Kind::hostBusy);

    // At 500 again: bytes arrive within the grace and the read returns them.
    Bytes got;
    std::thread waiting([&] { got = f.store->read(h, 500, 600); });
    ASSERT_TRUE(testsupport::waitFor([&] { return registered.load() == 2; }));
    // 100 + 450 puts the mark at 550. The waiting read starts at 500 and wants 600 bytes, and gets
    // the 50 that are there without waiting for the rest.
    mark->recordAccepted(450);  // durable 550
    waiting.join();
    EXPECT_EQ(textOf(got), std::string(50, 'q'));
    f.store->close(h);
    // A closed handle is gone for reading and for a second close alike.
    EXPECT_DRIVE_ERROR(f.store->read(h, 0, 1), staleHandle);
    EXPECT_DRIVE_ERROR(f.store->close(h), staleHandle);
}

TEST(IncomingDropDriveStore, FailedTransferIsOfflineEvenBelowDurable) {
    IncomingDropFixture f;
    std::shared_ptr<DropWatermark> mark;
    const auto drop = f.publish("s", "f.bin", "0123456789", 5, &mark);
    const DriveHandleID h = f.store->open(drop.id, DriveOpenMode::read());
    std::atomic<bool> registered{false};
    mark->setRegistrationHookForTesting([&] { registered = true; });
    std::optional<Kind> waited;
    std::thread reader([&] {
        try {
            // Five of the ten bytes are durable, so offset 7 has to wait and the failure finds
            // this read blocked.
            f.store->read(h, 7, 3);
        } catch (const DriveStoreError& e) {
            waited = e.kind();
        }
    });
    ASSERT_TRUE(testsupport::waitFor([&] { return registered.load(); }));
    mark->markFailed();
    reader.join();
    EXPECT_EQ(waited, Kind::offline);
    // Bytes 0 to 2 had arrived before the failure. They are refused all the same, so nobody takes
    // the start of a broken transfer for the file.
    EXPECT_DRIVE_ERROR(f.store->read(h, 0, 3), offline);
    // Neither read returned any bytes, so the drop does not count as served.
    EXPECT_FALSE(f.store->wasServed("s", "f.bin"));
}

TEST(IncomingDropDriveStore, FullReadIsAnnouncedOnceToAnArmedOwner) {
    IncomingDropFixture f;
    testsupport::TraceCapture trace;
    const auto drop = f.publish("s", "ten.txt", "0123456789", 10);
    auto owner = std::make_shared<RecordingDropOwner>();
    f.store->armRemoval(owner, "s", "ten.txt");
    const DriveHandleID h = f.store->open(drop.id, DriveOpenMode::read());
    EXPECT_FALSE(f.store->wasServed("s", "ten.txt"));
    f.dispatch.advance(1'000'000);  // uptime 0 stands for "not served yet"
    // A read at the end of the file hands out no bytes, so it neither marks the drop as served nor
    // counts in the trace line below.
    EXPECT_TRUE(f.store->read(h, 10, 5).empty());
    EXPECT_FALSE(f.store->wasServed("s", "ten.txt"));
    // The second half is read first. One returned byte is enough for wasServed, but the owner
    // hears nothing until the ranges 5-10 and 0-5 together cover the whole file, whatever their
    // order.
    EXPECT_EQ(textOf(f.store->read(h, 5, 5)), "56789");
    EXPECT_TRUE(f.store->wasServed("s", "ten.txt"));
    EXPECT_EQ(owner->servedInFull.load(), 0);
    f.dispatch.advance(2'000'000);  // 2 ms between the first and the completing read
    EXPECT_EQ(textOf(f.store->read(h, 0, 5)), "01234");
    EXPECT_EQ(owner->servedInFull.load(), 1);
    f.store->read(h, 0, 10);
    // Reading the whole file again repeats neither the call to the owner nor the trace line.
    EXPECT_EQ(owner->servedInFull.load(), 1);
    const auto lines = trace.lines();
    ASSERT_EQ(lines.size(), 1u);
    // The time runs from the first read that returned bytes to the one that completed the file.
    // Ten bytes in 2 ms are 0.005 MB/s, which one decimal place shows as 0.0.
    EXPECT_EQ(lines[0], "drive: incoming drop ten.txt has now been served in full — 10 bytes went out through "
                        "the mount in 2 ms over 2 reads (0.0 MB/s)");

    // Read in full before an owner was armed: nobody is told, not even later.
    const auto early = f.publish("s", "early.txt", "abc", 3);
    const DriveHandleID e = f.store->open(early.id, DriveOpenMode::read());
    f.store->read(e, 0, 3);
    auto late = std::make_shared<RecordingDropOwner>();
    f.store->armRemoval(late, "s", "early.txt");
    f.store->read(e, 0, 3);
    EXPECT_EQ(late->servedInFull.load(), 0);

    // An owner told of the full read may withdraw its drop at once.
    const auto quick = f.publish("q", "quick.txt", "xy", 2);
    auto withdrawing = std::make_shared<RecordingDropOwner>();
    // Calls back into the store from within the owner's notification, so retire has to work at
    // that point.
    withdrawing->onServedInFull = [&] { f.store->retire("q", "quick.txt"); };
    f.store->armRemoval(withdrawing, "q", "quick.txt");
    const DriveHandleID qh = f.store->open(quick.id, DriveOpenMode::read());
    // The drop is withdrawn by the time this returns, yet the caller still gets its bytes. What
    // follows then finds the name gone and the handle stale.
    EXPECT_EQ(textOf(f.store->read(qh, 0, 2)), "xy");
    EXPECT_EQ(f.store->visibleName("q", "quick.txt"), std::nullopt);
    EXPECT_DRIVE_ERROR(f.store->read(qh, 0, 2), staleHandle);
}

TEST(IncomingDropDriveStore, RemovalAndRetirement) {
    IncomingDropFixture f;
    const DriveNodeID root = f.store->root();
    const auto kept = f.publish("s", "kept.txt", "k", 1);
    // No owner is armed yet, so there is nobody to hand the drop back to. Removal is refused, and
    // the listing below shows the entry still in place.
    EXPECT_DRIVE_ERROR(f.store->remove("kept.txt", root), readOnly);
    EXPECT_EQ(entryNames(f.store->enumerate(root, std::nullopt, 10)), (std::vector<std::string>{"kept.txt"}));

    auto owner = std::make_shared<RecordingDropOwner>();
    f.store->armRemoval(owner, "s", "kept.txt");
    const DriveHandleID h = f.store->open(kept.id, DriveOpenMode::read());
    // The parent has to be the folder. Giving the drop's own node fails on that, even though the
    // name is right and an owner is armed.
    EXPECT_DRIVE_ERROR(f.store->remove("kept.txt", kept.id), notDirectory);
    EXPECT_DRIVE_ERROR(f.store->remove("other", root), notFound);
    f.store->remove("kept.txt", root);
    EXPECT_EQ(owner->removed.load(), 1);
    EXPECT_TRUE(f.store->enumerate(root, std::nullopt, 10).entries.empty());
    // After removal an open handle reports staleHandle while the node number reports notFound, so
    // a client can tell a lost open file from an unknown one.
    EXPECT_DRIVE_ERROR(f.store->read(h, 0, 1), staleHandle);
    EXPECT_DRIVE_ERROR(f.store->attributes(kept.id), notFound);

    // Retiring tells nobody; a republished name is a new drop with a new node.
    auto quiet = std::make_shared<RecordingDropOwner>();
    const auto one = f.publish("t", "one.txt", "1", 1);
    f.publish("t", "two.txt", "2", 1);
    f.publish("u", "three.txt", "3", 1);
    f.store->armRemoval(quiet, "t", "one.txt");
    const DriveHandleID oh = f.store->open(one.id, DriveOpenMode::read());
    // Addressed to the session: the owner armed for one of its drops is told, and the drops stay
    // until retire.
    f.store->noteDragEnded("t");
    EXPECT_EQ(quiet->dragFinished.load(), 1);
    // Without a name, retire takes both drops of session t and leaves the one of session u.
    f.store->retire("t");
    EXPECT_EQ(entryNames(f.store->enumerate(root, std::nullopt, 10)),
              (std::vector<std::string>{"three.txt"}));
    EXPECT_DRIVE_ERROR(f.store->lookup("one.txt", root), notFound);
    EXPECT_DRIVE_ERROR(f.store->read(oh, 0, 1), staleHandle);
    EXPECT_EQ(quiet->removed.load(), 0);
    EXPECT_FALSE(f.store->wasServed("t", "one.txt"));
    f.store->retire("u", "three.txt");
    f.store->retire("u", "three.txt");  // again: nothing
    EXPECT_TRUE(f.store->enumerate(root, std::nullopt, 10).entries.empty());
    // Were the old number reused, a client still holding it would reach a different file.
    EXPECT_NE(f.publish("t", "one.txt", "1", 1).id, one.id);
}

TEST(IncomingDropDriveStore, ListingResumesFromAUsedCursor) {
    IncomingDropFixture f;
    const DriveNodeID root = f.store->root();
    // Published out of order on purpose: the listing sorts by name, not by arrival.
    for (const char* name : {"c", "a", "b"})
        f.publish("s", name, "x", 1);
    // A page of two out of three entries leaves one over, so a cursor has to come with it.
    const auto first = f.store->enumerate(root, std::nullopt, 2);
    EXPECT_EQ(entryNames(first), (std::vector<std::string>{"a", "b"}));
    ASSERT_TRUE(first.nextCursor);
    // The server reads ahead and clients resend: the same cursor resumes twice, nothing repeats.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const auto rest = f.store->enumerate(root, first.nextCursor, 2);
        EXPECT_EQ(entryNames(rest), (std::vector<std::string>{"c"}));
        EXPECT_FALSE(rest.nextCursor);
    }
    // A cursor the store did not hand out is refused, not taken for the start of the list, which
    // would repeat entries.
    EXPECT_DRIVE_ERROR(f.store->enumerate(root, DriveDirectoryCursor{999'999}, 2), staleCursor);
    const auto drop = f.store->lookup("a", root);
    EXPECT_DRIVE_ERROR(f.store->enumerate(drop.id, std::nullopt, 2), notDirectory);
    EXPECT_DRIVE_ERROR(f.store->enumerate(DriveNodeID{root.rawValue + 1}, std::nullopt, 2), notFound);
    // A limit of 0 gives an empty page without a cursor although three drops exist, so a caller
    // that follows cursors stops here.
    const auto none = f.store->enumerate(root, std::nullopt, 0);
    EXPECT_TRUE(none.entries.empty());
    EXPECT_FALSE(none.nextCursor);
    // A drop removed between pages is neither repeated nor waited for.
    f.store->retire("s", "c");
    // The cursor stood before c, the last entry. With c retired it is still accepted and yields an
    // empty page instead of staleCursor.
    EXPECT_TRUE(f.store->enumerate(root, first.nextCursor, 2).entries.empty());
}

TEST(IncomingDropDriveStore, EverythingElseIsReadOnly) {
    IncomingDropFixture f;
    const DriveNodeID root = f.store->root();
    const auto drop = f.publish("s", "a.txt", "abc", 3);
    EXPECT_EQ(f.store->capacity(), defaultDriveCapacity());
    const auto folder = f.store->attributes(root);
    EXPECT_EQ(folder.kind, DriveNodeKind::directory);
    EXPECT_EQ(folder.linkCount, 1u);
    // The single drop here is also the folder's latest change, so the two dates agree.
    EXPECT_EQ(f.store->attributes(drop.id).modificationDate, folder.modificationDate);
    EXPECT_EQ(f.store->lookup("a.txt", root).id, drop.id);
    EXPECT_DRIVE_ERROR(f.store->lookup("a.txt", drop.id), notDirectory);
    // The answer is readOnly and not notFound for a number that publish did not return here: the
    // mode is checked before the node is looked up.
    EXPECT_DRIVE_ERROR(f.store->open(DriveNodeID{12345}, DriveOpenMode::readWrite()), readOnly);
    EXPECT_DRIVE_ERROR(f.store->open(root, DriveOpenMode::read()), isDirectory);
    EXPECT_DRIVE_ERROR(f.store->open(DriveNodeID{root.rawValue + 1}, DriveOpenMode::read()), notFound);
    const DriveHandleID h = f.store->open(drop.id, DriveOpenMode::read());
    EXPECT_DRIVE_ERROR(f.store->write(h, 0, view("x")), readOnly);
    // The update is empty and would change nothing, but it is refused like a real one.
    EXPECT_DRIVE_ERROR(f.store->setAttributes(DriveAttributeUpdate{}, drop.id), readOnly);
    EXPECT_DRIVE_ERROR(f.store->createFile("n", root), readOnly);
    EXPECT_DRIVE_ERROR(f.store->createDirectory("n", root), readOnly);
    EXPECT_DRIVE_ERROR(f.store->rename(root, "a.txt", root, "b.txt"), readOnly);
    EXPECT_DRIVE_ERROR(f.store->setExtendedAttribute("x", view("v"), drop.id), readOnly);
    EXPECT_DRIVE_ERROR(f.store->removeExtendedAttribute("x", drop.id), readOnly);
    // Reading an attribute reports it as absent and listing gives none, while setting and removing
    // are refused as writes. The listing still checks the node, as the unknown one below shows.
    EXPECT_DRIVE_ERROR(f.store->extendedAttribute("x", drop.id), notFound);
    EXPECT_TRUE(f.store->listExtendedAttributes(drop.id).empty());
    EXPECT_DRIVE_ERROR(f.store->listExtendedAttributes(DriveNodeID{root.rawValue + 1}), notFound);
    EXPECT_DRIVE_ERROR(f.store->lock(h, DriveLockOwner{}, 0, 1, true), unsupported);
    EXPECT_DRIVE_ERROR(f.store->unlock(h, DriveLockOwner{}, 0, 1), unsupported);
    // A staged file that vanished cannot be opened.
    const auto gone = f.publish("s", "gone.txt", "abc", 3);
    // The fixture stages a file under its session and name joined by a dash. Deleting it behind
    // the store's back leaves the drop published, so the loss comes out when open needs the file.
    std::filesystem::remove(f.folder.path() / "s-gone.txt");
    EXPECT_DRIVE_ERROR(f.store->open(gone.id, DriveOpenMode::read()), notFound);
}
