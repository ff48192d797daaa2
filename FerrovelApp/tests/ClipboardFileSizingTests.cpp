/*
 * Checks how copied files are grouped by time and how their sizes are added up before a pull. The
 * accumulator is driven with hand-made instants, so no test waits. The sizing functions run
 * against real files in a temporary folder, through a file-call object that is either the plain
 * POSIX one or one that fails or interferes at a chosen call. The results keep two outcomes apart:
 * a byte count, which may be 0, and nullopt for a set that could not be counted.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "FerrovelApp/Clipboard/ClipboardFileAccumulator.h"
#include "FerrovelApp/Clipboard/ClipboardFileSizing.h"
#include "testsupport/Nanoseconds.h"
#include "testsupport/TemporaryFolder.h"

using namespace ferrovel;
namespace fs = std::filesystem;

namespace {

using ferrovel::nanoseconds::ms;

void writeBytes(const fs::path& path, size_t count) {
    std::ofstream out(path, std::ios::binary);
    out << std::string(count, 'x');
}

// A gap of 1,999 ms still joins the group, while 12,500 after 10,500 is a gap of 2,000 ms and
// starts a new one. The instants are unsigned, so in the last case a bare 3,000 minus 10,500 would
// wrap to a huge gap; the expected size 3 rules that out.
TEST(ClipboardFileAccumulator, GroupsAddsWithinTheWindow) {
    struct Step {
        uint64_t atMs;
        size_t groupSize;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"half a second apart", {{10'000, 1}, {10'500, 2}, {11'000, 3}}},
        {"a whole window later", {{10'000, 1}, {10'500, 2}, {12'500, 1}}},
        {"just inside the window", {{10'000, 1}, {11'999, 2}}},
        {"an earlier instant joins", {{10'000, 1}, {10'500, 2}, {3'000, 3}, {4'000, 4}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClipboardFileAccumulator accumulator;
        int n = 0;
        for (const auto& step : c.steps) {
            const auto& group = accumulator.add("/f" + std::to_string(++n), step.atMs * ms);
            EXPECT_EQ(group.size(), step.groupSize);
            EXPECT_EQ(group.back(), "/f" + std::to_string(n));
        }
    }
}

TEST(ClipboardFileSizing, SumsFoldersWithoutFollowingLinks) {
    testsupport::TemporaryFolder tmp;
    const auto folder = tmp.path() / "copied";
    fs::create_directories(folder / "inner" / "empty");
    writeBytes(folder / "ten.bin", 10);
    writeBytes(folder / ".hidden", 5);
    writeBytes(folder / "inner" / "seven", 7);
    // A sparse file of 1 GB elsewhere, reached only through a link.
    { std::ofstream big(tmp.path() / "big.bin", std::ios::binary); }
    fs::resize_file(tmp.path() / "big.bin", 1'000'000'000);
    fs::create_symlink(tmp.path() / "big.bin", folder / "link-to-big");
    fs::create_directory_symlink(tmp.path(), folder / "link-to-parent");
    fs::create_directory(tmp.path() / "empty");
    writeBytes(tmp.path() / "single", 3);

    platform::PosixFileCalls files;
    // 10 + 5 + 7 = 22: hidden files and nested folders count, the empty folder adds nothing, and
    // neither link adds its target. Following link-to-parent would also lead back into the folder
    // being measured.
    EXPECT_EQ(ClipboardFileSizing::totalByteCount(files, folder), 22u);
    // A link given as the starting path counts 0 as well, not the 1 GB behind it.
    EXPECT_EQ(ClipboardFileSizing::totalByteCount(files, folder / "link-to-big"), 0u);
    EXPECT_EQ(ClipboardFileSizing::totalByteCount(files, tmp.path() / "missing"), std::nullopt);

    auto measured =
        ClipboardFileSizing::measureCopiedFiles(files, {tmp.path() / "single", tmp.path() / "empty"});
    ASSERT_TRUE(measured);
    // One count per path, in the order given. The empty folder's 0 looks like an empty file's, so
    // containsDirectory has to be reported separately.
    EXPECT_EQ(measured->byteCounts, (std::vector<uint64_t>{3, 0}));
    EXPECT_TRUE(measured->containsDirectory);
    measured = ClipboardFileSizing::measureCopiedFiles(files, {tmp.path() / "single"});
    ASSERT_TRUE(measured);
    EXPECT_FALSE(measured->containsDirectory);
    EXPECT_EQ(ClipboardFileSizing::measureCopiedFiles(files, {}), (ClipboardFileSizing::Measured{{}, false}));
    // One path that cannot be measured voids the whole set; the 3 bytes of "single" are not
    // returned as a partial answer.
    EXPECT_EQ(ClipboardFileSizing::measureCopiedFiles(files, {tmp.path() / "single", tmp.path() / "missing"}),
              std::nullopt);

    // The listing works on a descriptor the test opened and closes itself afterwards.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ClipboardFileSizing::sortedDirectoryContents(files, fd),
              (std::vector<std::string>{".hidden", "inner", "link-to-big", "link-to-parent", "ten.bin"}));
    ::close(fd);
}

TEST(ClipboardFileSizing, AnUnlistableOrSwappedSubfolderMakesTheSetUncountable) {
    testsupport::TemporaryFolder tmp;
    const auto folder = tmp.path() / "copied";
    fs::create_directories(folder / "sub");
    writeBytes(folder / "sub" / "inside", 4);
    writeBytes(folder / "a", 1);
    fs::create_directories(tmp.path() / "elsewhere");
    writeBytes(tmp.path() / "elsewhere" / "huge", 1000);

    {
        platform::FaultyFileCalls files;
        files.failCall(platform::FileCalls::Call::listDirectory, EACCES,
                       1);  // the top folder lists, sub does not
        // "a" was readable, yet its 1 byte is not reported: a total without "sub" would be too
        // small.
        EXPECT_EQ(ClipboardFileSizing::measureCopiedFiles(files, {folder}), std::nullopt);
    }
    {
        // Between measuring "sub" as a folder and opening it, it becomes a link to elsewhere.
        platform::FaultyFileCalls files;
        // With 1 as the last argument the first openAt passes, so the swap happens after the top
        // folder was listed and just ahead of opening "sub".
        files.beforeCall(
            platform::FileCalls::Call::openAt,
            [&] {
                fs::rename(folder / "sub", tmp.path() / "sub-moved");
                fs::create_directory_symlink(tmp.path() / "elsewhere", folder / "sub");
            },
            1);
        // Following the new link would have given 1 + 1000 = 1001.
        EXPECT_EQ(ClipboardFileSizing::totalByteCount(files, folder), std::nullopt);
        EXPECT_EQ(files.count(platform::FileCalls::Call::listDirectory),
                  1);  // only the top folder was listed
    }
    platform::PosixFileCalls files;
    EXPECT_EQ(ClipboardFileSizing::totalByteCount(files, folder), 1u);  // now a link: counts 0
}

TEST(ClipboardSizeCap, HasExactlyTheTwoSizes) {
    EXPECT_EQ(ClipboardSizeCapFromRaw(1), ClipboardSizeCap::small);
    EXPECT_EQ(ClipboardSizeCapFromRaw(32), ClipboardSizeCap::large);
    // 31 and 33 sit on either side of a valid raw value: nothing is rounded or clamped to the
    // nearest size.
    for (int raw : {0, 16, 31, 33, -1})
        EXPECT_EQ(ClipboardSizeCapFromRaw(raw), std::nullopt) << raw;
    EXPECT_EQ(allClipboardSizeCaps.front(), ClipboardSizeCap::small);
}

}  // namespace
