// The shared drive as a person uses it, between two copies of the program: A shares two folders, the
// two are paired through both screens, and B's "Ferrovel Drive" shows A's folders. Where the kernel
// has no NFS client a stand-in can take the mount tool's place and hold B's mount call open; while it
// is held, B's volume is read and written through B's loopback NFS server with libnfs, down the drive
// channel to A's folders on disk. Then the call fails as the real tool fails here, and B's Quick
// Share card says so and offers Retry. The FUSE leg mounts for real through the drive's FUSE client.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "Ferrovel/tests/Run/SharedDriveRig.h"
#include "FerrovelCore/Support/UnicodeText.h"
#include "platform/Foundation/Process.h"
#include "platform/Foundation/SystemTools.h"
#include "testsupport/ChildProcesses.h"
#include "testsupport/DriveFuseMount.h"
#include "testsupport/OpenFuseDevice.h"
#include "testsupport/ThrowawayUser.h"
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

// Everywhere else with FUSE, the drive's own FUSE client mounts B's drive (root or not).
struct SharedDriveFuseMount : SharedDrive {
    static std::filesystem::path mountProgram() {
        return std::filesystem::path(FERROVEL_PROGRAM).parent_path() / "ferrovel-drive-mount";
    }
    void SetUp() override {
        if (platform::kernelNFSMountUsable())
            GTEST_SKIP() << "the kernel's NFS client mounts the drive here";
        if (const auto why = platform::driveFUSEMountUnavailableReason(mountProgram()))
            GTEST_SKIP() << "no FUSE mount here: " << *why;
        standInForB = false;
        sharedFileBytes = 64u << 20;
        ASSERT_EQ(startSharing(), "");
    }
    // A FUSE client can outlive a B that failed or was killed: its mount goes with the test.
    void TearDown() override {
        const auto left = fuseMountPoint;
        SharedDrive::TearDown();
        if (!left.empty() && testsupport::mountAt(left)) {
            platform::runProcess({"fusermount3", "-u", "-z", left.string()});
            ADD_FAILURE() << "B's FUSE mount outlived B";
        }
    }
    std::filesystem::path fuseMountPoint;
    std::optional<MountTableEntry> mountOfB() const {
        return testsupport::mountAt(b->desktop.home.path() / "Ferrovel Drive");
    }
};

// B as a normal user runs it: B's desktop, buses and program are a throwaway user's, made for the
// test (as root), and /dev/fuse is open to that user for the run, as a desktop's is.
struct SharedDriveFuseMountAsAUser : SharedDriveFuseMount {
    void SetUp() override {
        std::string whyNot;
        user = testsupport::ThrowawayUser::make(whyNot);
        if (!user)
            GTEST_SKIP() << "no throwaway user for B: " << whyNot;
        if (!testsupport::ThrowawayUser::canRunAsAnother())
            GTEST_SKIP() << "setpriv is missing: B cannot run as another user";
        device.emplace();
        if (!testsupport::OpenFuseDevice::openToAll())
            GTEST_SKIP() << "/dev/fuse cannot be opened to B's user";
        userOfB = user.get();
        SharedDriveFuseMount::SetUp();
    }
    // A shell script run as B's user, with its arguments; its output and status.
    platform::ProcessResult asUserOfB(const std::string& script, const std::vector<std::string>& arguments) const {
        std::vector<std::string> command{"/bin/sh", "-c", script, "sh"};
        command.insert(command.end(), arguments.begin(), arguments.end());
        return platform::runProcess(user->asThisUser(command));
    }
    // The super options of the mount at the path, as /proc/self/mountinfo gives them; empty when none.
    static std::string superOptionsAt(const std::filesystem::path& path) {
        std::string listed = path.string();
        for (size_t at = listed.find(' '); at != std::string::npos; at = listed.find(' ', at))
            listed.replace(at, 1, "\\040");
        std::istringstream lines(readFile("/proc/self/mountinfo"));
        for (std::string line; std::getline(lines, line);) {
            std::istringstream fields(line);
            std::string id, parent, device, root, mountPoint;
            fields >> id >> parent >> device >> root >> mountPoint;
            const size_t dash = line.find(" - ");
            if (mountPoint != listed || dash == std::string::npos)
                continue;
            std::istringstream after(line.substr(dash + 3));
            std::string type, source, options;
            after >> type >> source >> options;
            return options;
        }
        return {};
    }
    // Declared first, so the user goes after the device is put back and after B and all it started.
    std::unique_ptr<testsupport::ThrowawayUser> user;
    std::optional<testsupport::OpenFuseDevice> device;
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
    const auto windowMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - windowOpened)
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
// pieces that cannot stand in one taken out. B's card shows the Mac by its broadcast name, as
// plain text, markup and all, and B's volume lists it as that one clean folder.
TEST_F(SharedDriveNames, APeersOddNameIsOneCleanFolderAndPlainText) {
    ASSERT_EQ(pairThroughTheWindows(), "");
    const std::string cleaned = "..<b>A<b>" + std::to_string(::getpid());
    ASSERT_EQ(expectDeviceShownOnB(*nameOfA), "");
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
    ASSERT_TRUE(waitOnCardOfB(button("Open Ferrovel Drive in the file manager"), card, 45s))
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

// The FUSE leg, as a person uses the drive: B's card reads mounted and its mount is the FUSE
// client's; A's two folders and nothing else show at B's mount point; 64 MiB are read and copied in
// with plain file calls, moved and removed as A's folder on disk shows; A killed in the middle of a
// read gives the reader an error within the soft time-out, and the drive comes back by itself when A
// starts again; quitting B leaves no FUSE mount behind.
TEST_F(SharedDriveFuseMount, BsFuseMountServesAPeersFoldersAndNothingElseUntilBQuits) {
    ASSERT_EQ(pairThroughTheWindows(), "");
    std::vector<AccessibleElement> card;
    ASSERT_TRUE(waitOnCardOfB(button("Open Ferrovel Drive in the file manager"), card, 45s))
        << "B's card does not read mounted:\n"
        << AccessibleTree::describe(card);
    const auto mountPoint = b->desktop.home.path() / "Ferrovel Drive";
    fuseMountPoint = mountPoint;
    const auto mounted = mountOfB();
    ASSERT_TRUE(mounted);
    EXPECT_EQ(mounted->filesystemType, "fuse.ferrovel-drive");
    const auto device = mountPoint / deviceFolderOfA().substr(1);
    const auto projects = device / writableShare;
    ASSERT_TRUE(testsupport::waitFor([&] { return std::filesystem::exists(projects / bigFile); }, 20s));

    std::set<std::string> shares;
    for (const auto& entry : std::filesystem::directory_iterator(device))
        shares.insert(entry.path().filename().string());
    EXPECT_EQ(shares, (std::set<std::string>{writableShare, readOnlyShare}));
    EXPECT_FALSE(std::filesystem::exists(projects / linkName)) << "the link out of the share is reachable";
    EXPECT_FALSE(std::ifstream(projects / linkName / "secret.txt").is_open());
    EXPECT_FALSE(std::ofstream(device / readOnlyShare / "new.txt").is_open())
        << "the read-only share took a file";

    EXPECT_EQ(sha256Hex(fileBytes(projects / bigFile)), sha256Hex(fileBytes(writableOnA() / bigFile)));
    const Bytes written = patterned(64u << 20, 13);
    const auto local = b->desktop.home.path() / "local.bin";
    std::ofstream(local, std::ios::binary)
        .write(reinterpret_cast<const char*>(written.data()), static_cast<std::streamsize>(written.size()));
    std::filesystem::copy_file(local, projects / "copied.bin");
    EXPECT_EQ(sha256Hex(fileBytes(writableOnA() / "copied.bin")), sha256Hex(written));
    std::filesystem::rename(projects / "copied.bin", projects / "Nested" / "moved.bin");
    EXPECT_TRUE(std::filesystem::exists(writableOnA() / "Nested" / "moved.bin"));
    std::filesystem::remove(projects / "Nested" / "moved.bin");
    EXPECT_FALSE(std::filesystem::exists(writableOnA() / "Nested" / "moved.bin"));

    // The shell's own tools, and a file manager's listing (GIO's, which Thunar and Nautilus list with).
    const auto inShell = platform::runProcess(
        {"/bin/sh", "-c",
         "cd \"$1\" && ls && cat Nested/inner.txt && cp big.bin \"$2/back.bin\" && "
         "cp \"$2/back.bin\" back.bin && mv back.bin Nested/ && ls Nested && rm Nested/back.bin",
         "sh", projects.string(), b->desktop.home.path().string()});
    EXPECT_EQ(inShell.exitCode, 0) << inShell.standardError;
    for (const char* listed : {"Nested\n", "big.bin\n", "back.bin\n"})
        EXPECT_NE(inShell.standardOutput.find(listed), std::string::npos) << listed << inShell.standardOutput;
    EXPECT_NE(inShell.standardOutput.find("inside the nested folder\n"), std::string::npos);
    EXPECT_EQ(sha256Hex(fileBytes(b->desktop.home.path() / "back.bin")),
              sha256Hex(fileBytes(writableOnA() / bigFile)));
    EXPECT_FALSE(std::filesystem::exists(writableOnA() / "Nested" / "back.bin"));
    const auto listing = platform::runProcess(
        {"/usr/bin/env", "GIO_USE_VFS=local", "gio", "list", "-a", "standard::size", projects.string()});
    EXPECT_EQ(listing.exitCode, 0) << listing.standardError;
    EXPECT_NE(listing.standardOutput.find("big.bin\t" + std::to_string(64u << 20)), std::string::npos)
        << listing.standardOutput;
    EXPECT_NE(listing.standardOutput.find("Nested\t"), std::string::npos) << listing.standardOutput;

    // A goes in the middle of a read: the reader gets an error, not a hang.
    const int fd = ::open((projects / bigFile).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::vector<char> piece(1 << 20);
    ASSERT_EQ(::read(fd, piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
    a->program->signal(SIGKILL);
    ASSERT_TRUE(a->program->waitForExit(20s));
    const auto killed = std::chrono::steady_clock::now();
    auto reading = std::async(std::launch::async, [&] {
        for (;;) {
            const ssize_t n = ::read(fd, piece.data(), piece.size());
            if (n <= 0)
                return n < 0 ? errno : 0;
        }
    });
    ASSERT_EQ(reading.wait_for(60s), std::future_status::ready) << "the reader hangs";
    EXPECT_NE(reading.get(), 0) << "the rest of the file read as though A were there";
    EXPECT_LT(std::chrono::steady_clock::now() - killed, 30s) << "longer than the soft time-out";
    ::close(fd);

    // A back: its folders are at B's mount point again, without anything done on B.
    ASSERT_EQ(startProgram(*a), "");
    ASSERT_TRUE(a->program->waitForOutput("Ferrovel launched"));
    EXPECT_TRUE(testsupport::waitFor(
        [&] {
            return fileBytes(projects / "Nested" / "inner.txt") ==
                   fileBytes(writableOnA() / "Nested" / "inner.txt");
        },
        90s))
        << "the drive did not come back:\n"
        << b->program->output();

    EXPECT_EQ(stop(), "");
    EXPECT_FALSE(mountOfB()) << "the drive is still mounted after B quit";
    EXPECT_FALSE(std::filesystem::exists(mountPoint)) << "B left the mount point it made";
    a.reset();
    b.reset();
}

// B killed, which ends it without its teardown, and after its next start mounted afresh, its display
// killed under it, which B quits on as on SIGTERM: each time B's FUSE mount and the mount program
// serving it go with B.
TEST_F(SharedDriveFuseMount, BsFuseMountEndsWithBKilledOrItsDisplayGone) {
    ASSERT_EQ(pairThroughTheWindows(), "");
    const auto mountPoint = b->desktop.home.path() / "Ferrovel Drive";
    fuseMountPoint = mountPoint;
    ASSERT_TRUE(testsupport::waitFor([&] { return mountOfB().has_value(); }, 45s)) << b->program->output();
    // The mount shows before the mount tool's waiting half has exited: one serves it once B has it.
    ASSERT_TRUE(b->program->waitForOutput("Ferrovel Drive mounted at", 30s)) << b->program->output();
    ASSERT_EQ(testsupport::mountProgramsAt(mountProgram(), mountPoint).size(), 1u);

    // A lost display quits as SIGTERM does: the drive unmounted, the threads joined, and a status of
    // its own.
    const std::vector<std::string> orderlyQuit = {"the display is gone: quitting",
                                                  "Unmounting Ferrovel Drive at", "Ferrovel quitting"};
    const struct {
        const char* what;
        std::function<void()> end;
        int status;
        std::vector<std::string> logged;
    } cases[] = {
        {"B killed", [&] { b->program->signal(SIGKILL); }, 128 + SIGKILL, {}},
        {"B's display killed", [&] { ::kill(b->desktop.display->pid(), SIGKILL); }, 3, orderlyQuit},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.end();
        const auto status = b->program->waitForExit(30s);
        ASSERT_TRUE(status) << "B runs on";
        const std::string output = b->program->output();
        EXPECT_EQ(*status, c.status) << output;
        for (const auto& line : c.logged)
            EXPECT_NE(output.find(line), std::string::npos) << "not logged: " << line << "\n" << output;
        if (!c.logged.empty()) {
            EXPECT_EQ(output.find("thread still running"), std::string::npos) << output;
            EXPECT_EQ(output.find("Qt has caught an exception"), std::string::npos) << output;
        }
        EXPECT_TRUE(testsupport::waitFor([&] { return !mountOfB(); }, 30s)) << "B's mount outlives B";
        EXPECT_TRUE(
            testsupport::waitFor([&] { return testsupport::mountProgramsAt(mountProgram(), mountPoint).empty(); }, 30s))
            << "B's mount program outlives B";
        if (&c == &cases[0]) {
            // B's next start mounts its drive afresh.
            ASSERT_EQ(startProgram(*b), "");
            ASSERT_TRUE(b->program->waitForOutput("Ferrovel launched"));
            ASSERT_TRUE(testsupport::waitFor([&] { return mountOfB().has_value(); }, 90s))
                << "B did not mount again:\n"
                << b->program->output();
            // The mount has landed, so the quit's unmount is what ends it.
            ASSERT_TRUE(b->program->waitForOutput("Ferrovel Drive mounted at", 30s)) << b->program->output();
            EXPECT_EQ(testsupport::mountProgramsAt(mountProgram(), mountPoint).size(), 1u);
        }
    }
    b.reset();
    EXPECT_EQ(stop(), "");
    a.reset();
}

// The FUSE leg as a normal user: B runs as a throwaway user and its drive mounts through fusermount3
// as that user; that user's own shell lists A's two folders at B's mount point, copies A's 64 MiB file
// out and back in, writes, moves and removes a file, and is refused in the read-only share, each as
// A's folder on disk shows; quitting B unmounts and leaves no FUSE mount behind.
TEST_F(SharedDriveFuseMountAsAUser, BsUsersFuseMountServesAPeersFoldersUntilBQuits) {
    ASSERT_EQ(pairThroughTheWindows(), "");
    std::vector<AccessibleElement> card;
    ASSERT_TRUE(waitOnCardOfB(button("Open Ferrovel Drive in the file manager"), card, 45s))
        << "B's card does not read mounted:\n"
        << AccessibleTree::describe(card);
    const auto home = b->desktop.home.path();
    const auto mountPoint = home / "Ferrovel Drive";
    fuseMountPoint = mountPoint;
    const auto mounted = mountOfB();
    ASSERT_TRUE(mounted);
    EXPECT_EQ(mounted->filesystemType, "fuse.ferrovel-drive");
    // The kernel's record of who mounted it: B's user, not root.
    const std::string options = superOptionsAt(mountPoint);
    EXPECT_NE(options.find("user_id=" + std::to_string(user->uid()) + ","), std::string::npos) << options;
    const auto projects = mountPoint / deviceFolderOfA().substr(1) / writableShare;
    ASSERT_TRUE(testsupport::waitFor(
        [&] { return asUserOfB("test -f \"$1\"", {(projects / bigFile).string()}).exitCode == 0; }, 20s))
        << "A's file does not show at B's mount point to B's user";

    const auto used = asUserOfB(
        "cd \"$1\" && ls .. && cat Nested/inner.txt && cp big.bin \"$2/back.bin\" && "
        "cp \"$2/back.bin\" copied.bin && echo 'written by B' > note.txt && mv note.txt Nested/ && "
        "cat Nested/note.txt && if touch ../Reference/new.txt; then exit 3; fi",
        {projects.string(), home.string()});
    EXPECT_EQ(used.exitCode, 0) << used.standardError;
    EXPECT_EQ(used.standardOutput,
              std::string(writableShare) + "\n" + readOnlyShare + "\ninside the nested folder\nwritten by B\n");
    const std::string bigOnA = sha256Hex(fileBytes(writableOnA() / bigFile));
    EXPECT_EQ(sha256Hex(fileBytes(home / "back.bin")), bigOnA);
    struct stat copiedOut {};
    EXPECT_EQ(::stat((home / "back.bin").c_str(), &copiedOut), 0);
    EXPECT_EQ(copiedOut.st_uid, user->uid()) << "the copy out was not made by B's user";
    EXPECT_EQ(sha256Hex(fileBytes(writableOnA() / "copied.bin")), bigOnA);
    EXPECT_EQ(readFile(writableOnA() / "Nested" / "note.txt"), "written by B\n");
    EXPECT_FALSE(std::filesystem::exists(writableOnA() / "note.txt"));
    EXPECT_FALSE(std::filesystem::exists(readOnlyOnA() / "new.txt")) << "the read-only share took a file";

    const auto removed = asUserOfB("cd \"$1\" && rm copied.bin Nested/note.txt", {projects.string()});
    EXPECT_EQ(removed.exitCode, 0) << removed.standardError;
    EXPECT_FALSE(std::filesystem::exists(writableOnA() / "copied.bin"));
    EXPECT_FALSE(std::filesystem::exists(writableOnA() / "Nested" / "note.txt"));

    EXPECT_EQ(stop(), "");
    EXPECT_FALSE(mountOfB()) << "the drive is still mounted after B quit";
    EXPECT_EQ(superOptionsAt(mountPoint), "") << "a mount is left at B's mount point";
    EXPECT_FALSE(std::filesystem::exists(mountPoint)) << "B left the mount point it made";
    a.reset();
    b.reset();
}
