/*
 * Checks recursive removal on real files under a temporary root. One test uses the plain system
 * calls and looks at what links point to afterwards; the other makes a single removal fail and
 * looks at the returned errno value, the files left on disk and the balance of opened and closed
 * descriptors.
 */
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "platform/Foundation/FileCalls.h"
#include "platform/tests/TestFiles.h"

using namespace ferrovel::platform;
using namespace ferrovel::platform::testing;
namespace fs = std::filesystem;

TEST(RemoveEntryTree, RemovesATreeButNeverFollowsALink) {
    TemporaryFolder root;
    const fs::path tree = root.path() / "tree";
    fs::create_directories(tree / "a" / "b" / "c");
    std::ofstream(tree / "a" / "b" / "c" / "deep.txt") << "x";
    std::ofstream(tree / "top.txt") << "x";
    const fs::path outside = root.path() / "outside";
    fs::create_directory(outside);
    std::ofstream(outside / "keep.txt") << "x";
    // Both links lead to a folder beside the tree, so keep.txt is lost if the removal descends
    // through the directory link instead of unlinking it.
    fs::create_directory_symlink(outside, tree / "a" / "link");
    fs::create_symlink(outside / "keep.txt", tree / "file-link");

    PosixFileCalls files;
    EXPECT_EQ(removeEntryTree(files, AT_FDCWD, tree.c_str()), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));

    // A link given itself is removed, not what it names; what is not there is already gone.
    fs::create_directory_symlink(outside, root.path() / "alias");
    EXPECT_EQ(removeEntryTree(files, AT_FDCWD, (root.path() / "alias").c_str()), 0);
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));
    EXPECT_EQ(removeEntryTree(files, AT_FDCWD, (root.path() / "missing").c_str()), 0);
}

TEST(RemoveEntryTree, RemovesWhatItCanAndReportsWhatStayed) {
    TemporaryFolder root;
    const fs::path tree = root.path() / "tree";
    fs::create_directories(tree / "sub");
    std::ofstream(tree / "sub" / "one.txt") << "x";
    std::ofstream(tree / "two.txt") << "x";

    FaultyFileCalls files;
    files.failCall(FileCalls::Call::unlinkAt, EACCES);  // the first removal fails
    const int dirFd = ::open(root.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dirFd, 0);
    // Here the name is resolved against dirFd. The error of the one failed removal is returned
    // even though the later removals go on and succeed.
    EXPECT_EQ(removeEntryTree(files, dirFd, "tree"), EACCES);
    ::close(dirFd);
    // Exactly one file stayed, and the folders that held it.
    size_t filesLeft = 0;
    // Directory order is not fixed, so either sub/one.txt or two.txt may be the file that stays.
    // The test therefore counts files and names none.
    for (const auto& entry : fs::recursive_directory_iterator(tree))
        filesLeft += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(filesLeft, 1u);
    // Folders opened on the way down must be closed on the failing path too. dirFd does not
    // disturb the balance, as it is opened and closed with the direct system calls.
    EXPECT_EQ(files.count(FileCalls::Call::openAt), files.count(FileCalls::Call::close));
}
