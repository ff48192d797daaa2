// The disk probe over fixture trees, the trusted-program check, the environment report and the
// bounded unlock-tool runner with its scrubbing.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "FerrovelPreLogin/System/PreLoginAuthRestart.h"
#include "FerrovelPreLogin/System/PreLoginSystem.h"
#include "platform/CoreGraphics/SimulatedEventSystem.h"
#include "platform/Foundation/Process.h"
#include "testsupport/ProcessResources.h"
#include "testsupport/TemporaryFolder.h"
#include "testsupport/Wait.h"

namespace ferrovel {
namespace {

namespace fs = std::filesystem;
using testsupport::TemporaryFolder;

void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// ---- the disk probe ----

std::string mountLine(const std::string& device, const std::string& mountPoint, const std::string& type,
                      const std::string& source) {
    return "29 1 " + device + " / " + mountPoint + " rw,relatime shared:1 - " + type + " " + source + " rw\n";
}

TEST(PreLoginDiskProbe, TellsWhetherTheRootFileSystemLiesOnAnEncryptedDevice) {
    TemporaryFolder folder("prelogin-disk");
    const fs::path sys = folder.path() / "sys";
    const fs::path block = sys / "dev/block";
    // A plain disk with a partition, a LUKS mapping, an LVM volume above it and one above the
    // plain partition, and a LUKS mapping only known by its name.
    fs::create_directories(block / "8:0");
    writeFile(block / "8:0/8:1/partition", "1\n");
    fs::create_directory_symlink(block / "8:0/8:1", block / "8:1");
    writeFile(block / "254:0/dm/uuid", "CRYPT-LUKS2-0123456789abcdef-root\n");
    writeFile(block / "254:1/dm/uuid", "LVM-abcdefabcdef\n");
    fs::create_directories(block / "254:1/slaves");
    fs::create_directory_symlink(block / "254:0", block / "254:1/slaves/dm-0");
    writeFile(block / "254:2/dm/uuid", "LVM-fedcba\n");
    fs::create_directories(block / "254:2/slaves");
    fs::create_directory_symlink(block / "8:1", block / "254:2/slaves/sda1");
    writeFile(sys / "block/dm-3/dm/name", "cryptroot\n");
    writeFile(sys / "block/dm-3/dm/uuid", "CRYPT-LUKS2-feed-cryptroot\n");
    writeFile(block / "254:6/dm/uuid", "CRYPT-VERITY-0011-usr\n");  // checks its blocks, hides nothing
    fs::create_directories(block / "254:6/slaves");
    fs::create_directory_symlink(block / "8:1", block / "254:6/slaves/sda1");
    fs::create_directories(block / "254:4/dm");  // a mapping whose uuid cannot be read
    writeFile(block / "254:5/dm/uuid", "LVM-broken\n");
    fs::create_directories(block / "254:5/slaves");
    fs::create_directory_symlink(block / "254:9", block / "254:5/slaves/dm-9");  // dangling

    struct Case {
        const char* what;
        std::string mountInfo;
        std::optional<bool> encrypted;
    };
    const Case cases[] = {
        {"plain partition", mountLine("8:1", "/", "ext4", "/dev/sda1"), false},
        {"plain LVM volume", mountLine("254:2", "/", "ext4", "/dev/mapper/vg-root"), false},
        {"crypt directly", mountLine("254:0", "/", "ext4", "/dev/mapper/root"), true},
        {"crypt under LVM", mountLine("254:1", "/", "ext4", "/dev/mapper/vg-root"), true},
        {"a verity volume over a plain disk", mountLine("254:6", "/", "ext4", "/dev/mapper/usr"), false},
        {"btrfs names its device", mountLine("0:31", "/", "btrfs", "/dev/mapper/cryptroot"), true},
        {"the last mount over / counts",
         mountLine("254:0", "/", "ext4", "/dev/mapper/root") + mountLine("8:1", "/", "ext4", "/dev/sda1"),
         false},
        {"other mounts do not count",
         mountLine("254:0", "/home", "ext4", "/dev/mapper/home") + mountLine("8:1", "/", "ext4", "/dev/sda1"),
         false},
        {"an overlay root", mountLine("0:52", "/", "overlay", "overlay"), std::nullopt},
        {"an unknown device", mountLine("9:9", "/", "ext4", "/dev/md9"), std::nullopt},
        {"an unreadable mapping", mountLine("254:4", "/", "ext4", "/dev/dm-4"), std::nullopt},
        {"a device below that is gone", mountLine("254:5", "/", "ext4", "/dev/dm-5"), std::nullopt},
        {"no root mount", mountLine("8:1", "/boot", "ext4", "/dev/sda1"), std::nullopt},
        {"garbage", "not a mount table\n", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(folder.path() / "mountinfo", c.mountInfo);
        EXPECT_EQ(PreLoginSystem::rootOnEncryptedDevice(sys, folder.path() / "mountinfo"), c.encrypted);
    }
    EXPECT_EQ(PreLoginSystem::rootOnEncryptedDevice(sys, folder.path() / "missing"), std::nullopt);
    // The instance asks the trees it was given.
    PreLoginSystem::Sources sources;
    sources.sysRoot = sys;
    sources.mountInfo = folder.path() / "mountinfo";
    writeFile(sources.mountInfo, mountLine("254:1", "/", "ext4", "/dev/mapper/vg-root"));
    EXPECT_EQ(PreLoginSystem(sources).fileVaultOn(), true);
}

// ---- trusted program files ----

// A fresh folder below the test program, whose folders are root's alone when the tree allows it.
struct TrustedFolder {
    fs::path path;
    TrustedFolder() {
        std::string pattern = (platform::currentExecutablePath().parent_path() / "codeid-XXXXXX").string();
        if (::mkdtemp(pattern.data()))
            path = pattern;
        if (!path.empty())
            ::chmod(path.c_str(), 0755);
    }
    ~TrustedFolder() {
        std::error_code error;
        if (!path.empty())
            fs::remove_all(path, error);
    }
    bool trusted() const {
        if (path.empty() || ::geteuid() != 0)
            return false;
        fs::path prefix;
        for (const auto& component : path) {
            prefix /= component;
            struct stat st {};
            if (::stat(prefix.c_str(), &st) != 0 || st.st_uid != 0 || (st.st_mode & 022))
                return false;
        }
        return true;
    }
};

void writeSystemProgram(const fs::path& path, const std::string& bytes, mode_t mode) {
    writeFile(path, bytes);
    ::chmod(path.c_str(), mode);
}

TEST(PreLoginCodeIdentity, OnlyARootOwnedUnwritableIdenticalCopyPasses) {
    TemporaryFolder scratch("prelogin-codeid");
    const std::string bytes =
        "\x7f"
        "ELF the daemon's own bytes";
    const fs::path expected = scratch.path() / "expected";
    writeSystemProgram(expected, bytes, 0755);
    // Without root, nothing made here is root's: every copy fails, as does a missing one.
    EXPECT_FALSE(PreLoginSystem::codeSatisfies(scratch.path() / "missing", expected));
    EXPECT_FALSE(PreLoginSystem::codeSatisfies(scratch.path(), expected));

    TrustedFolder folder;
    if (!folder.trusted())
        GTEST_SKIP() << "needs root and a root-only folder chain above the test program";
    const fs::path good = folder.path / "good";
    writeSystemProgram(good, bytes, 0755);
    EXPECT_TRUE(PreLoginSystem::codeSatisfies(good, expected));
    // A link to a folder chain that is root's is as good as the chain.
    fs::create_directory_symlink(folder.path, folder.path / "linked-folder");
    EXPECT_TRUE(PreLoginSystem::codeSatisfies(folder.path / "linked-folder/good", expected));

    writeSystemProgram(folder.path / "group-writable", bytes, 0775);
    writeSystemProgram(folder.path / "differing", std::string(bytes).replace(1, 1, "F"), 0755);
    writeSystemProgram(folder.path / "longer", bytes + "!", 0755);
    fs::create_symlink(good, folder.path / "link");
    fs::create_directories(folder.path / "users");
    ::chown((folder.path / "users").c_str(), 65534, 65534);
    writeSystemProgram(folder.path / "users/copy", bytes, 0755);
    fs::create_directories(folder.path / "open");
    ::chmod((folder.path / "open").c_str(), 0777);
    writeSystemProgram(folder.path / "open/copy", bytes, 0755);
    writeSystemProgram(folder.path / "not-root", bytes, 0755);
    ::chown((folder.path / "not-root").c_str(), 65534, 65534);
    // A root-owned folder reached through a link in a folder others may write.
    fs::create_directory_symlink(folder.path, folder.path / "open/way-in");
    for (const char* name : {"group-writable", "differing", "longer", "link", "users/copy", "open/copy",
                             "not-root", "open/way-in/good"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(PreLoginSystem::codeSatisfies(folder.path / name, expected));
    }
    EXPECT_FALSE(PreLoginSystem::codeSatisfies(good, scratch.path() / "missing"));
}

// ---- the environment report ----

TEST(PreLoginEnvironmentReport, SevenLinesFromTheEventSystemTheDiskAndTheOperatingSystem) {
    TemporaryFolder folder("prelogin-report");
    writeFile(folder.path() / "os-release",
              "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 13 (trixie)\"\n");
    writeFile(folder.path() / "mountinfo", mountLine("0:52", "/", "overlay", "overlay"));
    auto events = platform::SimulatedEventSystem::make();
    platform::EventSystem::DisplayInfo left, right;
    left.id = 4;
    left.x = -1280.5, left.y = 0, left.width = 1280.5, left.height = 800;
    right.id = 1;
    right.width = 1920, right.height = 1080;
    events->setDisplays({left, right});
    events->setListenEventAccess(true);
    events->setAccessibilityTrust(true);
    events->warpCursor({100.7, 200.2});

    PreLoginSystem::Sources sources;
    sources.events = events;
    sources.mountInfo = folder.path() / "mountinfo";
    sources.sysRoot = folder.path() / "sys";
    sources.osRelease = folder.path() / "os-release";
    const PreLoginSystem system(sources);
    EXPECT_EQ(system.mainDisplayBounds(), (std::array<double, 4>{0, 0, 1920, 1080}));
    const auto lines = system.environmentReport();
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0], "uid=" + std::to_string(::getuid()) + " euid=" + std::to_string(::geteuid()) +
                            " pid=" + std::to_string(::getpid()) + " ppid=" + std::to_string(::getppid()));
    EXPECT_EQ(lines[1], "consoleUser=none fileVault=unknown");
    EXPECT_EQ(lines[2], "session none (no window-server session for this process)");
    EXPECT_EQ(lines[3], "access postEvent=true listenEvent=true axTrusted=true secureInput=false");
    EXPECT_EQ(lines[4], "displays n=2 4@(-1280,0 1280x800) 1@(0,0 1920x1080)");
    EXPECT_EQ(lines[5], "cursor=(100,200)");
    EXPECT_EQ(lines[6], "os=Debian GNU/Linux 13 (trixie)");

    events->setDisplays({});
    EXPECT_EQ(system.environmentReport()[4], "displays n=0 ");
    EXPECT_EQ(system.mainDisplayBounds(), std::nullopt);

    sources.events = nullptr;
    const auto bare = PreLoginSystem(sources).environmentReport();
    ASSERT_EQ(bare.size(), 7u);
    EXPECT_EQ(bare[3], "access postEvent=false listenEvent=false axTrusted=false secureInput=false");
    EXPECT_EQ(bare[4], "displays unavailable");
    EXPECT_EQ(bare[5], "cursor unavailable");
}

// ---- the unlock-tool runner ----

bool processGone(pid_t pid) {
    if (::kill(pid, 0) != 0)
        return true;
    // A zombie waiting for its new parent counts as gone.
    const std::string text = testsupport::fileTextOrEmpty("/proc/" + std::to_string(pid) + "/stat");
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

TEST(PreLoginAuthRestartRunner, RunsBoundedWithBothStreamsInOnePipe) {
    using Result = PreLoginAuthRestart::RunResult;
    struct Case {
        const char* what;
        std::string program;
        std::vector<std::string> arguments;
        std::optional<std::string> input;
        Result expected;
    };
    const Case cases[] = {
        {"an answer on standard error", "/bin/sh", {"-c", "printf true >&2"}, std::nullopt, {0, "true"}},
        {"both streams in order",
         "/bin/sh",
         {"-c", "printf a; printf b >&2; printf c; exit 3"},
         std::nullopt,
         {3, "abc"}},
        {"no input is an ended input", "/bin/cat", {}, std::nullopt, {0, ""}},
        {"input reaches the tool", "/bin/cat", {}, std::string("fed\n"), {0, "fed\n"}},
        {"output that is not UTF-8", "/bin/sh", {"-c", "printf '\\377ok'"}, std::nullopt, {0, ""}},
        {"a signal's number is the status", "/bin/sh", {"-c", "kill -USR1 $$"}, std::nullopt, {SIGUSR1, ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(PreLoginAuthRestart::runProcess(c.program, c.arguments, c.input, std::chrono::seconds(20)),
                  c.expected);
    }

    // A missing tool, as the unlock tool is on a standard Debian system.
    const auto missing = PreLoginAuthRestart::runProcess("/nonexistent/fdesetup", {"isactive"}, std::nullopt,
                                                         std::chrono::seconds(20));
    EXPECT_EQ(missing.status, -1);
    EXPECT_NE(missing.output.find("/nonexistent/fdesetup"), std::string::npos) << missing.output;
    if (!fs::exists(PreLoginAuthRestart::standardUnlockTool)) {
        const PreLoginAuthRestart live{fs::path(PreLoginAuthRestart::standardUnlockTool)};
        EXPECT_EQ(live.runFdesetup(PreLoginAuthRestart::supportArguments, std::nullopt).status, -1);
    }
}

TEST(PreLoginAuthRestartRunner, TheConfiguredToolGetsTheArmingArgumentsAndTheCredentialsOnItsInput) {
    TemporaryFolder folder("prelogin-tool");
    const fs::path tool = folder.path() / "fdesetup";
    writeFile(tool, "#!/bin/sh\nprintf '[%s]' \"$@\"\nprintf '\\n'\ncat\n");
    ::chmod(tool.c_str(), 0755);
    const PreLoginAuthRestart restart(tool);
    const std::string plist = PreLoginAuthRestart::inputPlist("alice", "pw");
    const auto armed = restart.runFdesetup(PreLoginAuthRestart::armArguments, plist);
    EXPECT_EQ(armed.status, 0);
    EXPECT_EQ(armed.output, "[authrestart][-delayminutes][-1][-inputplist]\n" + plist);
    EXPECT_EQ(restart.runFdesetup(PreLoginAuthRestart::supportArguments, std::nullopt),
              (PreLoginAuthRestart::RunResult{0, "[supportsauthrestart]\n"}));
}

TEST(PreLoginAuthRestartRunner, ATermIgnoringToolAndItsChildAreEndedSoonAfterTheTimeout) {
    // The tool and the child it leaves behind both ignore SIGTERM and hold the output pipe open.
    const std::string script = "trap '' TERM; sleep 60 & echo child=$!; sleep 60";
    const auto timeout = std::chrono::milliseconds(1000);
    const auto started = std::chrono::steady_clock::now();
    const auto result = PreLoginAuthRestart::runProcess("/bin/sh", {"-c", script}, std::nullopt, timeout);
    const auto took = std::chrono::steady_clock::now() - started;
    // The time-out, the two seconds' grace before SIGKILL, and room for a loaded machine.
    EXPECT_GE(took, timeout);
    EXPECT_LT(took, timeout + std::chrono::milliseconds(3500));
    EXPECT_EQ(result.status, SIGKILL);
    ASSERT_EQ(result.output.rfind("child=", 0), 0u) << result.output;
    const pid_t child = static_cast<pid_t>(std::stol(result.output.substr(6)));
    EXPECT_TRUE(testsupport::waitFor([&] { return processGone(child); }));
}

TEST(PreLoginAuthRestartRunner, TheCredentialsReachAPropertyListReaderUnchangedAndLeaveTheOutputScrubbed) {
    if (::access("/usr/bin/python3", X_OK) != 0)
        GTEST_SKIP() << "python3 is not available";
    // The reader echoes the keys and both values, then repeats the password as a tool's error would.
    const std::string reader =
        "import plistlib, sys\n"
        "d = plistlib.loads(sys.stdin.buffer.read())\n"
        "sys.stdout.buffer.write(('|'.join(sorted(d)) + '\\0' + d['Username'] + '\\0' + "
        "d['Password']).encode())\n"
        "sys.stdout.buffer.flush()\n"
        "sys.stderr.buffer.write(('\\0bad password ' + d['Password']).encode())\n";
    const std::string password = "p<a&ss é]]>\r\n\t\"x'";
    const std::string user = "jörg & co";
    const std::string plist = PreLoginAuthRestart::inputPlist(user, password);
    ASSERT_FALSE(plist.empty());
    const auto result =
        PreLoginAuthRestart::runProcess("/usr/bin/python3", {"-c", reader}, plist, std::chrono::seconds(20));
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(result.output, std::string("Password|Username") + '\0' + user + '\0' + password + '\0' +
                                 "bad password " + password);
    const std::string scrubbed = PreLoginAuthRestart::scrub(result.output, password);
    EXPECT_EQ(scrubbed.find(password), std::string::npos);
    EXPECT_NE(scrubbed.find("bad password \u2022"), std::string::npos);

    // Text XML cannot carry gives no property list at all.
    EXPECT_EQ(PreLoginAuthRestart::inputPlist("user", std::string("a\x01b")), "");
    EXPECT_EQ(PreLoginAuthRestart::inputPlist("\xff", "pw"), "");
}

TEST(PreLoginAuthRestartRunner, ScrubReplacesEveryOccurrenceAndLeavesTextAloneForAnEmptySecret) {
    struct Case {
        const char* text;
        const char* secret;
        const char* scrubbed;
    };
    const Case cases[] = {
        {"wrong hunter2, hunter2!", "hunter2", "wrong \u2022, \u2022!"},
        {"aaaa", "aa", "\u2022\u2022"},
        {"aaa", "aa", "\u2022a"},
        {"nothing here", "hunter2", "nothing here"},
        {"left as it was", "", "left as it was"},
        {"", "", ""},
        {"é and é", "é", "\u2022 and \u2022"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PreLoginAuthRestart::scrub(c.text, c.secret), c.scrubbed) << c.text << " / " << c.secret;
}

}  // namespace
}  // namespace ferrovel
