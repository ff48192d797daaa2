/*
 * Checks how the origin of a dragged item is stored, looked up and compared with what is on disk.
 * The ledger tests write under withLock and read back through origin(), which takes the drag and
 * its source machine from a manifest and the item number separately. The probe tests work on real
 * files, folders and links in a temporary folder and compare device and inode pairs. The last test
 * joins the two halves: an origin built from probed identities has to stop matching once its file
 * is replaced.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "FerrovelApp/CrossedDrop/DragSourceOriginLedger.h"
#include "testsupport/TemporaryFolder.h"

using namespace ferrovel;
namespace fs = std::filesystem;

namespace {

const MachineID here{"mac-here"};
// The two sessions share their high half and differ in the low one, so a look-up that ignored the
// low half would mix up their items.
const DragSessionID sessionA{1, 2};
const DragSessionID sessionB{1, 3};

// The identities are made up and no disk is read. Two origins for the same session, item and
// machine differ in the path alone, which is how a test tells a replaced record from the first
// one.
DragSourceOrigin originOf(const DragSessionID& session, uint32_t item, const MachineID& machine,
                          const std::string& path) {
    return {session, item, machine, path, {10, static_cast<uint64_t>(item)}, {10, 1}};
}

// The manifest lists no items: the look-ups here need just the session and the source machine from
// it.
DragManifest ledgerManifest(const DragSessionID& session, const MachineID& source) {
    DragManifest manifest;
    manifest.sessionID = session;
    manifest.generation = 1;
    manifest.sourceMachineID = source;
    return manifest;
}

// Works out the expected identity without the probes under test. With follow set, stat resolves a
// link to its target; otherwise lstat gives the link's own entry. A failure of either call gives
// nullopt, whatever its cause.
std::optional<DragFilesystemIdentity> statIdentity(const fs::path& path, bool follow) {
    struct stat info {};
    if ((follow ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info)) != 0)
        return std::nullopt;
    return DragFilesystemIdentity{static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
}

}  // namespace

TEST(DragSourceOriginLedger, FindsAnOriginOnlyForItsOwnDragAndSourceMac) {
    auto ledger = DragSourceOriginLedger::make(
        DragFilesystemIdentityProbes::standard(std::make_shared<platform::PosixFileCalls>()));
    ledger->withLock([&](DragSourceOriginLedger::Locked& locked) {
        locked.record(originOf(sessionA, 1, here, "/first"), sessionA, 1);
        locked.record(originOf(sessionA, 1, here, "/second"), sessionA, 1);  // replaces the first
        locked.record(originOf(sessionA, 2, here, "/two"), sessionA, 2);
        locked.record(originOf(sessionB, 1, here, "/other"), sessionB, 1);
    });
    EXPECT_EQ(ledger->origin(ledgerManifest(sessionA, here), 1), originOf(sessionA, 1, here, "/second"));
    // Session and item are on record, so the other source machine alone has to make this look-up
    // fail.
    EXPECT_EQ(ledger->origin(ledgerManifest(sessionA, MachineID{"mac-there"}), 1), std::nullopt);
    EXPECT_EQ(ledger->origin(ledgerManifest(sessionA, here), 3), std::nullopt);
    // This is sessionA with its halves swapped, which has to count as another drag.
    EXPECT_EQ(ledger->origin(ledgerManifest(DragSessionID{2, 1}, here), 1), std::nullopt);

    // Forgetting goes by the whole session: items 1 and 2 of sessionA both go, while sessionB
    // keeps its item 1.
    ledger->withLock([&](DragSourceOriginLedger::Locked& locked) { locked.forget(sessionA); });
    EXPECT_EQ(ledger->origin(ledgerManifest(sessionA, here), 1), std::nullopt);
    EXPECT_EQ(ledger->origin(ledgerManifest(sessionA, here), 2), std::nullopt);
    EXPECT_EQ(ledger->origin(ledgerManifest(sessionB, here), 1), originOf(sessionB, 1, here, "/other"));
}

TEST(DragSourceOriginLedger, KeysTellSessionHalvesAndItemsApart) {
    using Key = DragSourceOriginLedger::Key;
    const DragSourceOriginLedger::KeyHash hash;
    // Equal keys must hash alike, but unequal keys may collide. The hash is therefore checked for
    // equal keys and the differences below are checked on the keys themselves.
    EXPECT_EQ(hash(Key{{1, 2}, 3}), hash((Key{{1, 2}, 3})));
    EXPECT_NE((Key{{1, 2}, 3}), (Key{{2, 1}, 3}));
    EXPECT_NE((Key{{1, 2}, 3}), (Key{{1, 2}, 4}));
}

TEST(DragSourceOriginLedger, StandardProbesReadLinksAndFoldersAsTheyShould) {
    testsupport::TemporaryFolder temporary{"ferrovel-origin"};
    const fs::path folder = temporary.path() / "Documents";
    const fs::path file = folder / "a.txt";
    fs::create_directories(folder);
    std::ofstream(file) << "x";
    fs::create_symlink(file, temporary.path() / "file-link");
    fs::create_symlink(folder, temporary.path() / "folder-link");
    // The target is not created, so lstat succeeds on this link where stat would fail.
    fs::create_symlink(temporary.path() / "nowhere", temporary.path() / "dangling");
    const auto probes = DragFilesystemIdentityProbes::standard(std::make_shared<platform::PosixFileCalls>());

    struct Case {
        const char* what;
        // A reference into probes, which therefore has to outlive the table of cases.
        const DragFilesystemIdentityProbes::Probe& probe;
        fs::path path;
        std::optional<DragFilesystemIdentity> expected;
    };
    const Case cases[] = {
        {"item: a file", probes.item, file, statIdentity(file, false)},
        {"item: a link is its own entry", probes.item, temporary.path() / "file-link",
         statIdentity(temporary.path() / "file-link", false)},
        {"item: a dangling link still is one", probes.item, temporary.path() / "dangling",
         statIdentity(temporary.path() / "dangling", false)},
        {"item: a missing path", probes.item, temporary.path() / "missing", std::nullopt},
        {"directory: a folder", probes.directory, folder, statIdentity(folder, true)},
        {"directory: a file given as folder", probes.directory, file, std::nullopt},
        {"directory: a link to a folder is the folder", probes.directory, temporary.path() / "folder-link",
         statIdentity(folder, true)},
        {"directory: a link to a file", probes.directory, temporary.path() / "file-link", std::nullopt},
        {"directory: a missing path", probes.directory, temporary.path() / "missing", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.probe(c.path), c.expected);
    }
    // A link and its target have different inodes, so a probe that followed the link would fail
    // here.
    EXPECT_NE(probes.item(temporary.path() / "file-link"), probes.item(file));
}

TEST(DragSourceOriginLedger, AnOriginMatchesOnlyTheSameFileInTheSameFolder) {
    testsupport::TemporaryFolder temporary{"ferrovel-origin"};
    const fs::path folder = temporary.path() / "Documents";
    const fs::path otherFolder = temporary.path() / "Desktop";
    const fs::path file = folder / "a.txt";
    fs::create_directories(folder);
    fs::create_directories(otherFolder);
    std::ofstream(file) << "x";
    const auto probes = DragFilesystemIdentityProbes::standard(std::make_shared<platform::PosixFileCalls>());
    // Both probes are dereferenced unchecked, so the file and the folder have to exist before this
    // line.
    const DragSourceOrigin origin{sessionA, 1, here, file, *probes.item(file), *probes.directory(folder)};

    EXPECT_TRUE(origin.isStillIn(folder, probes));
    EXPECT_FALSE(origin.isStillIn(otherFolder, probes));
    // Replaced by another file of the same name: a new inode, so no longer the captured file.
    fs::rename(file, otherFolder / "kept-alive.txt");
    // The first file was moved aside and not deleted, so its inode stays in use and the new a.txt
    // cannot be given the same number by chance.
    std::ofstream(file) << "new";
    EXPECT_NE(probes.item(file), origin.itemIdentity);
    EXPECT_FALSE(origin.isStillIn(folder, probes));
}
