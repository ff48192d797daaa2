// Directories, names and locks through libnfs against the server on loopback: listings over many
// replies, mkdir, rename and unlink reaching the store, locks between two clients, and a long scripted
// run checked step by step against the same steps applied straight to a second store.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nfsc/libnfs.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <random>
#include <set>

#include "FerrovelDriveLegacySpike/NFS4/NFS4AppleDouble.h"
#include "FerrovelDriveLegacySpike/tests/LoopbackNFSServerTestSupport.h"
#include "FerrovelDriveMountKit/Store/DriveStoreSnapshot.h"

namespace ferrovel {
namespace {

using testing::NFSClient;

// Drives a server on loopback through libnfs and checks what reaches the store behind it. The
// fixture starts the server at the first mount and lets later clients share its port, while nodeAt
// looks into the store directly, past the protocol. The single tests cover listings, changes to
// names, split shares and locks. OracleRun then sends random steps through the client and repeats
// them on a second store, so both must start from equal contents and get the same steps in the
// same order.
class LoopbackNFSServerNamespace : public testing::LoopbackNFSServerFixture {
protected:
    // Starts the server and mounts one client, named as given.
    std::unique_ptr<NFSClient> mount(const std::string& name = "namespace") {
        // A port of 0 means the server isn't running yet. The second client of a test skips the
        // start and joins the same server.
        if (!port)
            port = server->start(std::nullopt).nfs;
        auto client = std::make_unique<NFSClient>(url(port, server->exportPath()), name);
        // Not fatal, since a fatal check can't be used in a function that returns a value; the
        // caller gets the client even if mounting failed.
        EXPECT_TRUE(client->mounted()) << client->error();
        return client;
    }
    // Walks down from the root one name at a time; an empty path gives the root, and a missing
    // name throws from lookup.
    DriveNodeID nodeAt(const std::vector<std::string>& path) {
        DriveNodeID n = store->root();
        for (const auto& name : path)
            n = store->lookup(name, n).id;
        return n;
    }
    uint16_t port = 0;
};

TEST_F(LoopbackNFSServerNamespace, ListingsSpanManyRepliesAndHideSideFileNames) {
    auto client = mount();
    const auto design = client->list("Design");
    ASSERT_TRUE(design) << nfs_get_error(client->context());
    EXPECT_EQ(design->size(), 10'002u);
    // A set drops repeats, so an entry sent twice where one reply ends and the next begins would
    // make it smaller than the list.
    const std::set<std::string> distinct(design->begin(), design->end());
    EXPECT_EQ(distinct.size(), design->size());
    EXPECT_TRUE(distinct.contains("hello.txt"));
    EXPECT_TRUE(std::none_of(design->begin(), design->end(),
                             [](const std::string& n) { return n.starts_with("._"); }));

    // Store entries named like side files are never listed: a directory of a, ._a and b lists a and b.
    const DriveNodeID docs = nodeAt({"Client Docs"});
    // Made straight in the store, because the server refuses names that start with "._" from a
    // client.
    const DriveNodeID mixed = store->createDirectory("mixed", docs).id;
    for (const char* name : {"a", "._a", "b"})
        store->createFile(name, mixed);
    auto mixedNames = client->list("Client Docs/mixed");
    ASSERT_TRUE(mixedNames);
    // Sorted first, so the check doesn't depend on the order in which the server lists entries.
    std::sort(mixedNames->begin(), mixedNames->end());
    EXPECT_EQ(*mixedNames, (std::vector<std::string>{"a", "b"}));
}

TEST_F(LoopbackNFSServerNamespace, MkdirRenameAndUnlinkChangeTheStore) {
    auto client = mount();
    nfs_context* nfs = client->context();
    const DriveNodeID docs = nodeAt({"Client Docs"});
    ASSERT_EQ(nfs_mkdir(nfs, "Client Docs/made"), 0) << nfs_get_error(nfs);
    EXPECT_EQ(store->lookup("made", docs).attributes.kind, DriveNodeKind::directory);
    EXPECT_EQ(nfs_mkdir(nfs, "Client Docs/made"), -EEXIST);
    EXPECT_EQ(nfs_mkdir(nfs, "Client Docs/._x"), -EINVAL);
    // The error code alone wouldn't show that nothing was created, so the store is asked as well.
    EXPECT_THROW(store->lookup("._x", docs), DriveStoreError);

    ASSERT_EQ(nfs_rename(nfs, "Client Docs/notes.txt", "Client Docs/made/moved.txt"), 0)
        << nfs_get_error(nfs);
    EXPECT_THROW(store->lookup("notes.txt", docs), DriveStoreError);
    // Taken while the directory exists, so the lookup after the unlink can still search inside it.
    const DriveNodeID made = store->lookup("made", docs).id;
    EXPECT_EQ(store->lookup("moved.txt", made).attributes.kind, DriveNodeKind::file);
    EXPECT_EQ(nfs_rename(nfs, "Client Docs/made/moved.txt", "Client Docs/._moved.txt"), -EINVAL);

    // The directory still holds moved.txt, so removal must fail here and succeed once the file is
    // unlinked.
    EXPECT_EQ(nfs_rmdir(nfs, "Client Docs/made"), -ENOTEMPTY);
    ASSERT_EQ(nfs_unlink(nfs, "Client Docs/made/moved.txt"), 0) << nfs_get_error(nfs);
    EXPECT_THROW(store->lookup("moved.txt", made), DriveStoreError);
    ASSERT_EQ(nfs_rmdir(nfs, "Client Docs/made"), 0) << nfs_get_error(nfs);
    EXPECT_THROW(store->lookup("made", docs), DriveStoreError);
    EXPECT_EQ(nfs_unlink(nfs, "Client Docs/gone.txt"), -ENOENT);
}

TEST_F(LoopbackNFSServerNamespace, RenamesBetweenSplitSharesAreCrossDevice) {
    // Has to come before mount, which starts the server.
    rebuild(LoopbackNFSServer::makeMountSecret(), true);
    auto client = mount();
    nfs_context* nfs = client->context();
    EXPECT_EQ(nfs_rename(nfs, "Design/hello.txt", "Client Docs/hello.txt"), -EXDEV);
    // The refused rename must leave the source in place with its 20 bytes.
    EXPECT_EQ(store->lookup("hello.txt", nodeAt({"Design"})).attributes.size, 20u);
    // Within one share a rename still goes through, into a directory made below it.
    ASSERT_EQ(nfs_mkdir(nfs, "Design/sub"), 0) << nfs_get_error(nfs);
    EXPECT_EQ(nfs_rename(nfs, "Design/hello.txt", "Design/sub/hello.txt"), 0) << nfs_get_error(nfs);
    EXPECT_EQ(store->lookup("hello.txt", nodeAt({"Design", "sub"})).attributes.size, 20u);
}

// Both files are freshly opened, so their offsets are 0 and a count of 10 means bytes 0 to 9. The
// checks on the second client accept any error, as long as the lock or test isn't granted.
TEST_F(LoopbackNFSServerNamespace, LocksHoldBetweenClientsAndAnOwnerMayTestItsOwnRange) {
    auto a = mount("lock holder");
    auto b = mount("lock seeker");
    struct nfsfh* fa = nullptr;
    struct nfsfh* fb = nullptr;
    // Opened for writing as well, because lockf takes a write lock.
    ASSERT_EQ(nfs_open(a->context(), "Design/hello.txt", O_RDWR, &fa), 0) << nfs_get_error(a->context());
    ASSERT_EQ(nfs_open(b->context(), "Design/hello.txt", O_RDWR, &fb), 0) << nfs_get_error(b->context());

    ASSERT_EQ(nfs_lockf(a->context(), fa, NFS4_F_TLOCK, 10), 0) << nfs_get_error(a->context());
    EXPECT_NE(nfs_lockf(b->context(), fb, NFS4_F_TLOCK, 10), 0);
    EXPECT_NE(nfs_lockf(b->context(), fb, NFS4_F_TEST, 10), 0);
    // Testing its own range twice neither refuses the holder nor loosens its lock.
    EXPECT_EQ(nfs_lockf(a->context(), fa, NFS4_F_TEST, 10), 0) << nfs_get_error(a->context());
    EXPECT_EQ(nfs_lockf(a->context(), fa, NFS4_F_TEST, 10), 0) << nfs_get_error(a->context());
    // Repeated after the holder's two tests to show that they didn't release or replace its lock.
    EXPECT_NE(nfs_lockf(b->context(), fb, NFS4_F_TLOCK, 10), 0);
    // A count of 0 reaches the end of the file, which overlaps the held range.
    EXPECT_NE(nfs_lockf(b->context(), fb, NFS4_F_TLOCK, 0), 0);

    // The holder never unlocks; closing the file has to free the range, or the next lock would be
    // refused.
    ASSERT_EQ(nfs_close(a->context(), fa), 0) << nfs_get_error(a->context());
    EXPECT_EQ(nfs_lockf(b->context(), fb, NFS4_F_TLOCK, 10), 0) << nfs_get_error(b->context());
    EXPECT_EQ(nfs_lockf(b->context(), fb, NFS4_F_ULOCK, 10), 0) << nfs_get_error(b->context());
    EXPECT_EQ(nfs_close(b->context(), fb), 0);
}

// One scripted step applied both through libnfs and straight to the oracle store.
class OracleRun {
public:
    // The client context and the oracle are borrowed and must outlive the run. The seed fixes the
    // sequence of steps, so a failure can be repeated.
    OracleRun(nfs_context* nfs, InMemoryDriveStore& oracle, uint64_t seed)
        : nfs_(nfs), oracle_(oracle), random_(seed) {}

    // The run's folders, files and the side files written, all below one folder of "Client Docs".
    void step(int index) {
        // Ten equally likely kinds, of which 0 and 1 both write, so about one step in five is a
        // write. Kinds that need a file do nothing while there is none, though the step still
        // counts.
        const int kind = pick(0, 9);
        SCOPED_TRACE("step " + std::to_string(index) + " kind " + std::to_string(kind));
        switch (kind) {
            case 0:
            case 1:
                writeFile(existingOrNewFile());
                break;
            case 2:
                if (!files_.empty())
                    truncateFile(any(files_));
                break;
            case 3:
                if (!files_.empty())
                    renameFile(any(files_));
                break;
            case 4:
                if (!files_.empty())
                    removeFile(any(files_));
                break;
            case 5:
                makeDirectory();
                break;
            case 6:
                removeDirectory();
                break;
            case 7:
                if (!files_.empty())
                    writeSideFile(any(files_));
                break;
            case 8:
                if (!files_.empty())
                    compareRead(any(files_));
                break;
            case 9:
                compareListing(any(directories_));
                break;
        }
    }
    // Goes over all paths still on record, including those no random comparison happened to pick.
    void compareEverything() {
        for (const auto& directory : directories_)
            compareListing(directory);
        for (const auto& file : files_)
            compareRead(file);
    }

private:
    // The generator gives the same numbers everywhere, but the distribution is left to the
    // standard library, so the same seed may give other steps with another library.
    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
    template <class Set>
    std::string any(const Set& set) {
        // The set must not be empty, or the upper bound would be -1. Sets iterate in sorted order,
        // which keeps the choice repeatable.
        auto it = set.begin();
        std::advance(it, pick(0, static_cast<int>(set.size()) - 1));
        return *it;
    }
    std::string existingOrNewFile() {
        // With files on record, a draw of 1 or 2 out of 0 to 2 picks one of them, so about two
        // writes in three hit an existing file.
        if (!files_.empty() && pick(0, 2) > 0)
            return any(files_);
        return any(directories_) + "/f" + std::to_string(counter_++);
    }
    // Splits at the last slash: "Client Docs/run/f7" gives "Client Docs/run" and "f7". The path
    // must contain a slash.
    static std::pair<std::string, std::string> split(const std::string& path) {
        const size_t slash = path.rfind('/');
        return {path.substr(0, slash), path.substr(slash + 1)};
    }
    DriveNodeID oracleNode(const std::string& path) {
        DriveNodeID n = oracle_.root();
        size_t at = 0;
        // For "Client Docs/run" the first slash is at 11, so "Client Docs" is looked up and at
        // becomes 12. No slash follows, so the end, 15, is used for "run", and at becomes 16,
        // which ends the loop.
        while (at <= path.size()) {
            const size_t slash = std::min(path.find('/', at), path.size());
            n = oracle_.lookup(path.substr(at, slash - at), n).id;
            at = slash + 1;
        }
        return n;
    }
    Bytes randomBytes(size_t n) {
        Bytes b(n);
        for (auto& byte : b)
            byte = static_cast<uint8_t>(random_());
        return b;
    }

    void writeFile(const std::string& path) {
        const auto [parent, name] = split(path);
        // The offset may lie past the end of the file, so both stores must also agree on what
        // fills the gap.
        const uint64_t offset = static_cast<uint64_t>(pick(0, 20'000));
        const Bytes data = randomBytes(static_cast<size_t>(pick(1, 9'000)));
        struct nfsfh* fh = nullptr;
        // libnfs 4.0 creates every O_CREAT open exclusively, so an existing file is opened without it.
        const int flags = files_.contains(path) ? O_WRONLY : O_WRONLY | O_CREAT;
        ASSERT_EQ(nfs_open2(nfs_, path.c_str(), flags, 0644, &fh), 0) << path << ": " << nfs_get_error(nfs_);
        // The client sends pieces of up to 3'072 bytes, 9'000 becoming 3'072, 3'072 and 2'856,
        // while the oracle gets one write. The results must not differ.
        for (size_t at = 0; at < data.size(); at += 3'072) {
            const size_t n = std::min<size_t>(3'072, data.size() - at);
            // A fatal check leaves just this helper; the test's loop looks for the failure and
            // stops the run.
            ASSERT_EQ(nfs_pwrite(nfs_, fh, offset + at, n, data.data() + at), static_cast<int>(n));
        }
        ASSERT_EQ(nfs_close(nfs_, fh), 0);

        DriveNodeID node;
        try {
            node = oracle_.lookup(name, oracleNode(parent)).id;
        } catch (const DriveStoreError&) {
            node = oracle_.createFile(name, oracleNode(parent)).id;
        }
        const DriveHandleID h = oracle_.open(node, DriveOpenMode::write());
        oracle_.write(h, offset, data);
        oracle_.close(h);
        files_.insert(path);
    }
    void truncateFile(const std::string& path) {
        // May shrink a file or grow it, so this covers cutting off data as well as extending with
        // a hole.
        const uint64_t size = static_cast<uint64_t>(pick(0, 12'000));
        ASSERT_EQ(nfs_truncate(nfs_, path.c_str(), size), 0) << path << ": " << nfs_get_error(nfs_);
        DriveAttributeUpdate update;
        update.size = size;
        oracle_.setAttributes(update, oracleNode(path));
    }
    void renameFile(const std::string& path) {
        const auto [parent, name] = split(path);
        // The counter makes the target name new, so a rename here doesn't replace an existing
        // entry. The target folder may be the one the file is already in.
        const std::string target = any(directories_) + "/r" + std::to_string(counter_++);
        const auto [targetParent, targetName] = split(target);
        ASSERT_EQ(nfs_rename(nfs_, path.c_str(), target.c_str()), 0) << path << ": " << nfs_get_error(nfs_);
        oracle_.rename(oracleNode(parent), name, oracleNode(targetParent), targetName);
        // The record changes after both sides have succeeded, so later steps pick just paths that
        // exist in both stores.
        files_.erase(path);
        files_.insert(target);
    }
    void removeFile(const std::string& path) {
        const auto [parent, name] = split(path);
        ASSERT_EQ(nfs_unlink(nfs_, path.c_str()), 0) << path << ": " << nfs_get_error(nfs_);
        oracle_.remove(name, oracleNode(parent));
        files_.erase(path);
    }
    void makeDirectory() {
        const std::string path = any(directories_) + "/d" + std::to_string(counter_++);
        const auto [parent, name] = split(path);
        ASSERT_EQ(nfs_mkdir(nfs_, path.c_str()), 0) << path << ": " << nfs_get_error(nfs_);
        oracle_.createDirectory(name, oracleNode(parent));
        directories_.insert(path);
    }
    // Removes a directory; one that still holds something must be refused on both sides alike.
    void removeDirectory() {
        if (directories_.size() < 2)
            return;
        std::string path = any(directories_);
        // The run's root stays, so directories_ is never empty and any can draw from it.
        if (path == root_)
            return;
        const auto [parent, name] = split(path);
        const int served = nfs_rmdir(nfs_, path.c_str());
        bool removed = true;
        try {
            // The oracle decides what is right: it throws if the directory holds something, and
            // the server's answer is then measured against that.
            oracle_.remove(name, oracleNode(parent));
        } catch (const DriveStoreError& e) {
            ASSERT_EQ(e.kind(), DriveStoreError::Kind::directoryNotEmpty);
            removed = false;
        }
        ASSERT_EQ(served == 0, removed) << path << ": " << nfs_get_error(nfs_);
        // Only an empty directory gets here, so no recorded file or folder can lie below the
        // erased path.
        if (removed)
            directories_.erase(path);
        else
            EXPECT_EQ(served, -ENOTEMPTY);
    }
    void writeSideFile(const std::string& path) {
        const auto [parent, name] = split(path);
        NFS4ExtendedAttributes attributes;
        const int count = pick(0, 3);
        // Names come from six choices, so a repeated draw overwrites the earlier value and the set
        // may hold fewer than count attributes.
        for (int i = 0; i < count; ++i)
            attributes["com.example.a" + std::to_string(pick(0, 5))] =
                randomBytes(static_cast<size_t>(pick(1, 4'000)));
        const std::string sidePath = parent + "/._" + name;
        if (const auto image = NFS4AppleDouble::sideFile(attributes)) {
            struct nfsfh* fh = nullptr;
            // Opened without O_CREAT: the side file has to be there for any existing file, even
            // though nothing created it and listings leave it out.
            ASSERT_EQ(nfs_open(nfs_, sidePath.c_str(), O_WRONLY, &fh), 0)
                << sidePath << ": " << nfs_get_error(nfs_);
            for (size_t at = 0; at < image->size(); at += 3'072) {
                const size_t n = std::min<size_t>(3'072, image->size() - at);
                ASSERT_EQ(nfs_pwrite(nfs_, fh, at, n, image->data() + at), static_cast<int>(n));
            }
            ASSERT_EQ(nfs_close(nfs_, fh), 0);
        } else {
            // With no image to write, cutting the side file to zero length has to clear the
            // attributes on the server.
            ASSERT_EQ(nfs_truncate(nfs_, sidePath.c_str(), 0), 0) << sidePath << ": " << nfs_get_error(nfs_);
        }
        const DriveNodeID node = oracleNode(path);
        // A side file stands for the whole set of attributes, so the old ones go before the new
        // ones are set; merging would keep names that the server has dropped.
        for (const auto& old : oracle_.listExtendedAttributes(node))
            oracle_.removeExtendedAttribute(old, node);
        for (const auto& [attribute, value] : attributes)
            oracle_.setExtendedAttribute(attribute, value, node);
    }
    void compareRead(const std::string& path) {
        const DriveNodeID node = oracleNode(path);
        EXPECT_EQ(testing::readAll(nfs_, path), testing::storeBytes(oracle_, node)) << path;
    }
    void compareListing(const std::string& path) {
        std::vector<std::string> expected;
        std::optional<DriveDirectoryCursor> cursor;
        // The page without a next cursor is the last one, so even an empty directory is asked
        // once.
        do {
            const DriveDirectoryPage page = oracle_.enumerate(oracleNode(path), cursor, 4'096);
            for (const auto& entry : page.entries)
                expected.push_back(entry.name);
            cursor = page.nextCursor;
        } while (cursor);
        struct nfsdir* dir = nullptr;
        ASSERT_EQ(nfs_opendir(nfs_, path.c_str(), &dir), 0) << path << ": " << nfs_get_error(nfs_);
        std::vector<std::string> listed;
        while (struct nfsdirent* entry = nfs_readdir(nfs_, dir)) {
            const std::string name = entry->name;
            // The client also reports the directory itself and its parent, which the store's pages
            // are not expected to contain.
            if (name != "." && name != "..")
                listed.push_back(name);
        }
        nfs_closedir(nfs_, dir);
        // Both lists are sorted because the test compares which names exist, not their order.
        // Repeats stay in, so a name listed twice still fails.
        std::sort(listed.begin(), listed.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(listed, expected) << path;
    }

    nfs_context* nfs_;
    InMemoryDriveStore& oracle_;
    std::mt19937_64 random_;
    // Must stay declared above directories_, whose initialiser reads it.
    const std::string root_ = "Client Docs/run";

public:
    std::set<std::string> directories_{root_};
    std::set<std::string> files_;
    // Shared by new files, renamed files and new folders and never lowered, so no name is used
    // twice in a run.
    int counter_ = 0;
};

TEST_F(LoopbackNFSServerNamespace, AScriptedRunLeavesTheStoreAsTheOracleHasIt) {
    auto client = mount("oracle run");
    InMemoryDriveStore oracle(DriveFixtureSeed::compatibility);
    ASSERT_EQ(nfs_mkdir(client->context(), "Client Docs/run"), 0) << nfs_get_error(client->context());
    // The starting folder is made on both sides by hand, since the steps assume that it exists.
    oracle.createDirectory("run", oracle.lookup("Client Docs", oracle.root()).id);

    OracleRun run(client->context(), oracle, 126);
    // Stops at the first fatal failure, because the two stores may differ from then on and later
    // mismatches would say nothing new.
    for (int i = 0; i < 400 && !HasFatalFailure(); ++i)
        run.step(i);
    ASSERT_FALSE(HasFatalFailure());
    run.compareEverything();
    // Guards against a run that does next to nothing. In 400 steps one expects about 40 renames,
    // 40 new folders and 27 new files, or roughly 107 names.
    EXPECT_GT(run.counter_, 50);
    // Compares the two stores directly, without the client, so a difference that listings and
    // reads can't show may still be found.
    EXPECT_EQ(takeDriveStoreSnapshot(*store), takeDriveStoreSnapshot(oracle));
}

}  // namespace
}  // namespace ferrovel
