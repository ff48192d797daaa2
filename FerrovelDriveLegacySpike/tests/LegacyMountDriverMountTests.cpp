/*
 * Drives LegacyMountDriver through mounting, backing out, unmounting, stale mount recovery,
 * directory removal and the export sweep. MountFixture joins the fake tools and the driver's
 * SystemMountTable through one table file, so what a fake tool changes is what the driver sees at
 * its next look. Steps scripted for a tool are used up in order, and each test then checks the
 * error, the tool calls, the table, the real directory and the log. The last test runs the live
 * process runner instead.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "FerrovelDriveLegacySpike/Mount/LegacyMountDriver.h"
#include "FerrovelDriveLegacySpike/Mount/LegacyMountError.h"
#include "FerrovelDriveLegacySpike/tests/MountToolsFake.h"
#include "testsupport/TemporaryFolder.h"

using namespace ferrovel;
using namespace std::chrono_literals;
using ferrovel::mounttest::MountTools;
using ferrovel::mounttest::ToolStep;
using ferrovel::testsupport::TemporaryFolder;

namespace {

const std::string mountSecret = "00112233445566778899aabbccddeeff";
const std::string mountExportPath = "/ferrovel/" + mountSecret + "/Drive";
// The secret of exports the sweep tests treat as left behind. It differs from mountSecret so that
// a test can tell which of the two was registered and hidden.
const std::string oldSecret = "ffeeddccbbaa99887766554433221100";

// A driver whose allowed root is a temporary folder, over the fake tools and their table.
struct MountFixture {
    // The members build on each other in this order. The allowed root is "home" inside the
    // temporary folder, which keeps the table file, and later another home, outside it.
    TemporaryFolder folder;
    std::string root = std::filesystem::canonical(folder.path()).string() + "/home";
    // The space in the name shows that the path survives the table and reaches a tool as a single
    // argument.
    std::string mountPoint = root + "/Ferrovel Drive";
    std::shared_ptr<MountTools> tools;
    std::shared_ptr<FixedFerrovelMountSweepAuthority> authority;
    std::vector<std::string> lines;
    std::unique_ptr<LegacyMountDriver> driver;

    explicit MountFixture(bool authorized = true)
        : tools(std::make_shared<MountTools>(folder.path() / "mountinfo")),
          authority(std::make_shared<FixedFerrovelMountSweepAuthority>(authorized)) {
        std::filesystem::create_directory(root);
        // The 100 ms is the bound a hanging stat probe runs into below, kept short so that the
        // test need not wait long.
        driver = std::make_unique<LegacyMountDriver>(
            tools, std::make_shared<SystemMountTable>(folder.path() / "mountinfo"),
            std::vector<std::filesystem::path>{root}, 100ms, 2s, authority,
            [this](const std::string& line) { lines.push_back(line); });
    }
    LegacyMountConfiguration configuration() const { return {mountPoint, 40123, mountExportPath, true}; }
    void mount() { driver->mount(configuration(), 2s, {}); }
    bool logged(const std::string& text) const {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const auto& l) { return l.find(text) != std::string::npos; });
    }
    std::string marker() const { return mountPoint + "/" + LegacyMountDriver::mountPointMarkerName; }
};

// The mask drops the file type and keeps the permission bits. A failed stat records a failure and
// yields 0, because ASSERT cannot be used in a function that returns a value.
unsigned modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Empty when the body returns normally, which equals no error. Exceptions of other types pass
// through and fail the test.
template <typename Body>
std::optional<LegacyMountError> mountThrown(Body&& body) {
    try {
        body();
    } catch (const LegacyMountError& error) {
        return error;
    }
    return std::nullopt;
}

}  // namespace

TEST(LegacyMountDriverMount, MountsMarksAndLeavesNoSecretInTheLog) {
    MountFixture f;
    f.mount();
    ASSERT_EQ(f.tools->table().size(), 1u);
    EXPECT_EQ(f.tools->table()[0].mountPoint, f.mountPoint);
    EXPECT_EQ(modeOf(f.mountPoint), 0700u);
    // The fake mount puts no file system over the directory, so the marker written into it stays
    // visible.
    EXPECT_TRUE(std::filesystem::exists(f.marker()));
    EXPECT_EQ(f.tools->callsOf("mount_nfs").size(), 1u);
    // One call switches indexing off and a second reads the state back, which is why a test that
    // scripts the status text fills the first step with a plain success.
    EXPECT_EQ(f.tools->callsOf("mdutil").size(), 2u);
    EXPECT_TRUE(f.logged("mounted at " + f.mountPoint));
    for (const auto& line : f.lines)
        EXPECT_EQ(line.find(mountSecret), std::string::npos) << line;
}

TEST(LegacyMountDriverMount, Status16WithNothingMountedRebuildsAndRetriesOnce) {
    for (const bool secondSucceeds : {true, false}) {
        SCOPED_TRACE(secondSucceeds ? "second attempt succeeds" : "second attempt fails too");
        MountFixture f;
        std::filesystem::create_directory(f.mountPoint);
        ::chmod(f.mountPoint.c_str(), 0755);
        // Status 16 with an empty table is the one case tried again: the driver removes the empty
        // directory, makes a new one and calls mount_nfs once more.
        f.tools->script("mount_nfs", {.status = 16, .standardError = "mount: busy"});
        f.tools->script("mount_nfs", secondSucceeds ? ToolStep{} : ToolStep{.status = 16});
        if (secondSucceeds) {
            f.mount();
            // The directory had 0755 before; 0700 shows it is the rebuilt one.
            EXPECT_EQ(modeOf(f.mountPoint), 0700u);
            EXPECT_TRUE(std::filesystem::exists(f.marker()));
        } else {
            EXPECT_EQ(mountThrown([&] { f.mount(); }),
                      LegacyMountError::commandFailed("mount_nfs", 16, "(no output)"));
            // The rebuilt directory stays, without its marker; what it was before the rebuild is gone.
            EXPECT_TRUE(std::filesystem::is_directory(f.mountPoint));
            EXPECT_FALSE(std::filesystem::exists(f.marker()));
        }
        // Two calls in both rounds, so a second status 16 ends the attempt and does not start
        // another rebuild.
        EXPECT_EQ(f.tools->callsOf("mount_nfs").size(), 2u);
        EXPECT_TRUE(f.logged("removed the empty mount point at " + f.mountPoint + "; building a fresh one"));
    }
}

TEST(LegacyMountDriverMount, Status16WithSomethingMountedIsNotRetriedAndIsBackedOut) {
    // The fake's own table change is switched off and the step adds the entry itself, so the tool
    // reports a failure while a mount does stand.
    MountFixture f;
    // mount_nfs mounts and still says busy.
    f.tools->script("mount_nfs", {.status = 16, .changesTable = false, .during = [&] {
                                      f.tools->addMount(f.mountPoint, "127.0.0.1:" + mountExportPath);
                                  }});
    EXPECT_EQ(mountThrown([&] { f.mount(); }),
              LegacyMountError::commandFailed("mount_nfs", 16, "(no output)"));
    // A retry would rebuild the directory underneath a live mount, so the table decides and not
    // the status alone.
    EXPECT_EQ(f.tools->callsOf("mount_nfs").size(), 1u);
    EXPECT_TRUE(f.tools->table().empty()) << "the back-out unmounts what appeared";
    EXPECT_FALSE(std::filesystem::exists(f.mountPoint)) << "the directory it created is gone";
}

TEST(LegacyMountDriverMount, BackingOutPutsAnExistingDirectoryBackAsItWas) {
    MountFixture f;
    std::filesystem::create_directory(f.mountPoint);
    ::chmod(f.mountPoint.c_str(), 0755);
    // The trailing line feed is gone from the expected error, since the text passes through the
    // driver's output summary.
    f.tools->script("mount_nfs", {.status = 32, .standardError = "mount.nfs4: No such device\n"});
    EXPECT_EQ(mountThrown([&] { f.mount(); }),
              LegacyMountError::commandFailed("mount_nfs", 32, "mount.nfs4: No such device"));
    // What the back-out does depends on what was there before: a directory made by the mount is
    // removed, while this one was the user's, so it stays, gets its 0755 back and loses the
    // marker.
    EXPECT_EQ(modeOf(f.mountPoint), 0755u);
    EXPECT_FALSE(std::filesystem::exists(f.marker()));
}

TEST(LegacyMountDriverMount, AFileThatAppearsDuringTheMountKeepsTheDirectory) {
    MountFixture f;
    // By the time the tool runs, the driver has made the directory and marked it, so the file
    // lands beside the marker.
    f.tools->script("mount_nfs",
                    {.status = 32, .during = [&] { std::ofstream(f.mountPoint + "/late.txt") << "x"; }});
    EXPECT_EQ(mountThrown([&] { f.mount(); })->kind(), LegacyMountError::Kind::commandFailed);
    EXPECT_TRUE(std::filesystem::exists(f.mountPoint + "/late.txt"));
    // The marker stays with the kept directory, because removeMountPointDirectory later refuses
    // one without it.
    EXPECT_TRUE(std::filesystem::exists(f.marker()));
    EXPECT_TRUE(f.logged("kept the mount point at " + f.mountPoint + ": something appeared in it"));
}

TEST(LegacyMountDriverMount, ANonEmptyFolderIsRefusedUntouched) {
    MountFixture f;
    std::filesystem::create_directory(f.mountPoint);
    ::chmod(f.mountPoint.c_str(), 0755);
    std::ofstream(f.mountPoint + "/notes.txt") << "mine";
    // The check comes before the directory is changed in any way: no new mode, no marker and no
    // tool call.
    EXPECT_EQ(mountThrown([&] { f.mount(); }), LegacyMountError::mountPointNotEmpty(f.mountPoint));
    EXPECT_EQ(modeOf(f.mountPoint), 0755u);
    EXPECT_FALSE(std::filesystem::exists(f.marker()));
    EXPECT_TRUE(f.tools->callsOf("mount_nfs").empty());
}

TEST(LegacyMountDriverMount, VerificationAndIndexingFailuresBackOut) {
    {
        SCOPED_TRACE("mount_nfs succeeds but nothing appears");
        MountFixture f;
        // The tool answers 0 but the table stays empty. The driver looks for the mount itself
        // instead of relying on the status.
        f.tools->script("mount_nfs", {.changesTable = false});
        EXPECT_EQ(mountThrown([&] { f.mount(); }), LegacyMountError::mountDidNotAppear(f.mountPoint));
        EXPECT_FALSE(std::filesystem::exists(f.mountPoint));
    }
    {
        SCOPED_TRACE("indexing still on");
        MountFixture f;
        // This step answers the call that switches indexing off; the next one is the status the
        // driver reads.
        f.tools->script("mdutil", {});
        f.tools->script("mdutil", {.standardOutput = "/x:\n\tIndexing enabled. \n"});
        EXPECT_EQ(mountThrown([&] { f.mount(); }),
                  LegacyMountError::spotlightIndexingStillEnabled(f.mountPoint));
        // The mount was already up when the check failed, so the back-out has to unmount first and
        // only then remove the directory.
        EXPECT_TRUE(f.tools->table().empty());
        EXPECT_FALSE(std::filesystem::exists(f.mountPoint));
    }
    {
        SCOPED_TRACE("no indexing service: the state is unknown and the mount stands");
        MountFixture f;
        // An unknown state is only logged, unlike a state known to be enabled, which undoes the
        // mount.
        f.tools->makeMdutilUnavailable();
        f.mount();
        EXPECT_EQ(f.tools->table().size(), 1u);
        EXPECT_TRUE(f.logged("Spotlight indexing state at " + f.mountPoint +
                             " is unknown: no indexing service on this system"));
    }
}

TEST(LegacyMountDriverMount, AMountPointInUseIsRefusedByAuthority) {
    // The mount is refused and the foreign entry stays in both rounds. The authority only changes
    // the reason: its holder hears that the path is already mounted, the other that another
    // process holds it.
    for (const bool authorized : {true, false}) {
        SCOPED_TRACE(authorized ? "with the sweep authority" : "without it");
        MountFixture f(authorized);
        std::filesystem::create_directory(f.mountPoint);
        // Another process's mount of its own export sits there.
        f.tools->addMount(f.mountPoint, "server:/data", "nfs4");
        const auto error = mountThrown([&] { f.mount(); });
        ASSERT_TRUE(error);
        EXPECT_EQ(*error, authorized
                              ? LegacyMountError::alreadyMounted(f.mountPoint)
                              : LegacyMountError::mountPointHeldByAnotherFerrovelProcess(f.mountPoint));
        EXPECT_EQ(f.tools->table().size(), 1u) << "left alone";
    }
    MountFixture outside;
    EXPECT_EQ(mountThrown([&] {
                  outside.driver->mount({"/elsewhere/D", 1, mountExportPath, true}, 2s, {});
              })->kind(),
              LegacyMountError::Kind::mountPointOutsideAllowedRoots);
    // The path is checked before any tool runs, so a refused configuration leaves no trace.
    EXPECT_TRUE(outside.tools->calls().empty());
}

TEST(LegacyMountDriverUnmount, UnmountsChecksAndRecoversStaleMounts) {
    MountFixture f;
    std::filesystem::create_directory(f.mountPoint);
    // The entry goes straight into the table, so the driver has not been given this export path by
    // a call to mount.
    f.tools->addMount(f.mountPoint, "127.0.0.1:" + mountExportPath);
    f.driver->unmount(f.mountPoint, true, 2s, {});
    EXPECT_EQ(f.tools->callsOf("umount").back(), (std::vector<std::string>{"umount", "-f", f.mountPoint}));
    EXPECT_TRUE(f.logged("unmounting " + f.mountPoint + " (forced)"));
    EXPECT_FALSE(f.driver->isMounted(f.mountPoint));

    f.tools->addMount(f.mountPoint, "127.0.0.1:" + mountExportPath);
    // umount answers 0 and the entry stays, so success is again judged by the table.
    f.tools->script("umount", {.changesTable = false});
    EXPECT_EQ(mountThrown([&] { f.driver->unmount(f.mountPoint, false, 2s, {}); }),
              LegacyMountError::unmountDidNotTakeEffect(f.mountPoint));
    // The driver can know this export path only from the table entry at the mount point, and it
    // hides the path in the error text as well as in the log.
    f.tools->script("umount", {.status = 1, .standardError = "umount: " + mountExportPath + " busy"});
    EXPECT_EQ(mountThrown([&] { f.driver->unmount(f.mountPoint, false, 2s, {}); }),
              LegacyMountError::commandFailed("umount", 1, "umount: <redacted> busy"));

    // A mount that answers stays; one whose probe hangs past its limit is forced away.
    f.driver->recoverStaleMount(f.mountPoint, {});
    EXPECT_TRUE(f.logged("reusing the existing mount at " + f.mountPoint));
    // The probe hangs until the fixture's 100 ms bound, logged as 0.1 seconds. The driver takes
    // that as a dead mount and goes straight to the forced unmount.
    f.tools->script("stat", {.hangs = true});
    f.driver->recoverStaleMount(f.mountPoint, {});
    EXPECT_TRUE(f.logged("stat exceeded its 0.1 seconds bound and was terminated"));
    EXPECT_EQ(f.tools->callsOf("umount").back(), (std::vector<std::string>{"umount", "-f", f.mountPoint}));
    EXPECT_TRUE(f.tools->table().empty());
}

TEST(LegacyMountDriverUnmount, RecoveryLooksAtWhatIsLeftAtThePath) {
    MountFixture f;
    // A path with nothing at it is no error; the call logs that and returns.
    f.driver->recoverStaleMount(f.mountPoint, {});
    EXPECT_TRUE(f.logged("nothing to recover at " + f.mountPoint));
    std::filesystem::create_directory(f.mountPoint);
    // The marker and .DS_Store do not count as content, so the directory is still empty for the
    // driver.
    std::ofstream(f.marker()) << "";
    std::ofstream(f.mountPoint + "/.DS_Store") << "";
    f.driver->recoverStaleMount(f.mountPoint, {});
    EXPECT_TRUE(f.logged("reusing the empty mount point at " + f.mountPoint));
    std::ofstream(f.mountPoint + "/file") << "";
    EXPECT_EQ(mountThrown([&] { f.driver->recoverStaleMount(f.mountPoint, {}); }),
              LegacyMountError::mountPointNotEmpty(f.mountPoint));
    const std::string file = f.root + "/plain";
    std::ofstream(file) << "";
    EXPECT_EQ(mountThrown([&] { f.driver->recoverStaleMount(file, {}); }),
              LegacyMountError::mountPointNotADirectory(file));
    const std::string link = f.root + "/link";
    // The link leads to a directory that by now holds a file. Had the driver followed it, the
    // error would be mountPointNotEmpty, so the link itself is looked at first.
    std::filesystem::create_directory_symlink(f.mountPoint, link);
    EXPECT_EQ(mountThrown([&] { f.driver->recoverStaleMount(link, {}); }),
              LegacyMountError::mountPointIsASymbolicLink(link));
}

TEST(LegacyMountDriverDirectory, RemovesOnlyAMarkedDirectoryWithNothingElse) {
    MountFixture f;
    std::filesystem::create_directory(f.mountPoint);
    // Even an empty directory is refused without the marker, which is the only proof that the
    // driver prepared it.
    EXPECT_EQ(mountThrown([&] { f.driver->removeMountPointDirectory(f.mountPoint); }),
              LegacyMountError::directoryRemovalRefused(f.mountPoint,
                                                        "it is not a mount point this spike prepared"));
    LegacyMountDriver::writeMountPointMarker(f.mountPoint);
    std::ofstream(f.mountPoint + "/mine.txt") << "keep";
    // The marker must go before the directory can be removed, as rmdir takes only an empty one.
    // When that fails with ENOTEMPTY the marker is restored, so that a later attempt still
    // recognises the directory.
    EXPECT_EQ(mountThrown([&] { f.driver->removeMountPointDirectory(f.mountPoint); }),
              LegacyMountError::directoryRemovalFailed(f.mountPoint, ENOTEMPTY));
    EXPECT_TRUE(std::filesystem::exists(f.mountPoint + "/mine.txt"));
    EXPECT_TRUE(std::filesystem::exists(f.marker())) << "the marker is written back";

    std::filesystem::remove(f.mountPoint + "/mine.txt");
    f.tools->addMount(f.mountPoint, "127.0.0.1:" + mountExportPath);
    EXPECT_EQ(mountThrown([&] { f.driver->removeMountPointDirectory(f.mountPoint); }),
              LegacyMountError::directoryRemovalRefused(f.mountPoint, "it is still mounted"));
    f.driver->unmount(f.mountPoint, false, 2s, {});
    // A .DS_Store is deleted along with the marker and does not block the removal, unlike mine.txt
    // before.
    std::ofstream(f.mountPoint + "/.DS_Store") << "";
    f.driver->removeMountPointDirectory(f.mountPoint);
    EXPECT_FALSE(std::filesystem::exists(f.mountPoint));

    const std::string link = f.root + "/link";
    std::filesystem::create_directory(f.root + "/marked");
    LegacyMountDriver::writeMountPointMarker(f.root + "/marked");
    std::filesystem::create_directory_symlink(f.root + "/marked", link);
    // The target carries a marker, so the refusal comes from the link alone.
    EXPECT_EQ(mountThrown([&] { f.driver->removeMountPointDirectory(link); }),
              LegacyMountError::mountPointIsASymbolicLink(link));
}

TEST(LegacyMountDriverDirectory, ReadsTheIndexingStateFromTheStatusText) {
    struct Case {
        const char* what;
        std::string text;
        SpotlightIndexingState state;
    };
    // The words are matched in any case. Text that says neither becomes the reason of an unknown
    // state, with its lines trimmed, blank ones dropped and the rest joined by single spaces;
    // U+2028 counts as a line break too.
    const Case cases[] = {
        {"enabled in any case", "/Volumes/D:\n\tINDEXING Enabled.\n", SpotlightIndexingState::enabled()},
        {"disabled", "/Volumes/D:\n\tIndexing disabled.", SpotlightIndexingState::disabled()},
        {"an error line", "Error: unknown volume", SpotlightIndexingState::unknown("Error: unknown volume")},
        {"lines with blank lines between", "  first \r\n\n\t second\xe2\x80\xa8third\n",
         SpotlightIndexingState::unknown("first second third")},
        {"nothing", "", SpotlightIndexingState::unknown("")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(LegacyMountDriver::spotlightIndexingState(c.text), c.state);
    }
}

TEST(LegacyMountDriverSweep, RecognisesOwnExportsAndWhatEachScopeTakes) {
    auto own = [](const std::string& mountPoint, const std::string& s = mountSecret) {
        return MountTableEntry{mountPoint, "127.0.0.1:/ferrovel/" + s + "/D", "nfs", "0:61"};
    };
    const std::vector<MountTableEntry> notOwn = {
        {"/n/1", "127.0.0.1:/ferrovel/" + mountSecret + "/D", "smbfs", "0:62"},
        {"/n/2", "localhost:/ferrovel/" + mountSecret + "/D", "nfs", "0:63"},
        {"/n/3", "127.0.0.1:/ferrovel/" + mountSecret.substr(1) + "/D", "nfs", "0:64"},
        {"/n/4", "127.0.0.1:/ferrovel/" + std::string(32, 'A') + "/D", "nfs", "0:65"},
        {"/n/5", "/ferrovel/" + mountSecret + "/D", "nfs", "0:66"},
    };
    const std::vector<MountTableEntry> table = {
        own("/a/b"),
        own("/a/b/c"),
        {"/a/nothing-after-the-secret", "127.0.0.1:/ferrovel/" + mountSecret, "nfs4", "0:67"},
        own("/net/127.0.0.1/ferrovel/" + oldSecret + "/D", oldSecret),
        own("/Users/a/Drive"),
        own("/Users/a/Drive/x"),
        own("/Users/a/Drive2"),
    };
    std::vector<MountTableEntry> all = notOwn;
    all.insert(all.end(), table.begin(), table.end());
    auto points = [](const std::vector<MountTableEntry>& entries) {
        std::vector<std::string> out;
        for (const auto& e : entries)
            out.push_back(e.mountPoint);
        return out;
    };
    const std::string automount = "/net/127.0.0.1/ferrovel/" + oldSecret + "/D";
    // Longer paths come first, which puts a nested mount before the one that holds it, as
    // unmounting needs. It is the length that orders, not the number of parts:
    // "/a/nothing-after-the-secret" with 27 characters precedes "/Users/a/Drive/x" with 16.
    EXPECT_EQ(points(LegacyMountDriver::ferrovelLoopbackNFSEntries(all)),
              (std::vector<std::string>{automount, "/a/nothing-after-the-secret", "/Users/a/Drive/x",
                                        "/Users/a/Drive2", "/Users/a/Drive", "/a/b/c", "/a/b"}));
    using Scope = FerrovelExportSweepScope;
    struct Case {
        const char* what;
        Scope scope;
        std::vector<std::string> expected;
    };
    // The preserved path is spared only on an exact match, so the mount at "/Users/a/Drive/x" is
    // still taken. The own mount point covers itself and what lies below it, but not
    // "/Users/a/Drive2", which merely shares its first characters. In the last case the automount
    // fits both rules and must not be unmounted twice.
    const Case cases[] = {
        {"automounts", Scope::automounts(), {automount}},
        {"every export but the one at the preserved path",
         Scope::everyExport("/Users/a/Drive"),
         {automount, "/a/nothing-after-the-secret", "/Users/a/Drive/x", "/Users/a/Drive2", "/a/b/c", "/a/b"}},
        {"automounts and at or below the own mount point",
         Scope::automountsAndOwnMountPoint("/Users/a/Drive"),
         {automount, "/Users/a/Drive/x", "/Users/a/Drive"}},
        {"an automount entry is taken once",
         Scope::automountsAndOwnMountPoint("/net/127.0.0.1/ferrovel"),
         {automount}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(points(LegacyMountDriver::ferrovelLoopbackNFSEntriesToUnmount(all, c.scope)), c.expected);
    }
}

TEST(LegacyMountDriverSweep, SweepsDeepestFirstForcesWhatRefusesAndStopsAtAForcedFailure) {
    MountFixture f;
    // The inner mount is added after its parent, so the expected order cannot come from the table.
    // "/z" is there to show that nothing after the failure is tried.
    f.tools->addMount(f.root + "/b", "127.0.0.1:/ferrovel/" + oldSecret + "/D");
    f.tools->addMount(f.root + "/b/c", "127.0.0.1:/ferrovel/" + oldSecret + "/D");
    f.tools->addMount(f.root + "/z", "127.0.0.1:/ferrovel/" + oldSecret + "/D");
    f.tools->script("umount", {.hangs = true});  // /b/c, plain: times out
    f.tools->script("umount", {});               // /b/c, forced
    f.tools->script("umount", {.status = 1});    // /b, plain
    f.tools->script("umount", {.status = 1});    // /b, forced: the sweep ends
    // No path is preserved here. The 200 ms is the bound the hanging plain umount runs into, and a
    // timeout leads to the forced attempt just as a failing status does.
    EXPECT_EQ(mountThrown([&] {
                  f.driver->sweepFerrovelLoopbackExports(FerrovelExportSweepScope::everyExport({}), 200ms,
                                                         {});
              })->kind(),
              LegacyMountError::Kind::commandFailed);
    const auto umounts = f.tools->callsOf("umount");
    ASSERT_EQ(umounts.size(), 4u);
    EXPECT_EQ(umounts[0], (std::vector<std::string>{"umount", f.root + "/b/c"}));
    EXPECT_EQ(umounts[1], (std::vector<std::string>{"umount", "-f", f.root + "/b/c"}));
    EXPECT_EQ(umounts[2], (std::vector<std::string>{"umount", f.root + "/b"}));
    EXPECT_EQ(umounts[3], (std::vector<std::string>{"umount", "-f", f.root + "/b"}));
    // Only "/b/c" left the table. "/b" refused both attempts, and the error it raised ended the
    // sweep before "/z" had a turn.
    EXPECT_EQ(f.tools->table().size(), 2u) << "/b and /z stay";
    EXPECT_TRUE(f.logged("forcing unmount of stale Ferrovel NFS export at " + f.root + "/b/c"));
    for (const auto& line : f.lines)
        EXPECT_EQ(line.find(oldSecret), std::string::npos) << line;
}

TEST(LegacyMountDriverSweep, OrphanRecoveryNeedsTheAuthorityAndCleansAliases) {
    {
        MountFixture f(false);
        f.tools->addMount(f.root + "/old", "127.0.0.1:/ferrovel/" + oldSecret + "/D");
        std::filesystem::create_directory(f.root + "/" + oldSecret);
        // Without the authority the call returns false, which is no error, before it runs a tool
        // or touches an alias, even an empty one.
        EXPECT_FALSE(f.driver->recoverOrphanedFerrovelExports(2s, {}));
        EXPECT_EQ(f.lines, (std::vector<std::string>{
                               "ferrovel-drive-legacy-spike: another Ferrovel process is managing "
                               "mounts on this Mac; leaving every Ferrovel export where it is"}));
        EXPECT_TRUE(f.tools->calls().empty());
        EXPECT_TRUE(std::filesystem::exists(f.root + "/" + oldSecret));
    }
    MountFixture f;
    f.tools->addMount(f.root + "/old", "127.0.0.1:/ferrovel/" + oldSecret + "/D");
    // Another home's drive is not this user's to take.
    const std::string otherHome = std::filesystem::path(f.root).parent_path().string() + "/other-home/Ferrovel Drive";
    // This export has the right form, but its mount point lies outside the allowed root, so the
    // recovery must leave it.
    f.tools->addMount(otherHome, "127.0.0.1:/ferrovel/" + mountSecret + "/D");
    const std::string emptyAlias = f.root + "/" + oldSecret;
    const std::string keptAlias = f.root + "/" + mountSecret;
    const std::string netLink = f.root + "/0123456789abcdef0123456789abcdef";
    const std::string otherLink = f.root + "/abcdefabcdefabcdefabcdefabcdefab";
    const std::string upper = f.root + "/" + std::string(32, 'F');
    std::filesystem::create_directory(emptyAlias);
    std::filesystem::create_directory(keptAlias);
    // Here a .DS_Store does keep the directory, unlike in removeMountPointDirectory: the alias
    // carries no marker, so only a truly empty one is removed.
    std::ofstream(keptAlias + "/.DS_Store") << "";
    // Links are judged by their target: this one leads to the automounted export and is removed,
    // while the one to /usr/share is kept although its name has the same form.
    std::filesystem::create_symlink("/net/127.0.0.1/ferrovel/" + oldSecret, netLink);
    std::filesystem::create_symlink("/usr/share", otherLink);
    std::filesystem::create_directory(upper);
    // The list goes by the name alone, 32 lowercase hexadecimal digits, and comes sorted. It also
    // holds the two aliases that are kept, as content and link target are looked at only on
    // removal.
    EXPECT_EQ(LegacyMountDriver::staleHomeDirectoryExportAliasNames(f.root),
              (std::vector<std::string>{mountSecret, "0123456789abcdef0123456789abcdef",
                                        "abcdefabcdefabcdefabcdefabcdefab", oldSecret}));
    EXPECT_TRUE(f.driver->recoverOrphanedFerrovelExports(2s, {}));
    ASSERT_EQ(f.tools->table().size(), 1u);
    EXPECT_EQ(f.tools->table().front().mountPoint, otherHome);
    EXPECT_FALSE(std::filesystem::exists(emptyAlias));
    EXPECT_TRUE(std::filesystem::exists(keptAlias));
    // Asks about the link itself, since exists would follow it and report false for a link whose
    // target is missing.
    EXPECT_FALSE(std::filesystem::is_symlink(netLink));
    EXPECT_TRUE(std::filesystem::is_symlink(otherLink));
    EXPECT_TRUE(std::filesystem::exists(upper));
    // The sweep met the old secret, so the line hides it.
    EXPECT_TRUE(f.logged("removed stale Ferrovel export alias directory at " + f.root + "/<redacted>"));
}

TEST(LegacyMountDriverLive, WithoutTheMountToolTheMountPointIsPutBack) {
    // With the tool installed the mount could get past the point this test is about.
    if (std::filesystem::exists("/sbin/mount.nfs4"))
        GTEST_SKIP() << "mount.nfs4 is installed: the server's test covers it";
    TemporaryFolder folder;
    const std::string root = std::filesystem::canonical(folder.path()).string();
    const std::string mountPoint = root + "/Ferrovel Drive";
    std::filesystem::create_directory(mountPoint);
    ::chmod(mountPoint.c_str(), 0755);
    std::vector<std::string> lines;
    // Real processes and the system's own mount table, but the only allowed root is the temporary
    // folder.
    LegacyMountDriver driver(
        std::make_shared<SubprocessRunner>(std::make_shared<platform::LiveProcessRunner>()),
        std::make_shared<SystemMountTable>(), {root}, 5s, 20s,
        std::make_shared<FixedFerrovelMountSweepAuthority>(true),
        [&](const std::string& line) { lines.push_back(line); });
    const auto error = mountThrown([&] { driver.mount({mountPoint, 40123, mountExportPath, true}, 5s, {}); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), LegacyMountError::Kind::commandUnavailable);
    // The error names the tool by the path the driver uses for it, not by the one the skip
    // condition looks for.
    EXPECT_EQ(error->command(), "/sbin/mount_nfs");
    // The directory was there before, so a tool that cannot even start leads to the same back-out
    // as a failing one: the old mode returns and the marker goes.
    EXPECT_EQ(modeOf(mountPoint), 0755u);
    EXPECT_FALSE(std::filesystem::exists(mountPoint + "/" + LegacyMountDriver::mountPointMarkerName));
}
