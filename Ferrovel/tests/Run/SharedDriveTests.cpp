// The shared drive as a person uses it, between two copies of the program: A shares two folders, the
// two are paired through both screens, and B's "Ferrovel Drive" shows A's folders. This machine's
// kernel has no NFS client, so a stand-in takes the mount tool's place and holds B's mount call open;
// while it is held, B's volume is read and written through B's loopback NFS server with libnfs, down
// the drive channel to A's folders on disk. Then the call fails as the real tool fails here, and B's
// Quick Share card says so and offers Retry.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "Ferrovel/tests/Run/SharedDriveRig.h"
#include "FerrovelCore/Support/UnicodeText.h"
#include "testsupport/ChildProcesses.h"
#include "testsupport/Wait.h"

using namespace ferrovel;
using namespace ferrovel::runtest;
using namespace std::chrono_literals;

namespace {

constexpr int nfs4ErrBadName = 10041;
constexpr int nfs4ErrNameTooLong = 63;

std::set<std::string> asSet(const std::optional<std::vector<std::string>>& names) {
    return names ? std::set<std::string>(names->begin(), names->end()) : std::set<std::string>{};
}

// Each test starts the two afresh, with A's shares, and pairs them; a failure keeps both screens and
// both logs.
struct SharedDrive : ::testing::Test, SharedDriveRig {
    void SetUp() override {
        ASSERT_EQ(startSharing(), "");
        ASSERT_TRUE(standInB.waitForCallAfter(0)) << "B did not mount at start:\n" << b->program->output();
    }
    void TearDown() override {
        if (HasFailure())
            ADD_FAILURE() << keepForFailure(::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A call still held is let go, so B's quit does not wait on it.
        standInB.disarm();
        if (a || b) {
            EXPECT_EQ(stop(), "");
        }
        a.reset();
        b.reset();
        EXPECT_EQ(testsupport::childProcesses(), std::vector<pid_t>{});
    }
};

// Where the kernel has an NFS client and the test runs as root, the real mount tool mounts B's drive.
struct SharedDriveKernel : SharedDrive {
    void SetUp() override {
        if (const std::string missing = kernelClientMissing(); !missing.empty())
            GTEST_SKIP() << "no kernel NFS mount here: " << missing;
        standInForB = false;
        ASSERT_EQ(startSharing(), "");
    }
};

// A broadcast name a peer should never be able to use against B: path pieces and markup.
struct SharedDriveNames : SharedDrive {
    SharedDriveNames() {
        nameOfA = "../<b>A</b>/" + std::to_string(::getpid());
        sharedFileBytes = 4096;
    }
};

}  // namespace

// Through B's volume: the root, A's folder and its shares listed; A's 10 MiB file read byte-exact; a
// 4 MiB file written in 3,072-byte pieces, renamed and removed, each seen in A's folder on disk; and
// nothing outside what A shares reachable or changed. Then the held call fails: B's card shows the
// failure, B's server is gone, and Retry mounts again.
TEST_F(SharedDrive, APeersFoldersThroughBsDriveAndNothingElse) {
    const auto first = MountCall::of(standInB.calls().at(0));
    ASSERT_TRUE(first) << standInB.calls().at(0).dump();
    EXPECT_EQ(first->mountPoint, (b->desktop.home.path() / "Ferrovel Drive").string());
    EXPECT_TRUE(testsupport::waitFor([&] { return testsupport::refusesConnections(first->port); }, 20s))
        << "B's server outlived the failed mount at start";
    const auto homeBefore = homeOfAOutsideTheShares();

    ASSERT_EQ(pairThroughTheWindows(), "");
    // Once B has A's manifest its card lists A, and the mounts the new channel set off have failed.
    ASSERT_EQ(expectDeviceShownOnB(a->name), "");
    std::string failed;
    const auto held = heldMountAfterRetry(failed);
    ASSERT_TRUE(held) << failed;
    const auto windowOpened = std::chrono::steady_clock::now();
    ferrovel::testing::NFSClient nfs(held->url(), "ferrovel-shared-drive-test");
    ASSERT_TRUE(nfs.mounted()) << nfs.error() << " on " << held->url();
    nfs_context* ctx = nfs.context();
    const std::string device = deviceFolderOfA();
    const std::string projects = device + "/" + writableShare;
    const std::string reference = device + "/" + readOnlyShare;

    // A's shares come over the drive channel once B has A's manifest.
    std::set<std::string> root;
    EXPECT_TRUE(
        testsupport::waitFor([&] { return (root = asSet(nfs.list("/"))).count(device.substr(1)); }, 15s));
    EXPECT_EQ(root, (std::set<std::string>{"Incoming", device.substr(1)}));
    EXPECT_EQ(asSet(nfs.list(device)), (std::set<std::string>{writableShare, readOnlyShare}));
    const auto listed = nfs.list(projects);
    ASSERT_TRUE(listed);
    const std::vector<std::string>& files = *listed;
    std::string decomposedListed;
    for (const auto& name : files)
        if (UnicodeText::canonicallyEqual(name, decomposedName))
            decomposedListed = name;
    EXPECT_FALSE(decomposedListed.empty()) << "the decomposed name is not listed";
    EXPECT_EQ(std::count(files.begin(), files.end(), std::string(bigFile)), 1);
    EXPECT_EQ(std::count(files.begin(), files.end(), std::string("Nested")), 1);
    EXPECT_EQ(std::count(files.begin(), files.end(), std::string(linkName)), 0)
        << "the link to a folder outside the share is listed";
    EXPECT_EQ(files.size(), 3u);

    // Read byte-exact; written in pieces as small as Debian's libnfs can send, one at a time.
    EXPECT_EQ(sha256Hex(ferrovel::testing::readAll(ctx, projects + "/" + bigFile)),
              sha256Hex(fileBytes(writableOnA() / bigFile)));
    const Bytes written = patterned(4u << 20, 11);
    ASSERT_TRUE(writeThroughLibnfs(ctx, projects + "/written.bin", written, 3072, 1)) << nfs_get_error(ctx);
    EXPECT_EQ(sha256Hex(fileBytes(writableOnA() / "written.bin")), sha256Hex(written));
    ASSERT_EQ(nfs_rename(ctx, (projects + "/written.bin").c_str(), (projects + "/Nested/moved.bin").c_str()),
              0)
        << nfs_get_error(ctx);
    EXPECT_FALSE(std::filesystem::exists(writableOnA() / "written.bin"));
    EXPECT_EQ(sha256Hex(fileBytes(writableOnA() / "Nested" / "moved.bin")), sha256Hex(written));
    ASSERT_EQ(nfs_unlink(ctx, (projects + "/Nested/inner.txt").c_str()), 0) << nfs_get_error(ctx);
    EXPECT_FALSE(std::filesystem::exists(writableOnA() / "Nested" / "inner.txt"));

    // Nothing outside what is shared: the volume's root and A's folder hold only what the drive puts
    // there; "Incoming" is another volume; the link leads nowhere; bad names reach no folder.
    struct nfsfh* fh = nullptr;
    EXPECT_NE(nfs_creat(ctx, "/made-at-the-root.txt", 0644, &fh), 0);
    EXPECT_NE(nfs_mkdir(ctx, (device + "/made-beside-the-shares").c_str()), 0);
    EXPECT_NE(nfs_rename(ctx, (projects + "/" + bigFile).c_str(), ("/" + std::string(bigFile)).c_str()), 0);
    EXPECT_NE(nfs_rename(ctx, (projects + "/" + bigFile).c_str(), (device + "/" + bigFile).c_str()), 0);
    EXPECT_EQ(
        nfs_rename(ctx, (projects + "/" + bigFile).c_str(), ("/Incoming/" + std::string(bigFile)).c_str()),
        -EXDEV);
    EXPECT_NE(nfs_open(ctx, (projects + "/" + linkName + "/secret.txt").c_str(), O_RDONLY, &fh), 0);
    struct nfs_stat_64 st {};
    EXPECT_NE(nfs_stat64(ctx, (projects + "/" + linkName).c_str(), &st), 0);
    EXPECT_EQ(createFolderByRawName(ctx, held->exportPath, {device.substr(1), writableShare}, ".."),
              nfs4ErrBadName);
    EXPECT_EQ(createFolderByRawName(ctx, held->exportPath, {device.substr(1), writableShare}, "up/out"),
              nfs4ErrBadName);
    EXPECT_EQ(createFolderByRawName(ctx, held->exportPath, {device.substr(1), writableShare},
                                    std::string(256, 'n')),
              nfs4ErrNameTooLong);
    EXPECT_NE(nfs_creat(ctx, (reference + "/scribble.txt").c_str(), 0644, &fh), 0);
    EXPECT_NE(nfs_unlink(ctx, (reference + "/readme.txt").c_str()), 0);
    EXPECT_NE(nfs_rename(ctx, (reference + "/readme.txt").c_str(), (projects + "/readme.txt").c_str()), 0);
    EXPECT_EQ(asSet(nfs.list(projects)), (std::set<std::string>{bigFile, "Nested", decomposedListed}));
    EXPECT_EQ(homeOfAOutsideTheShares(), homeBefore) << "something outside A's shares changed";
    EXPECT_EQ(readFile(readOnlyOnA() / "readme.txt"), "look, don't touch\n");

    // All of it inside one mount window: the held call outlived the work (the driver ends it at 20 s).
    const auto windowMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                windowOpened)
                              .count();
    RecordProperty("mountWindowMs", std::to_string(windowMs));
    EXPECT_FALSE(testsupport::refusesConnections(held->port))
        << "B's mount window closed before the work through it was done (" << windowMs << " ms in)";

    // The verdict: the call fails as the tool fails on this kernel; B shows it and lets go of its server.
    standInB.release(held->number);
    EXPECT_EQ(expectFailureShownOnB(), "");
    EXPECT_TRUE(testsupport::waitFor([&] { return testsupport::refusesConnections(held->port); }, 20s))
        << "B's server still answers after the failed mount";
    // Retry opens a new mount window: the stand-in runs again, on a new server.
    const auto again = heldMountAfterRetry(failed);
    ASSERT_TRUE(again) << failed;
    EXPECT_GT(again->number, held->number);
    EXPECT_TRUE(ferrovel::testing::NFSClient(again->url(), "ferrovel-shared-drive-test-2").mounted());
    standInB.release(again->number);
    EXPECT_EQ(expectFailureShownOnB(), "");
}

// A peer whose broadcast name holds "/", ".." and markup: the name reaches B as one entry name, the
// pieces that cannot stand in one taken out. B's card shows it as plain text, markup and all, and
// B's volume lists it as that one folder.
TEST_F(SharedDriveNames, APeersOddNameIsOneCleanFolderAndPlainText) {
    ASSERT_EQ(pairThroughTheWindows(), "");
    const std::string cleaned = "..<b>A<b>" + std::to_string(::getpid());
    ASSERT_EQ(expectDeviceShownOnB(cleaned), "");
    std::string failed;
    const auto held = heldMountAfterRetry(failed);
    ASSERT_TRUE(held) << failed;
    ferrovel::testing::NFSClient nfs(held->url(), "ferrovel-shared-drive-names");
    ASSERT_TRUE(nfs.mounted()) << nfs.error();
    std::set<std::string> root;
    EXPECT_TRUE(testsupport::waitFor([&] { return (root = asSet(nfs.list("/"))).size() == 2; }, 15s));
    EXPECT_EQ(root, (std::set<std::string>{"Incoming", cleaned}));
    EXPECT_EQ(asSet(nfs.list("/" + cleaned)), (std::set<std::string>{writableShare, readOnlyShare}));
    standInB.release(held->number);
}

// The kernel leg: B's card reads mounted, A's folders are read and written with plain file calls at
// B's mount point, and quitting B unmounts the drive and removes the mount point it made.
TEST_F(SharedDriveKernel, BsMountPointServesAPeersFoldersUntilBQuits) {
    ASSERT_EQ(pairThroughTheWindows(), "");
    std::vector<AccessibleElement> card;
    ASSERT_TRUE(waitOnCardOfB(button("Open Ferrovel Drive in Finder"), card, 45s))
        << "B's card does not read mounted:\n"
        << AccessibleTree::describe(card);
    const auto mountPoint = b->desktop.home.path() / "Ferrovel Drive";
    const auto projects = mountPoint / a->name / writableShare;
    ASSERT_TRUE(testsupport::waitFor([&] { return std::filesystem::exists(projects / bigFile); }, 20s));
    EXPECT_EQ(sha256Hex(fileBytes(projects / bigFile)), sha256Hex(fileBytes(writableOnA() / bigFile)));
    const Bytes written = patterned(4u << 20, 13);
    std::ofstream(projects / "written.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(written.data()), static_cast<std::streamsize>(written.size()));
    EXPECT_EQ(sha256Hex(fileBytes(writableOnA() / "written.bin")), sha256Hex(written));
    std::filesystem::rename(projects / "written.bin", projects / "Nested" / "moved.bin");
    EXPECT_TRUE(std::filesystem::exists(writableOnA() / "Nested" / "moved.bin"));
    std::filesystem::remove(projects / "Nested" / "moved.bin");
    EXPECT_FALSE(std::filesystem::exists(writableOnA() / "Nested" / "moved.bin"));

    EXPECT_EQ(stop(), "");
    // The mount table writes a space in a path as \040.
    std::string listed = mountPoint.string();
    for (size_t at = listed.find(' '); at != std::string::npos; at = listed.find(' ', at))
        listed.replace(at, 1, "\\040");
    EXPECT_EQ(readFile("/proc/self/mounts").find(listed), std::string::npos)
        << "the drive is still mounted after B quit";
    EXPECT_FALSE(std::filesystem::exists(mountPoint)) << "B left the mount point it made";
    a.reset();
    b.reset();
}
