/*
 * Checks how command lines written for macOS tools become commands of this system.
 * translateSystemTool takes an argument list and an optional table of replacement programs, and
 * gives either a new argument list, with a working directory or standard input where needed, or a
 * reason why there is none. Most tests compare that result without starting anything; two also go
 * through LiveProcessRunner, which applies the same translation before it starts a program. The
 * drive mount tests depend on FUSE being usable here and skip what they cannot check.
 */
#include "platform/Foundation/ProcessRunner.h"
#include "platform/Foundation/SystemTools.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

using namespace ferrovel::platform;

namespace {

const std::string macOptions =
    "vers=4,port=49152,tcp,soft,intr,timeo=150,retrans=1,deadtimeout=60,acregmin=5,acregmax=60,acdirmin=1,"
    "acdirmax=5,rsize=262144,wsize=262144,noowners,retrycnt=1";
// The translation of the list above. vers=4 becomes vers=4.0, tcp becomes proto=tcp and retrycnt=1
// becomes retry=0; intr, deadtimeout and noowners are dropped; the rest keep their values and
// order. The 16 options thus become 13, and a change to one string needs the matching change in
// the other.
const std::string linuxOptions =
    "vers=4.0,port=49152,proto=tcp,soft,timeo=150,retrans=1,acregmin=5,acregmax=60,acdirmin=1,acdirmax=5,"
    "rsize=262144,wsize=262144,retry=0";

}  // namespace

TEST(SystemTools, MapsEachToolToThisSystemsCommand) {
    struct Case {
        const char* what;
        std::vector<std::string> argv;
        std::vector<std::string> expected;
    };
    // The mount cases also pin the argument order: source and directory come first, options last.
    // nobrowse is dropped without an error, so both mounts expect the same options. The echo case
    // shows that "-f" is rewritten only for a program the translation knows, not wherever it
    // occurs.
    const Case cases[] = {
        {"mount_nfs with its 16 options",
         {"/sbin/mount_nfs", "-o", macOptions, "127.0.0.1:/ferrovel/ab/Drive", "/home/u/Ferrovel Drive"},
         {"/sbin/mount.nfs4", "127.0.0.1:/ferrovel/ab/Drive", "/home/u/Ferrovel Drive", "-o", linuxOptions}},
        {"mount_nfs with nobrowse as the 17th",
         {"/sbin/mount_nfs", "-o", macOptions + ",nobrowse", "127.0.0.1:/ferrovel/ab/Drive", "/m"},
         {"/sbin/mount.nfs4", "127.0.0.1:/ferrovel/ab/Drive", "/m", "-o", linuxOptions}},
        {"umount", {"/sbin/umount", "/m"}, {"/bin/umount", "/m"}},
        {"forced umount", {"/sbin/umount", "-f", "/m"}, {"/bin/umount", "-f", "/m"}},
        {"stat of the device", {"/usr/bin/stat", "-f", "%d", "/m"}, {"/usr/bin/stat", "-c", "%d", "/m"}},
        {"another program as it stands", {"/bin/echo", "-f", "x"}, {"/bin/echo", "-f", "x"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto translated = translateSystemTool(c.argv);
        // Guards the dereference below and prints the refusal reason. As an ASSERT it ends the
        // whole test, so the cases after a refused one do not run.
        ASSERT_TRUE(translated.argv) << translated.unavailableReason;
        EXPECT_EQ(*translated.argv, c.expected);
        EXPECT_FALSE(translated.workingDirectory);
    }
}

// zip stores paths as they are given, relative to its working directory. Running it in the parent
// with the bare folder name gives entries that start with "Photos/", which is what --keepParent
// asks for.
TEST(SystemTools, ZipsAFolderFromItsParentUnderItsOwnName) {
    struct Case {
        const char* what;
        std::string folder;
        std::string parent;
        std::string name;
    };
    // The trailing slash needs its own case: std::filesystem gives "/home/u/My Photos/" an empty
    // file name and "/home/u/My Photos" as its parent, so the slash has to go before the path is
    // split.
    const Case cases[] = {
        {"a plain folder", "/home/u/Photos", "/home/u", "Photos"},
        {"a trailing slash", "/home/u/My Photos/", "/home/u", "My Photos"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto translated = translateSystemTool(
            {"/usr/bin/ditto", "-c", "-k", "--sequesterRsrc", "--keepParent", c.folder, "/s/payload.zip"});
        ASSERT_TRUE(translated.argv) << translated.unavailableReason;
        // The archive path stays absolute, as a relative one would be resolved in the changed
        // working directory. -y stores symbolic links as links instead of the files they lead to.
        EXPECT_EQ(*translated.argv,
                  (std::vector<std::string>{"/usr/bin/zip", "-r", "-y", "-q", "/s/payload.zip", c.name}));
        EXPECT_EQ(translated.workingDirectory, std::filesystem::path(c.parent));
    }
}

TEST(SystemTools, UnpacksAnArchiveWithUnzipIntoTheFolder) {
    const auto translated =
        translateSystemTool({"/usr/bin/ditto", "-x", "-k", "/d/.f-1.partial", "/d/My [x] folder"});
    ASSERT_TRUE(translated.argv) << translated.unavailableReason;
    // The folder stays one argument, with its space and brackets unquoted, as no shell reads it.
    // -o makes unzip overwrite without asking, so it does not stop at a prompt.
    EXPECT_EQ(*translated.argv, (std::vector<std::string>{"/usr/bin/unzip", "-qq", "-o", "/d/.f-1.partial", "-d",
                                                          "/d/My [x] folder"}));
    EXPECT_FALSE(translated.workingDirectory);
}

TEST(SystemTools, AToolWithoutACounterpartIsUnavailable) {
    struct Case {
        const char* what;
        std::vector<std::string> argv;
        std::string reason;
    };
    // An option outside the known set, such as locallocks, refuses the whole mount and is named in
    // the reason. Relative paths are refused too: "-b" could be read as an option, while an
    // absolute path starts with a slash. The root is refused because it has no name of its own to
    // put in the archive.
    const Case cases[] = {
        {"the indexing tool", {"/usr/bin/mdutil", "-i", "off", "/m"}, "no indexing service on this system"},
        {"the unified log tool", {"/usr/bin/log", "show", "--style", "compact"},
         "no unified log tool on this system: the application's log store stands in"},
        {"a mount option with no counterpart",
         {"/sbin/mount_nfs", "-o", "vers=4,locallocks", "127.0.0.1:/x", "/m"},
         "the NFS mount option \"locallocks\" has no counterpart on this system"},
        {"mount_nfs in another shape",
         {"/sbin/mount_nfs", "127.0.0.1:/x", "/m"},
         "mount_nfs takes -o OPTIONS SOURCE DIRECTORY here"},
        {"stat with another format flag", {"/usr/bin/stat", "-x", "/m"}, "stat takes -f FORMAT PATH here"},
        {"ditto in another shape", {"/usr/bin/ditto", "-v", "-k", "/a", "/b.zip"},
         "ditto takes -c -k --sequesterRsrc --keepParent FOLDER ARCHIVE here"},
        {"an unpacking ditto in another shape", {"/usr/bin/ditto", "-x", "/a.zip", "/b"},
         "ditto takes -x -k ARCHIVE FOLDER here"},
        {"an unpacking ditto of a relative archive", {"/usr/bin/ditto", "-x", "-k", "a.zip", "/b"},
         "ditto needs an absolute archive and folder here"},
        {"an unpacking ditto into a relative folder", {"/usr/bin/ditto", "-x", "-k", "/a.zip", "-b"},
         "ditto needs an absolute archive and folder here"},
        {"ditto of a relative folder",
         {"/usr/bin/ditto", "-c", "-k", "--sequesterRsrc", "--keepParent", "a", "/b.zip"},
         "ditto needs an absolute folder and archive here"},
        {"ditto of the root", {"/usr/bin/ditto", "-c", "-k", "--sequesterRsrc", "--keepParent", "/", "/b.zip"},
         "ditto needs an absolute folder and archive here"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto translated = translateSystemTool(c.argv);
        EXPECT_FALSE(translated.argv);
        // The full text is compared, so a changed wording in the translation must be changed here
        // as well.
        EXPECT_EQ(translated.unavailableReason, c.reason);
    }
}

TEST(SystemTools, TheMountToolOverrideTakesTheMountToolsPlaceOnly) {
    // Only the program is replaced. Arguments and options are translated as they are without the
    // override, which is why linuxOptions is expected again.
    const SystemToolTable table{.mountTool = std::filesystem::path("/t/mount-tool-stand-in"),
                                .driveMountProgram = std::nullopt};
    const auto mount = translateSystemTool(
        {"/sbin/mount_nfs", "-o", macOptions, "127.0.0.1:/ferrovel/ab/Drive", "/home/u/Ferrovel Drive"},
        table);
    ASSERT_TRUE(mount.argv) << mount.unavailableReason;
    EXPECT_EQ(*mount.argv, (std::vector<std::string>{"/t/mount-tool-stand-in", "127.0.0.1:/ferrovel/ab/Drive",
                                                     "/home/u/Ferrovel Drive", "-o", linuxOptions}));
    // Everything else, the unmount included, keeps its own tool; a refused option stays refused.
    const auto unmount = translateSystemTool({"/sbin/umount", "-f", "/m"}, table);
    ASSERT_TRUE(unmount.argv);
    EXPECT_EQ(*unmount.argv, (std::vector<std::string>{"/bin/umount", "-f", "/m"}));
    // Options are checked whichever program would run, so the override does not let locallocks
    // through.
    EXPECT_FALSE(
        translateSystemTool({"/sbin/mount_nfs", "-o", "vers=4,locallocks", "127.0.0.1:/x", "/m"}, table)
            .argv);
}

TEST(SystemTools, TheLiveRunnerRunsTheOverrideInPlaceOfTheMountTool) {
    // /bin/echo stands in for the mount tool: what it prints is the command line it was given.
    LiveProcessRunner runner(
        SystemToolTable{.mountTool = std::filesystem::path("/bin/echo"), .driveMountProgram = std::nullopt});
    const auto result = runner.run({"/sbin/mount_nfs", "-o", "vers=4,port=2049", "127.0.0.1:/x", "/m"}, {});
    ASSERT_TRUE(result.succeeded()) << result.error;
    // echo prints its arguments without its own name, so the line shows the moved options and
    // vers=4 turned into vers=4.0.
    EXPECT_EQ(result.standardOutput, "127.0.0.1:/x /m -o vers=4.0,port=2049\n");
}

TEST(SystemTools, TheDriveMountProgramMountsAndUnmountsUnlessTheKernelClientDoes) {
    // /bin/true is merely a program that exists, so a reason given here comes from the FUSE
    // device, and the test is skipped.
    if (driveFUSEMountUnavailableReason("/bin/true"))
        GTEST_SKIP() << "the FUSE mount cannot run here: " << *driveFUSEMountUnavailableReason("/bin/true");
    const std::vector<std::string> mount{"/sbin/mount_nfs", "-o", macOptions, "127.0.0.1:/ferrovel/ab/Drive", "/m"};
    SystemToolTable table;
    // Naming the program is enough to send mounts to it, as long as kernelNFSMount is left at its
    // default.
    table.driveMountProgram = "/bin/true";
    auto translated = translateSystemTool(mount, table);
    ASSERT_TRUE(translated.argv) << translated.unavailableReason;
    // The export path, which holds the export's secret, goes on standard input, out of the process list.
    EXPECT_EQ(*translated.argv,
              (std::vector<std::string>{"/bin/true", "127.0.0.1:-", "/m", "-o", linuxOptions}));
    EXPECT_EQ(translated.standardInput, "/ferrovel/ab/Drive\n");
    // Its unmount takes either kind of mount, so it stands in for umount whichever client mounted.
    for (const bool kernel : {false, true}) {
        table.kernelNFSMount = kernel;
        translated = translateSystemTool({"/sbin/umount", "-f", "/m"}, table);
        ASSERT_TRUE(translated.argv);
        EXPECT_EQ(*translated.argv, (std::vector<std::string>{"/bin/true", "--unmount", "-f", "/m"}));
    }
    // The loop ended with kernelNFSMount set to true, and this step relies on it: the same mount
    // now goes to the kernel client although driveMountProgram is still set.
    translated = translateSystemTool(mount, table);
    ASSERT_TRUE(translated.argv);
    EXPECT_EQ(translated.argv->front(), "/sbin/mount.nfs4");
}

TEST(SystemTools, TheDriveMountSaysWhyItCannotRun) {
    // The process id keeps test runs at the same time from sharing, and removing, one folder.
    const auto folder = std::filesystem::temp_directory_path() / ("ferrovel-fuse-reason-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    struct Case {
        const char* what;
        std::filesystem::path device;
        std::filesystem::path program;
        const char* reason;
    };
    // A folder stands in for a device this user cannot open read-write.
    const Case cases[] = {
        {"no device", folder / "fuse", "/bin/true", "no FUSE device on this system"},
        {"a device this user cannot open", folder, "/bin/true", "is not usable by this user"},
        {"the program missing", "/dev/null", folder / "ferrovel-drive-mount",
         "the drive's mount tool ferrovel-drive-mount is missing"},
    };
    // /dev/null plays a usable device, as it can be opened for reading and writing. The folder
    // does the opposite job even when the tests run as root, since a directory cannot be opened
    // for writing. The first and last cases name paths that are not created in it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto reason = driveFUSEMountUnavailableReason(c.program, c.device);
        ASSERT_TRUE(reason);
        // Looks for a part of the message only, so the text around it may hold details such as a
        // path.
        EXPECT_NE(reason->find(c.reason), std::string::npos) << *reason;
    }
    // With a usable device and an existing program there is no reason, which shows that each
    // refusal above came from the one thing its case changed.
    EXPECT_FALSE(driveFUSEMountUnavailableReason("/bin/true", "/dev/null"));
    std::filesystem::remove_all(folder);

    // The reason is what the runner reports for the mount tool it could not start.
    if (!driveFUSEMountUnavailableReason("/nonexistent/ferrovel-drive-mount"))
        GTEST_SKIP();
    SystemToolTable table;
    table.driveMountProgram = "/nonexistent/ferrovel-drive-mount";
    const auto result = LiveProcessRunner(table).run(
        {"/sbin/mount_nfs", "-o", macOptions, "127.0.0.1:/ferrovel/ab/Drive", "/m"}, {});
    EXPECT_FALSE(result.started);
    // The default device is used here, so the reason may be the device or the missing program,
    // depending on the system. Comparing with the function's own answer holds in both cases.
    EXPECT_EQ(result.error, *driveFUSEMountUnavailableReason("/nonexistent/ferrovel-drive-mount"));
}
