#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "FerrovelDriveMountKit/Store/InMemoryDriveStore.h"
#include "FerrovelDriveMountKit/tests/DriveStoreContractSuite.h"

namespace ferrovel {
namespace {

using namespace ferrovel::testing;

INSTANTIATE_TEST_SUITE_P(InMemory, DriveStoreContract,
                         ::testing::Values(DriveStoreContractParam{
                             "InMemoryDriveStore",
                             [] { return std::make_shared<InMemoryDriveStore>(DriveFixtureSeed::empty); },
                             InMemoryDriveStore::Limits::liveCursors}),
                         driveStoreContractName);

const std::string cafeNFC = "caf\xC3\xA9";   // "café" with a precomposed é
const std::string cafeNFD = "cafe\xCC\x81";  // "café" with a combining acute accent

DriveLockOwner ownerNumber(uint32_t n) {
    DriveLockOwner o;
    o.rawValue.bytes[12] = static_cast<uint8_t>(n >> 24);
    o.rawValue.bytes[13] = static_cast<uint8_t>(n >> 16);
    o.rawValue.bytes[14] = static_cast<uint8_t>(n >> 8);
    o.rawValue.bytes[15] = static_cast<uint8_t>(n);
    return o;
}

struct CompatibilityStore : ::testing::Test {
    InMemoryDriveStore store{DriveFixtureSeed::compatibility};
    DriveNodeID root = store.root();
    DriveNodeID design = store.lookup("Design", root).id;
    DriveNodeID clientDocs = store.lookup("Client Docs", root).id;
};

TEST_F(CompatibilityStore, HoldsTheFixtureTree) {
    EXPECT_EQ(design, DriveNodeID{10'006});
    EXPECT_EQ(clientDocs, DriveNodeID{10'008});
    const DriveDirectoryPage top = store.enumerate(root, std::nullopt, 10);
    ASSERT_EQ(top.entries.size(), 2u);
    EXPECT_EQ(top.entries[0].name, "Client Docs");
    EXPECT_EQ(top.entries[1].name, "Design");
    EXPECT_EQ(top.entries[1].attributes, (DriveNodeAttributes{DriveNodeKind::directory, 0, 0, 0, 0, 2}));
    const DriveDirectoryEntry hello = store.lookup("hello.txt", design);
    EXPECT_EQ(hello.id, DriveNodeID{2});
    EXPECT_EQ(hello.attributes, (DriveNodeAttributes{DriveNodeKind::file, 20, 0, 0, 0, 1}));
    EXPECT_EQ(readAll(store, hello.id), bytesOf("hello from Ferrovel\n"));
    const DriveNodeID package = store.lookup("Package.fixture", design).id;
    EXPECT_EQ(readAll(store, store.lookup("Contents.json", package).id), bytesOf("{}\n"));
    EXPECT_EQ(readAll(store, store.lookup("notes.txt", clientDocs).id), bytesOf("second share\n"));
    EXPECT_EQ(store.lookup("file09999.txt", design).id, DriveNodeID{10'005});
    // The next node takes 10,009.
    EXPECT_EQ(store.createFile("new", clientDocs).id, DriveNodeID{10'009});
    EXPECT_EQ(store.capacity(),
              (DriveCapacity{68'719'476'736, 34'359'738'368, 1'000'000, 900'000, 1'048'576, 1'048'576}));
}

TEST_F(CompatibilityStore, ListsDesignInPagesOf4096AndHidesTheLink) {
    std::vector<size_t> pageSizes;
    std::vector<std::string> all;
    std::optional<DriveDirectoryCursor> cursor;
    do {
        const DriveDirectoryPage page = store.enumerate(design, cursor, 5'000);
        pageSizes.push_back(page.entries.size());
        for (const auto& e : page.entries)
            all.push_back(e.name);
        cursor = page.nextCursor;
    } while (cursor && pageSizes.size() < 10);
    EXPECT_EQ(pageSizes, (std::vector<size_t>{4'096, 4'096, 1'810}));
    ASSERT_EQ(all.size(), 10'002u);
    EXPECT_EQ(all[0], "Package.fixture");
    EXPECT_EQ(all[1], "file00000.txt");
    EXPECT_EQ(all[4'096], "file04095.txt");
    EXPECT_EQ(all.back(), "hello.txt");
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
    EXPECT_EQ(std::count(all.begin(), all.end(), "elsewhere.link"), 0);
}

TEST_F(CompatibilityStore, TheHiddenLinkIsNotFoundYetItsNameIsTaken) {
    EXPECT_DRIVE_ERROR(store.lookup("elsewhere.link", design), notFound);
    EXPECT_DRIVE_ERROR(store.createFile("elsewhere.link", design), alreadyExists);
    EXPECT_DRIVE_ERROR(store.createDirectory("elsewhere.link", design), alreadyExists);
    EXPECT_DRIVE_ERROR(store.remove("elsewhere.link", design), notFound);
    EXPECT_DRIVE_ERROR(store.attributes(DriveNodeID{5}), notFound);
    EXPECT_DRIVE_ERROR(store.open(DriveNodeID{5}, DriveOpenMode::read()), notFound);
    EXPECT_DRIVE_ERROR(store.enumerate(DriveNodeID{5}, std::nullopt, 1), notDirectory);
    EXPECT_DRIVE_ERROR(store.rename(design, "elsewhere.link", design, "x"), notFound);
}

TEST_F(CompatibilityStore, MovesBetweenSharesAreCrossDevice) {
    store.createFile("loose", root);
    const DriveNodeID package = store.lookup("Package.fixture", design).id;
    struct Case {
        const char* what;
        DriveNodeID from;
        std::string name;
        DriveNodeID to;
    };
    const Case cases[] = {
        {"root into a share", root, "loose", design},
        {"share to share", design, "hello.txt", clientDocs},
        {"share to the root", design, "hello.txt", root},
        {"a share's subfolder to another share", package, "Contents.json", clientDocs},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_DRIVE_ERROR(store.rename(c.from, c.name, c.to, c.name), crossDevice);
    }
    // Within one share a move works.
    store.rename(design, "hello.txt", package, "hello.txt");
    EXPECT_EQ(store.lookup("hello.txt", package).id, DriveNodeID{2});
}

TEST_F(CompatibilityStore, RenamingHelloOntoItselfKeepsHandlesAndLocks) {
    const DriveHandleID h = store.open(DriveNodeID{2}, DriveOpenMode::read());
    store.lock(h, ownerNumber(1), 0, 5, true);
    const double designStamp = store.attributes(design).modificationDate;
    store.rename(design, "hello.txt", design, "hello.txt");
    EXPECT_EQ(store.read(h, 0, 5), bytesOf("hello"));
    EXPECT_DRIVE_ERROR(store.lock(h, ownerNumber(2), 0, 1, false), lockConflict);
    EXPECT_EQ(store.attributes(design).modificationDate, designStamp);
}

TEST_F(CompatibilityStore, ReadsStopAtOneMebibyte) {
    const DriveNodeID big = store.createFile("big", clientDocs).id;
    store.setAttributes(DriveAttributeUpdate{.size = 2'000'000}, big);
    const DriveHandleID h = store.open(big, DriveOpenMode::read());
    EXPECT_EQ(store.read(h, 0, 2'000'000).size(), 1'048'576u);
    EXPECT_EQ(store.read(h, 1'500'000, 2'000'000).size(), 500'000u);
    EXPECT_TRUE(store.read(h, 2'000'000, 1).empty());
}

TEST_F(CompatibilityStore, AGrowthPastTheBudgetIsRefusedAndChangesNothing) {
    const DriveNodeID notes = store.lookup("notes.txt", clientDocs).id;
    const DriveHandleID h = store.open(notes, DriveOpenMode::readWrite());
    // The fixture holds 36 bytes of content, so `room` more bytes fit and one more does not.
    const uint64_t room = InMemoryDriveStore::Limits::byteBudget - 36;
    EXPECT_DRIVE_ERROR(store.write(h, 13 + room - 1, view("ab")), noSpace);
    EXPECT_DRIVE_ERROR(store.setAttributes(DriveAttributeUpdate{.size = 13 + room + 1}, notes), noSpace);
    EXPECT_DRIVE_ERROR(
        store.setAttributes(DriveAttributeUpdate{.size = 13 + room + 1, .modificationDate = 99, .flags = 7},
                            notes),
        noSpace);
    EXPECT_EQ(store.attributes(notes), (DriveNodeAttributes{DriveNodeKind::file, 13, 0, 0, 0, 1}));
    EXPECT_EQ(readAll(store, notes), bytesOf("second share\n"));
    // Rewriting bytes inside the file needs no budget.
    EXPECT_EQ(store.write(h, 0, view("SECOND")), 6);
    EXPECT_EQ(readAll(store, notes), bytesOf("SECOND share\n"));
    // Positions of 2^63 or more are invalid, whatever the budget.
    EXPECT_DRIVE_ERROR(store.write(h, uint64_t{1} << 63, view("")), invalidName);
    EXPECT_DRIVE_ERROR(store.write(h, (uint64_t{1} << 63) - 1, view("xy")), invalidName);
    EXPECT_DRIVE_ERROR(store.write(h, UINT64_MAX, view("xy")), invalidName);
    EXPECT_DRIVE_ERROR(store.setAttributes(DriveAttributeUpdate{.size = uint64_t{1} << 63}, notes),
                       invalidName);
}

struct EmptyStore : ::testing::Test {
    InMemoryDriveStore store{DriveFixtureSeed::empty};
    DriveNodeID root = store.root();
};

TEST_F(EmptyStore, TheRootIsTheOnlyNode) {
    EXPECT_EQ(root, DriveNodeID{1});
    EXPECT_EQ(store.attributes(root), (DriveNodeAttributes{DriveNodeKind::directory, 0, 0, 0, 0, 2}));
    EXPECT_EQ(store.enumerate(root, std::nullopt, 10), DriveDirectoryPage{});
    EXPECT_EQ(store.createDirectory("first", root).id, DriveNodeID{2});
    EXPECT_DRIVE_ERROR(store.attributes(DriveNodeID{0}), notFound);
}

TEST_F(EmptyStore, DirectoryChangesTickTheLogicalClock) {
    const DriveDirectoryEntry dir = store.createDirectory("dir", root);
    EXPECT_EQ(dir.attributes, (DriveNodeAttributes{DriveNodeKind::directory, 0, 0, 0, 0, 2}));
    EXPECT_EQ(store.attributes(root).modificationDate, 1e-6);
    const DriveDirectoryEntry file = store.createFile("file", dir.id);
    EXPECT_EQ(file.attributes, (DriveNodeAttributes{DriveNodeKind::file, 0, 0, 0, 0, 1}));
    EXPECT_EQ(store.attributes(dir.id).modificationDate, 2e-6);
    EXPECT_EQ(store.attributes(root).modificationDate, 1e-6);
    // A move between directories stamps the source, then the destination.
    store.rename(dir.id, "file", root, "moved");
    EXPECT_EQ(store.attributes(dir.id).modificationDate, 3e-6);
    EXPECT_EQ(store.attributes(root).modificationDate, 4e-6);
    // A rename inside one directory stamps it once.
    store.rename(root, "moved", root, "renamed");
    EXPECT_EQ(store.attributes(root).modificationDate, 5e-6);
    store.remove("renamed", root);
    EXPECT_EQ(store.attributes(root).modificationDate, 6e-6);
    // Writes set the file's date to the reference instant; attribute changes do not tick the clock.
    const DriveNodeID f = store.createFile("f", root).id;
    store.setAttributes(DriveAttributeUpdate{.modificationDate = 500}, f);
    const DriveHandleID h = store.open(f, DriveOpenMode::write());
    store.write(h, 100, view("0123456789"));
    EXPECT_EQ(store.attributes(f), (DriveNodeAttributes{DriveNodeKind::file, 110, 0, 0, 0, 1}));
    EXPECT_EQ(store.attributes(root).modificationDate, 7e-6);
    // Failed operations leave the clock alone.
    EXPECT_DRIVE_ERROR(store.createFile("f", root), alreadyExists);
    store.createFile("g", root);
    EXPECT_EQ(store.attributes(root).modificationDate, 8e-6);
}

TEST_F(EmptyStore, SetAttributesChangesOnlyWhatIsPresent) {
    const DriveNodeID f = store.createFile("f", root).id;
    const DriveNodeID d = store.createDirectory("d", root).id;
    EXPECT_EQ(store.setAttributes(DriveAttributeUpdate{.flags = 0x8000}, f),
              (DriveNodeAttributes{DriveNodeKind::file, 0, 0, 0, 0x8000, 1}));
    EXPECT_EQ(store.setAttributes(DriveAttributeUpdate{.creationDate = -5.5, .modificationDate = 7.25}, f),
              (DriveNodeAttributes{DriveNodeKind::file, 0, -5.5, 7.25, 0x8000, 1}));
    EXPECT_EQ(store.setAttributes(DriveAttributeUpdate{.size = 3, .flags = 1}, f),
              (DriveNodeAttributes{DriveNodeKind::file, 3, -5.5, 7.25, 1, 1}));
    EXPECT_EQ(store.setAttributes(DriveAttributeUpdate{}, f).size, 3u);
    EXPECT_DRIVE_ERROR(store.setAttributes(DriveAttributeUpdate{.size = 0, .flags = 9}, d), isDirectory);
    EXPECT_EQ(store.attributes(d).flags, 0u);
    EXPECT_EQ(store.setAttributes(DriveAttributeUpdate{.flags = 9}, d).flags, 9u);
}

TEST_F(EmptyStore, ComposedAndDecomposedSpellingsNameOneEntry) {
    const DriveDirectoryEntry created = store.createFile(cafeNFC, root);
    EXPECT_EQ(store.lookup(cafeNFD, root).id, created.id);
    EXPECT_EQ(store.lookup(cafeNFD, root).name, cafeNFD);  // the name as passed
    EXPECT_DRIVE_ERROR(store.createFile(cafeNFD, root), alreadyExists);
    // The listing shows the stored spelling.
    EXPECT_EQ(store.enumerate(root, std::nullopt, 5).entries.at(0).name, cafeNFC);
    // Renaming to the other spelling is the entry onto itself: nothing changes.
    store.rename(root, cafeNFD, root, cafeNFC);
    store.rename(root, cafeNFC, root, cafeNFD);
    EXPECT_EQ(store.enumerate(root, std::nullopt, 5).entries.at(0).name, cafeNFC);
    // Attribute names too.
    store.setExtendedAttribute(cafeNFD, view("v1"), created.id);
    store.setExtendedAttribute(cafeNFC, view("v2"), created.id);
    EXPECT_EQ(store.listExtendedAttributes(created.id), std::vector<std::string>{cafeNFD});
    EXPECT_EQ(store.extendedAttribute(cafeNFC, created.id), bytesOf("v2"));
    store.remove(cafeNFD, root);
    EXPECT_EQ(store.enumerate(root, std::nullopt, 5), DriveDirectoryPage{});
    // Bytes that are not UTF-8 name nothing.
    EXPECT_DRIVE_ERROR(store.createFile("bad\xFF", root), invalidName);
    EXPECT_DRIVE_ERROR(store.setExtendedAttribute("bad\xC3", view("v"), root), invalidName);
}

TEST_F(EmptyStore, CursorsResumeByNameAcrossChanges) {
    for (const char* n : {"a", "b", "c", "d", "e"})
        store.createFile(n, root);
    const auto afterB = store.enumerate(root, std::nullopt, 2).nextCursor;
    ASSERT_TRUE(afterB);
    // Removing entries before the cursor, and the very name it ends on, does not shift the listing.
    store.remove("a", root);
    store.remove("b", root);
    auto page = store.enumerate(root, afterB, 2);
    ASSERT_EQ(page.entries.size(), 2u);
    EXPECT_EQ(page.entries[0].name, "c");
    EXPECT_EQ(page.entries[1].name, "d");
    // An entry created before the cursor's position is not listed after it.
    store.createFile("aa", root);
    store.createFile("bb", root);
    page = store.enumerate(root, afterB, 10);
    ASSERT_EQ(page.entries.size(), 4u);
    EXPECT_EQ(page.entries[0].name, "bb");
    EXPECT_FALSE(page.nextCursor);
    // The cursor survives the removal of its directory's entries but not of the directory.
    const DriveNodeID sub = store.createDirectory("sub", root).id;
    store.createFile("1", sub);
    store.createFile("2", sub);
    const auto subCursor = store.enumerate(sub, std::nullopt, 1).nextCursor;
    store.remove("1", sub);
    store.remove("2", sub);
    EXPECT_EQ(store.enumerate(sub, subCursor, 1), DriveDirectoryPage{});
    store.remove("sub", root);
    EXPECT_DRIVE_ERROR(store.enumerate(sub, subCursor, 1), notFound);
}

TEST_F(EmptyStore, The1025thLiveCursorEvictsTheOldest) {
    store.createFile("a", root);
    store.createFile("b", root);
    std::vector<DriveDirectoryCursor> cursors;
    for (int i = 0; i < 1'025; ++i)
        cursors.push_back(*store.enumerate(root, std::nullopt, 1).nextCursor);
    EXPECT_EQ(std::set<DriveDirectoryCursor>(cursors.begin(), cursors.end()).size(), 1'025u);
    EXPECT_DRIVE_ERROR(store.enumerate(root, cursors[0], 1), staleCursor);
    for (int i : {1, 512, 1'024})
        EXPECT_EQ(store.enumerate(root, cursors[i], 1).entries.at(0).name, "b");
}

TEST_F(EmptyStore, The257thOpenHandleIsRefused) {
    const DriveNodeID f = store.createFile("f", root).id;
    std::vector<DriveHandleID> handles;
    for (int i = 0; i < 256; ++i)
        handles.push_back(store.open(f, DriveOpenMode::read()));
    EXPECT_DRIVE_ERROR(store.open(f, DriveOpenMode::read()), tooManyHandles);
    store.close(handles[0]);
    const DriveHandleID next = store.open(f, DriveOpenMode::read());
    EXPECT_EQ(next, DriveHandleID{257});  // identifiers are never reused
    EXPECT_DRIVE_ERROR(store.close(handles[0]), staleHandle);
}

TEST_F(EmptyStore, DepthStopsAt64Levels) {
    DriveNodeID parent = root;
    for (int depth = 1; depth <= 63; ++depth)
        parent = store.createDirectory("d", parent).id;
    // Depth 63 accepts one more level; below depth 64 nothing may be created.
    const DriveNodeID deepest = store.createDirectory("d", parent).id;
    EXPECT_DRIVE_ERROR(store.createDirectory("x", deepest), invalidName);
    EXPECT_DRIVE_ERROR(store.createFile("x", deepest), invalidName);
    store.createFile("leaf", parent);
    // Moves respect the depth of the moved subtree.
    const DriveNodeID pair = store.createDirectory("pair", root).id;
    store.createDirectory("child", pair);
    EXPECT_DRIVE_ERROR(store.rename(root, "pair", parent, "pair"), invalidName);  // child would be at 65
    store.remove("child", pair);
    store.rename(root, "pair", parent, "pair");
    EXPECT_EQ(store.lookup("pair", parent).id, pair);
    store.createFile("file", root);
    EXPECT_DRIVE_ERROR(store.rename(root, "file", deepest, "file"), invalidName);
    store.rename(root, "file", parent, "file");
}

TEST_F(EmptyStore, ExtendedAttributeLimits) {
    const DriveNodeID f = store.createFile("f", root).id;
    for (int i = 0; i < 128; ++i)
        store.setExtendedAttribute("a" + std::to_string(i), view("v"), f);
    EXPECT_DRIVE_ERROR(store.setExtendedAttribute("one-more", view("v"), f), noSpace);
    store.setExtendedAttribute("a0", Bytes(65'536, 1), f);  // replacing is not adding
    EXPECT_EQ(store.extendedAttribute("a0", f).size(), 65'536u);
    EXPECT_DRIVE_ERROR(store.setExtendedAttribute("a1", Bytes(65'537, 1), f), noSpace);
    EXPECT_EQ(store.extendedAttribute("a1", f), bytesOf("v"));

    const DriveNodeID g = store.createFile("g", root).id;
    struct Case {
        const char* what;
        std::string name;
        bool accepted;
    };
    const Case names[] = {
        {"slash", "com.example/part", true},
        {"dot", ".", true},
        {"127 bytes", std::string(127, 'x'), true},
        {"128 bytes", std::string(128, 'x'), false},
        {"empty", "", false},
        {"NUL", std::string("a\0b", 3), false},
    };
    for (const auto& c : names) {
        SCOPED_TRACE(c.what);
        if (c.accepted) {
            store.setExtendedAttribute(c.name, view("v"), g);
            EXPECT_EQ(store.extendedAttribute(c.name, g), bytesOf("v"));
            store.removeExtendedAttribute(c.name, g);
        } else {
            EXPECT_DRIVE_ERROR(store.setExtendedAttribute(c.name, view("v"), g), invalidName);
            EXPECT_DRIVE_ERROR(store.extendedAttribute(c.name, g), invalidName);
            EXPECT_DRIVE_ERROR(store.removeExtendedAttribute(c.name, g), invalidName);
            // The name is checked before the node.
            EXPECT_DRIVE_ERROR(store.extendedAttribute(c.name, DriveNodeID{999}), invalidName);
        }
    }
    EXPECT_DRIVE_ERROR(store.extendedAttribute("absent", DriveNodeID{999}), notFound);
    // Ascending order whatever the order of setting; dates do not change.
    store.setExtendedAttribute("zeta", view("z"), g);
    store.setExtendedAttribute("Alpha", view("a"), g);
    store.setExtendedAttribute("beta", view("b"), g);
    EXPECT_EQ(store.listExtendedAttributes(g), (std::vector<std::string>{"Alpha", "beta", "zeta"}));
    EXPECT_EQ(store.attributes(g).modificationDate, 0);
}

TEST_F(EmptyStore, LockTablesAreBounded) {
    const DriveNodeID f = store.createFile("f", root).id;
    const DriveHandleID h = store.open(f, DriveOpenMode::read());
    for (uint32_t i = 0; i < 256; ++i)
        store.lock(h, ownerNumber(i), i, 1, false);
    EXPECT_DRIVE_ERROR(store.lock(h, ownerNumber(999), 10'000, 1, false), lockConflict);
    store.unlock(h, ownerNumber(0), 0, 1);
    store.lock(h, ownerNumber(999), 10'000, 1, false);

    // 4,096 across the store: 15 more nodes of 256 each fill it.
    for (int n = 0; n < 15; ++n) {
        const DriveNodeID g = store.createFile("g" + std::to_string(n), root).id;
        const DriveHandleID gh = store.open(g, DriveOpenMode::read());
        for (uint32_t i = 0; i < 256; ++i)
            store.lock(gh, ownerNumber(i), i, 1, false);
    }
    const DriveNodeID last = store.createFile("last", root).id;
    const DriveHandleID lh = store.open(last, DriveOpenMode::read());
    EXPECT_DRIVE_ERROR(store.lock(lh, ownerNumber(1), 0, 1, false), lockConflict);
    // Removing a file drops its locks and its handles.
    store.remove("f", root);
    store.lock(lh, ownerNumber(1), 0, 1, false);
    EXPECT_DRIVE_ERROR(store.read(h, 0, 1), staleHandle);
    EXPECT_DRIVE_ERROR(store.close(h), staleHandle);
}

TEST_F(EmptyStore, TheSameLockTakenAgainTakesNoSecondEntry) {
    const DriveNodeID f = store.createFile("f", root).id;
    const DriveHandleID h = store.open(f, DriveOpenMode::read());
    for (int i = 0; i < 300; ++i)
        store.lock(h, ownerNumber(1), 0, 10, true);
    // The node's 256 entries are not spent, and one unlock frees the range.
    for (uint32_t i = 0; i < 255; ++i)
        store.lock(h, ownerNumber(2), 100 + i, 1, false);
    EXPECT_DRIVE_ERROR(store.lock(h, ownerNumber(3), 0, 1, false), lockConflict);
    store.unlock(h, ownerNumber(1), 0, 10);
    store.lock(h, ownerNumber(3), 0, 1, false);
}

TEST_F(EmptyStore, ReplacedFilesLoseTheirLocksAndTheirHandlesTurnStale) {
    const DriveNodeID target = makeFile(store, root, "target", "old").id;
    makeFile(store, root, "source", "new");
    const DriveHandleID h = store.open(target, DriveOpenMode::readWrite());
    store.lock(h, ownerNumber(1), 0, 0, true);
    store.rename(root, "source", root, "target");
    EXPECT_DRIVE_ERROR(store.read(h, 0, 1), staleHandle);
    EXPECT_DRIVE_ERROR(store.lock(h, ownerNumber(1), 0, 1, false), staleHandle);
    store.close(h);  // a handle on a replaced node may still be closed
    const DriveHandleID fresh = store.open(store.lookup("target", root).id, DriveOpenMode::read());
    store.lock(fresh, ownerNumber(2), 0, 0, true);
}

TEST_F(EmptyStore, OfflineRefusesEverythingAndOnlineRestoresState) {
    const DriveNodeID f = makeFile(store, root, "f", "abc").id;
    const DriveHandleID h = store.open(f, DriveOpenMode::readWrite());
    store.lock(h, ownerNumber(1), 0, 1, true);
    store.createFile("g", root);
    const auto cursor = store.enumerate(root, std::nullopt, 1).nextCursor;
    const DriveStoreSnapshot before = takeDriveStoreSnapshot(store);
    store.setOnline(false);
    EXPECT_EQ(store.root(), DriveNodeID{1});
    EXPECT_DRIVE_ERROR(store.capacity(), offline);
    EXPECT_DRIVE_ERROR(store.attributes(f), offline);
    EXPECT_DRIVE_ERROR(store.setAttributes({}, f), offline);
    EXPECT_DRIVE_ERROR(store.lookup("", root), offline);  // before the name is examined
    EXPECT_DRIVE_ERROR(store.enumerate(root, cursor, 1), offline);
    EXPECT_DRIVE_ERROR(store.open(f, DriveOpenMode::read()), offline);
    EXPECT_DRIVE_ERROR(store.close(h), offline);
    EXPECT_DRIVE_ERROR(store.read(h, 0, 1), offline);
    EXPECT_DRIVE_ERROR(store.write(h, 0, view("x")), offline);
    EXPECT_DRIVE_ERROR(store.createFile("h", root), offline);
    EXPECT_DRIVE_ERROR(store.createDirectory("h", root), offline);
    EXPECT_DRIVE_ERROR(store.remove("f", root), offline);
    EXPECT_DRIVE_ERROR(store.rename(root, "f", root, "h"), offline);
    EXPECT_DRIVE_ERROR(store.listExtendedAttributes(f), offline);
    EXPECT_DRIVE_ERROR(store.extendedAttribute("x", f), offline);
    EXPECT_DRIVE_ERROR(store.setExtendedAttribute("x", view("y"), f), offline);
    EXPECT_DRIVE_ERROR(store.removeExtendedAttribute("x", f), offline);
    EXPECT_DRIVE_ERROR(store.lock(h, ownerNumber(2), 0, 1, false), offline);
    EXPECT_DRIVE_ERROR(store.unlock(h, ownerNumber(1), 0, 1), offline);
    store.setOnline(true);
    EXPECT_EQ(takeDriveStoreSnapshot(store), before);
    EXPECT_EQ(store.read(h, 0, 10), bytesOf("abc"));
    EXPECT_DRIVE_ERROR(store.lock(h, ownerNumber(2), 0, 1, false), lockConflict);
    EXPECT_EQ(store.enumerate(root, cursor, 1).entries.at(0).name, "g");
}

// Eight threads creating, renaming, writing and locking at once leave a consistent tree.
TEST(InMemoryDriveStoreConcurrencyFuzz, ParallelMutationsLeaveTheStoreConsistent) {
    InMemoryDriveStore store(DriveFixtureSeed::empty);
    const DriveNodeID root = store.root();
    const DriveNodeID shared = store.createDirectory("shared", root).id;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            const DriveNodeID own = store.createDirectory("t" + std::to_string(t), root).id;
            for (int i = 0; i < 150; ++i) {
                const std::string name = "n" + std::to_string(i % 12);
                try {
                    const DriveNodeID target = (i % 3 == 0) ? shared : own;
                    const DriveNodeID f = store.createFile(name + "-" + std::to_string(t), target).id;
                    const DriveHandleID h = store.open(f, DriveOpenMode::readWrite());
                    store.write(h, static_cast<uint64_t>(i), Bytes(16, static_cast<uint8_t>(t)));
                    try {
                        store.lock(h, ownerNumber(static_cast<uint32_t>(t)), 0, 8, i % 2 == 0);
                    } catch (const DriveStoreError& e) {
                        if (e.kind() != DriveStoreError::Kind::lockConflict)
                            ++failures;
                    }
                    store.close(h);
                    store.rename(target, name + "-" + std::to_string(t), shared, name);
                } catch (const DriveStoreError& e) {
                    // Racing renames onto one name and removals of each other's files are expected.
                    using K = DriveStoreError::Kind;
                    if (e.kind() != K::notFound && e.kind() != K::alreadyExists &&
                        e.kind() != K::staleHandle) {
                        ++failures;
                    }
                }
                if (i % 10 == 9) {
                    try {
                        store.remove(name, shared);
                    } catch (const DriveStoreError& e) {
                        if (e.kind() != DriveStoreError::Kind::notFound)
                            ++failures;
                    }
                }
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);

    // Every directory lists sorted unique names, each of which looks up to the listed node, no node
    // sits in two directories, and the bytes stay within the budget.
    std::set<DriveNodeID> seen{root};
    uint64_t bytes = 0;
    std::vector<DriveNodeID> pending{root};
    while (!pending.empty()) {
        const DriveNodeID dir = pending.back();
        pending.pop_back();
        std::vector<DriveDirectoryEntry> entries;
        std::optional<DriveDirectoryCursor> cursor;
        do {
            auto page = store.enumerate(dir, cursor, 7);
            entries.insert(entries.end(), page.entries.begin(), page.entries.end());
            cursor = page.nextCursor;
        } while (cursor);
        for (size_t i = 0; i < entries.size(); ++i) {
            if (i > 0) {
                EXPECT_LT(entries[i - 1].name, entries[i].name);
            }
            EXPECT_EQ(store.lookup(entries[i].name, dir).id, entries[i].id);
            EXPECT_TRUE(seen.insert(entries[i].id).second) << entries[i].name;
            bytes += entries[i].attributes.size;
            if (entries[i].attributes.kind == DriveNodeKind::directory)
                pending.push_back(entries[i].id);
        }
    }
    EXPECT_LE(bytes, InMemoryDriveStore::Limits::byteBudget);
}

}  // namespace
}  // namespace ferrovel
