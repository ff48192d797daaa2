/*
 * Checks how host errno values become store errors, and how a path is walked from a root
 * descriptor one component at a time. The fixture builds a real folder tree with links and opens
 * its root; each test then asks a fresh resolver for a directory descriptor, which the test must
 * close. Results are judged by the descriptor's current path, by the kind of error thrown and by
 * the number of descriptors left open.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "FerrovelDrive/Serving/HostErrno.h"
#include "FerrovelDrive/Serving/LocalFolderPathResolver.h"
#include "FerrovelDriveMountKit/tests/DriveStoreTestSupport.h"
#include "testsupport/ProcessResources.h"
#include "testsupport/TemporaryFolder.h"
#include "testsupport/TraceCapture.h"

namespace ferrovel {
namespace {

namespace fs = std::filesystem;
using Kind = DriveStoreError::Kind;

TEST(HostErrno, TranslatesEveryListedErrnoByItsConstant) {
    struct Row {
        int error;
        Kind kind;
    };
    const Row rows[] = {
        {EPERM, Kind::permissionDenied},
        {EACCES, Kind::permissionDenied},
        {ENOENT, Kind::notFound},
        {ELOOP, Kind::notFound},
        {EEXIST, Kind::alreadyExists},
        {EXDEV, Kind::crossDevice},
        {ENOTDIR, Kind::notDirectory},
        {EISDIR, Kind::isDirectory},
        {ENFILE, Kind::tooManyHandles},
        {EMFILE, Kind::tooManyHandles},
        {EFBIG, Kind::noSpace},
        {ENOSPC, Kind::noSpace},
        {EDQUOT, Kind::noSpace},
        {EROFS, Kind::readOnly},
        {ENAMETOOLONG, Kind::invalidName},
        {ENOTEMPTY, Kind::directoryNotEmpty},
        // Anything unlisted, 0 included.
        {EIO, Kind::unsupported},
        {0, Kind::unsupported},
        {EINVAL, Kind::unsupported},
    };
    for (const auto& row : rows) {
        // Names the errno in a failure message, since the rows share one expectation.
        SCOPED_TRACE(row.error);
        EXPECT_EQ(storeErrorForErrno(row.error).kind(), row.kind);
    }
}

TEST(HostErrno, TracesTheErrnoItsTextAndTheCase) {
    // Has to exist before the calls below, whose trace lines it collects in order.
    testsupport::TraceCapture trace;
    EXPECT_EQ(tracedStoreError(ENOENT).kind(), Kind::notFound);
    EXPECT_EQ(tracedStoreError(EIO).kind(), Kind::unsupported);
    EXPECT_EQ(
        trace.lines(),
        (std::vector<std::string>{
            "drive: host errno=" + std::to_string(ENOENT) + " (No such file or directory) \u2192 notFound",
            "drive: host errno=" + std::to_string(EIO) + " (Input/output error) \u2192 unsupported"}));
}

// A shared folder holding a directory with an inner directory, a file, a link to the inner
// directory and a link to a folder outside.
struct LocalFolderPathResolverWalk : ::testing::Test {
    // Declared first because share and outside are initialised from its path, and members are
    // initialised in declaration order.
    testsupport::TemporaryFolder folder{"ferrovel-walk"};
    fs::path share = folder.path() / "share";
    fs::path outside = folder.path() / "outside";
    platform::PosixFileCalls files;
    int rootFD = -1;

    void SetUp() override {
        fs::create_directories(share / "dir" / "inner");
        fs::create_directories(outside / "x");
        std::ofstream(share / "file") << "bytes";
        // The target lies inside the share, so a refusal here shows that links are rejected as
        // such and not only when they lead out.
        fs::create_directory_symlink(share / "dir" / "inner", share / "linkInner");
        fs::create_directory_symlink(outside, share / "linkOut");
        // The fixture owns this descriptor until TearDown; resolvers only borrow it, and a walk
        // must never close it.
        rootFD = ::open(share.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(rootFD, 0);
    }
    void TearDown() override { ::close(rootFD); }
    LocalFolderPathResolver resolver() { return LocalFolderPathResolver{rootFD, &files}; }
};

TEST_F(LocalFolderPathResolverWalk, StaysInsideTheFolderAndRefusesLinksAtEveryLevel) {
    struct Case {
        const char* what;
        std::vector<std::string> components;
        // When a kind is set, directory stays empty and is not looked at.
        std::optional<Kind> expected;  // none: a descriptor of the directory
        fs::path directory;
    };
    const Case cases[] = {
        {"the root", {}, std::nullopt, share},
        {"a directory", {"dir"}, std::nullopt, share / "dir"},
        {"two levels", {"dir", "inner"}, std::nullopt, share / "dir" / "inner"},
        {"a file", {"file"}, Kind::notDirectory, {}},
        {"below a file", {"file", "x"}, Kind::notDirectory, {}},
        {"a missing entry", {"dir", "missing"}, Kind::notFound, {}},
        {"a link to an inner directory", {"linkInner"}, Kind::notFound, {}},
        {"a link to a folder outside", {"linkOut"}, Kind::notFound, {}},
        {"through a link to a folder outside", {"linkOut", "x"}, Kind::notFound, {}},
        {"dot dot", {"dir", ".."}, Kind::invalidName, {}},
        {"a slash", {"dir/inner"}, Kind::invalidName, {}},
        {"empty", {""}, Kind::invalidName, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.expected) {
            try {
                const int fd = resolver().openDirectory(c.components);
                ::close(fd);
                // Reached only if the walk wrongly succeeds; the descriptor is closed first so
                // that a failure does not leak it.
                ADD_FAILURE() << "walked";
            } catch (const DriveStoreError& e) {
                EXPECT_EQ(e.kind(), *c.expected) << e.what();
            }
            continue;
        }
        const int fd = resolver().openDirectory(c.components);
        // Matters most for the empty component list: the root itself must come back as a new
        // descriptor, or the caller's close would shut rootFD.
        EXPECT_NE(fd, rootFD);
        EXPECT_EQ(descriptorPath(files, fd), c.directory.string());
        // Keeps the descriptor from leaking into a program started by exec.
        EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        ::close(fd);
    }
    // Closing what the walk gave leaves the root open.
    EXPECT_EQ(::fcntl(rootFD, F_GETFD) >= 0, true);
}

TEST_F(LocalFolderPathResolverWalk, LeavesNoDescriptorOpenAfterAThousandFailingWalks) {
    // The walks fail at different depths: the first has already passed two directories when
    // "missing" fails, while the third is refused at its first component.
    const std::vector<std::vector<std::string>> failing = {{"dir", "inner", "missing"},
                                                           {"dir", "linkInner"},
                                                           {"linkOut", "x"},
                                                           {"dir", "inner", ".."},
                                                           {"file", "x"}};
    // Taken after SetUp, so rootFD is in both counts. Each of the five walks runs 200 times, so
    // even one descriptor leaked per failure of a single kind would show as 200.
    const size_t before = testsupport::openDescriptorCount();
    for (int i = 0; i < 1000; ++i) {
        try {
            ::close(resolver().openDirectory(failing[static_cast<size_t>(i) % failing.size()]));
            ADD_FAILURE() << "walked";
        } catch (const DriveStoreError&) {
        }
    }
    EXPECT_EQ(testsupport::openDescriptorCount(), before);
}

TEST_F(LocalFolderPathResolverWalk, NamesADescriptorsCurrentPathAndAVanishedDirectoryAsNotFound) {
    // Linux appends " (deleted)" to the /proc link of a removed directory, so a live directory
    // whose real name ends that way must not be taken for a vanished one.
    fs::create_directory(share / "odd (deleted)");
    const int odd = resolver().openDirectory({"odd (deleted)"});
    EXPECT_EQ(descriptorPath(files, odd), (share / "odd (deleted)").string());
    ::close(odd);

    const int dir = resolver().openDirectory({"dir", "inner"});
    // An open descriptor follows the directory and not the name it was opened by, so renaming the
    // parent must change the reported path.
    fs::rename(share / "dir", share / "moved");
    EXPECT_EQ(descriptorPath(files, dir), (share / "moved" / "inner").string());
    // The descriptor stays open after the removal, yet no path leads to the directory any more,
    // hence notFound instead of a stale path.
    fs::remove(share / "moved" / "inner");
    EXPECT_DRIVE_ERROR(descriptorPath(files, dir), notFound);
    ::close(dir);
}

}  // namespace
}  // namespace ferrovel
