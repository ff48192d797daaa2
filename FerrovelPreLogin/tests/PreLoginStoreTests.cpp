#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "FerrovelPreLogin/Paths/PreLoginPaths.h"
#include "FerrovelPreLogin/Store/PreLoginStore.h"
#include "PreLoginTestSupport.h"
#include "platform/Foundation/AtomicFile.h"

namespace ferrovel {
namespace {

namespace fs = std::filesystem;
using namespace preloginTest;

std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(PreLoginPaths, EveryFileLiesBelowTheRootAndTheNamesAreFixed) {
    EXPECT_EQ(PreLoginPaths::system().enrollmentFile(),
              fs::path("/var/lib/ferrovel/prelogin/enrollment.json"));
    EXPECT_EQ(PreLoginPaths::system().logDirectory(), fs::path("/var/log/ferrovel/prelogin"));
    EXPECT_EQ(PreLoginPaths::system().serviceSocket(), fs::path("/run/ferrovel/prelogin.sock"));
    EXPECT_EQ(PreLoginPaths::system(), PreLoginPaths(fs::path("/")));
    EXPECT_NE(PreLoginPaths::system(), PreLoginPaths(fs::path("/tmp/x")));

    const fs::path root = "/tmp/scratch root";
    const PreLoginPaths paths(root);
    const auto legacy = paths.legacyInstalledHelpers();
    const std::vector<fs::path> all = {paths.logDirectory(),
                                       paths.supportDirectory(),
                                       paths.enrollmentFile(),
                                       paths.installRecordFile(),
                                       paths.loginKeyFile(),
                                       paths.agentStateFile(),
                                       paths.diagnosticsFile(),
                                       paths.agentJobFile(),
                                       paths.agentHookFile(),
                                       paths.installedHelper(),
                                       legacy[0],
                                       legacy[1],
                                       paths.serviceSocket()};
    for (const auto& path : all) {
        SCOPED_TRACE(path.string());
        const auto relative = path.lexically_relative(root);
        EXPECT_FALSE(relative.empty());
        EXPECT_NE(*relative.begin(), "..");
    }
    EXPECT_EQ(paths.supportDirectory() / "login-key.json", paths.loginKeyFile());
    EXPECT_EQ(paths.agentJobFile(), root / "etc/lightdm/lightdm.conf.d/60-ferrovel-prelogin.conf");
    // The installed copy's name, space and hyphen included, is one component.
    EXPECT_EQ(paths.installedHelper().filename(), "Ferrovel Pre-Login");
    EXPECT_EQ(paths.installedHelper().parent_path(), legacy[0].parent_path());
    EXPECT_EQ(legacy[1].filename(), "Ferrovel Login Window");

    EXPECT_EQ(PreLoginPaths::serviceName, PreLoginPaths::daemonLabel);
    EXPECT_EQ(PreLoginPaths::daemonLabel, "dev.torvek.ferrovel.prelogin");
    EXPECT_EQ(PreLoginPaths::agentLabel, "dev.torvek.ferrovel.prelogin-agent");
    EXPECT_EQ(PreLoginPaths::helperBundlePath("/opt/Ferrovel App/bin/ferrovel"),
              fs::path("/opt/Ferrovel App/bin/ferrovel-prelogin"));
    EXPECT_EQ(PreLoginPaths::helperBundlePath().filename(), "ferrovel-prelogin");
}

TEST(PreLoginStore, TrustedReadsTakeOnlyPrivateRegularFilesOfAtMostOneMebibyte) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
        std::optional<size_t> readSize;  // none: refused
    };
    const std::string good = "{\"ok\":true}";
    const Case cases[] = {
        {"0600", [&](const fs::path& p) { plant(p, good, 0600); }, good.size()},
        {"0400", [&](const fs::path& p) { plant(p, good, 0400); }, good.size()},
        {"0644", [&](const fs::path& p) { plant(p, good, 0644); }, std::nullopt},
        {"0640", [&](const fs::path& p) { plant(p, good, 0640); }, std::nullopt},
        {"0601", [&](const fs::path& p) { plant(p, good, 0601); }, std::nullopt},
        {"link to a good file",
         [&](const fs::path& p) {
             plant(p.parent_path() / "real.json", good, 0600);
             fs::create_symlink(p.parent_path() / "real.json", p);
         },
         std::nullopt},
        {"FIFO", [&](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, std::nullopt},
        {"folder",
         [&](const fs::path& p) {
             fs::create_directory(p);
             ::chmod(p.c_str(), 0700);
         },
         std::nullopt},
        {"missing", [&](const fs::path&) {}, std::nullopt},
        {"1,048,577 bytes", [&](const fs::path& p) { plant(p, std::string(1'048'577, 'x'), 0600); },
         std::nullopt},
        {"1,048,576 bytes", [&](const fs::path& p) { plant(p, std::string(1'048'576, 'x'), 0600); },
         1'048'576u},
        {"empty", [&](const fs::path& p) { plant(p, "", 0600); }, 0u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchRoot root;
        fs::create_directories(root.paths.supportDirectory());
        const auto path = root.paths.supportDirectory() / "file.json";
        c.make(path);
        const auto bytes = root.store.readTrusted(path);
        ASSERT_EQ(bytes.has_value(), c.readSize.has_value());
        if (bytes) {
            EXPECT_EQ(bytes->size(), *c.readSize);
        }
    }
}

TEST(PreLoginStore, ARootReaderRefusesAPrivateFileOfAnotherOwner) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to hand a file to another owner";
    ScratchRoot root;
    const auto path = root.paths.supportDirectory() / "enrollment.json";
    plant(path, "{}", 0600);
    ASSERT_TRUE(root.store.readTrusted(path).has_value());
    ASSERT_EQ(::chown(path.c_str(), 1, 1), 0);
    EXPECT_FALSE(root.store.readTrusted(path).has_value());
}

TEST(PreLoginStore, WriteReplacesTheFileWholeAndNarrowsTheFolder) {
    ScratchRoot root;
    const auto folder = root.paths.supportDirectory();
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0755);
    const auto target = root.paths.enrollmentFile();

    root.store.write(bytesOf("first"), target);
    EXPECT_EQ(readText(target), "first");
    EXPECT_EQ(modeOf(target), 0600u);
    EXPECT_EQ(modeOf(folder), 0700u);
    if (::geteuid() == 0) {
        struct stat info {};
        ASSERT_EQ(::stat(folder.c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, 0u);
        EXPECT_EQ(info.st_gid, 0u);
    }

    // Replaced, not appended to, and flushed: the file before the rename, the folder after it.
    const int flushesBefore = root.files->count(platform::FileCalls::Call::fsync);
    root.store.write(bytesOf("second"), target);
    EXPECT_EQ(readText(target), "second");
    EXPECT_EQ(root.files->count(platform::FileCalls::Call::fsync) - flushesBefore, 2);
    EXPECT_EQ(namesIn(folder), std::vector<std::string>{"enrollment.json"});
    EXPECT_TRUE(root.store.readTrusted(target).has_value());
}

TEST(PreLoginStore, AFailedRenameLeavesTheOldTargetAndNoTemporary) {
    ScratchRoot root;
    const auto target = root.paths.loginKeyFile();
    root.store.write(bytesOf("old"), target);

    std::vector<std::string> seenBeforeRename;
    root.files->beforeCall(platform::FileCalls::Call::renameAt,
                           [&] { seenBeforeRename = namesIn(root.paths.supportDirectory()); });
    root.files->failCall(platform::FileCalls::Call::renameAt, EXDEV);
    try {
        root.store.write(bytesOf("new"), target);
        ADD_FAILURE() << "expected a FileError";
    } catch (const platform::FileError& e) {
        EXPECT_EQ(e.errorNumber(), EXDEV);
        EXPECT_EQ(e.step(), "rename");
    }
    EXPECT_EQ(readText(target), "old");
    EXPECT_EQ(namesIn(root.paths.supportDirectory()), std::vector<std::string>{"login-key.json"});

    // The temporary file was the dot file of the target's name and an upper-case UUID.
    ASSERT_EQ(seenBeforeRename.size(), 2u);
    const std::regex temporary(
        R"(^\.login-key\.json\.[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$)");
    EXPECT_TRUE(std::regex_match(seenBeforeRename[0], temporary)) << seenBeforeRename[0];
}

TEST(PreLoginStore, FileTypesAreSeenWithoutFollowingAFinalLink) {
    ScratchRoot root;
    const auto folder = root.paths.supportDirectory();
    plant(folder / "file", "x");
    fs::create_symlink(folder / "file", folder / "link");
    fs::create_symlink(folder / "nowhere", folder / "dangling");
    struct Case {
        const char* name;
        bool regular;
        bool link;
    };
    for (const Case& c : {Case{"file", true, false}, Case{"link", false, true}, Case{"dangling", false, true},
                          Case{"missing", false, false}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(root.store.isFileType(PreLoginFileType::regular, folder / c.name), c.regular);
        EXPECT_EQ(root.store.isFileType(PreLoginFileType::symbolicLink, folder / c.name), c.link);
    }
    root.store.setOwnership(folder / "file", 0640);
    EXPECT_EQ(modeOf(folder / "file"), 0640u);
    EXPECT_THROW(root.store.setOwnership(folder / "dangling", 0600), platform::FileError);
}

}  // namespace
}  // namespace ferrovel
