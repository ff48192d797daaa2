// The volume's composite store over a scripted coordinated tree and a real incoming drop store.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "FerrovelDrive/Volume/CompositeDriveStore.h"
#include "FerrovelDrive/tests/IncomingDropTestSupport.h"
#include "FerrovelDriveMountKit/tests/DriveStoreTestSupport.h"
#include "testsupport/TraceCapture.h"

namespace ferrovel {
namespace compositedrivestoretest {

using testing::IncomingDropFixture;
using Kind = DriveStoreError::Kind;

// The creation date is 5.0 in each directory made here and the modification date is the caller's,
// 10.0 by default, so a test can tell which of the two the composite reports.
DriveNodeAttributes directoryAttributes(double modified = 10.0) {
    return DriveNodeAttributes{DriveNodeKind::directory, 0, 5.0, modified, 0, 1};
}

// A coordinated tree told what to answer: its root lists `rootEntries` in pages (cursor = position
// + 100), a directory lists `children[id]`, a file's handle is its ID + 1000 and reads give its name.
class ScriptedTree final : public DriveStore {
public:
    std::vector<DriveDirectoryEntry> rootEntries;
    // A key here is what makes a node a directory: an empty list is an empty folder, while a node
    // without a key answers notDirectory when listed. The root's own list is `rootEntries`.
    std::map<uint64_t, std::vector<DriveDirectoryEntry>> children;
    DriveNodeAttributes rootAttributes = directoryAttributes();
    // Makes only the root's attributes fail with offline; listings, lookups and reads go on
    // answering.
    std::atomic<bool> rootAttributesFail{false};
    std::atomic<int> closes{0};
    std::mutex mutex;
    std::vector<std::string> renames;

    DriveNodeID root() const override { return DriveNodeID{1}; }
    DriveCapacity capacity() override { return DriveCapacity{100, 50, 10, 5, 4096, 2048}; }
    DriveNodeAttributes attributes(DriveNodeID node) override {
        // The root stands in no list, so entryOf would answer notFound for it; it needs this
        // branch of its own.
        if (node == root()) {
            if (rootAttributesFail)
                throw DriveStoreError(Kind::offline);
            return rootAttributes;
        }
        return entryOf(node).attributes;
    }
    // Answers with a changed copy: the new size shows in the result, but the scripted entry keeps
    // its old one. An update without a size gives the attributes back as they were.
    DriveNodeAttributes setAttributes(const DriveAttributeUpdate& update, DriveNodeID node) override {
        DriveNodeAttributes attributes = entryOf(node).attributes;
        attributes.size = update.size.value_or(attributes.size);
        return attributes;
    }
    // Goes through listOf, so looking inside a file fails with notDirectory and only a missing
    // name in a real directory gives notFound.
    DriveDirectoryEntry lookup(std::string_view name, DriveNodeID directory) override {
        for (const auto& entry : listOf(directory))
            if (entry.name == name)
                return entry;
        throw DriveStoreError(Kind::notFound);
    }
    DriveDirectoryPage enumerate(DriveNodeID directory, std::optional<DriveDirectoryCursor> after,
                                 int64_t limit) override {
        const auto& all = listOf(directory);
        // The cursor must be one handed out below. With two files and a limit of 1, the first page
        // ends at position 1 and returns cursor 101; resuming it starts at 101 - 100 = 1, the
        // second file.
        size_t start = after ? after->rawValue - 100 : 0;
        DriveDirectoryPage page;
        for (size_t i = start; i < all.size() && static_cast<int64_t>(page.entries.size()) < limit; ++i)
            page.entries.push_back(all[i]);
        const size_t end = start + page.entries.size();
        // A cursor is left only while entries remain, so a full last page ends the listing. A
        // limit of 0 on a directory with entries returns the position it started from.
        if (end < all.size())
            page.nextCursor = DriveDirectoryCursor{end + 100};
        return page;
    }
    DriveHandleID open(DriveNodeID node, DriveOpenMode) override {
        // Called for its error alone: an unknown node throws notFound before a handle is made. No
        // open state is kept, so node 21 gives handle 1021 each time.
        entryOf(node);
        return DriveHandleID{node.rawValue + 1000};
    }
    // Counts calls without checking the handle, so a second close of one handle would show up as a
    // count of 2.
    void close(DriveHandleID) override { ++closes; }
    // Offset and length are ignored. Handle 1021 leads back to node 21 and reads as "a.txt", which
    // shows that the composite passed on the right inner handle.
    Bytes read(DriveHandleID handle, uint64_t, int64_t) override {
        return testing::bytesOf(entryOf(DriveNodeID{handle.rawValue - 1000}).name);
    }
    int64_t write(DriveHandleID, uint64_t, ByteView data) override {
        return static_cast<int64_t>(data.size());
    }
    // The new entry is returned but not added to `children`, so a later lookup of its name finds
    // nothing. The fixed inner ID 900 lets a test see that the composite hands out a number of its
    // own.
    DriveDirectoryEntry createFile(std::string_view name, DriveNodeID) override {
        return DriveDirectoryEntry{DriveNodeID{900}, std::string(name), {}};
    }
    DriveDirectoryEntry createDirectory(std::string_view name, DriveNodeID) override {
        return DriveDirectoryEntry{DriveNodeID{901}, std::string(name), directoryAttributes()};
    }
    void remove(std::string_view, DriveNodeID) override {}
    void rename(DriveNodeID from, std::string_view fromName, DriveNodeID to,
                std::string_view toName) override {
        // The line holds the inner IDs as they arrive, so a test can check that the composite
        // translated both directories back, as in "20/a.txt -> 3/moved.txt".
        std::lock_guard lock(mutex);
        renames.push_back(std::to_string(from.rawValue) + "/" + std::string(fromName) + " -> " +
                          std::to_string(to.rawValue) + "/" + std::string(toName));
    }
    // Answers the same tag for every node, the root included, so an empty list from the composite
    // cannot have come from this tree.
    std::vector<std::string> listExtendedAttributes(DriveNodeID) override { return {"com.example.tag"}; }
    Bytes extendedAttribute(std::string_view, DriveNodeID) override { return testing::bytesOf("tag"); }
    void setExtendedAttribute(std::string_view, ByteView, DriveNodeID) override {}
    void removeExtendedAttribute(std::string_view, DriveNodeID) override {}
    // Locking succeeds here without doing anything, so an unsupported error seen through the
    // composite is the composite's own.
    void lock(DriveHandleID, DriveLockOwner, uint64_t, uint64_t, bool) override {}
    void unlock(DriveHandleID, DriveLockOwner, uint64_t, uint64_t) override {}

private:
    // Returns a reference into the scripted data, which holds only until a test replaces that
    // list.
    const std::vector<DriveDirectoryEntry>& listOf(DriveNodeID directory) {
        if (directory == root())
            return rootEntries;
        const auto found = children.find(directory.rawValue);
        if (found == children.end())
            throw DriveStoreError(Kind::notDirectory);
        return found->second;
    }
    // Searches the root's list first and then each child list, and the first match wins, so an
    // inner ID should stand for one entry in the whole script.
    DriveDirectoryEntry entryOf(DriveNodeID node) {
        for (const auto& entry : rootEntries)
            if (entry.id == node)
                return entry;
        for (const auto& [_, list] : children)
            for (const auto& entry : list)
                if (entry.id == node)
                    return entry;
        throw DriveStoreError(Kind::notFound);
    }
};

// Only the entry is a directory; listing it works once `children` has a key for its ID.
DriveDirectoryEntry deviceEntry(uint64_t id, const std::string& name) {
    return DriveDirectoryEntry{DriveNodeID{id}, name, directoryAttributes()};
}
// Each file is 7 bytes by its attributes, whatever its name. Tests publish a drop of 10 bytes
// beside it, so the size alone tells which tree answered.
DriveDirectoryEntry fileEntry(uint64_t id, const std::string& name) {
    return DriveDirectoryEntry{DriveNodeID{id}, name,
                               DriveNodeAttributes{DriveNodeKind::file, 7, 1, 2, 0, 1}};
}

std::vector<std::string> compositeNames(const DriveDirectoryPage& page) {
    std::vector<std::string> names;
    for (const auto& entry : page.entries)
        names.push_back(entry.name);
    return names;
}

// The store keeps using the same `tree` and `drops` objects the test holds, so a test can change
// either after construction and see the change through `store`. The scripted folders are Mac Alpha
// (2) with Docs (20) and its two files, Mac Beta (3) and Mac Gamma (4).
struct CompositeStore : ::testing::Test {
    IncomingDropFixture drops;
    std::shared_ptr<ScriptedTree> tree = std::make_shared<ScriptedTree>();
    std::shared_ptr<CompositeDriveStore> store;

    CompositeStore() {
        tree->rootEntries = {deviceEntry(2, "Mac Alpha"), deviceEntry(3, "Mac Beta"),
                             deviceEntry(4, "Mac Gamma")};
        tree->children[2] = {deviceEntry(20, "Docs")};
        // The empty list counts: it makes Mac Beta an empty folder, while Mac Gamma has no key and
        // would answer notDirectory if listed.
        tree->children[3] = {};
        tree->children[20] = {fileEntry(21, "a.txt"), fileEntry(22, "b.txt")};
        store = CompositeDriveStore::make(tree, drops.store);
    }
    // Lists a directory to its end in pages of `limit`.
    std::vector<std::string> listAll(DriveNodeID directory, int64_t limit) {
        std::vector<std::string> names;
        std::optional<DriveDirectoryCursor> cursor;
        // The limit on pages turns a cursor that never runs out into a test failure instead of a
        // hang. `limit` has to be above 0, since a page of nothing keeps its place and the loop
        // would use up all 1000 rounds.
        for (int pages = 0; pages < 1000; ++pages) {
            const DriveDirectoryPage page = store->enumerate(directory, cursor, limit);
            for (const auto& entry : page.entries)
                names.push_back(entry.name);
            if (!page.nextCursor)
                return names;
            cursor = page.nextCursor;
        }
        ADD_FAILURE() << "the listing never ended";
        return names;
    }
};

// Checks how composite IDs are numbered, and that they depend on the pair of tree and inner ID
// rather than on the inner ID alone.
TEST_F(CompositeStore, IdentifiersAreDrawnInRangeMappedOnceAndKeptApartPerTree) {
    const uint64_t root = store->root().rawValue;
    EXPECT_GE(root, 1u);
    // The one is a uint64_t because shifting a plain int by 62 would be undefined.
    EXPECT_LE(root, (uint64_t{1} << 62) - 1);
    // A second store over the same two trees must get another root ID, which rules out a fixed
    // starting number.
    EXPECT_NE(CompositeDriveStore::make(tree, drops.store)->root(), store->root());

    const DriveNodeID alpha = store->lookup("Mac Alpha", store->root()).id;
    // Numbers go out in the order nodes are first met, starting at root + 2. That they match the
    // inner IDs 2 and 3 here is chance: in a later test the inner ID 900 becomes root + 8.
    EXPECT_EQ(alpha.rawValue, root + 2);
    const DriveNodeID beta = store->lookup("Mac Beta", store->root()).id;
    EXPECT_EQ(beta.rawValue, root + 3);
    // One inner node, one composite ID, whether seen through a lookup or a listing.
    const DriveDirectoryPage page = store->enumerate(store->root(), std::nullopt, 10);
    ASSERT_EQ(compositeNames(page),
              (std::vector<std::string>{"Incoming", "Mac Alpha", "Mac Beta", "Mac Gamma"}));
    EXPECT_EQ(page.entries[1].id, alpha);
    EXPECT_EQ(page.entries[2].id, beta);
    EXPECT_EQ(store->lookup("Incoming", store->root()).id, page.entries[0].id);

    // The same inner ID in both trees is two composite nodes.
    const auto drop = drops.publish("s", "photo.jpg", "jpeg bytes", 10);
    // Gives a scripted file the drop's own inner ID. The sizes then show where each composite ID
    // leads: 10 bytes for the drop, 7 for the file.
    tree->children[3] = {fileEntry(drop.id.rawValue, "clash.bin")};
    const DriveNodeID incoming = page.entries[0].id;
    const DriveNodeID viaDrops = store->lookup("photo.jpg", incoming).id;
    const DriveNodeID viaTree = store->lookup("clash.bin", beta).id;
    EXPECT_NE(viaDrops, viaTree);
    EXPECT_EQ(store->attributes(viaDrops).size, 10u);
    EXPECT_EQ(store->attributes(viaTree).size, 7u);
    // An inner ID used directly must not work as a composite one, although the drop tree knows it.
    EXPECT_DRIVE_ERROR(store->attributes(DriveNodeID{drop.id.rawValue}), notFound);
}

TEST_F(CompositeStore, RootPagesStartWithIncomingAndResumeFromOneCursorMoreThanOnce) {
    // "Incoming" fills this page of one by itself, so the cursor has to record that the tree's own
    // entries have not been started yet.
    const DriveDirectoryPage first = store->enumerate(store->root(), std::nullopt, 1);
    EXPECT_EQ(compositeNames(first), std::vector<std::string>{"Incoming"});
    ASSERT_TRUE(first.nextCursor);
    const DriveDirectoryPage second = store->enumerate(store->root(), first.nextCursor, 2);
    EXPECT_EQ(compositeNames(second), (std::vector<std::string>{"Mac Alpha", "Mac Beta"}));
    ASSERT_TRUE(second.nextCursor);
    // The NFS server reads one entry ahead and resumes from the same cookie again.
    const DriveDirectoryPage again = store->enumerate(store->root(), first.nextCursor, 2);
    EXPECT_EQ(compositeNames(again), compositeNames(second));
    EXPECT_EQ(again.entries[0].id, second.entries[0].id);
    // Five are asked for but only Mac Gamma is left, and a listing that reached its end must carry
    // no cursor.
    const DriveDirectoryPage last = store->enumerate(store->root(), second.nextCursor, 5);
    EXPECT_EQ(compositeNames(last), std::vector<std::string>{"Mac Gamma"});
    EXPECT_FALSE(last.nextCursor);

    // A page of nothing keeps its place, and resuming it starts with "Incoming".
    const DriveDirectoryPage empty = store->enumerate(store->root(), std::nullopt, 0);
    EXPECT_TRUE(empty.entries.empty());
    ASSERT_TRUE(empty.nextCursor);
    EXPECT_EQ(compositeNames(store->enumerate(store->root(), empty.nextCursor, 2)),
              (std::vector<std::string>{"Incoming", "Mac Alpha"}));
    // A root cursor has to be one the store gave out; an invented number is refused instead of
    // being read as a position.
    EXPECT_DRIVE_ERROR(store->enumerate(store->root(), DriveDirectoryCursor{987'654}, 2), staleCursor);
    // Below the root the tree's own cursors pass through unchanged.
    const DriveNodeID docs = store->lookup("Docs", store->lookup("Mac Alpha", store->root()).id).id;
    const DriveDirectoryPage inner = store->enumerate(docs, std::nullopt, 1);
    ASSERT_TRUE(inner.nextCursor);
    // 101 is the scripted tree's position 1 plus 100, so the composite put no number of its own in
    // its place.
    EXPECT_EQ(inner.nextCursor->rawValue, 101u);
}

TEST_F(CompositeStore, ACoordinatedIncomingIsShadowedWithATraceLine) {
    // Must exist before the first listing, because the check below counts the lines of both.
    testsupport::TraceCapture trace;
    tree->rootEntries = {deviceEntry(2, "Incoming"), deviceEntry(3, "Mac Beta")};
    // In pages of one, the hidden entry takes up a tree page by itself, and the listing must still
    // go on to Mac Beta. The trace is expected twice in all, once for each complete listing and
    // not once for each page.
    EXPECT_EQ(listAll(store->root(), 1), (std::vector<std::string>{"Incoming", "Mac Beta"}));
    EXPECT_EQ(listAll(store->root(), 100), (std::vector<std::string>{"Incoming", "Mac Beta"}));
    EXPECT_EQ(trace.messages("drive"),
              std::vector<std::string>(2,
                                       "composite root shadowed a coordinated entry named Incoming "
                                       "\u2014 the drop tree owns that name"));
    // Inner node 2 still has Docs as its child, so a lookup that reached the coordinated entry
    // would list Docs and not a.bin.
    const DriveNodeID incoming = store->lookup("Incoming", store->root()).id;
    drops.publish("s", "a.bin", "abc", 3);
    EXPECT_EQ(listAll(incoming, 10), std::vector<std::string>{"a.bin"});
}

// The root is dated as the newer of the two trees' roots, stays while neither changes, and moves at
// least a microsecond with each change of either, also where the change dates it no later.
TEST_F(CompositeStore, RootDateIsTheNewerTreesAndMovesWhenEitherRootChanges) {
    const double micro = 1.0 / 1'000'000.0;
    // Each call asks the store afresh, and the store may move the date when it notices a change,
    // so the number and order of these calls matter to the values below.
    const auto rootDate = [&] { return store->attributes(store->root()).modificationDate; };
    const DriveNodeAttributes drops0 = drops.store->attributes(drops.store->root());
    const DriveNodeAttributes first = store->attributes(store->root());
    EXPECT_EQ(first.kind, DriveNodeKind::directory);
    EXPECT_EQ(first.size, 0u);
    EXPECT_EQ(first.linkCount, 1u);
    EXPECT_DOUBLE_EQ(first.creationDate, 5.0);  // the scripted tree's, the earlier
    // The scripted root is dated 10.0, so the drop tree's later date is the one expected.
    EXPECT_DOUBLE_EQ(first.modificationDate, drops0.modificationDate);
    EXPECT_DOUBLE_EQ(rootDate(), drops0.modificationDate);

    // The tree's date goes from 10.0 to 11.0, still behind the drop tree's. The newer of the two
    // stays the same, so only the added microsecond shows that something changed.
    tree->rootAttributes = directoryAttributes(11.0);  // a change dated earlier than the root
    EXPECT_DOUBLE_EQ(rootDate(), drops0.modificationDate + micro);
    // Now the tree is the newer by an hour, and its date is taken as it is, with no microsecond on
    // top.
    tree->rootAttributes = directoryAttributes(drops0.modificationDate + 3600);
    EXPECT_DOUBLE_EQ(rootDate(), drops0.modificationDate + 3600);
    // 7,200,000 ms is two hours, which puts the publish an hour past the tree's date set above.
    // The clock has to move before the publish, which takes its date from it.
    drops.dispatch.manualClock()->setWallClockMs(drops.dispatch.manualClock()->wallClockMs() + 7'200'000);
    drops.publish("s", "new.bin", "x", 1);  // the drop tree's root changes, an hour later still
    const double published = drops.store->attributes(drops.store->root()).modificationDate;
    EXPECT_DOUBLE_EQ(published, drops0.modificationDate + 7200);
    EXPECT_DOUBLE_EQ(rootDate(), published);
    EXPECT_DOUBLE_EQ(rootDate(), published);
    // A tree whose root cannot be read counts as a change; the root still answers.
    tree->rootAttributesFail = true;
    // The failure moves the date once. The second read finds the tree still failing, which is no
    // new change, so the date stays.
    EXPECT_DOUBLE_EQ(rootDate(), published + micro);
    EXPECT_DOUBLE_EQ(rootDate(), published + micro);
}

// Runs the refused calls first and then uses the same nodes and handles for the allowed ones, so a
// refused call that had an effect anyway could upset the later checks.
TEST_F(CompositeStore, RefusesWhatTheRootAndTheDropTreeDoNotAllowAndForwardsTheRest) {
    const DriveNodeID root = store->root();
    // The order and number of these lookups matter: Mac Alpha, Mac Beta, Docs, Incoming, photo.jpg
    // and a.txt take root + 2 to root + 7, and the file created later is expected at root + 8.
    const DriveNodeID alpha = store->lookup("Mac Alpha", root).id;
    const DriveNodeID beta = store->lookup("Mac Beta", root).id;
    const DriveNodeID docs = store->lookup("Docs", alpha).id;
    const DriveNodeID incoming = store->lookup("Incoming", root).id;
    const auto drop = drops.publish("s", "photo.jpg", "jpeg bytes", 10);
    const DriveNodeID photo = store->lookup("photo.jpg", incoming).id;
    const DriveNodeID aText = store->lookup("a.txt", docs).id;
    const DriveHandleID dropHandle = store->open(photo, DriveOpenMode::read());
    const DriveHandleID fileHandle = store->open(aText, DriveOpenMode::readWrite());
    const DriveLockOwner lockOwner{*UUID::parse("A1A1A1A1-1111-4222-8333-444455556666")};

    struct Case {
        const char* what;
        std::function<void()> call;
        Kind expected;
    };
    // A rename inside Incoming or inside the root is readOnly, while one that crosses between the
    // root, the drops and the shares is crossDevice. An unknown source directory gives notFound.
    // The unknown node is root + 1, a number that is not given out. The calls capture the nodes by
    // reference, so the table must stay within this test.
    const std::vector<Case> cases = {
        {"open the root", [&] { store->open(root, DriveOpenMode::read()); }, Kind::isDirectory},
        {"set attributes of the root", [&] { store->setAttributes({}, root); }, Kind::readOnly},
        {"set attributes of a drop", [&] { store->setAttributes({}, photo); }, Kind::readOnly},
        {"write a drop", [&] { store->write(dropHandle, 0, testing::view("x")); }, Kind::readOnly},
        {"create a file in Incoming", [&] { store->createFile("n", incoming); }, Kind::readOnly},
        {"create a file in the root", [&] { store->createFile("n", root); }, Kind::readOnly},
        {"create a folder in the root", [&] { store->createDirectory("n", root); }, Kind::readOnly},
        {"remove in the root", [&] { store->remove("Mac Alpha", root); }, Kind::readOnly},
        {"set an xattr on a drop", [&] { store->setExtendedAttribute("n", {}, photo); }, Kind::readOnly},
        {"remove an xattr of the root", [&] { store->removeExtendedAttribute("n", root); }, Kind::readOnly},
        {"read an xattr of the root", [&] { store->extendedAttribute("n", root); }, Kind::notFound},
        {"read an xattr of a drop", [&] { store->extendedAttribute("n", photo); }, Kind::notFound},
        {"list a drop file", [&] { store->enumerate(photo, std::nullopt, 5); }, Kind::notDirectory},
        {"rename within Incoming", [&] { store->rename(incoming, "photo.jpg", incoming, "p.jpg"); },
         Kind::readOnly},
        {"rename within the root", [&] { store->rename(root, "Mac Alpha", root, "A"); }, Kind::readOnly},
        {"rename a device folder's item into Incoming",
         [&] { store->rename(docs, "a.txt", incoming, "a.txt"); }, Kind::crossDevice},
        {"rename a drop into a share", [&] { store->rename(incoming, "photo.jpg", docs, "p.jpg"); },
         Kind::crossDevice},
        {"rename into the root", [&] { store->rename(docs, "a.txt", root, "a.txt"); }, Kind::crossDevice},
        {"an unknown node", [&] { store->attributes(DriveNodeID{root.rawValue + 1}); }, Kind::notFound},
        {"rename from an unknown node", [&] { store->rename(DriveNodeID{3}, "a", docs, "b"); },
         Kind::notFound},
        {"an unknown handle", [&] { store->read(DriveHandleID{77}, 0, 5); }, Kind::staleHandle},
        {"lock", [&] { store->lock(fileHandle, lockOwner, 0, 1, true); }, Kind::unsupported},
        {"unlock", [&] { store->unlock(fileHandle, lockOwner, 0, 1); }, Kind::unsupported},
    };
    for (const auto& c : cases) {
        // Names the case in a failure message, since all of them fail at the same lines.
        SCOPED_TRACE(c.what);
        try {
            c.call();
            ADD_FAILURE() << "no error";
        } catch (const DriveStoreError& e) {
            EXPECT_EQ(e.kind(), c.expected) << e.what();
        }
    }

    // What the trees own goes to them.
    EXPECT_EQ(store->read(fileHandle, 0, 100), testing::bytesOf("a.txt"));
    EXPECT_EQ(store->read(dropHandle, 0, 100), testing::bytesOf("jpeg bytes"));
    EXPECT_EQ(store->write(fileHandle, 0, testing::view("abc")), 3);
    // Docs is on Mac Alpha and the target is Mac Beta, yet both belong to the coordinated tree, so
    // the composite passes the rename on and leaves the decision to that tree.
    store->rename(docs, "a.txt", beta, "moved.txt");
    EXPECT_EQ(tree->renames, std::vector<std::string>{"20/a.txt -> 3/moved.txt"});
    EXPECT_EQ(store->createFile("new.txt", docs).id.rawValue, root.rawValue + 8);
    EXPECT_EQ(store->capacity().maximumWriteBytes, 2048u);
    EXPECT_TRUE(store->listExtendedAttributes(root).empty());
    EXPECT_TRUE(store->listExtendedAttributes(photo).empty());
    EXPECT_EQ(store->listExtendedAttributes(aText), std::vector<std::string>{"com.example.tag"});

    // Closing twice: the second never reaches the tree.
    store->close(fileHandle);
    EXPECT_DRIVE_ERROR(store->close(fileHandle), staleHandle);
    EXPECT_EQ(tree->closes.load(), 1);
    store->close(dropHandle);

    // Removing a drop goes to the drop tree, which hands it to its owner; once gone, its xattr list
    // fails with the tree's error.
    const auto owner = std::make_shared<testing::RecordingDropOwner>();
    drops.store->armRemoval(owner, "s", "photo.jpg");
    store->remove("photo.jpg", incoming);
    EXPECT_EQ(owner->removed.load(), 1);
    EXPECT_FALSE(drops.store->visibleName("s", "photo.jpg"));
    // The list was empty while the drop existed, so this shows that the composite asks the drop
    // tree first and does not answer empty for any drop ID. Any kind of store error is accepted.
    try {
        store->listExtendedAttributes(photo);
        ADD_FAILURE() << "a removed drop still lists";
    } catch (const DriveStoreError&) {
    }
    (void)drop;
}

}  // namespace compositedrivestoretest
}  // namespace ferrovel
