/*
 * Checks the guards that decide whether promised files on a drag board can be used, and the trace
 * dump that reports on them. The tests climb from a single file name, through URL data and one
 * pasteboard item, to a whole board whose items are paired with receivers. Boards are built in
 * memory from raw strings, so no real drag is needed. The dump test is one long sequence: the dump
 * object remembers what it has written, so each step depends on the calls before it.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelApp/DragDetection/LocalGhostDragPasteboardStamp.h"
#include "FerrovelApp/DropRouter/FilePromiseGuards.h"
#include "testsupport/TraceCapture.h"

using namespace ferrovel;
constexpr const char* urlType = platform::FilePromiseType::promisedFileURL;
constexpr const char* nameType = platform::FilePromiseType::promisedFileName;

namespace {

// Copies by iterator, so embedded NUL bytes and invalid UTF-8 reach the guards unchanged.
Bytes guardedBytes(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// Keeps the pairs in the order given; the dump test expects the item's types listed from these
// values.
platform::PasteboardItem guardedItem(std::vector<std::pair<std::string, std::string>> values) {
    platform::PasteboardItem result;
    for (auto& [type, text] : values)
        result.values.emplace_back(type, guardedBytes(text));
    return result;
}

// The files have empty contents because only their names matter to the pairing.
std::shared_ptr<platform::PlatformFilePromise> receiverNaming(std::vector<std::string> names) {
    std::vector<platform::InMemoryFilePromise::File> files;
    for (auto& name : names)
        files.push_back({name, ""});
    return std::make_shared<platform::InMemoryFilePromise>(std::move(files));
}

}  // namespace

// A name is usable only as one path component of valid UTF-8.
TEST(FilePromiseGuards, UsableFileNames) {
    // The limit is counted at 255: that many letters pass and 256 fail. Surrounding blanks are
    // tolerated, but a name of blanks alone is not. The NUL case passes its length of 3
    // explicitly, since a plain literal would end at the NUL and become the usable name "a". The
    // two "caf" rows differ only in encoding: a lone e9 byte is not valid UTF-8, while c3 a9 is.
    const struct {
        std::string name;
        bool usable;
    } cases[] = {
        {"report.pdf", true},
        {"  spaced.txt \n", true},
        {"", false},
        {"   ", false},
        {"/", false},
        {".", false},
        {"..", false},
        {"a/b", false},
        {std::string(255, 'n'), true},
        {std::string(256, 'n'), false},
        {std::string("a\0b", 3), false},
        {"caf\xe9.txt", false},
        {"caf\xc3\xa9.txt", true},
    };
    for (const auto& test : cases)
        EXPECT_EQ(isUsableFileName(test.name), test.usable) << test.name;
}

// URL data must be exactly one file URL naming a file; garbage and truncated URLs name nothing.
TEST(FilePromiseGuards, UrlDataNamingAFile) {
    // The last component is judged after percent decoding: %2E%2E becomes ".." and a%2Fb becomes
    // "a/b", and both are refused although the raw text looks like one harmless component. A
    // trailing line break is accepted, but a second URL after it is not.
    const struct {
        std::string data;
        bool names;
    } cases[] = {
        {"file:///tmp/drop/photo%20one.jpg", true},
        {"file:///tmp/drop/photo.jpg\r\n", true},
        {"file:///", false},
        {"file:///tmp/folder/", false},
        {"file:///tmp/%2E%2E", false},
        {"file:///tmp/a%2Fb", false},
        {"https://example.com/a.txt", false},
        {"file:///tmp/%E", false},
        {"\xff\xfe\x00garbage", false},
        {"", false},
        {"file:///a.txt\r\nfile:///b.txt\r\n", false},
    };
    // The temporary bytes live until the end of the full expression, so the view stays valid
    // throughout the call.
    for (const auto& test : cases)
        EXPECT_EQ(urlDataNamesFile(ByteView(guardedBytes(test.data))), test.names) << test.data;
}

TEST(FilePromiseGuards, PromiseItemJudgements) {
    // An empty optional means that no type is refused; otherwise the result is the marker type to
    // blame.
    const std::optional<std::string> usable;
    const std::optional<std::string> byURL = std::string(urlType);
    const std::optional<std::string> byName = std::string(nameType);
    // A file name from the receiver is enough even when the URL data is empty. Without one, a
    // usable name marker makes up for a URL of the root, but a blank name is refused even beside a
    // URL that names a file. An item with no promise markers has nothing to refuse.
    const struct {
        const char* what;
        platform::PasteboardItem item;
        std::vector<std::string> fileNames;
        std::optional<std::string> refused;
    } cases[] = {
        {"named by its receiver, empty URL data", guardedItem({{urlType, ""}}), {"a.txt"}, usable},
        {"URL of the root, no name", guardedItem({{urlType, "file:///"}}), {}, byURL},
        {"URL of the root, usable name",
         guardedItem({{urlType, "file:///"}, {nameType, "a.txt"}}),
         {},
         usable},
        {"blank name beside URL data that names a file",
         guardedItem({{urlType, "file:///tmp/a.txt"}, {nameType, "   "}}),
         {},
         byName},
        {"URL names a file, no name marker", guardedItem({{urlType, "file:///tmp/a.txt"}}), {}, usable},
        {"name in a foreign encoding", guardedItem({{nameType, "caf\xe9"}}), {}, byName},
        {"name '..'", guardedItem({{nameType, ".."}}), {}, byName},
        {"truncated URL, no name", guardedItem({{urlType, "file:///tmp/%E"}}), {}, byURL},
        {"no promise markers", guardedItem({{"public.utf8-plain-text", "hello"}}), {}, usable},
    };
    for (const auto& test : cases)
        EXPECT_EQ(unusablePromiseType(test.item, test.fileNames), test.refused) << test.what;
    // The name comes back with its blanks untouched, although the usability check tolerates them;
    // an unusable name gives no value at all.
    EXPECT_EQ(promisedFileName(guardedItem({{nameType, " a.txt "}})), " a.txt ");
    EXPECT_EQ(promisedFileName(guardedItem({{nameType, "a/b"}})), std::nullopt);
}

// Three promise items and two receivers: the third item is judged with no file names, and a plain
// item between them takes no receiver.
TEST(FilePromiseGuards, ItemsTakeTheReceiversInOrder) {
    FilePromiseBoard board;
    board.items = {guardedItem({{urlType, ""}}), guardedItem({{"public.utf8-plain-text", "x"}}),
                   guardedItem({{urlType, ""}}), guardedItem({{urlType, ""}})};
    board.receivers = {receiverNaming({"one.txt"}), receiverNaming({"two.txt"})};
    const auto pairings = pairFilePromiseItems(board);
    ASSERT_EQ(pairings.size(), 4u);
    EXPECT_EQ(pairings[0].fileNames(), std::vector<std::string>{"one.txt"});
    EXPECT_TRUE(pairings[1].fileNames().empty());
    EXPECT_EQ(pairings[2].fileNames(), std::vector<std::string>{"two.txt"});
    EXPECT_TRUE(pairings[3].fileNames().empty());
    // The fourth item is the one refused: both receivers are used up, and its empty URL data names
    // nothing.
    EXPECT_EQ(firstRefusedPromiseType(board), std::string(urlType));
    EXPECT_FALSE(allFilePromisesUsable(board));
    // Without that item, two promises are left for two receivers, so the same board passes. A
    // board with no items passes too, having nothing to refuse.
    board.items.pop_back();
    EXPECT_TRUE(allFilePromisesUsable(board));
    EXPECT_TRUE(allFilePromisesUsable(FilePromiseBoard{}));
}

TEST(FilePromiseGuards, ValueDescriptions) {
    // The name is 121 letters, one more than the description prints.
    const auto promised =
        guardedItem({{urlType, "file:///tmp/a%20b.txt"}, {nameType, std::string(121, 'x')}});
    EXPECT_EQ(promiseValueDescription(promised, urlType),
              "bytes=21 string=\"file:///tmp/a%20b.txt\" url=\"file:///tmp/a%20b.txt\" lastPathComponent=\"a "
              "b.txt\"");
    // Only the printed text is cut, to 120 letters and an ellipsis; the byte count still reports
    // the full 121. The URL fields appear for the URL type alone.
    EXPECT_EQ(promiseValueDescription(promised, nameType),
              "bytes=121 string=\"" + std::string(120, 'x') + "…\"");
    EXPECT_EQ(promiseValueDescription(promised, platform::FilePromiseType::promisedFileContentType),
              "absent");
    // A byte that is not valid UTF-8 leaves the string field out entirely, while the URL fields
    // stay and print as nil.
    const auto garbage = guardedItem({{urlType, "\xff"}});
    EXPECT_EQ(promiseValueDescription(garbage, urlType), "bytes=1 url=\"<nil>\" lastPathComponent=\"<nil>\"");
}

// Each site dumps each board contents once; the ghost's own board is skipped; the 65th key starts the
// set over, so an older key dumps again.
TEST(FilePromiseGuards, DumpWritesOncePerSiteAndContents) {
    testsupport::TraceCapture trace;
    // The test and the dump share this stamp, so the claim made further down is seen by the dump.
    auto stamp = std::make_shared<LocalGhostDragPasteboardStamp>();
    FilePromiseDump dump(stamp);
    FilePromiseBoard board;
    board.changeCount = 5;
    board.items = {guardedItem({{urlType, "file:///"}})};
    board.receivers = {};

    dump.traceFilePromiseDump(board, "notch-drop", "notch");
    // Seven lines make up a full dump of one item: the board, the item's types, the receiver's
    // names, one line for each of the three promise markers whether present or absent, and the
    // verdict.
    EXPECT_EQ(trace.take(),
              (std::vector<std::string>{
                  "notch: promise dump site=notch-drop cc=5 items=1 receivers=0",
                  "notch: promise dump item=0 types=[\"" + std::string(urlType) + "\"]",
                  "notch: promise dump item=0 fileNames=[] fileTypes=[]",
                  "notch: promise dump item=0 " + std::string(urlType) +
                      " → bytes=8 string=\"file:///\" url=\"file:///\" lastPathComponent=\"/\"",
                  "notch: promise dump item=0 " + std::string(nameType) + " → absent",
                  "notch: promise dump item=0 com.apple.pasteboard.promised-file-content-type → absent",
                  "notch: promise dump item=0 guard=REFUSED(" + std::string(urlType) + ")",
              }));
    dump.traceFilePromiseDump(board, "notch-drop", "notch");
    EXPECT_TRUE(trace.take().empty());
    // The site is part of the key, so the same board seen from another site is written in full
    // again.
    dump.traceFilePromiseDump(board, "notch-hover", "notch");
    EXPECT_EQ(trace.take().size(), 7u);

    // Counts 100 to 161 add 62 keys to the two already stored for count 5, which fills the set to
    // exactly 64.
    for (int64_t count = 100; count < 162; ++count) {
        board.changeCount = count;
        dump.traceFilePromiseDump(board, "s", "notch");
    }
    trace.clear();
    // 64 keys now; an old key is still remembered until the 65th arrives.
    board.changeCount = 5;
    dump.traceFilePromiseDump(board, "notch-drop", "notch");
    EXPECT_TRUE(trace.take().empty());
    board.changeCount = 162;
    dump.traceFilePromiseDump(board, "s", "notch");
    EXPECT_FALSE(trace.take().empty());
    // Count 162 was the 65th key and emptied the set, so the key from the start of the test is new
    // again.
    board.changeCount = 5;
    dump.traceFilePromiseDump(board, "notch-drop", "notch");
    EXPECT_FALSE(trace.take().empty());

    // The skip notice is not held back as a repeat: two calls on the claimed board give two lines.
    stamp->claim(9);
    board.changeCount = 9;
    dump.traceFilePromiseDump(board, "notch-drop", "notch");
    dump.traceFilePromiseDump(board, "notch-drop", "notch");
    EXPECT_EQ(trace.take(),
              (std::vector<std::string>(2,
                                        "notch: promise dump site=notch-drop cc=9 SKIPPED — our own "
                                        "retired ghost still owns this board")));

    // A call made while tracing is off must not store its key, or the first call after switching
    // it on would stay silent. Count 10 is used because 9 is claimed by the ghost.
    DebugTrace::setEnabled(false);
    board.changeCount = 10;
    dump.traceFilePromiseDump(board, "notch-drop", "notch");
    DebugTrace::setEnabled(true);
    dump.traceFilePromiseDump(board, "notch-drop", "notch");
    EXPECT_FALSE(trace.take().empty());
}
