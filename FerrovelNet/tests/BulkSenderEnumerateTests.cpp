/*
 * Checks how BulkSender turns chosen files and folders into an ordered list of items, and how it
 * picks a type for each name. The enumeration tests build a small tree in a temporary folder and
 * compare the relative paths that come back. The sorting tests call the name order by itself,
 * first on hand-picked names and then on generated ones checked against the uconv and sort
 * commands, which must be installed. The type tests work on paths that they never create.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>

#include "FerrovelCore/Support/UnicodeText.h"
#include "FerrovelNet/Bulk/BulkSender.h"
#include "platform/Foundation/Process.h"
#include "platform/tests/TestFiles.h"

namespace ferrovel {
namespace {

namespace fs = std::filesystem;

struct BulkEnumerate : ::testing::Test {
    platform::testing::TemporaryFolder temp;

    // Creates the parent folders first. The stream closes when the function returns, so the file
    // has its full size before a test enumerates it.
    fs::path file(const fs::path& rel, size_t size = 0) {
        fs::path path = temp.path() / rel;
        fs::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::binary);
        out << std::string(size, 'x');
        return path;
    }
    fs::path folder(const fs::path& rel) {
        fs::create_directories(temp.path() / rel);
        return temp.path() / rel;
    }
    // Keeps the order that enumerate returns, since that order is part of what the tests check.
    std::vector<std::string> relPaths(const std::vector<fs::path>& chosen) {
        std::vector<std::string> out;
        for (const auto& item : BulkSender::enumerate(chosen))
            out.push_back(item.relPath);
        return out;
    }
};

using Names = std::vector<std::string>;

TEST_F(BulkEnumerate, WalksFoldersDepthFirstInNameOrderAndKeepsTheCallersOrder) {
    file("Photos/b.jpg", 3);
    file("Photos/A.png", 5);
    file("Photos/sub/c.txt", 7);
    file("F/z.txt");
    file("F/m/a.txt");
    file("G/b.txt");
    file("G/a.txt");
    file("G/A.txt");
    file("one/z.txt");
    file("two/a.txt");
    file("x/same.txt");
    file("y/same.txt");
    file("H/.profile", 2);
    file("H/visible");
    folder("Empty");

    struct Case {
        const char* what;
        std::vector<fs::path> chosen;
        Names expected;
    };
    const fs::path t = temp.path();
    // A chosen folder puts its own name in front of each path, while a chosen file gives just its
    // file name, so two files called same.txt give two equal entries. Files and subfolders of one
    // folder sort together: F/m comes before F/z.txt because m sorts before z. A path ending in a
    // slash has an empty filename in std::filesystem, yet F/ must still give the prefix F.
    const Case cases[] = {
        {"nested folder", {t / "Photos"}, {"Photos/A.png", "Photos/b.jpg", "Photos/sub/c.txt"}},
        {"subfolder where its name falls", {t / "F"}, {"F/m/a.txt", "F/z.txt"}},
        {"upper case before lower case", {t / "G"}, {"G/A.txt", "G/a.txt", "G/b.txt"}},
        {"chosen order kept", {t / "one/z.txt", t / "two/a.txt"}, {"z.txt", "a.txt"}},
        {"same name twice", {t / "x/same.txt", t / "y/same.txt"}, {"same.txt", "same.txt"}},
        {"hidden entries listed", {t / "H"}, {"H/.profile", "H/visible"}},
        {"trailing slash", {fs::path(t / "F").string() + "/"}, {"F/m/a.txt", "F/z.txt"}},
        {"empty folder", {t / "Empty"}, {}},
        {"missing path", {t / "nothing-here"}, {}},
        {"only nothing", {t / "Empty", t / "nothing-here"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(relPaths(c.chosen), c.expected);
    }

    file("dir.png/.png");
    file("dir.png/README");
    // The two chosen files are found again inside dir.png, which makes four items, since repeats
    // are not merged. A name whose only dot comes first has no extension, and the folder's own
    // .png must not give README a type.
    auto hidden = BulkSender::enumerate({t / "dir.png/.png", t / "dir.png/README", t / "dir.png"});
    ASSERT_EQ(hidden.size(), 4u);
    for (const auto& item : hidden)
        EXPECT_EQ(item.uti, "public.data") << item.relPath;

    auto items = BulkSender::enumerate({t / "Photos"});
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0], (BulkSendItem{t / "Photos/A.png", "Photos/A.png", "public.png", 5}));
    EXPECT_EQ(items[1], (BulkSendItem{t / "Photos/b.jpg", "Photos/b.jpg", "public.jpeg", 3}));
    EXPECT_EQ(items[2], (BulkSendItem{t / "Photos/sub/c.txt", "Photos/sub/c.txt", "public.plain-text", 7}));
}

TEST_F(BulkEnumerate, LeavesOutLinksOtherKindsAndNamesThatAreNotUTF8) {
    const fs::path t = temp.path();
    file("target.txt", 4);
    file("D/real.txt");
    folder("Outside");
    file("Outside/secret.txt");
    fs::create_symlink(t / "target.txt", t / "top-link");
    fs::create_symlink(t / "target.txt", t / "D/file-link");
    // Following this link would add D/folder-link/secret.txt to the list.
    fs::create_symlink(t / "Outside", t / "D/folder-link");
    fs::create_directory_symlink(t / "Outside", t / "folder-top-link");
    ASSERT_EQ(::mkfifo((t / "D/pipe").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((t / "top-pipe").c_str(), 0600), 0);
    // The bytes ff and fe never occur in UTF-8, so this name cannot be valid.
    const std::string notUTF8 = std::string("bad-\xff\xfe") + ".txt";
    file(fs::path("D") / notUTF8);
    file(notUTF8);
    folder(fs::path(std::string("E\xc0")));
    // This file's own name is valid, but its relative path would begin with the invalid folder
    // name, so it is left out together with the folder.
    file(fs::path(std::string("E\xc0")) / "inside.txt");

    struct Case {
        const char* what;
        std::vector<fs::path> chosen;
        Names expected;
    };
    const Case cases[] = {
        {"link at the top", {t / "top-link"}, {}},
        {"link to a folder at the top", {t / "folder-top-link"}, {}},
        {"links, a FIFO and a non-UTF-8 name inside", {t / "D"}, {"D/real.txt"}},
        {"FIFO at the top", {t / "top-pipe"}, {}},
        {"non-UTF-8 file at the top", {t / notUTF8}, {}},
        {"non-UTF-8 folder at the top", {t / std::string("E\xc0")}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(relPaths(c.chosen), c.expected);
    }
}

TEST_F(BulkEnumerate, SkipsAFolderItCannotList) {
    if (::geteuid() == 0)
        GTEST_SKIP() << "root lists every folder";
    file("P/locked/inside.txt");
    file("P/open.txt");
    // Mode 0 denies listing to the owner as well; root is not bound by it, hence the skip above.
    ASSERT_EQ(::chmod((temp.path() / "P/locked").c_str(), 0), 0);
    // EXPECT lets the test go on after a mismatch, so the mode is still restored and the temporary
    // folder can be removed.
    EXPECT_EQ(relPaths({temp.path() / "P"}), (Names{"P/open.txt"}));
    ::chmod((temp.path() / "P/locked").c_str(), 0700);
}

TEST(BulkSenderName, SortsByScalarValueOfTheNFCFormAndIsStable) {
    const std::string precomposed = "caf\xc3\xa9";  // é as one scalar
    const std::string decomposed = "cafe\xcc\x81";  // e + combining acute
    struct Case {
        const char* what;
        Names listing;
        Names expected;
    };
    // Names compare scalar by scalar: file10 comes before file2 because 1 sorts before 2, and
    // Zebra before apple because Z is U+005A and a is U+0061. Names with equal NFC forms keep
    // their listing order, which two rows check with the pair given both ways round.
    const Case cases[] = {
        {"case-sensitive", {"b.txt", "a.txt", "A.txt"}, {"A.txt", "a.txt", "b.txt"}},
        {"digits as characters", {"file2", "file10"}, {"file10", "file2"}},
        {"upper before lower", {"apple", "Zebra"}, {"Zebra", "apple"}},
        {"canonically equal keep order",
         {decomposed, "cafe", precomposed},
         {"cafe", decomposed, precomposed}},
        {"canonically equal keep order (swapped)", {precomposed, decomposed}, {precomposed, decomposed}},
        // NFC of e + U+0301 is U+00E9, which sorts after "cafz"; the raw bytes would sort before.
        {"composed before compared", {decomposed, "cafz"}, {"cafz", decomposed}},
        // The Angstrom sign and a combining acute compose to U+01FA, equal to the precomposed letter.
        // (uconv's any-nfc leaves this pair half composed, so it stays out of the generated names.)
        {"singleton decomposition",
         {"\xe2\x84\xab\xcc\x81", "\xc7\xba", "\xc7\xb9"},
         {"\xc7\xb9", "\xe2\x84\xab\xcc\x81", "\xc7\xba"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<fs::path> listing;
        for (const auto& name : c.listing)
            listing.push_back(fs::path("/dir") / name);
        BulkSender::sortedByName(listing);
        Names names;
        for (const auto& p : listing)
            names.push_back(p.filename().string());
        EXPECT_EQ(names, c.expected);
    }
}

// Generated names sort as the C locale's sort of their NFC forms from ICU's own command-line tool.
TEST(BulkSenderName, AgreesWithCLocaleSortOfNFCNames) {
    // The fixed seed gives the same names in each run. Taking the remainder of the raw generator
    // output, not a standard distribution, keeps them the same across standard libraries too.
    std::mt19937 random(20261216);
    // The pieces are chosen to join up across their borders. The jamo U+1100 and U+1161 compose to
    // the syllable U+AC00, which is also in the list, and a combining mark can attach to the
    // letter before it. None holds a slash or a newline, so each name stays one path component and
    // one input line.
    const std::vector<std::string> pieces = {"a",
                                             "B",
                                             "z",
                                             "Z",
                                             "0",
                                             "9",
                                             "1",
                                             "e\xcc\x81",
                                             "\xc3\xa9",
                                             "o\xcc\x88",
                                             "\xc3\xb6",
                                             "\xcc\xa3",  // combining dot below
                                             "\xcc\x81",  // combining acute
                                             "\xe1\x84\x80",
                                             "\xe1\x85\xa1",
                                             "\xe1\x86\xa8",  // Hangul jamo L, V, T
                                             "\xea\xb0\x80",
                                             "\xed\x9e\xa3",  // Hangul syllables
                                             "\xf0\x9f\x98\x80",
                                             "\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd",  // emoji, with a skin tone
                                             "-",
                                             "_",
                                             ".",
                                             " "};
    std::vector<std::string> names;
    for (int i = 0; i < 2000; ++i) {
        std::string name;
        // The length is 1 to 6 pieces, so no name is empty.
        const int length = 1 + static_cast<int>(random() % 6);
        for (int k = 0; k < length; ++k)
            name += pieces[random() % pieces.size()];
        names.push_back(name);
    }
    std::string input;
    for (const auto& n : names)
        input += n + "\n";
    platform::ProcessOptions normalize;
    normalize.stdinBytes = input;
    auto nfc = platform::runProcess({"uconv", "-f", "utf-8", "-t", "utf-8", "-x", "any-nfc"}, normalize);
    ASSERT_TRUE(nfc.succeeded()) << nfc.error << nfc.standardError;
    platform::ProcessOptions sorting;
    sorting.stdinBytes = nfc.standardOutput;
    // The C locale makes sort compare bytes, and the byte order of UTF-8 text equals the order of
    // its scalar values.
    sorting.environment["LC_ALL"] = "C";
    auto sorted = platform::runProcess({"sort"}, sorting);
    ASSERT_TRUE(sorted.succeeded()) << sorted.error << sorted.standardError;

    std::vector<fs::path> listing;
    for (const auto& n : names)
        listing.push_back(fs::path("/dir") / n);
    BulkSender::sortedByName(listing);
    std::vector<std::string> expected;
    std::stringstream lines(sorted.standardOutput);
    for (std::string line; std::getline(lines, line);)
        expected.push_back(line);
    // Checked first, because the loop below indexes both lists with one counter.
    ASSERT_EQ(expected.size(), listing.size());
    for (size_t i = 0; i < listing.size(); ++i) {
        SCOPED_TRACE(i);
        // The listing still holds the names as generated, so each is normalized before the
        // comparison. Names that tie have the same NFC form, so their relative order cannot cause
        // a mismatch.
        ASSERT_EQ(*UnicodeText::nfc(listing[i].filename().string()), expected[i]);
    }
}

TEST(BulkSenderType, MapsExtensionsWithoutRegardToCase) {
    struct Case {
        const char* name;
        const char* expected;
    };
    // The last extension decides, so archive.tar.gz counts as gz. A missing, empty or unknown
    // extension falls back to public.data, and so does a name that merely starts with a dot.
    const Case cases[] = {
        {"report.pdf", "com.adobe.pdf"},
        {"REPORT.PDF", "com.adobe.pdf"},
        {"photo.PNG", "public.png"},
        {"photo.jpeg", "public.jpeg"},
        {"photo.JpG", "public.jpeg"},
        {"notes.txt", "public.plain-text"},
        {"song.mp3", "public.mp3"},
        {"clip.mov", "com.apple.quicktime-movie"},
        {"archive.tar.gz", "org.gnu.gnu-zip-archive"},
        {"archive.zip", "public.zip-archive"},
        {"README", "public.data"},
        {"Makefile", "public.data"},
        {".profile", "public.data"},
        {"trailing.", "public.data"},
        {"thing.unknownext", "public.data"},
        {"thing.qqq", "public.data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(BulkSender::uniformTypeIdentifier(fs::path("/some/dir") / c.name), c.expected);
    }
}

}  // namespace
}  // namespace ferrovel
