/*
 * Moves real files and folders into a trash made of a files folder and an info folder, then reads
 * both halves back: the item at the returned path and the .trashinfo record named after it. The
 * items are made under a temporary root, and a helper turns a refused move into an error value
 * that can be compared. Two tests also need a second writable file system, and skip what depends
 * on it where there is none.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/Foundation/Trash.h"
#include "platform/tests/TestFiles.h"

namespace ferrovel::platform {
namespace {

namespace fs = std::filesystem;
using testing::modeOf;
using testing::readText;
using testing::TemporaryFolder;

class TrashTest : public ::testing::Test {
protected:
    // Expects the move to throw. The numeric code is cast to std::errc, whose enumerators carry
    // the errno values. If the move succeeds, the test is marked failed and a zero value is
    // returned, which equals none of the errors the callers expect.
    std::errc failure(const fs::path& item) {
        try {
            trash.moveToTrash(item);
        } catch (const std::system_error& error) {
            return static_cast<std::errc>(error.code().value());
        }
        ADD_FAILURE() << item << " went to the trash";
        return std::errc();
    }

    // Declared before the trash, whose folder is built from this path: members are initialised in
    // this order and destroyed in reverse.
    TemporaryFolder root;
    Trash trash{root.path() / "Trash", std::make_shared<ManualClock>()};
};

TEST_F(TrashTest, MovesItemsInUnderFreeNamesWithTheirOriginalPaths) {
    const fs::path a = root.path() / "a b";
    const fs::path b = root.path() / "b";
    fs::create_directories(a / "Album");
    fs::create_directories(b / "Album");
    std::ofstream(a / "report.txt") << "one";
    std::ofstream(b / "report.txt") << "two";
    std::ofstream(a / "Album/inside") << "kept";

    EXPECT_EQ(trash.moveToTrash(a / "report.txt"), root.path() / "Trash/files/report.txt");
    // The number goes before the extension, so the second report.txt is still a .txt file.
    EXPECT_EQ(trash.moveToTrash(b / "report.txt"), root.path() / "Trash/files/report 2.txt");
    // The empty last part gives a path ending in a slash, whose filename() is empty; the item must
    // still be stored as Album.
    EXPECT_EQ(trash.moveToTrash(a / "Album" / ""), root.path() / "Trash/files/Album");
    EXPECT_EQ(trash.moveToTrash(b / "Album"), root.path() / "Trash/files/Album 2");

    EXPECT_FALSE(fs::exists(a / "report.txt"));
    EXPECT_EQ(readText(root.path() / "Trash/files/report 2.txt"), "two");
    EXPECT_EQ(readText(root.path() / "Trash/files/Album/inside"), "kept");
    const std::string info = readText(root.path() / "Trash/info/report.txt.trashinfo");
    // The encoded path can stand in the pattern unescaped: of the characters that encoding leaves
    // alone, only the dot is special there, and it matches itself too.
    const std::regex form("\\[Trash Info\\]\nPath=" + Trash::encodedPath((a / "report.txt").string()) +
                          "\nDeletionDate=\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\n");
    EXPECT_TRUE(std::regex_match(info, form)) << info;
    EXPECT_NE(info.find("/a%20b/report.txt\n"), std::string::npos);
    EXPECT_NE(readText(root.path() / "Trash/info/Album 2.trashinfo").find("/b/Album\n"), std::string::npos);
    for (const char* folder : {"Trash", "Trash/files", "Trash/info"})
        EXPECT_EQ(modeOf(root.path() / folder), 0700u) << folder;
}

TEST_F(TrashTest, NamesTooLongForTheirInfoFileGoInShortenedAndKeepTheirWholePath) {
    // 255 bytes with two-byte characters across the cut, and 246 bytes that would fit but for the
    // info file's suffix; two of the same long name, so the second takes a number.
    std::string longest = std::string(201, 'a');
    // Leaves room for one more two-byte character and the four bytes of the extension. From 201
    // bytes it adds 25 characters and stops at 251, so the name ends at exactly 255.
    while (longest.size() + 2 + 4 <= 255)
        longest += "\xC3\xA9";  // é
    longest += ".txt";
    ASSERT_LE(longest.size(), 255u);
    // With the ten bytes of .trashinfo this makes 256, one more than a file name may have.
    const std::string nearly(246, 'n');
    const fs::path one = root.path() / "one";
    const fs::path two = root.path() / "two";
    fs::create_directories(one);
    fs::create_directories(two);
    for (const auto& [folder, name] :
         {std::pair{one, longest}, std::pair{two, longest}, std::pair{one, nearly}})
        std::ofstream(folder / name) << "x";

    std::vector<fs::path> went;
    for (const auto& [folder, name] :
         {std::pair{one, longest}, std::pair{two, longest}, std::pair{one, nearly}}) {
        SCOPED_TRACE(name.size());
        const fs::path to = trash.moveToTrash(folder / name);
        const std::string stored = to.filename().string();
        EXPECT_LE(stored.size() + std::string(".trashinfo").size(), 255u);
        EXPECT_TRUE(stored.ends_with(name.ends_with(".txt") ? ".txt" : "n"));
        // Never cut inside a character: every é is whole.
        for (size_t i = 0; i < stored.size(); ++i) {
            // At the last index, i + 1 reads the string's terminating zero, so a lone first byte
            // fails the comparison instead of reading out of bounds.
            if (static_cast<unsigned char>(stored[i]) == 0xC3) {
                EXPECT_EQ(static_cast<unsigned char>(stored[i + 1]), 0xA9) << i;
            }
            if (static_cast<unsigned char>(stored[i]) == 0xA9) {
                EXPECT_EQ(static_cast<unsigned char>(stored[i - 1]), 0xC3) << i;
            }
        }
        EXPECT_EQ(readText(to), "x");
        EXPECT_FALSE(fs::exists(folder / name));
        const std::string info = readText(root.path() / "Trash/info" / (stored + ".trashinfo"));
        // The stored name was cut, so the record is the one place that still has the full original
        // name.
        EXPECT_NE(info.find("Path=" + Trash::encodedPath((folder / name).string()) + "\n"),
                  std::string::npos);
        went.push_back(to);
    }
    EXPECT_NE(went[0], went[1]);
}

TEST_F(TrashTest, AnItemOnAnotherVolumeGoesToThatVolumesTrash) {
    // The temporary folder and /dev/shm are two file systems where both are there and writable.
    struct stat here {
    }, there{};
    const fs::path otherVolume = "/dev/shm";
    // Equal device numbers mean one file system, where the move would be a plain rename and prove
    // nothing here.
    if (::stat(root.path().c_str(), &here) != 0 || ::stat(otherVolume.c_str(), &there) != 0 ||
        here.st_dev == there.st_dev || ::access(otherVolume.c_str(), W_OK) != 0)
        GTEST_SKIP() << "no second writable file system at " << otherVolume;
    // The trailing dot must not show up in the resulting folder.
    const fs::path volumeTrash = Trash::volumeTrashFolder(otherVolume / ".");
    EXPECT_EQ(volumeTrash, otherVolume / (".Trash-" + std::to_string(::getuid())));
    // Noted before anything is moved, since disposing of the item may create this folder. The
    // cleanup below depends on it: a trash that was already there may hold other items, so just
    // this test's two files are taken out of it.
    const bool volumeTrashWasThere = fs::exists(volumeTrash);
    std::string pattern = (otherVolume / "ferrovel-trash-XXXXXX").string();
    // mkdtemp writes the final name into the string itself, so the path is taken from it
    // afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path elsewhere = pattern;
    const fs::path item = elsewhere / "far away.txt";
    std::ofstream(item) << "far";

    EXPECT_EQ(failure(item), std::errc::cross_device_link);  // this Trash alone takes nothing from there
    EXPECT_TRUE(fs::exists(item));
    const auto went = trash.dispose(item);
    ASSERT_TRUE(went);
    EXPECT_EQ(went->parent_path(), volumeTrash / "files");
    EXPECT_EQ(readText(*went), "far");
    EXPECT_FALSE(fs::exists(item));
    const std::string infoName = went->filename().string() + ".trashinfo";
    EXPECT_NE(readText(volumeTrash / "info" / infoName).find("Path=" + Trash::encodedPath(item.string())),
              std::string::npos);
    std::error_code ignored;
    fs::remove_all(elsewhere, ignored);
    if (volumeTrashWasThere) {
        fs::remove(*went, ignored);
        fs::remove(volumeTrash / "info" / infoName, ignored);
    } else {
        fs::remove_all(volumeTrash, ignored);
    }
}

TEST_F(TrashTest, EncodesEveryByteOfAPathButThePlainOnes) {
    EXPECT_EQ(Trash::encodedPath("/home/me/Ab-09._~"), "/home/me/Ab-09._~");
    // Encoding goes byte by byte: the two UTF-8 bytes of ü become %C3%BC. The newline becomes %0A,
    // so a path cannot break the record's line structure.
    EXPECT_EQ(Trash::encodedPath("/x/a b%\xC3\xBC#?\n"), "/x/a%20b%25%C3%BC%23%3F%0A");
}

TEST_F(TrashTest, LeavesNothingBehindWhenAnItemCannotGo) {
    EXPECT_EQ(failure(root.path() / "missing"), std::errc::no_such_file_or_directory);
    EXPECT_EQ(failure("relative/item"), std::errc::invalid_argument);
    EXPECT_EQ(failure("/"), std::errc::invalid_argument);
    EXPECT_EQ(failure(root.path() / ".."), std::errc::invalid_argument);

    // /dev/shm is a file system of its own on most Linux systems: nothing is copied across.
    struct stat shm {
    }, here{};
    if (::stat("/dev/shm", &shm) != 0 || ::stat(root.path().c_str(), &here) != 0 ||
        shm.st_dev == here.st_dev || ::access("/dev/shm", W_OK) != 0)
        GTEST_SKIP() << "no writable second file system";
    // The process id keeps test runs that go on at the same time from using the same file.
    const fs::path item = fs::path("/dev/shm") / ("ferrovel-trash-" + std::to_string(::getpid()));
    std::ofstream(item) << "stays";
    EXPECT_EQ(failure(item), std::errc::cross_device_link);
    EXPECT_EQ(readText(item), "stays");
    // Checks all the refusals above at once, as they went through the same trash: an entry in
    // either folder would be left over from a move that failed.
    EXPECT_TRUE(fs::is_empty(root.path() / "Trash/info"));
    EXPECT_TRUE(fs::is_empty(root.path() / "Trash/files"));
    fs::remove(item);
}

}  // namespace
}  // namespace ferrovel::platform
