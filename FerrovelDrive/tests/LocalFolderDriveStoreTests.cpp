/*
 * Checks a LocalFolderDriveStore against a real folder, first through the shared contract suite
 * and then for what a disk brings with it: two Unicode spellings of a name, symbolic links, pipes,
 * extended attributes and changes made past the store. Most tests use a fixture that fills the
 * share, makes the store and reaches items through identifiers obtained by lookup. Expected
 * failures go through errorOf, which turns a thrown store error into a value to compare. Results
 * are often confirmed a second time with direct file system calls, and failures or swaps at a
 * chosen moment are injected through the file calls that ServedFolder hands to the store.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "FerrovelDrive/tests/LocalFolderDriveStoreTestSupport.h"
#include "FerrovelDriveMountKit/tests/DriveStoreContractSuite.h"
#include "testsupport/ProcessResources.h"
#include "testsupport/TraceCapture.h"
#include "testsupport/Wait.h"

namespace ferrovel {
namespace {

namespace fs = std::filesystem;
using namespace ferrovel::testing;
using Kind = DriveStoreError::Kind;

// The contract store: a served empty folder, kept alive with the store.
std::shared_ptr<DriveStore> makeContractStore() {
    // The folder is declared before the store so that it is destroyed after it: the store's
    // closures point into the folder.
    struct Holder {
        ServedFolder folder;
        std::shared_ptr<LocalFolderDriveStore> store = folder.makeStore();
    };
    auto holder = std::make_shared<Holder>();
    // The aliasing constructor gives a pointer to the store that shares ownership of the holder,
    // so the temporary folder lasts until the suite drops its last reference.
    return std::shared_ptr<DriveStore>(holder, holder->store.get());
}

// Tells the shared suite where this store's behavior differs. Several of these settings are pinned
// down by the tests below: locks are refused as unsupported, a rename ends an identifier, and a
// cursor is a position in the sorted listing.
DriveStoreContractParam localFolderContract() {
    DriveStoreContractParam p{"LocalFolderDriveStore", makeContractStore, std::nullopt};
    p.keepsByteRangeLocks = false;
    p.identifiersSurviveRename = false;
    p.removalStalesHandles = false;
    p.cursorsArePositions = true;
    p.sortsExtendedAttributeNames = false;
    p.invalidArgument = Kind::unsupported;
    return p;
}

INSTANTIATE_TEST_SUITE_P(LocalFolder, DriveStoreContract, ::testing::Values(localFolderContract()),
                         driveStoreContractName);

// Two spellings that look the same but differ in bytes: the first has é as one code point (C3 A9),
// the second has a plain e followed by a combining acute accent (CC 81).
const std::string cafeNFC = "caf\xC3\xA9";
const std::string cafeNFD = "cafe\xCC\x81";
// 2^63, the first value a signed 64-bit file offset cannot hold. One less is the largest offset or
// size allowed.
constexpr uint64_t topBit = uint64_t{1} << 63;

std::vector<std::string> namesOf(const DriveDirectoryPage& page) {
    std::vector<std::string> out;
    for (const auto& e : page.entries)
        out.push_back(e.name);
    return out;
}

// Runs the statement and answers the store error it threw, or none.
template <typename Statement>
std::optional<Kind> errorOf(Statement statement) {
    // Only DriveStoreError is turned into an answer. Any other exception leaves the function and
    // fails the test, so it cannot pass for "no error".
    try {
        statement();
    } catch (const DriveStoreError& e) {
        return e.kind();
    }
    return std::nullopt;
}

// nested folders, NFC and NFD names, a symbolic link, a FIFO and a user attribute.
struct LocalFolderStore : ::testing::Test {
    // Declared before the store, so the store is destroyed while the folder its closures use still
    // exists.
    ServedFolder served;
    std::shared_ptr<LocalFolderDriveStore> store;
    DriveNodeID root;

    void SetUp() override {
        served.writeFile("docs/nested/deep.txt", "deep");
        served.writeFile("file.txt", "hello world");
        served.writeFile(cafeNFD, "decomposed");
        fs::create_directory(served.share / "empty");
        // The link points at a file inside the share, so refusing it later is about being a link
        // and not about leading outside.
        fs::create_symlink(served.share / "file.txt", served.share / "link");
        ASSERT_EQ(::mkfifo((served.share / "pipe").c_str(), 0644), 0);
        // Needs a file system with user attributes under the temporary folder. Without them the
        // assertion ends SetUp and the test body does not run.
        ASSERT_EQ(::setxattr((served.share / "file.txt").c_str(), "user.tag", "v", 1, 0), 0);
        store = served.makeStore();
        root = store->root();
    }
    // Resolves a name below the root, or below the given folder. A missing name throws the store
    // error on to the caller, which lets it stand inside errorOf.
    DriveNodeID id(const std::string& name, std::optional<DriveNodeID> in = std::nullopt) {
        return store->lookup(name, in.value_or(root)).id;
    }
};

TEST(LocalFolderStoreCreation, RefusesWhatIsNoPlainFolderAndStartsIdentifiersAtRandom) {
    ServedFolder served;
    served.writeFile("file", "x");
    fs::create_directory_symlink(served.share, served.folder.path() / "link");
    fs::create_directory(served.share / "inside");
    const std::shared_ptr<platform::FileCalls> files = std::make_shared<platform::PosixFileCalls>();
    // No trash and no sync are supplied, as these calls are meant to be refused before either
    // could matter.
    auto make = [&](const fs::path& p) { LocalFolderDriveStore::make(p, false, nullptr, nullptr, files); };
    // The last path ends in a real folder that is reached through a link, so a check of the final
    // component alone would accept it. A link anywhere on the way has to be refused.
    for (const fs::path& bad : {served.folder.path() / "link", served.share / "file",
                                served.share / "missing", served.folder.path() / "link" / "inside"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(errorOf([&] { make(bad); }), Kind::notFound);
    }
    const auto a = served.makeStore();
    const auto b = served.makeStore(true);
    // The root has the fixed identifier 1 in every store made here, which is why the others begin
    // at 2 or above.
    EXPECT_EQ(a->root(), DriveNodeID{1});
    EXPECT_FALSE(a->isReadOnly());
    EXPECT_TRUE(b->isReadOnly());
    // The first lookup hands out the random starting identifier and the next new item gets the one
    // after it, so the order of these two lookups matters.
    const uint64_t first = a->lookup("file", a->root()).id.rawValue;
    EXPECT_GE(first, 2u);
    // Starting no higher than 2^62 - 1 leaves a very long run of increments before 64 bits could
    // overflow.
    EXPECT_LE(first, (uint64_t{1} << 62) - 1);
    EXPECT_EQ(a->lookup("inside", a->root()).id.rawValue, first + 1);
    // A new store starts at a new point (equal by chance once in 2^62).
    EXPECT_NE(b->lookup("file", b->root()).id.rawValue, first);
    EXPECT_EQ(a->capacity().maximumWriteBytes, 1'048'576u);
    // A read-only store announces that it takes no write at all, while its read limit stays the
    // same.
    EXPECT_EQ(b->capacity().maximumWriteBytes, 0u);
    EXPECT_EQ(b->capacity().maximumReadBytes, 1'048'576u);
    EXPECT_GT(a->capacity().totalBytes, 0u);
}

// Runs a table of requests that must be refused with an exact error kind, then shows that none of
// them left a descriptor open, an item trashed or a file changed.
TEST_F(LocalFolderStore, RefusesWhatThePeerMayNotAsk) {
    const DriveNodeID file = id("file.txt");
    const DriveNodeID docs = id("docs");
    // These handles are opened before the descriptors are counted, so they belong to the baseline
    // each case is compared with.
    const DriveHandleID reading = store->open(file, DriveOpenMode::read());
    const DriveHandleID closed = store->open(file, DriveOpenMode::read());
    store->close(closed);
    const DriveHandleID writing = store->open(file, DriveOpenMode::readWrite());
    // One byte over the limit of 1,048,576 for a single write; the value below is one byte over
    // the 131,072 allowed for an attribute.
    const Bytes tooLong(1'048'577, 'x');
    const Bytes value131073(131'073, 'v');
    struct Case {
        const char* what;
        std::function<void()> call;
        Kind expected;
    };
    // The calls wait in lambdas until the loop runs them. In the write ending past the limit the
    // offset 2^63 - 1 is itself allowed, and only its sum with the two bytes goes too far. In the
    // flag case 0x8002 holds the accepted hidden bit 0x8000 and one more, so the whole request is
    // refused along with the size and date beside it.
    const Case cases[] = {
        {"open the root", [&] { store->open(root, DriveOpenMode::read()); }, Kind::isDirectory},
        {"open a directory", [&] { store->open(docs, DriveOpenMode::read()); }, Kind::isDirectory},
        {"open for writing a directory", [&] { store->open(docs, DriveOpenMode::readWrite()); },
         Kind::isDirectory},
        {"an unknown node", [&] { store->attributes(DriveNodeID{0xFFFF'0000}); }, Kind::notFound},
        {"look up a symbolic link", [&] { store->lookup("link", root); }, Kind::notFound},
        {"look up below a file", [&] { store->lookup("x", file); }, Kind::notDirectory},
        {"list a file", [&] { store->enumerate(file, std::nullopt, 10); }, Kind::notDirectory},
        {"a cursor with the top bit", [&] { store->enumerate(root, DriveDirectoryCursor{topBit}, 1); },
         Kind::staleCursor},
        {"a twice-closed handle", [&] { store->close(closed); }, Kind::staleHandle},
        {"read a closed handle", [&] { store->read(closed, 0, 1); }, Kind::staleHandle},
        {"a negative read length", [&] { store->read(reading, 0, -1); }, Kind::unsupported},
        {"a read at offset 2^63", [&] { store->read(reading, topBit, 1); }, Kind::invalidName},
        {"write a read-only handle", [&] { store->write(reading, 0, view("x")); }, Kind::readOnly},
        {"a 1,048,577-byte write", [&] { store->write(writing, 0, tooLong); }, Kind::invalidName},
        {"a write ending past 2^63 - 1", [&] { store->write(writing, topBit - 1, view("xy")); },
         Kind::invalidName},
        {"create a decomposed name", [&] { store->createFile(cafeNFD + "2", root); }, Kind::invalidName},
        {"create over a file", [&] { store->createFile("file.txt", root); }, Kind::alreadyExists},
        {"create over a symbolic link", [&] { store->createDirectory("link", root); }, Kind::alreadyExists},
        {"create in a file", [&] { store->createFile("x", file); }, Kind::notDirectory},
        {"remove a non-empty directory", [&] { store->remove("docs", root); }, Kind::directoryNotEmpty},
        {"remove a missing item", [&] { store->remove("missing", root); }, Kind::notFound},
        {"rename a missing item", [&] { store->rename(root, "missing", root, "x"); }, Kind::notFound},
        {"rename to a decomposed name", [&] { store->rename(root, "file.txt", root, cafeNFD + "3"); },
         Kind::invalidName},
        {"a size for the root", [&] { store->setAttributes({.size = 0}, root); }, Kind::isDirectory},
        // With a size and a date beside it, neither of which may be applied.
        {"set a flag other than hidden",
         [&] { store->setAttributes({.size = 0, .modificationDate = 1.0, .flags = 0x8002}, file); },
         Kind::permissionDenied},
        {"a size above 2^63 - 1", [&] { store->setAttributes({.size = topBit}, file); }, Kind::invalidName},
        {"a date that is not finite", [&] { store->setAttributes({.modificationDate = NAN}, file); },
         Kind::invalidName},
        {"a missing attribute", [&] { store->extendedAttribute("none", file); }, Kind::notFound},
        {"remove a missing attribute", [&] { store->removeExtendedAttribute("none", file); }, Kind::notFound},
        {"an attribute name of 128 bytes",
         [&] { store->setExtendedAttribute(std::string(128, 'n'), view("v"), file); }, Kind::invalidName},
        {"an empty attribute name", [&] { store->setExtendedAttribute("", view("v"), file); },
         Kind::invalidName},
        {"an attribute value of 131,073 bytes",
         [&] { store->setExtendedAttribute("big", value131073, file); }, Kind::unsupported},
        {"a user attribute on a pipe", [&] { store->setExtendedAttribute("x", view("v"), id("pipe")); },
         Kind::permissionDenied},
        {"a byte-range lock", [&] { store->lock(reading, DriveLockOwner{}, 0, 1, true); }, Kind::unsupported},
        {"an unlock", [&] { store->unlock(reading, DriveLockOwner{}, 0, 1); }, Kind::unsupported},
    };
    const size_t trashed = served.trashedItems().size();
    // Taken beforehand so that a date or size applied by a request that was then refused would
    // show up at the end.
    const double modified = store->attributes(file).modificationDate;
    const size_t descriptors = testsupport::openDescriptorCount();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(errorOf(c.call), c.expected);
        // Every refusal closes what it opened.
        EXPECT_EQ(testsupport::openDescriptorCount(), descriptors);
    }
    // Refused removals reach no trash; nothing was written.
    EXPECT_EQ(served.trashedItems().size(), trashed);
    // Also shows that the size of 0 in the refused flag request did not truncate the file.
    EXPECT_EQ(store->read(reading, 0, 100), bytesOf("hello world"));
    EXPECT_EQ(store->attributes(file).modificationDate, modified);
    // Exactly the limit is written; the file grew by it.
    EXPECT_EQ(store->write(writing, 0, Bytes(1'048'576, 'y')), 1'048'576);
    // The write began at offset 0 and covered the old 11 bytes, so the size is the length of the
    // write itself.
    EXPECT_EQ(store->attributes(file).size, 1'048'576u);
    store->close(reading);
    store->close(writing);
}

TEST_F(LocalFolderStore, AReadOnlyStoreRefusesEveryChangeFirstAndSaysWhy) {
    // A second store over the same share. It hands out identifiers of its own, so the root and the
    // file are looked up through it and not through the fixture's store.
    auto readOnly = served.makeStore(true);
    const DriveNodeID r = readOnly->root();
    const DriveNodeID file = readOnly->lookup("file.txt", r).id;
    const DriveHandleID h = readOnly->open(file, DriveOpenMode::read());
    const DriveNodeID unknown{0xFFFF'0000};
    // Arguments that would fail every other check: the refusal comes first.
    const std::function<void()> changes[] = {
        [&] { readOnly->open(unknown, DriveOpenMode::write()); },
        [&] { readOnly->write(DriveHandleID{999}, topBit, view("x")); },
        [&] { readOnly->createFile("", unknown); },
        [&] { readOnly->createDirectory("a/b", unknown); },
        [&] { readOnly->remove("..", unknown); },
        [&] { readOnly->rename(unknown, "", unknown, ""); },
        [&] { readOnly->setAttributes({.size = topBit}, unknown); },
        [&] { readOnly->setExtendedAttribute("", {}, unknown); },
        [&] { readOnly->removeExtendedAttribute("x", unknown); },
    };
    testsupport::TraceCapture trace;
    for (const auto& change : changes)
        EXPECT_EQ(errorOf(change), Kind::readOnly);
    // Comparing the whole list demands exactly one line for each of the nine refusals, with the
    // same wording whatever was asked.
    EXPECT_EQ(
        trace.messages("drive"),
        std::vector<std::string>(std::size(changes), "host store refused a mutation: constructed read-only"));
    // Reading goes on as usual: the handle opened before the refusals still answers, and so do
    // attributes.
    EXPECT_EQ(readOnly->read(h, 6, 5), bytesOf("world"));
    EXPECT_EQ(readOnly->extendedAttribute("tag", file), bytesOf("v"));
    readOnly->close(h);
    EXPECT_EQ(served.syncs.load(), 0);
}

TEST_F(LocalFolderStore, ReadsWritesAndClosesOnTheFilesOwnBytes) {
    const DriveNodeID file = id("file.txt");
    const DriveHandleID h = store->open(file, DriveOpenMode::readWrite());
    // A length of zero and a start at the very end (offset 11 of 11 bytes) both give empty data
    // and no error. The next read asks for 100 bytes from offset 6 and gets the 5 that are there.
    EXPECT_TRUE(store->read(h, 0, 0).empty());
    EXPECT_TRUE(store->read(h, 11, 5).empty());
    EXPECT_EQ(store->read(h, 6, 100), bytesOf("world"));
    // Empty data makes no system call and leaves the file as it was.
    const int writes = served.files->count(platform::FileCalls::Call::pwrite);
    EXPECT_EQ(store->write(h, 0, {}), 0);
    EXPECT_EQ(served.files->count(platform::FileCalls::Call::pwrite), writes);
    EXPECT_EQ(store->write(h, 0, view("HELLO")), 5);
    std::ifstream in(served.share / "file.txt");
    // Read from the disk past the store. The write replaced five bytes in place and did not
    // truncate, so " world" is still there.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "HELLO world");
    // A writable handle is flushed when it closes; a reading one is not. A failed flush still
    // closes the handle and says why.
    const DriveHandleID reader = store->open(file, DriveOpenMode::read());
    store->close(reader);
    EXPECT_EQ(served.syncs.load(), 0);
    store->close(h);
    EXPECT_EQ(served.syncs.load(), 1);
    const DriveHandleID failing = store->open(file, DriveOpenMode::write());
    // Handle numbers go up by one with each open and a closed number is not given out again, so an
    // old handle cannot come to mean a newer file.
    EXPECT_EQ(failing.rawValue, reader.rawValue + 1);
    served.files->failCall(platform::FileCalls::Call::fsync, ENOSPC);
    // The injected ENOSPC arrives as noSpace. The second close then finds no such handle, which
    // proves the first one released it despite the error.
    EXPECT_EQ(errorOf([&] { store->close(failing); }), Kind::noSpace);
    EXPECT_EQ(errorOf([&] { store->close(failing); }), Kind::staleHandle);
    // Destruction closes what is still open, unflushed.
    store->open(file, DriveOpenMode::write());
    const int syncs = served.syncs.load();
    const size_t before = testsupport::openDescriptorCount();
    store.reset();
    // Two descriptors go: one belonged to the handle left open just above, the other was held by
    // the store itself.
    EXPECT_EQ(testsupport::openDescriptorCount(), before - 2);
    EXPECT_EQ(served.syncs.load(), syncs);
}

TEST_F(LocalFolderStore, SetsSizeAndModificationDateAndTakesTheHiddenFlagAsNoChange) {
    const DriveNodeID file = id("file.txt");
    // Serves as the baseline for the requests that must change nothing, compared as a whole and
    // not field by field.
    const DriveNodeAttributes before = store->attributes(file);
    EXPECT_EQ(before.kind, DriveNodeKind::file);
    EXPECT_EQ(before.size, 11u);
    EXPECT_EQ(before.linkCount, 1u);
    EXPECT_EQ(before.flags, 0u);
    // A creation date is accepted and then ignored: the answer equals the attributes from before.
    EXPECT_EQ(store->setAttributes({.creationDate = 12.0}, file), before);
    EXPECT_EQ(store->setAttributes({.flags = 0x8000}, file), before);
    EXPECT_EQ(store->setAttributes({.flags = 0}, file), before);
    const DriveNodeAttributes changed = store->setAttributes({.size = 5, .modificationDate = -1.25}, file);
    EXPECT_EQ(changed.size, 5u);
    EXPECT_EQ(changed.modificationDate, -1.25);
    struct stat info {};
    ASSERT_EQ(::stat((served.share / "file.txt").c_str(), &info), 0);
    // Dates count seconds from the start of 2001 in UTC, which is 978,307,200 in Unix time. The
    // nanoseconds of a timespec cannot be negative, so -1.25 is rounded down to -2 seconds with
    // 750,000,000 nanoseconds added back.
    EXPECT_EQ(info.st_mtim.tv_sec, 978'307'200 - 2);
    EXPECT_EQ(info.st_mtim.tv_nsec, 750'000'000);
    // The access time is left alone.
    EXPECT_NE(info.st_atim.tv_sec, 978'307'200 - 2);
    EXPECT_EQ(errorOf([&] { store->setAttributes({.size = 1}, id("docs")); }), Kind::isDirectory);

    // The shared folder itself takes a date as the folders inside it do.
    EXPECT_EQ(store->setAttributes({.modificationDate = 86'400.5}, root).modificationDate, 86'400.5);
    ASSERT_EQ(::stat(served.share.c_str(), &info), 0);
    EXPECT_EQ(info.st_mtim.tv_sec, 978'307'200 + 86'400);
    EXPECT_EQ(info.st_mtim.tv_nsec, 500'000'000);
}

// An identifier stands for a place in the share: repeated lookups give the same one, and it ends
// when the item, or a folder above it, is renamed or removed.
TEST_F(LocalFolderStore, BindsIdentifiersToLocationsUntilRenameOrRemove) {
    const DriveNodeID docs = id("docs");
    const DriveNodeID nested = id("nested", docs);
    const DriveNodeID deep = id("deep.txt", nested);
    // Asking again must not hand out new identifiers, or a client would see one file as two.
    EXPECT_EQ(id("docs"), docs);
    EXPECT_EQ(id("deep.txt", nested), deep);
    // Names already on disk in decomposed form can be looked up, and keep the spelling asked for.
    const DriveDirectoryEntry decomposed = store->lookup(cafeNFD, root);
    EXPECT_EQ(decomposed.name, cafeNFD);
    EXPECT_EQ(decomposed.attributes.size, 10u);
    // Names are matched byte for byte, so the composed spelling does not find the decomposed file.
    EXPECT_EQ(errorOf([&] { store->lookup(cafeNFC, root); }), Kind::notFound);

    store->rename(root, "docs", root, "papers");
    // Renaming the folder ends the identifiers of everything looked up below it too, not just its
    // own.
    for (DriveNodeID gone : {docs, nested, deep}) {
        SCOPED_TRACE(gone.rawValue);
        EXPECT_EQ(errorOf([&] { store->attributes(gone); }), Kind::notFound);
    }
    const DriveNodeID papers = id("papers");
    // The same folder under its new name is a new place, and so it gets a new identifier.
    EXPECT_NE(papers, docs);
    const DriveNodeID deepAgain = id("deep.txt", id("nested", papers));
    EXPECT_NE(deepAgain, deep);

    // An open handle reads on after a rename: it holds a descriptor.
    const DriveHandleID h = store->open(deepAgain, DriveOpenMode::read());
    // Moves the file out of its folder and up to the root. This also leaves nested empty, without
    // which its removal below would be refused as directoryNotEmpty.
    store->rename(id("nested", papers), "deep.txt", root, "deep.txt");
    EXPECT_EQ(store->read(h, 0, 10), bytesOf("deep"));
    store->close(h);

    store->remove("deep.txt", root);
    const DriveNodeID nestedAgain = id("nested", id("papers"));
    store->remove("nested", id("papers"));
    EXPECT_EQ(errorOf([&] { store->attributes(nestedAgain); }), Kind::notFound);
    const auto trashed = served.trashedItems();
    ASSERT_EQ(trashed.size(), 2u);
    // The trash is given the full path inside the share, and the items arrive in the order they
    // were removed.
    EXPECT_EQ(trashed[0], served.share / "deep.txt");
    EXPECT_EQ(trashed[1], served.share / "papers" / "nested");
    EXPECT_EQ(errorOf([&] { store->lookup("deep.txt", root); }), Kind::notFound);
}

// A create answers from the item it made: the same identifier, and the same attributes, as a lookup of
// the new name then finds, at every depth and for both kinds, and what it made can be used at once.
TEST_F(LocalFolderStore, ACreateAnswersWithTheEntryALookupOfTheNewNameFinds) {
    const DriveNodeID nested = id("nested", id("docs"));
    struct Case {
        const char* name;
        // Creating both in the root and two levels down shows that the answer does not depend on
        // depth.
        DriveNodeID folder;
        bool directory;
    };
    for (const Case& c : {Case{"made.txt", root, false}, Case{"made dir", root, true},
                          Case{"deeper.txt", nested, false}, Case{"deeper dir", nested, true}}) {
        SCOPED_TRACE(c.name);
        const DriveDirectoryEntry made =
            c.directory ? store->createDirectory(c.name, c.folder) : store->createFile(c.name, c.folder);
        // Looked up after the create, so an identifier made up for the answer alone would show as
        // a difference here.
        const DriveDirectoryEntry found = store->lookup(c.name, c.folder);
        EXPECT_EQ(made.id, found.id);
        EXPECT_EQ(made.name, c.name);
        EXPECT_EQ(made.attributes.kind, c.directory ? DriveNodeKind::directory : DriveNodeKind::file);
        EXPECT_EQ(made.attributes.kind, found.attributes.kind);
        // Holds for both kinds: a new folder reports size 0 just as an empty file does.
        EXPECT_EQ(made.attributes.size, 0u);
        EXPECT_EQ(made.attributes.modificationDate, found.attributes.modificationDate);
        EXPECT_EQ(made.attributes.creationDate, found.attributes.creationDate);
        if (c.directory) {
            // Uses the identifier from the create directly as a parent, with no lookup of the
            // folder by way of its name.
            const DriveDirectoryEntry inner = store->createFile("inner", made.id);
            EXPECT_EQ(inner.id, store->lookup("inner", made.id).id);
        } else {
            const DriveHandleID h = store->open(made.id, DriveOpenMode::write());
            EXPECT_EQ(store->write(h, 0, bytesOf("new")), 3);
            store->close(h);
            EXPECT_EQ(store->attributes(made.id).size, 3u);
        }
    }
    // Reads from the disk to confirm that the bytes written through the returned identifier ended
    // up in the nested folder.
    std::ifstream written(served.share / "docs" / "nested" / "deeper.txt", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), "new");
    EXPECT_TRUE(fs::exists(served.share / "docs" / "nested" / "deeper dir" / "inner"));
}

TEST_F(LocalFolderStore, ATrashThatFailsKeepsTheItemAndItsIdentifier) {
    const DriveNodeID file = id("file.txt");
    // An exception that is no store error reaches the peer as permissionDenied. A DriveStoreError,
    // as in the second hook, keeps its own kind.
    served.trashInstead = [](const fs::path&) { throw std::runtime_error("trash is full"); };
    EXPECT_EQ(errorOf([&] { store->remove("file.txt", root); }), Kind::permissionDenied);
    served.trashInstead = [](const fs::path&) { throw DriveStoreError(Kind::hostBusy); };
    EXPECT_EQ(errorOf([&] { store->remove("file.txt", root); }), Kind::hostBusy);
    // The identifier must be dropped only once the trash has taken the item. Dropped earlier, this
    // lookup would hand out a new one.
    EXPECT_EQ(id("file.txt"), file);
    EXPECT_EQ(store->attributes(file).size, 11u);
}

TEST_F(LocalFolderStore, KeepsAttributesInTheUserNamespace) {
    const DriveNodeID file = id("file.txt");
    const DriveNodeID docs = id("docs");
    const std::string path = (served.share / "file.txt").string();
    // One byte longer than the store accepts for a name, 128 bytes being refused in the table
    // above. Such an attribute can only be put there directly, and the listing leaves it out.
    ASSERT_EQ(::setxattr(path.c_str(), ("user." + std::string(128, 'l')).c_str(), "x", 1, 0), 0);
    ASSERT_EQ(::setxattr(path.c_str(), "user.com.apple.provenance", "p", 1, 0), 0);
    // The trusted namespace needs privileges, so EPERM is accepted as well. If the attribute does
    // get set, it must not appear in the listing.
    ASSERT_EQ(::setxattr(path.c_str(), "trusted.other", "t", 1, 0) == 0 || errno == EPERM, true);
    store->setExtendedAttribute("color", view("blue"), file);
    store->setExtendedAttribute("folder", view("f"), docs);
    store->setExtendedAttribute("root", view("r"), root);
    char value[8] = {};
    // The store adds the "user." prefix on disk and leaves it off in its own names. The result 4
    // is the length of "blue".
    EXPECT_EQ(::getxattr(path.c_str(), "user.color", value, sizeof value), 4);
    std::vector<std::string> names = store->listExtendedAttributes(file);
    // The store promises no order for attribute names, so they are sorted before being compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"color", "tag"}));
    EXPECT_EQ(store->listExtendedAttributes(docs), std::vector<std::string>{"folder"});
    EXPECT_EQ(store->listExtendedAttributes(root), std::vector<std::string>{"root"});
    // The hidden name is only left out of listings.
    EXPECT_EQ(store->extendedAttribute("com.apple.provenance", file), bytesOf("p"));
    store->setExtendedAttribute("empty", {}, file);
    // An empty value is a value: the read succeeds, where a missing attribute throws notFound.
    EXPECT_TRUE(store->extendedAttribute("empty", file).empty());
    store->removeExtendedAttribute("color", file);
    EXPECT_EQ(errorOf([&] { store->extendedAttribute("color", file); }), Kind::notFound);
    // A value of 131,073 bytes set from outside is refused on reading too.
    ASSERT_EQ(::setxattr(path.c_str(), "user.big", std::string(131'073, 'b').data(), 131'073, 0) == 0 ||
                  errno == E2BIG || errno == ENOSPC,
              true);
    // A file system may have refused the large value above, so the refusal is checked only if it
    // is really there. Asking with a null buffer returns the length alone.
    if (::getxattr(path.c_str(), "user.big", nullptr, 0) > 0) {
        EXPECT_EQ(errorOf([&] { store->extendedAttribute("big", file); }), Kind::unsupported);
    }
}

// On tmpfs, whose attributes are not bounded by one block as ext4's are.
TEST(LocalFolderStoreAttributes, StopsListingAttributesAtFiveHundredAndTwelveNames) {
    if (!fs::is_directory("/dev/shm"))
        GTEST_SKIP() << "no /dev/shm";
    // Set before ServedFolder is built, so that its temporary folder is created on tmpfs.
    testsupport::ScopedEnv tmp("TMPDIR", "/dev/shm");
    ServedFolder served;
    auto store = served.makeStore();
    fs::create_directory(served.share / "many");
    const std::string path = (served.share / "many").string();
    // 530 names are 18 more than the listing returns. It stops at 512 and does not fail.
    for (int i = 0; i < 530; ++i)
        ASSERT_EQ(::setxattr(path.c_str(), ("user.n" + std::to_string(i)).c_str(), "", 0, 0), 0)
            << std::strerror(errno);
    EXPECT_EQ(store->listExtendedAttributes(store->lookup("many", store->root()).id).size(), 512u);
}

// Covers the order of a listing and the meaning of its cursors, including those at the end, beyond
// it and with a limit of zero.
TEST_F(LocalFolderStore, ListsInFileBrowserOrderAndPagesByPosition) {
    for (int i = 1; i <= 1'100; ++i)
        served.writeFile("many/file" + std::to_string(i), "");
    const DriveNodeID many = id("many");
    std::vector<std::string> seen;
    std::optional<DriveDirectoryCursor> cursor;
    int pages = 0;
    do {
        // 1,100 entries at 512 a page come as 512, 512 and 76, hence the three pages expected. The
        // bound of ten ends the loop should a cursor fail to advance.
        const DriveDirectoryPage page = store->enumerate(many, cursor, 512);
        for (const auto& e : page.entries)
            seen.push_back(e.name);
        cursor = page.nextCursor;
        ++pages;
    } while (cursor && pages < 10);
    EXPECT_EQ(pages, 3);
    ASSERT_EQ(seen.size(), 1'100u);
    EXPECT_EQ(seen[0], "file1");
    EXPECT_EQ(seen[1], "file2");
    // Digits are compared as numbers: file10 comes tenth, after file9. A plain byte order would
    // put it right behind file1.
    EXPECT_EQ(seen[9], "file10");
    EXPECT_EQ(seen.back(), "file1100");
    // A cursor at the end or far beyond it gives an empty page without a next cursor, which a
    // client reads as finished, and no error.
    EXPECT_EQ(store->enumerate(many, DriveDirectoryCursor{1'100}, 5), DriveDirectoryPage{});
    EXPECT_EQ(store->enumerate(many, DriveDirectoryCursor{5'000}, 5), DriveDirectoryPage{});
    // A limit of zero returns no entries but gives the cursor back, so the caller keeps its place
    // and does not take the folder for finished.
    EXPECT_EQ(store->enumerate(many, DriveDirectoryCursor{7}, 0),
              (DriveDirectoryPage{{}, DriveDirectoryCursor{7}}));
    // A cursor is the number of positions already passed, so 1,098 leaves the last two files,
    // fewer than the five asked for.
    EXPECT_EQ(namesOf(store->enumerate(many, DriveDirectoryCursor{1'098}, 5)),
              (std::vector<std::string>{"file1099", "file1100"}));
    // Identifiers from a listing are those of lookups.
    EXPECT_EQ(store->enumerate(many, std::nullopt, 1).entries[0].id, id("file1", many));
}

// Counts how often the folder is read from the disk, to pin down that pages come from a remembered
// listing and that this listing is renewed when the folder changes.
TEST_F(LocalFolderStore, PagesThroughAFolderReadingAndSortingItOnceWhileItStaysAsItWas) {
    for (int i = 1; i <= 10'000; ++i)
        served.writeFile("big/n" + std::to_string(i), "");
    const DriveNodeID big = id("big");
    using Call = platform::FileCalls::Call;
    const auto listAll = [&] {
        std::vector<std::string> seen;
        std::optional<DriveDirectoryCursor> cursor;
        do {
            const DriveDirectoryPage page = store->enumerate(big, cursor, 512);
            for (const auto& e : page.entries)
                seen.push_back(e.name);
            // The cursor is the only thing carried from one page to the next, so the remembered
            // listing lives in the store. The bound of 20,000 names stops a cursor that runs in
            // circles.
            cursor = page.nextCursor;
        } while (cursor && seen.size() <= 20'000);
        return seen;
    };
    // The checks below use the difference from this count, so earlier directory reads do not
    // matter.
    const int before = served.files->count(Call::listDirectory);
    const std::vector<std::string> first = listAll();
    ASSERT_EQ(first.size(), 10'000u);
    EXPECT_EQ(first[9], "n10");
    EXPECT_EQ(first.back(), "n10000");
    // Twenty pages, one reading of the folder; a second pass reads it no more.
    EXPECT_EQ(served.files->count(Call::listDirectory) - before, 1);
    EXPECT_EQ(listAll(), first);
    EXPECT_EQ(served.files->count(Call::listDirectory) - before, 1);

    // Changes show at the next page: made through the store, and made on the disk behind its back.
    struct Case {
        const char* what;
        std::function<void()> change;
        std::string name;
        bool present;
    };
    // The cases build on each other and must run in this order: the third removes the file the
    // second made, and the fourth renames the one from the first.
    const Case cases[] = {
        {"created through the store", [&] { store->createFile("a-new", big); }, "a-new", true},
        {"created on the disk", [&] { served.writeFile("big/a-disk", ""); }, "a-disk", true},
        {"removed on the disk", [&] { fs::remove(served.share / "big" / "a-disk"); }, "a-disk", false},
        {"renamed through the store", [&] { store->rename(big, "a-new", big, "b-renamed"); }, "b-renamed",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.change();
        // Four entries from the start are enough, because names beginning with a or b sort ahead
        // of the ten thousand that begin with n.
        const std::vector<std::string> names = namesOf(store->enumerate(big, std::nullopt, 4));
        EXPECT_EQ(std::find(names.begin(), names.end(), c.name) != names.end(), c.present);
    }
}

TEST_F(LocalFolderStore, ListsEveryEntryButSymbolicLinksAndOpensAPipeAtOnceAsUnsupported) {
    fs::create_symlink(served.outside, served.share / "away");
    const DriveDirectoryPage all = store->enumerate(root, std::nullopt, 100);
    // With the links counted, the order is away, the decomposed café, docs, empty, file.txt, link,
    // pipe. A cursor of 2 therefore passes away and the café name and gives docs.
    EXPECT_EQ(namesOf(all), (std::vector<std::string>{cafeNFD, "docs", "empty", "file.txt", "pipe"}));
    EXPECT_FALSE(all.nextCursor);
    // A listed entry is what a lookup of its name gives: the same node and the same attributes.
    for (const auto& entry : all.entries)
        EXPECT_EQ(entry, store->lookup(entry.name, root)) << entry.name;
    // Positions still count the links: the third position is "empty" whichever entries are left out.
    EXPECT_EQ(namesOf(store->enumerate(root, DriveDirectoryCursor{2}, 1)), std::vector<std::string>{"docs"});
    // One entry at a time, as the NFS server reads a folder: a link takes no page of its own (the next
    // name fills it), so no page comes back empty before the end and every entry comes once.
    std::vector<std::string> paged;
    std::optional<DriveDirectoryCursor> cursor;
    do {
        const DriveDirectoryPage page = store->enumerate(root, cursor, 1);
        // Stops the test before entries[0] is read from an empty page. The case that matters is
        // the page after file.txt, which begins at link and has to go on to pipe.
        ASSERT_EQ(page.entries.size(), 1u) << "an empty page before the end, after " << paged.size();
        paged.push_back(page.entries[0].name);
        cursor = page.nextCursor;
    } while (cursor);
    EXPECT_EQ(paged, namesOf(all));

    const DriveNodeID pipe = id("pipe");
    for (DriveOpenMode mode : {DriveOpenMode::read(), DriveOpenMode::readWrite()}) {
        // Opening a FIFO normally waits for its other end, so the attempt runs on a thread of its
        // own and a blocking store fails the test without hanging it.
        auto opened =
            std::async(std::launch::async, [&] { return errorOf([&] { store->open(pipe, mode); }); });
        if (opened.wait_for(testsupport::defaultWaitBound) != std::future_status::ready) {
            // Let the blocked open go before failing.
            const int writer = ::open((served.share / "pipe").c_str(), O_RDWR | O_NONBLOCK);
            // On Linux this open does not block and supplies the missing other end, which lets the
            // stuck open return. It has to come first, since the future's destructor would wait
            // for that thread forever.
            opened.wait();
            ::close(writer);
            FAIL() << "opening a pipe blocked";
        }
        EXPECT_EQ(opened.get(), Kind::unsupported);
    }
}

// Between finding an item and acting on it, a directory on the way is swapped for a link to a
// folder outside the share holding a look-alike of the item: nothing outside may change.
TEST_F(LocalFolderStore, ASwapOfADirectoryForALinkBetweenFindingAndActingChangesNothingOutside) {
    // Names a file call to interrupt and how many such calls to let through first. With fstatAt
    // and a skip of 1, the swap happens just before the second one.
    struct Case {
        const char* what;
        platform::FileCalls::Call before;
        int skip;
        std::function<void(LocalFolderDriveStore&, DriveNodeID inner, DriveNodeID target)> act;
    };
    const Case cases[] = {
        {"set an attribute, swapped before the walk", platform::FileCalls::Call::openAt, 0,
         [](LocalFolderDriveStore& s, DriveNodeID, DriveNodeID target) {
             s.setExtendedAttribute("owned", bytesOf("x"), target);
         }},
        {"remove, swapped before the walk", platform::FileCalls::Call::openAt, 0,
         [](LocalFolderDriveStore& s, DriveNodeID inner, DriveNodeID) { s.remove("target.txt", inner); }},
        {"remove, swapped after the item's path was taken", platform::FileCalls::Call::fstatAt, 1,
         [](LocalFolderDriveStore& s, DriveNodeID inner, DriveNodeID) { s.remove("target.txt", inner); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Earlier cases leave inner as a link and the real folder as inner.moved. remove_all
        // deletes a link itself and does not follow it, so the order of these removals does not
        // matter.
        fs::remove_all(served.share / "inner");
        fs::remove_all(served.share / "inner.moved");
        fs::remove_all(served.outside);
        fs::create_directories(served.outside);
        served.writeFile("inner/target.txt", "inside");
        std::ofstream(served.outside / "target.txt") << "outside";
        // Both identifiers are obtained before the hook is installed, so these lookups neither
        // trigger the swap nor use up its skip count.
        const DriveNodeID inner = id("inner");
        const DriveNodeID target = id("target.txt", inner);
        served.files->beforeCall(
            c.before,
            [&] {
                // The real folder moves aside and its name becomes a link, so the path
                // inner/target.txt now leads to the look-alike outside the share.
                fs::rename(served.share / "inner", served.share / "inner.moved");
                fs::create_directory_symlink(served.outside, served.share / "inner");
            },
            c.skip);
        const size_t trashed = served.trashedItems().size();
        // The store must notice the link on the way and answer notFound, whatever moment the swap
        // came at.
        EXPECT_EQ(errorOf([&] { c.act(*store, inner, target); }), Kind::notFound);
        EXPECT_EQ(served.trashedItems().size(), trashed);
        EXPECT_TRUE(fs::exists(served.outside / "target.txt"));
        // A negative result means the attribute is not on the outside file, so the first case did
        // not write through the link.
        EXPECT_LT(::getxattr((served.outside / "target.txt").c_str(), "user.owned", nullptr, 0), 0);
        // The real item is untouched in the folder that was moved aside: a refused removal takes
        // neither of the two files.
        EXPECT_TRUE(fs::exists(served.share / "inner.moved" / "target.txt"));
    }
}

}  // namespace
}  // namespace ferrovel
