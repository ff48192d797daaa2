/*
 * Tests private folders and atomic file writes on a real file system, inside a temporary folder
 * for each test. A private folder must be a real directory of the effective user with a mode no
 * wider than 0700. temporaryRoot prefers the runtime directory and falls back to a per-user name
 * in the shared one; the fixture prepares both, and the tests spoil one property at a time and
 * look for the matching words in the error. The file tests compare content, mode and the number of
 * directory entries after success and after failure.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Foundation/AtomicFile.h"
#include "platform/Foundation/FileCalls.h"
#include "platform/Foundation/PrivateFolder.h"
#include "platform/tests/TestFiles.h"

using namespace ferrovel::platform;
using namespace ferrovel::platform::testing;
namespace fs = std::filesystem;

namespace {



// Expects a PrivateFolderError whose message contains the fragment.
template <typename F>
void expectRefused(F&& attempt, const std::string& fragment) {
    // Only PrivateFolderError counts as a refusal. Another exception type leaves the helper and
    // fails the test as unexpected.
    try {
        attempt();
        ADD_FAILURE() << "expected a refusal mentioning \"" << fragment << "\"";
    } catch (const PrivateFolderError& e) {
        EXPECT_NE(std::string(e.what()).find(fragment), std::string::npos) << e.what();
    }
}

// Has to match the name that temporaryRoot builds in the shared folder, which uses the effective
// user id.
std::string ownName() { return "ferrovel-" + std::to_string(::geteuid()); }

class PrivateFolders : public ::testing::Test {
protected:
    TemporaryFolder root;
    // Both paths are derived from root, so root has to stay declared above them.
    fs::path runtime = root.path() / "runtime";
    fs::path shared = root.path() / "shared";

    void SetUp() override {
        fs::create_directory(runtime);
        // A new directory's mode depends on the umask. Replacing it gives the tests the same start
        // everywhere.
        fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
        fs::create_directory(shared);
        // Mode 01777, as /tmp commonly has: everyone may create entries, and the sticky bit keeps
        // users from renaming or removing each other's.
        fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit, fs::perm_options::replace);
    }
};

}  // namespace

TEST_F(PrivateFolders, RuntimeDirectoryIsPreferredWhenPrivate) {
    const PrivateFolder folder = PrivateFolder::temporaryRoot(runtime.string(), shared);
    EXPECT_EQ(folder.path(), runtime / "ferrovel");
    EXPECT_EQ(modeOf(folder.path()), 0700u);
    EXPECT_GE(folder.descriptor(), 0);
    // Opening again finds the same folder.
    EXPECT_EQ(PrivateFolder::temporaryRoot(runtime.string(), shared).path(), folder.path());
}

TEST_F(PrivateFolders, FallsBackToAPerUserFolderInTheSharedTemporaryFolder) {
    // Mode 0750. Nobody else can write here, but read access for the group is enough to rule the
    // directory out.
    fs::permissions(runtime, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                    fs::perm_options::replace);
    for (const std::optional<std::string>& candidate :
         {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("relative"),
          std::optional<std::string>((root.path() / "missing").string()),
          std::optional<std::string>(runtime.string())  // group may read it: not usable
         }) {
        // An unusable candidate is no error; each one leads to the same fallback. The first round
        // creates that folder and the later ones open it again.
        const PrivateFolder folder = PrivateFolder::temporaryRoot(candidate, shared);
        EXPECT_EQ(folder.path(), shared / ownName()) << candidate.value_or("<unset>");
        EXPECT_EQ(modeOf(folder.path()), 0700u);
    }
}

TEST_F(PrivateFolders, AnUnsafeRootIsRefused) {
    // The exact name that the fallback uses, so the call meets an existing entry and cannot create
    // its own.
    const fs::path planted = shared / ownName();
    // A symbolic link to a folder that would otherwise pass every check.
    const fs::path target = root.path() / "elsewhere";
    fs::create_directory(target);
    fs::permissions(target, fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directory_symlink(target, planted);
    expectRefused([&] { PrivateFolder::temporaryRoot(std::nullopt, shared); }, "is a symbolic link");
    fs::remove(planted);

    fs::create_directory(planted);
    // The group bits stay clear and others get read and execute, which makes 0705; looking at the
    // group alone would not catch it.
    fs::permissions(planted, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::replace);
    expectRefused([&] { PrivateFolder::temporaryRoot(std::nullopt, shared); }, "wider than 0700");
    // Refused, not repaired: the mode is left as it was found.
    EXPECT_EQ(modeOf(planted), 0705u);
    fs::remove(planted);

    // Under a common umask of 022 this file gets 0644, which is also wider than 0700. The message
    // expected below names the type, so that finding has to win over the mode.
    std::ofstream(planted) << "not a folder";
    expectRefused([&] { PrivateFolder::temporaryRoot(std::nullopt, shared); }, "is not a directory");
}

TEST_F(PrivateFolders, AFolderOwnedBySomeoneElseIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
    const fs::path planted = shared / ownName();
    fs::create_directory(planted);
    fs::permissions(planted, fs::perms::owner_all, fs::perm_options::replace);
    // The mode stays 0700, so the owner is all that is wrong. Root could open the folder anyway,
    // which means the refusal has to come from comparing user ids.
    ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
    expectRefused([&] { PrivateFolder::temporaryRoot(std::nullopt, shared); }, "belongs to user id 65534");
}

TEST_F(PrivateFolders, SubfoldersAreCheckedTheSameWay) {
    const PrivateFolder rootFolder = PrivateFolder::temporaryRoot(runtime.string(), shared);
    const PrivateFolder staging = rootFolder.subfolder("staging");
    EXPECT_EQ(staging.path(), rootFolder.path() / "staging");
    EXPECT_EQ(modeOf(staging.path()), 0700u);
    EXPECT_EQ(staging.subfolder("inner").path(), staging.path() / "inner");

    // The count of 5 keeps the zero byte and the x in the string; without it the name would end at
    // "nul" and be a good one. A name of 256 letters is one too long, as the 255 accepted after
    // the loop shows.
    for (const std::string& bad : {std::string(), std::string("."), std::string(".."), std::string("a/b"),
                                   std::string("/abs"), std::string("nul\0x", 5), std::string(256, 'n')}) {
        expectRefused([&] { rootFolder.subfolder(bad); }, "is not a single safe folder name");
    }
    EXPECT_NO_THROW(rootFolder.subfolder(std::string(255, 'n')));

    fs::create_directory_symlink(root.path(), rootFolder.path() / "link");
    expectRefused([&] { rootFolder.subfolder("link"); }, "is a symbolic link");
    fs::create_directory(rootFolder.path() / "open");
    fs::permissions(rootFolder.path() / "open", fs::perms::all, fs::perm_options::replace);
    expectRefused([&] { rootFolder.subfolder("open"); }, "wider than 0700");
}

TEST_F(PrivateFolders, ChildrenAreMadeInTheCheckedFolderEvenIfItsPathIsSwapped) {
    PrivateFolder rootFolder = PrivateFolder::temporaryRoot(runtime.string(), shared);
    const fs::path moved = runtime / "moved";
    fs::rename(rootFolder.path(), moved);
    // The old path now leads to root, while the checked folder lives on as "moved". A child made
    // by path would land in root; one made relative to the open descriptor lands in "moved".
    fs::create_directory_symlink(root.path(), runtime / "ferrovel");
    // The held descriptor still names the folder that was checked.
    (void)rootFolder.subfolder("child");
    EXPECT_TRUE(fs::is_directory(moved / "child"));
    EXPECT_FALSE(fs::exists(root.path() / "child"));
    // Moving the object keeps the descriptor.
    PrivateFolder movedFolder = std::move(rootFolder);
    EXPECT_GE(movedFolder.descriptor(), 0);
}

TEST_F(PrivateFolders, ApplicationSupportFolderFollowsTheDataHome) {
    // Keeps the fallback inside the temporary folder, so that the test creates nothing in the real
    // home.
    ScopedEnv home("HOME", root.path().string());
    {
        ScopedEnv data("XDG_DATA_HOME", (root.path() / "data").string());
        const PrivateFolder folder = PrivateFolder::applicationSupportFolder();
        // Nobody has created "data" before this, so the call has to make the missing parent as
        // well.
        EXPECT_EQ(folder.path(), root.path() / "data" / "ferrovel");
        EXPECT_EQ(modeOf(folder.path()), 0700u);
    }
    // A relative value is treated like an unset one. The second round finds the folder that the
    // first one made.
    for (const std::optional<std::string>& value : {std::optional<std::string>(), std::optional<std::string>("rel")}) {
        ScopedEnv data("XDG_DATA_HOME", value);
        const PrivateFolder folder = PrivateFolder::applicationSupportFolder();
        EXPECT_EQ(folder.path(), root.path() / ".local" / "share" / "ferrovel");
        EXPECT_EQ(modeOf(folder.path()), 0700u);
    }
    // The fallback again, whatever data home the environment running the tests has.
    ScopedEnv noData("XDG_DATA_HOME", std::nullopt);
    // The folder was accepted a moment ago and is widened now: an existing folder is checked again
    // each time it is opened.
    fs::permissions(root.path() / ".local" / "share" / "ferrovel", fs::perms::all, fs::perm_options::replace);
    expectRefused([] { PrivateFolder::applicationSupportFolder(); }, "wider than 0700");
}

// MARK: Atomic file writes

TEST(AtomicFile, WritesReplacesAndSetsTheMode) {
    TemporaryFolder root;
    const fs::path path = root.path() / "state.json";
    writeFileAtomically(path, std::string_view("first"), 0600);
    EXPECT_EQ(readText(path), "first");
    EXPECT_EQ(modeOf(path), 0600u);

    // The mode given is the mode the file gets, whatever the umask.
    const mode_t previous = ::umask(077);
    // Creating a file with 0644 under a umask of 077 would give 0600, so the mode has to be set on
    // the file explicitly.
    writeFileAtomically(path, std::string_view("second, longer"), 0644);
    ::umask(previous);
    EXPECT_EQ(readText(path), "second, longer");
    EXPECT_EQ(modeOf(path), 0644u);

    writeFileAtomically(path, std::string_view(""), 0600);
    EXPECT_EQ(readText(path), "");
    // The single entry is state.json: none of the three writes left a temporary file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(root.path()), fs::directory_iterator()), 1);
}

TEST(AtomicFile, ALinkAtThePathIsReplacedNotFollowed) {
    TemporaryFolder root;
    const fs::path target = root.path() / "target";
    std::ofstream(target) << "precious";
    const fs::path path = root.path() / "file";
    fs::create_symlink(target, path);
    // Opening the path for writing would follow the link and overwrite the target. Renaming a
    // finished file onto the path replaces the link itself.
    writeFileAtomically(path, std::string_view("new"), 0600);
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_EQ(readText(path), "new");
    EXPECT_EQ(readText(target), "precious");
}

TEST(AtomicFile, TheCallersFileCallsAndTemporaryNameAreUsed) {
    TemporaryFolder root;
    const fs::path path = root.path() / "record.json";
    // Counts the calls made through it and can make a chosen one fail. The write uses it because
    // it is passed in as the first argument.
    FaultyFileCalls files;
    AtomicWriteOptions options;
    options.mode = 0640;
    std::vector<std::string> asked;
    // Called with the final file name, once for each attempt. The growing number yields a fresh
    // name each time; a constant name would run into the taken one again.
    options.temporaryName = [&](const std::string& name) {
        asked.push_back(name);
        return "." + name + ".pending" + std::to_string(asked.size());
    };
    // The first name is taken: the next one is asked for.
    std::ofstream(root.path() / ".record.json.pending1") << "someone else's";
    const std::string text = "contents";
    writeFileAtomically(files, path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), options);
    EXPECT_EQ(readText(path), "contents");
    EXPECT_EQ(modeOf(path), 0640u);
    EXPECT_EQ(asked, (std::vector<std::string>{"record.json", "record.json"}));
    EXPECT_EQ(readText(root.path() / ".record.json.pending1"), "someone else's");
    EXPECT_EQ(files.count(FileCalls::Call::fsync), 2);
    // Two names were tried but the mode was set once, on the file that was really created.
    EXPECT_EQ(files.count(FileCalls::Call::fchmod), 1);

    // A failed flush of the new file leaves the old one and no temporary of ours.
    files.failCall(FileCalls::Call::fsync, EIO);
    EXPECT_THROW(writeFileAtomically(files, path, std::span<const uint8_t>(), options), FileError);
    EXPECT_EQ(readText(path), "contents");
    // The two entries are record.json and the .pending1 file placed by the test. The third name
    // asked for, .pending3, belonged to the failed write and is gone.
    EXPECT_EQ(std::distance(fs::directory_iterator(root.path()), fs::directory_iterator()), 2);
}

TEST(AtomicFile, FailureLeavesTheOldFileAndNoTemporary) {
    TemporaryFolder root;
    const fs::path path = root.path() / "busy";
    // A file cannot be renamed over a directory, so the write can get as far as a complete
    // temporary file before it fails, and then has to remove it.
    fs::create_directory(path);
    std::ofstream(path / "inside") << "kept";
    try {
        writeFileAtomically(path, std::string_view("data"), 0600);
        ADD_FAILURE() << "expected FileError";
    } catch (const FileError& e) {
        EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos) << e.what();
    }
    EXPECT_EQ(readText(path / "inside"), "kept");
    // The iterator does not descend, so "busy" is the one entry and the file inside it does not
    // count.
    EXPECT_EQ(std::distance(fs::directory_iterator(root.path()), fs::directory_iterator()), 1);

    // A missing parent folder is an error; the writer does not create it on the way.
    EXPECT_THROW(writeFileAtomically(root.path() / "missing" / "file", std::string_view("x")), FileError);
}
