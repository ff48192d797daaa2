/*
 * Runs the staged file store on real temporary folders and checks the folders, marker files, trace
 * lines and refusals it leaves behind. A file is staged in three steps: the store makes the
 * folders and answers a path, the caller writes the file there, and the caller then records it
 * under the store's lock. Marking a file delivered protects its folder, releasing it gives up that
 * protection, and retiring removes what is unprotected and ends the store's work. Several tests
 * plant links or make file calls fail, to check that nothing outside the staging home is touched.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "FerrovelApp/CrossedDrop/DragStagedFileStore.h"
#include "testsupport/TemporaryFolder.h"
#include "testsupport/TraceCapture.h"

using namespace ferrovel;
namespace fs = std::filesystem;
using Mode = DragHostAccessProbe::Mode;

namespace {

// The folder name is both halves of the ID in hexadecimal, each padded to 16 digits: 1 becomes
// 0000000000000001 and 0xab becomes 00000000000000ab.
const DragSessionID stagedSession{1, 0xab};
const std::string sessionFolder = "000000000000000100000000000000ab";

DragRepresentationKey stagedKey(uint32_t item, uint32_t representation) {
    return {stagedSession, item, DragRepresentationID{representation}};
}

// The parent folder must already exist. A stream that cannot open its file writes nothing and
// raises nothing, so a mistake here shows only in a later check.
void writeFile(const fs::path& path, const std::string& text = "bytes") {
    std::ofstream(path, std::ios::binary) << text;
}

// The names in a folder, or none when it is not there.
std::optional<std::set<std::string>> listing(const fs::path& folder) {
    // The status is read without following links, so a link to a folder counts as no folder.
    // Callers can thus tell a missing folder from an empty one: the first gives no value, the
    // second an empty set.
    std::error_code error;
    if (!fs::is_directory(fs::symlink_status(folder, error)))
        return std::nullopt;
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// The order of the members matters: home is formed from the temporary folder and root from home.
// The store is declared last, so it is destroyed first, while its folders are still there.
struct StoreRig {
    testsupport::TemporaryFolder temporary{"ferrovel-staging"};
    fs::path home = temporary.path() / "CrossedDrops";
    fs::path root = home / sessionFolder;
    // Kept by the rig as well as given to the store, so a test can make a chosen file call fail
    // after the store has been built.
    std::shared_ptr<platform::FaultyFileCalls> files = std::make_shared<platform::FaultyFileCalls>();
    std::shared_ptr<DragHostAccessProbe> probe = DragHostAccessProbe::make(Mode::allowAndRecord);
    std::optional<DragStagedFileStore> store;

    // Another staging home may be given, but home and root keep their usual values. A test that
    // does so cannot use them to find the store's folders.
    explicit StoreRig(std::optional<fs::path> stagingHome = std::nullopt) {
        store.emplace(stagedSession, probe, temporary.path() / "Received", stagingHome.value_or(home), files);
    }

    // Stages a finished file for the key, as the destination session does.
    fs::path stage(const DragRepresentationKey& at, const std::string& name = "a.pdf") {
        // The store makes the folders and answers a path without creating the file, so the file is
        // written before it is recorded.
        const auto url = store->stagedFileURL(at, name);
        EXPECT_TRUE(url);
        writeFile(*url);
        // Recording is reached through the handle that withLock passes in, so it happens while the
        // store's lock is held.
        store->withLock([&](DragStagedFileStore::Locked& locked) { locked.recordStagedFile(*url, at); });
        return *url;
    }
    // The destination moved the staged file away.
    void moveOut(const fs::path& staged) { fs::rename(staged, temporary.path() / staged.filename()); }
};

std::optional<DragStagedFileStoreError::Kind> refusal(StoreRig& rig, const DragRepresentationKey& at,
                                                      const std::string& name) {
    // No value means that the path was granted, in which case the folders have been made as well.
    // Only the store's own error is caught; a denial by the probe passes through and fails the
    // test.
    try {
        rig.store->stagedFileURL(at, name);
        return std::nullopt;
    } catch (const DragStagedFileStoreError& error) {
        return error.kind();
    }
}

}  // namespace

TEST(DragStagedFileStore, MakesTheFoldersButNotTheFile) {
    EXPECT_EQ(dragSessionHex(stagedSession), sessionFolder);
    // With the largest high half and a zero low half, neither half may be cut short or lose its
    // padding.
    EXPECT_EQ(dragSessionHex({0xffffffffffffffffull, 0}), "ffffffffffffffff0000000000000000");

    StoreRig rig;
    EXPECT_FALSE(fs::exists(rig.home));  // nothing happens at construction
    // The key's own session does not name the folder: the store's does.
    const DragRepresentationKey foreign{{9, 9}, 3, DragRepresentationID{7}};
    // The folder inside the session folder is named by item and representation, here 3-7. The
    // key's session, 9 and 9, appears nowhere in the path.
    const auto url = rig.store->stagedFileURL(foreign, "a.pdf");
    ASSERT_TRUE(url);
    EXPECT_EQ(*url, rig.root / "3-7" / "a.pdf");
    EXPECT_FALSE(fs::exists(*url));
    for (const fs::path& folder : {rig.home, rig.root, rig.root / "3-7"}) {
        // lstat does not follow links, so a link to a private folder would not pass as a folder
        // here. Each level must be open to its owner alone.
        struct stat info {};
        ASSERT_EQ(::lstat(folder.c_str(), &info), 0) << folder;
        EXPECT_TRUE(S_ISDIR(info.st_mode)) << folder;
        EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
    }
    // One staging request asks the probe once, however many folders it has to make.
    EXPECT_EQ(rig.probe->entries(), std::vector{DragHostAccessProbe::Boundary::filesystem});

    // Nothing is recorded until the finished file is; a recorded file counts only while it is there.
    writeFile(*url);
    // The file is on disk but unrecorded, so it may still be half written and the store does not
    // answer it.
    EXPECT_FALSE(rig.store->existingStagedFile(stagedKey(3, 7)));
    rig.store->withLock(
        [&](DragStagedFileStore::Locked& locked) { locked.recordStagedFile(*url, stagedKey(3, 7)); });
    EXPECT_EQ(rig.store->existingStagedFile(stagedKey(3, 7)), url);
    fs::remove(*url);
    EXPECT_FALSE(rig.store->existingStagedFile(stagedKey(3, 7)));
    // Something of the right name is there again, but a folder must not be handed out as the
    // staged file.
    fs::create_directory(*url);  // not a file
    EXPECT_FALSE(rig.store->existingStagedFile(stagedKey(3, 7)));
    fs::remove(*url);
    writeFile(*url);  // the entry was kept
    EXPECT_EQ(rig.store->existingStagedFile(stagedKey(3, 7)), url);
}

TEST(DragStagedFileStore, APeerNameThatIsNotOneSafeComponentMakesNothing) {
    // "./a.pdf" and "a.pdf/" would lead to an ordinary file, yet each is more than a single plain
    // name and is refused like the climbing ones. The name of 1,025 characters fails for its
    // length alone.
    const std::string names[] = {"../x",    "a/b",    "a\nb", std::string(1'025, 'n'),
                                 "./a.pdf", "a.pdf/", "",     ".."};
    for (const auto& name : names) {
        SCOPED_TRACE(name.substr(0, 20));
        StoreRig rig;
        EXPECT_EQ(refusal(rig, stagedKey(3, 7), name), DragStagedFileStoreError::Kind::unsafeFilename);
        // Even the home is missing, which shows that the name is checked before any folder is
        // made.
        EXPECT_FALSE(fs::exists(rig.home));
        EXPECT_FALSE(fs::exists(rig.temporary.path() / "x"));
    }
}

TEST(DragStagedFileStore, SomethingInTheWayOfAFolderIsRefusedNeverFollowed) {
    // Each obstacle is a plain function pointer, which the lambdas can become because they capture
    // nothing. The paths they need are passed in.
    struct Case {
        const char* what;
        void (*plant)(const fs::path& root, const fs::path& target);
    };
    const Case cases[] = {
        {"a link as the session folder",
         [](const fs::path& root, const fs::path& target) { fs::create_directory_symlink(target, root); }},
        {"a link as the representation folder",
         [](const fs::path& root, const fs::path& target) {
             fs::create_directory(root);
             // The session folder is made private first, so that the link inside it is the only
             // reason left for a refusal.
             fs::permissions(root, fs::perms::owner_all);
             fs::create_directory_symlink(target, root / "3-7");
         }},
        {"a folder open to others",
         [](const fs::path& root, const fs::path&) {
             fs::create_directory(root);
             fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
         }},
        {"a file", [](const fs::path& root, const fs::path&) { writeFile(root); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StoreRig rig;
        const fs::path target = rig.temporary.path() / "elsewhere";
        fs::create_directory(target);
        writeFile(target / "keep.txt");
        fs::create_directory(rig.home);
        // The home is private too, for the same reason: were it open to others, each case could be
        // refused before the planted obstacle was reached.
        fs::permissions(rig.home, fs::perms::owner_all);
        c.plant(rig.root, target);

        EXPECT_EQ(refusal(rig, stagedKey(3, 7), "a.pdf"), DragStagedFileStoreError::Kind::folderUnavailable);
        // Retiring must not follow the obstacle either. If removal went through the link, keep.txt
        // in the target would be lost.
        rig.store->retire();
        EXPECT_EQ(listing(target), (std::set<std::string>{"keep.txt"}));
    }
}

// The session folder found for one file of a drop is looked at again for the next: one removed since is
// made afresh, one put in its place by a link is refused and never followed.
TEST(DragStagedFileStore, TheNextFileOfADropFindsTheSessionFolderAsItIsNow) {
    struct Case {
        const char* what;
        bool refused;
        void (*change)(const fs::path& root, const fs::path& target);
    };
    const Case cases[] = {
        {"removed", false, [](const fs::path& root, const fs::path&) { fs::remove_all(root); }},
        {"moved away and a link put in its place", true,
         [](const fs::path& root, const fs::path& target) {
             // The real folder is moved beside the target, not deleted, so its old path is free
             // for the link while the folder itself lives on elsewhere.
             fs::rename(root, target.parent_path() / "moved");
             fs::create_directory_symlink(target, root);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StoreRig rig;
        const fs::path target = rig.temporary.path() / "elsewhere";
        fs::create_directory(target);
        // The first file makes the session folder and lets the store find it in order. Only then
        // is it changed, so an answer remembered from this call would be wrong for the next.
        ASSERT_TRUE(rig.store->stagedFileURL(stagedKey(3, 7), "a.pdf"));
        c.change(rig.root, target);
        if (c.refused) {
            // Another representation is asked for, so a new folder would have to be made below the
            // session folder, and through the link it would land in the target. The empty listing
            // shows that it did not.
            EXPECT_EQ(refusal(rig, stagedKey(3, 8), "b.pdf"), DragStagedFileStoreError::Kind::folderUnavailable);
            EXPECT_EQ(listing(target), std::set<std::string>{});
        } else {
            const auto url = rig.store->stagedFileURL(stagedKey(3, 8), "b.pdf");
            ASSERT_TRUE(url);
            EXPECT_EQ(*url, rig.root / "3-8" / "b.pdf");
            EXPECT_TRUE(fs::is_directory(rig.root / "3-8"));
        }
    }
}

TEST(DragStagedFileStore, TheMarkerStaysWhileAnythingIsDelivered) {
    StoreRig rig;
    const fs::path a = rig.stage(stagedKey(1, 1));
    const fs::path b = rig.stage(stagedKey(2, 1), "b.txt");
    // Two deliveries share one marker in the session folder, so releasing the first must not
    // remove it.
    rig.store->markDelivered(stagedKey(1, 1));
    rig.store->markDelivered(stagedKey(2, 1));
    EXPECT_EQ(listing(rig.root), (std::set<std::string>{".ferrovel-delivered", "1-1", "2-1"}));

    testsupport::TraceCapture trace;
    // The file is moved out before the release, because the release removes the item's folder only
    // when it is empty.
    rig.moveOut(a);
    rig.store->releaseStagedFile(stagedKey(1, 1));
    EXPECT_EQ(listing(rig.root), (std::set<std::string>{".ferrovel-delivered", "2-1"}));
    EXPECT_FALSE(rig.store->existingStagedFile(stagedKey(1, 1)));
    // No trace yet: the message about the vanished marker belongs to the last release.
    EXPECT_TRUE(trace.lines().empty());

    // With the second release nothing delivered is left. The item's folder, the marker and the
    // session folder all go, while the home stays and is empty.
    rig.moveOut(b);
    rig.store->releaseStagedFile(stagedKey(2, 1));
    EXPECT_FALSE(fs::exists(rig.root));
    EXPECT_EQ(listing(rig.home), std::set<std::string>{});
    EXPECT_EQ(trace.messages("drag-proxy"),
              std::vector<std::string>{"nothing of " + sessionFolder +
                                       " is left in staging — its delivered marker is gone, so no sweep will "
                                       "find it to age"});

    // A later staging makes the session folder again.
    rig.stage(stagedKey(3, 1));
    EXPECT_EQ(listing(rig.root), std::set<std::string>{"3-1"});
}

TEST(DragStagedFileStore, ReleasingWhatIsStillThereKeepsItsFolder) {
    StoreRig rig;
    rig.stage(stagedKey(1, 1));
    rig.store->markDelivered(stagedKey(1, 1));
    rig.store->releaseStagedFile(stagedKey(1, 1));  // the caller left the file: nothing of it is removed
    // The release ends the delivery, so the marker goes although the file is still there. The
    // session folder stays because 1-1 is not empty.
    EXPECT_EQ(listing(rig.root), std::set<std::string>{"1-1"});
    EXPECT_EQ(listing(rig.root / "1-1"), std::set<std::string>{"a.pdf"});
}

TEST(DragStagedFileStore, RetiringKeepsOnlyTheDelivered) {
    struct Case {
        const char* what;
        std::vector<DragRepresentationKey> delivered;
        std::set<std::string> left;  // none: the session folder is gone
        std::string trace;
    };
    // The start shared by the expected messages; each case adds its own ending.
    const std::string root = "retired staging root " + sessionFolder;
    // The counts come from four entries: three item folders and the stray link. One delivered
    // leaves 3 to reclaim, two leave 2, and three leave only the link, hence "1 entry". The marker
    // is not counted. With nothing delivered the whole folder goes and the message gives no count.
    const Case cases[] = {
        {"nothing delivered", {}, {}, root + " whole — nothing in it had been handed to anything"},
        {"one delivered",
         {stagedKey(1, 1)},
         {".ferrovel-delivered", "1-1"},
         root + " except 1 delivered directory — reclaimed 3 entries"},
        {"two delivered",
         {stagedKey(1, 1), stagedKey(2, 1)},
         {".ferrovel-delivered", "1-1", "2-1"},
         root + " except 2 delivered directories — reclaimed 2 entries"},
        {"three delivered",
         {stagedKey(1, 1), stagedKey(2, 1), stagedKey(3, 1)},
         {".ferrovel-delivered", "1-1", "2-1", "3-1"},
         root + " except 3 delivered directories — reclaimed 1 entry"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StoreRig rig;
        for (uint32_t item = 1; item <= 3; ++item)
            rig.stage(stagedKey(item, 1));
        // A stray link to a folder outside: removed itself, its target untouched.
        const fs::path outside = rig.temporary.path() / "outside";
        fs::create_directory(outside);
        writeFile(outside / "keep.txt");
        fs::create_directory_symlink(outside, rig.root / "link");
        for (const auto& at : c.delivered)
            rig.store->markDelivered(at);

        // Capturing starts after the deliveries, so the single line expected comes from retire().
        testsupport::TraceCapture trace;
        rig.store->retire();
        if (c.left.empty())
            EXPECT_FALSE(fs::exists(fs::symlink_status(rig.root)));
        else
            EXPECT_EQ(listing(rig.root), c.left);
        EXPECT_EQ(listing(outside), std::set<std::string>{"keep.txt"});
        EXPECT_EQ(trace.messages("drag-proxy"), std::vector<std::string>{c.trace});
        // Keeping the folder would not be enough: the delivered file inside it must have survived
        // as well.
        for (const auto& at : c.delivered)
            EXPECT_EQ(listing(rig.root / DragStagedFileStore::representationFolderName(at)),
                      std::set<std::string>{"a.pdf"});

        // Retired: nothing more is answered or changed, and a second retire does nothing.
        trace.clear();
        // A retired store answers no path and does not throw, which sets it apart from a refusal.
        EXPECT_FALSE(rig.store->stagedFileURL(stagedKey(4, 1), "a.pdf"));
        EXPECT_FALSE(rig.store->existingStagedFile(stagedKey(1, 1)));
        // In the cases with a delivery this file is still on disk. That it stays unknown
        // afterwards is due to the retirement, not to a missing file.
        rig.store->withLock([&](DragStagedFileStore::Locked& locked) {
            locked.recordStagedFile(rig.root / "1-1" / "a.pdf", stagedKey(1, 1));
        });
        EXPECT_FALSE(rig.store->existingStagedFile(stagedKey(1, 1)));
        // None of these late calls may write a new marker, remove a kept folder or add a trace
        // line, so the listing must be the same as straight after the first retire.
        rig.store->markDelivered(stagedKey(4, 1));
        rig.store->releaseStagedFile(stagedKey(1, 1));
        rig.store->retire();
        if (c.left.empty())
            EXPECT_FALSE(fs::exists(rig.root));
        else
            EXPECT_EQ(listing(rig.root), c.left);
        EXPECT_TRUE(trace.lines().empty());
    }
}

TEST(DragStagedFileStore, NothingOutsideTheHomeIsRemoved) {
    {
        // The home "/" gives a session folder "/<hex>", which does not lie below "/" + "/".
        StoreRig rig(fs::path("/"));
        EXPECT_EQ(refusal(rig, stagedKey(1, 1), "a.pdf"), DragStagedFileStoreError::Kind::folderUnavailable);
        testsupport::TraceCapture trace;
        // Retiring makes the same check on its own before it removes anything, and says so in the
        // trace instead of throwing.
        rig.store->retire();
        EXPECT_EQ(trace.messages("drag-proxy"),
                  std::vector<std::string>{"refusing to retire /" + sessionFolder +
                                           " — it is not a staging root under /"});
    }
    StoreRig rig;
    rig.stage(stagedKey(1, 1));
    // The folder is left empty on purpose: if it had content, that alone would save it, and the
    // check on its place would not be tested.
    const fs::path outside = rig.temporary.path() / "empty";
    fs::create_directory(outside);
    testsupport::TraceCapture trace;
    // The second path begins with the home's own text but climbs out of it again, so comparing
    // beginnings would let it through. The home itself is refused too, since only what lies below
    // it may go.
    for (const fs::path& folder : {outside, rig.home / ".." / "empty", rig.home}) {
        rig.store->removeDirectoryIfEmpty(folder);
        EXPECT_TRUE(fs::exists(outside));
    }
    EXPECT_EQ(trace.messages("drag-proxy"),
              (std::vector<std::string>{"refusing to reclaim " + outside.string() +
                                            " — it is not a staging directory under " + rig.home.string(),
                                        "refusing to reclaim " + (rig.home / ".." / "empty").string() +
                                            " — it is not a staging directory under " + rig.home.string(),
                                        "refusing to reclaim " + rig.home.string() +
                                            " — it is not a staging directory under " + rig.home.string()}));
    // Below the home: an empty folder goes, one with something in it stays.
    fs::create_directory(rig.root / "empty");
    // Both folders are below the home, so only their contents decide: the empty one goes, and 1-1
    // stays because of its file.
    rig.store->removeDirectoryIfEmpty(rig.root / "empty");
    rig.store->removeDirectoryIfEmpty(rig.root / "1-1");
    EXPECT_EQ(listing(rig.root), std::set<std::string>{"1-1"});
}

TEST(DragStagedFileStore, FailingFileCallsLoseNothingAndThrowNothing) {
    StoreRig rig;
    rig.stage(stagedKey(1, 1));
    rig.stage(stagedKey(2, 1));
    rig.store->markDelivered(stagedKey(1, 1));
    testsupport::TraceCapture trace;
    // The session folder cannot be listed: nothing is reclaimed, the delivered folder kept.
    rig.files->failCall(platform::FileCalls::Call::listDirectory, EIO);
    // The test lists folders through the standard library, not through rig.files, so the failure
    // reaches the store alone. 2-1 also stays, although it was never delivered, because the store
    // could not learn that it was there.
    rig.store->retire();
    EXPECT_EQ(listing(rig.root), (std::set<std::string>{".ferrovel-delivered", "1-1", "2-1"}));
    EXPECT_EQ(trace.messages("drag-proxy"),
              std::vector<std::string>{"retired staging root " + sessionFolder +
                                       " except 1 delivered directory — reclaimed 0 entries"});

    StoreRig failing;
    failing.stage(stagedKey(1, 1));
    failing.files->failCall(platform::FileCalls::Call::unlinkAt, EACCES, 0, 100);
    failing.store->retire();  // every removal fails; the store is still retired
    // Removal that fails leaves the files behind without an exception.
    EXPECT_EQ(listing(failing.root), std::set<std::string>{"1-1"});
    // The store does not wait for a successful clean-up: it counts as retired and answers no
    // further path.
    EXPECT_FALSE(failing.store->stagedFileURL(stagedKey(2, 1), "a.pdf"));
}

TEST(DragStagedFileStore, ADeniedFileSystemIsThrownOrSkipped) {
    StoreRig rig;
    auto denying = DragHostAccessProbe::make(Mode::denyAndRecord);
    // A second store for the same session and folders, differing only in its probe, so what it
    // does not do is due to the denial.
    DragStagedFileStore store(stagedSession, denying, rig.temporary.path(), rig.home, rig.files);
    EXPECT_THROW(store.stagedFileURL(stagedKey(1, 1), "a.pdf"), DragHostAccessProbe::Denied);
    EXPECT_FALSE(fs::exists(rig.home));
    // These three return nothing through which to report a denial, so they skip their work quietly
    // where staging throws.
    store.markDelivered(stagedKey(1, 1));
    store.releaseStagedFile(stagedKey(1, 1));
    store.retire();
    // It is still the denial that is thrown, not the empty answer of a retired store seen
    // elsewhere in these tests.
    EXPECT_THROW(store.stagedFileURL(stagedKey(1, 1), "a.pdf"), DragHostAccessProbe::Denied);
    EXPECT_FALSE(fs::exists(rig.home));
}

TEST(DragStagedFileStore, StagesOnlyFilesOfKnownSizeThatAreNotFolders) {
    // Builds a descriptor from the fields that the choice turns on: type, storage class and
    // declared size.
    auto representation = [](uint32_t id, const char* uti, DragStorageClass storage,
                             std::optional<uint64_t> size) {
        DragRepresentationDescriptor descriptor;
        descriptor.id = DragRepresentationID{id};
        descriptor.uti = uti;
        descriptor.storage = storage;
        descriptor.declaredByteCount = size;
        return descriptor;
    };
    DragManifest manifest;
    manifest.sessionID = {5, 6};
    manifest.items = {
        {1,
         "a",
         {representation(1, "public.utf8-plain-text", DragStorageClass::boundedValue, 10),
          representation(2, "com.adobe.pdf", DragStorageClass::directFile, 10),
          representation(3, "com.adobe.pdf", DragStorageClass::directFile, std::nullopt)}},
        {2,
         "b",
         {representation(1, "public.png", DragStorageClass::promisedFile, 0),
          representation(2, "public.folder", DragStorageClass::promisedFile, 10),
          representation(3, "public.directory", DragStorageClass::directFile, 10),
          representation(4, "com.example.unknown", DragStorageClass::promisedFile, 10)}},
    };
    // A declared size of 0 is still a known size, so the empty image is kept, while the document
    // without a size is not. The bounded value is no file, and both folder types are dropped
    // whatever their storage. A type nobody knows is kept, as it is not known to be a folder. The
    // keys take their session from the manifest.
    EXPECT_EQ(DragStagedFileStore::stageableKeys(manifest),
              (std::unordered_set<DragRepresentationKey>{{{5, 6}, 1, DragRepresentationID{2}},
                                                         {{5, 6}, 2, DragRepresentationID{1}},
                                                         {{5, 6}, 2, DragRepresentationID{4}}}));
}

TEST(DragStagedFileStore, TheDefaultHomeIsPrivateInTheApplicationSupportFolder) {
    testsupport::TemporaryFolder data{"ferrovel-data"};
    // Points the data folder at a temporary one, so the user's real staging home is neither read
    // nor changed.
    testsupport::ScopedEnv xdg("XDG_DATA_HOME", data.path().string());
    const fs::path expected = data.path() / "ferrovel" / "CrossedDrops";
    // Asking for the path also makes the folder, including the missing parent "ferrovel"; the
    // checks below rely on that.
    EXPECT_EQ(DragStagedFileStore::defaultStagingHome(), expected);
    struct stat info {};
    ASSERT_EQ(::lstat(expected.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // A link in its place: the same path comes back, and staging there is refused, never followed.
    const fs::path elsewhere = data.path() / "elsewhere";
    fs::create_directory(elsewhere);
    // A plain remove works only because the folder is still empty. It must go before the link can
    // take its name.
    fs::remove(expected);
    fs::create_directory_symlink(elsewhere, expected);
    EXPECT_EQ(DragStagedFileStore::defaultStagingHome(), expected);
    // Passing no staging home makes the store use the default one, which is now the link.
    auto store =
        DragStagedFileStore::make(stagedSession, DragHostAccessProbe::make(Mode::allowAndRecord), data.path(),
                                  std::nullopt, std::make_shared<platform::PosixFileCalls>());
    EXPECT_EQ(store->stagingHome(), expected);
    // The lookup reports no trouble with the link, so staging is the step that has to refuse it.
    // The folder it points to must stay empty.
    EXPECT_THROW(store->stagedFileURL(stagedKey(1, 1), "a.pdf"), DragStagedFileStoreError);
    EXPECT_TRUE(fs::is_empty(elsewhere));
}
