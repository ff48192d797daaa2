#pragma once
// What every drive store must do, written once and run over each store. A module's tests include this
// header in one file and instantiate it:
//   INSTANTIATE_TEST_SUITE_P(MyStore, DriveStoreContract, ::testing::Values(DriveStoreContractParam{...}),
//                            driveStoreContractName);

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "FerrovelDriveMountKit/Store/DriveStore.h"
#include "FerrovelDriveMountKit/Store/DriveStoreSnapshot.h"
#include "FerrovelDriveMountKit/tests/DriveStoreTestSupport.h"

namespace ferrovel::testing {

struct DriveStoreContractParam {
    std::string name;
    // A fresh, writable store whose root is empty.
    std::function<std::shared_ptr<DriveStore>()> makeStore;
    // How many cursors the store keeps live before it evicts the least recently used, when it says.
    std::optional<size_t> liveCursorLimit;

    // Where stores may differ, each switch set as the reference store behaves:
    // The store keeps byte-range locks; one that keeps none refuses every lock and unlock as
    // unsupported.
    bool keepsByteRangeLocks = true;
    // An item keeps its identifier when it is renamed; otherwise a lookup of the new name gives a new one.
    bool identifiersSurviveRename = true;
    // Removing a file makes its open handles stale; otherwise they read on (a store that hands
    // removed items to a disposal that keeps them, as a trash does).
    bool removalStalesHandles = true;
    // A cursor is only valid in the listing that issued it. Otherwise it is a position in the sorted
    // listing: valid in any directory, and a page of no entries still gives the position it stands at.
    bool cursorsArePositions = false;
    // Extended attribute names are listed in byte order; otherwise in whatever order the store keeps.
    bool sortsExtendedAttributeNames = true;
    // What an argument out of range gives (a negative read length, a directory moved into itself).
    DriveStoreError::Kind invalidArgument = DriveStoreError::Kind::invalidName;
};

// gtest prints the parameter in test listings: its name, not its bytes.
inline void PrintTo(const DriveStoreContractParam& param, std::ostream* os) {
    *os << param.name;
}

inline std::string driveStoreContractName(const ::testing::TestParamInfo<DriveStoreContractParam>& info) {
    return info.param.name;
}

class DriveStoreContract : public ::testing::TestWithParam<DriveStoreContractParam> {
protected:
    void SetUp() override {
        store = GetParam().makeStore();
        ASSERT_NE(store, nullptr);
        root = store->root();
    }
    DriveLockOwner owner(uint8_t n) const {
        DriveLockOwner o;
        o.rawValue.bytes[15] = n;
        return o;
    }
    std::vector<std::string> names(const DriveDirectoryPage& page) const {
        std::vector<std::string> out;
        for (const auto& e : page.entries)
            out.push_back(e.name);
        return out;
    }

    // Expects the statement to throw the error the store gives for an argument out of range.
    template <typename Statement>
    void expectInvalidArgument(Statement statement, const char* what) {
        try {
            statement();
            ADD_FAILURE() << "no error from " << what;
        } catch (const DriveStoreError& e) {
            EXPECT_EQ(e, DriveStoreError(GetParam().invalidArgument)) << what << " gave " << e.what();
        }
    }

    std::shared_ptr<DriveStore> store;
    DriveNodeID root;
};

TEST_P(DriveStoreContract, ListsOneEntryPerPageWithLimitOneAndCursorsCanBeReused) {
    for (const char* n : {"d", "b", "e", "a", "c"})
        makeFile(*store, root, n);
    std::vector<std::string> seen;
    std::vector<DriveDirectoryCursor> cursors;
    std::optional<DriveDirectoryCursor> cursor;
    do {
        const DriveDirectoryPage page = store->enumerate(root, cursor, 1);
        ASSERT_EQ(page.entries.size(), 1u);
        seen.push_back(page.entries[0].name);
        cursor = page.nextCursor;
        if (cursor)
            cursors.push_back(*cursor);
        ASSERT_LE(seen.size(), 5u);
    } while (cursor);
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
    EXPECT_EQ(cursors.size(), 4u);
    // A cursor stays usable after its next page was read.
    EXPECT_EQ(names(store->enumerate(root, cursors[0], 2)), (std::vector<std::string>{"b", "c"}));
    if (GetParam().cursorsArePositions) {
        EXPECT_EQ(store->enumerate(root, cursors[0], 0), (DriveDirectoryPage{{}, cursors[0]}));
        EXPECT_EQ(store->enumerate(root, std::nullopt, -3), (DriveDirectoryPage{{}, DriveDirectoryCursor{0}}));
    } else {
        EXPECT_EQ(store->enumerate(root, cursors[0], 0), DriveDirectoryPage{});
        EXPECT_EQ(store->enumerate(root, std::nullopt, -3), DriveDirectoryPage{});
    }
    // A whole listing in one page has no cursor.
    const DriveDirectoryPage all = store->enumerate(root, std::nullopt, 100);
    EXPECT_EQ(all.entries.size(), 5u);
    EXPECT_FALSE(all.nextCursor);
}

TEST_P(DriveStoreContract, ForeignAndUnknownCursorsAreStale) {
    const DriveNodeID x = store->createDirectory("x", root).id;
    const DriveNodeID y = store->createDirectory("y", root).id;
    for (const char* n : {"1", "2", "3"}) {
        makeFile(*store, x, n);
        makeFile(*store, y, n);
    }
    const auto cursor = store->enumerate(x, std::nullopt, 1).nextCursor;
    ASSERT_TRUE(cursor);
    if (GetParam().cursorsArePositions) {
        EXPECT_EQ(names(store->enumerate(y, cursor, 1)), std::vector<std::string>{"2"});
    } else {
        EXPECT_DRIVE_ERROR(store->enumerate(y, cursor, 1), staleCursor);
    }
    EXPECT_DRIVE_ERROR(store->enumerate(x, DriveDirectoryCursor{0xFFFF'FFFF'0000'0001}, 1), staleCursor);
    EXPECT_EQ(names(store->enumerate(x, cursor, 5)), (std::vector<std::string>{"2", "3"}));
    const DriveNodeID file = store->lookup("1", x).id;
    EXPECT_DRIVE_ERROR(store->enumerate(file, std::nullopt, 1), notDirectory);
}

TEST_P(DriveStoreContract, TheLeastRecentlyUsedCursorIsEvictedPastTheLimit) {
    if (!GetParam().liveCursorLimit)
        GTEST_SKIP() << "the store states no cursor limit";
    const size_t limit = *GetParam().liveCursorLimit;
    makeFile(*store, root, "a");
    makeFile(*store, root, "b");
    const auto first = store->enumerate(root, std::nullopt, 1).nextCursor;
    const auto second = store->enumerate(root, std::nullopt, 1).nextCursor;
    ASSERT_TRUE(first && second);
    store->enumerate(root, first, 1);  // touching it makes `second` the least recently used
    for (size_t i = 2; i < limit; ++i)
        ASSERT_TRUE(store->enumerate(root, std::nullopt, 1).nextCursor);
    // `limit` cursors are live; the next one evicts `second` and nothing else.
    const auto latest = store->enumerate(root, std::nullopt, 1).nextCursor;
    EXPECT_DRIVE_ERROR(store->enumerate(root, second, 1), staleCursor);
    EXPECT_EQ(names(store->enumerate(root, first, 1)), std::vector<std::string>{"b"});
    EXPECT_EQ(names(store->enumerate(root, latest, 1)), std::vector<std::string>{"b"});
}

TEST_P(DriveStoreContract, RenamingOntoItselfChangesNothing) {
    const DriveDirectoryEntry file = makeFile(*store, root, "same.txt", "payload");
    const DriveHandleID h = store->open(file.id, DriveOpenMode::readWrite());
    if (GetParam().keepsByteRangeLocks) {
        store->lock(h, owner(1), 0, 10, true);
    }
    store->rename(root, "same.txt", root, "same.txt");
    const DriveNodeID after = store->lookup("same.txt", root).id;
    if (GetParam().identifiersSurviveRename) {
        EXPECT_EQ(after, file.id);
    }
    EXPECT_EQ(store->read(h, 0, 100), bytesOf("payload"));
    EXPECT_EQ(readAll(*store, after), bytesOf("payload"));
    if (GetParam().keepsByteRangeLocks) {
        EXPECT_DRIVE_ERROR(store->lock(h, owner(2), 5, 1, false), lockConflict);
    }
    store->close(h);
}

TEST_P(DriveStoreContract, ADirectoryCannotMoveIntoItselfOrItsSubtree) {
    const DriveNodeID a = store->createDirectory("a", root).id;
    const DriveNodeID b = store->createDirectory("b", a).id;
    const DriveNodeID c = store->createDirectory("c", b).id;
    expectInvalidArgument([&] { store->rename(root, "a", a, "a2"); }, "a into itself");
    expectInvalidArgument([&] { store->rename(root, "a", c, "a"); }, "a into its grandchild");
    expectInvalidArgument([&] { store->rename(a, "b", b, "b"); }, "b into itself");
    // Upward moves are fine.
    store->rename(b, "c", root, "c");
    const DriveNodeID moved = store->lookup("c", root).id;
    if (GetParam().identifiersSurviveRename) {
        EXPECT_EQ(moved, c);
    }
    EXPECT_EQ(store->attributes(moved).kind, DriveNodeKind::directory);
    EXPECT_DRIVE_ERROR(store->lookup("c", b), notFound);
}

TEST_P(DriveStoreContract, RenameReplacesOnlyWhatFits) {
    const DriveNodeID dir = store->createDirectory("dir", root).id;
    const DriveNodeID full = store->createDirectory("full", root).id;
    makeFile(*store, full, "inside");
    store->createDirectory("empty", root);
    const DriveNodeID source = makeFile(*store, root, "source", "new").id;
    makeFile(*store, root, "target", "old");
    struct Case {
        const char* what;
        std::string from, to;
        DriveStoreError::Kind expected;
    };
    const Case refusals[] = {
        {"directory onto a non-empty directory", "dir", "full", DriveStoreError::Kind::directoryNotEmpty},
        {"file onto a directory", "source", "empty", DriveStoreError::Kind::isDirectory},
        {"directory onto a file", "dir", "target", DriveStoreError::Kind::notDirectory},
        {"missing source", "nothing", "x", DriveStoreError::Kind::notFound},
        {"bad destination name", "source", "a/b", DriveStoreError::Kind::invalidName},
    };
    const DriveStoreSnapshot before = takeDriveStoreSnapshot(*store);
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.what);
        try {
            store->rename(root, c.from, root, c.to);
            ADD_FAILURE() << "renamed";
        } catch (const DriveStoreError& e) {
            EXPECT_EQ(e.kind(), c.expected) << e.what();
        }
        EXPECT_EQ(takeDriveStoreSnapshot(*store), before);
    }
    store->rename(root, "source", root, "target");
    const DriveNodeID target = store->lookup("target", root).id;
    if (GetParam().identifiersSurviveRename) {
        EXPECT_EQ(target, source);
    }
    EXPECT_EQ(readAll(*store, target), bytesOf("new"));
    EXPECT_DRIVE_ERROR(store->lookup("source", root), notFound);
    store->rename(root, "dir", root, "empty");
    const DriveNodeID empty = store->lookup("empty", root).id;
    if (GetParam().identifiersSurviveRename) {
        EXPECT_EQ(empty, dir);
    }
    EXPECT_EQ(store->attributes(empty).kind, DriveNodeKind::directory);
}

TEST_P(DriveStoreContract, LocksConflictOnlyAcrossOwnersWithAnExclusiveSide) {
    const DriveNodeID file = makeFile(*store, root, "locked").id;
    const DriveHandleID h = store->open(file, DriveOpenMode::read());
    if (!GetParam().keepsByteRangeLocks) {
        EXPECT_DRIVE_ERROR(store->lock(h, owner(1), 0, 10, true), unsupported);
        EXPECT_DRIVE_ERROR(store->lock(h, owner(1), 0, 0, false), unsupported);
        EXPECT_DRIVE_ERROR(store->unlock(h, owner(1), 0, 10), unsupported);
        store->close(h);
        return;
    }
    // A length of 0 reaches to the end of the position space.
    store->lock(h, owner(1), 1'000'000, 10, true);
    EXPECT_DRIVE_ERROR(store->lock(h, owner(2), 10, 0, false), lockConflict);
    // An owner never conflicts with itself: its shared and exclusive locks on one range coexist.
    store->lock(h, owner(3), 0, 100, false);
    store->lock(h, owner(3), 0, 100, true);
    EXPECT_DRIVE_ERROR(store->lock(h, owner(5), 50, 1, false), lockConflict);
    // Shared locks of two owners coexist; a third owner's exclusive lock over them does not.
    store->lock(h, owner(4), 200, 100, false);
    store->lock(h, owner(5), 250, 100, false);
    EXPECT_DRIVE_ERROR(store->lock(h, owner(6), 260, 1, true), lockConflict);
    // Ranges that only touch do not overlap.
    store->lock(h, owner(6), 350, 10, true);
    store->lock(h, owner(6), 100, 100, true);
    // Unlock removes exact matches only; a partial range removes nothing and is no error.
    store->unlock(h, owner(1), 1'000'000, 5);
    store->unlock(h, owner(2), 1'000'000, 10);
    EXPECT_DRIVE_ERROR(store->lock(h, owner(2), 1'000'005, 1, false), lockConflict);
    store->unlock(h, owner(1), 1'000'000, 10);
    store->lock(h, owner(2), 1'000'005, 1, true);
    // Both of owner 3's locks on (0, 100) go, shared and exclusive alike.
    store->unlock(h, owner(3), 0, 100);
    store->lock(h, owner(5), 0, 100, true);
    store->close(h);
    EXPECT_DRIVE_ERROR(store->lock(h, owner(1), 0, 1, false), staleHandle);
    EXPECT_DRIVE_ERROR(store->unlock(h, owner(1), 0, 1), staleHandle);
}

TEST_P(DriveStoreContract, HandlesGoStaleWhenTheirNodeIsRemovedOrClosed) {
    const DriveNodeID file = makeFile(*store, root, "gone", "bytes").id;
    const DriveHandleID h = store->open(file, DriveOpenMode::readWrite());
    const DriveHandleID closed = store->open(file, DriveOpenMode::read());
    store->close(closed);
    EXPECT_DRIVE_ERROR(store->close(closed), staleHandle);
    EXPECT_DRIVE_ERROR(store->read(closed, 0, 1), staleHandle);
    store->remove("gone", root);
    if (GetParam().removalStalesHandles) {
        EXPECT_DRIVE_ERROR(store->read(h, 0, 1), staleHandle);
        EXPECT_DRIVE_ERROR(store->write(h, 0, view("x")), staleHandle);
    } else {
        EXPECT_EQ(store->read(h, 0, 10), bytesOf("bytes"));
        store->close(h);
    }
    EXPECT_DRIVE_ERROR(store->attributes(file), notFound);
    EXPECT_DRIVE_ERROR(store->remove("gone", root), notFound);
}

TEST_P(DriveStoreContract, ReadsAndWritesFollowTheFileLength) {
    const DriveNodeID file = store->createFile("data", root).id;
    const DriveHandleID rw = store->open(file, DriveOpenMode::readWrite());
    EXPECT_EQ(store->write(rw, 100, view("0123456789")), 10);
    EXPECT_EQ(store->attributes(file).size, 110u);
    const Bytes all = store->read(rw, 0, 1000);
    ASSERT_EQ(all.size(), 110u);
    EXPECT_EQ(Bytes(all.begin(), all.begin() + 100), Bytes(100, 0));
    EXPECT_EQ(store->read(rw, 105, 3), bytesOf("567"));
    EXPECT_TRUE(store->read(rw, 110, 10).empty());
    EXPECT_TRUE(store->read(rw, 5000, 10).empty());
    expectInvalidArgument([&] { store->read(rw, 0, -1); }, "a negative read length");
    const DriveHandleID ro = store->open(file, DriveOpenMode::read());
    EXPECT_DRIVE_ERROR(store->write(ro, 0, view("x")), readOnly);
    const DriveNodeID dir = store->createDirectory("folder", root).id;
    EXPECT_DRIVE_ERROR(store->open(dir, DriveOpenMode::read()), isDirectory);
    EXPECT_DRIVE_ERROR(store->setAttributes(DriveAttributeUpdate{.size = 1}, dir), isDirectory);
    EXPECT_EQ(store->setAttributes(DriveAttributeUpdate{.size = 4}, file).size, 4u);
    EXPECT_EQ(store->read(rw, 0, 10), Bytes(4, 0));
    store->close(rw);
    store->close(ro);
}

// A held read gives what read() gives, refuses what it refuses, and keeps its bytes whatever is
// written, truncated or removed while it is held.
TEST_P(DriveStoreContract, HeldReadsGiveReadsBytesAndKeepThemWhileHeld) {
    auto joined = [](const std::vector<HeldBytes>& parts) {
        Bytes out;
        for (const HeldBytes& part : parts)
            out.insert(out.end(), part.view.begin(), part.view.end());
        return out;
    };
    const DriveNodeID file = store->createFile("held", root).id;
    const DriveHandleID rw = store->open(file, DriveOpenMode::readWrite());
    store->write(rw, 0, view("0123456789"));
    EXPECT_EQ(joined(store->readHeld(rw, 2, 5)), store->read(rw, 2, 5));
    EXPECT_TRUE(store->readHeld(rw, 10, 5).empty());
    expectInvalidArgument([&] { store->readHeld(rw, 0, -1); }, "a negative held read length");
    const std::vector<HeldBytes> held = store->readHeld(rw, 0, 10);
    store->write(rw, 0, view("abcdefghij"));
    store->setAttributes(DriveAttributeUpdate{.size = 3}, file);
    EXPECT_EQ(store->read(rw, 0, 10), bytesOf("abc"));
    store->close(rw);
    store->remove("held", root);
    EXPECT_EQ(joined(held), bytesOf("0123456789"));
}

TEST_P(DriveStoreContract, CreatesRefuseBadNamesAndExistingEntries) {
    struct Case {
        const char* what;
        std::string name;
    };
    const Case bad[] = {
        {"empty", ""},
        {"dot", "."},
        {"dot dot", ".."},
        {"slash", "a/b"},
        {"NUL", std::string("a\0b", 3)},
        {"256 bytes", std::string(256, 'n')},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.what);
        EXPECT_DRIVE_ERROR(store->createFile(c.name, root), invalidName);
        EXPECT_DRIVE_ERROR(store->createDirectory(c.name, root), invalidName);
        EXPECT_DRIVE_ERROR(store->lookup(c.name, root), invalidName);
    }
    for (const std::string& good : {std::string(255, 'n'), std::string("..."), std::string(".hidden")}) {
        SCOPED_TRACE(good);
        EXPECT_EQ(store->createFile(good, root).name, good);
    }
    EXPECT_DRIVE_ERROR(store->createFile("...", root), alreadyExists);
    EXPECT_DRIVE_ERROR(store->createDirectory("...", root), alreadyExists);
    const DriveNodeID file = store->lookup("...", root).id;
    EXPECT_DRIVE_ERROR(store->createFile("x", file), notDirectory);
    EXPECT_DRIVE_ERROR(store->createFile("x", DriveNodeID{0xFFFF'FFFF'FFFF'FF00}), notFound);
}

TEST_P(DriveStoreContract, ExtendedAttributesRoundTripAndShowInTheSnapshot) {
    const DriveNodeID file = makeFile(*store, root, "tagged", "body").id;
    const DriveNodeID dir = store->createDirectory("folder", root).id;
    store->setExtendedAttribute("user.b", view("2"), file);
    store->setExtendedAttribute("user.a", view("1"), file);
    store->setExtendedAttribute("user.a", view("one"), file);
    store->setExtendedAttribute("user.dir", view("d"), dir);
    std::vector<std::string> listed = store->listExtendedAttributes(file);
    if (!GetParam().sortsExtendedAttributeNames)
        std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{"user.a", "user.b"}));
    EXPECT_EQ(store->extendedAttribute("user.a", file), bytesOf("one"));
    store->removeExtendedAttribute("user.b", file);
    EXPECT_DRIVE_ERROR(store->extendedAttribute("user.b", file), notFound);
    EXPECT_DRIVE_ERROR(store->removeExtendedAttribute("user.b", file), notFound);
    makeFile(*store, dir, "inner", "x");

    DriveStoreSnapshot expected;
    expected.paths = {"/", "/folder/", "/folder/inner", "/tagged"};
    expected.fileBytes = {{"/folder/inner", bytesOf("x")}, {"/tagged", bytesOf("body")}};
    expected.extendedAttributes = {{"/folder/", {{"user.dir", bytesOf("d")}}},
                                   {"/tagged", {{"user.a", bytesOf("one")}}}};
    EXPECT_EQ(takeDriveStoreSnapshot(*store), expected);
}

}  // namespace ferrovel::testing
