// The drop reader over the data of a drag as Qt hands it to a drop target: what a foreign drag
// offers that cannot be sent is left out and traced once, files on the drive's mount are skipped, the
// inventory is read once per board contents, and the ghost drag's own board reads as empty.
#include <gtest/gtest.h>

#include <QMimeData>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelApp/DragDetection/LocalGhostDragPasteboardStamp.h"
#include "FerrovelApp/DropRouter/DropPasteboardReading.h"
#include "FerrovelCore/Support/FileURIList.h"
#include "testsupport/TemporaryFolder.h"
#include "testsupport/TraceCapture.h"

namespace ferrovel {
namespace {

using Call = platform::FileCalls::Call;

// Returns whatever `point` holds at the moment it is asked. The fixture shares one instance with
// each reader it makes, so a test can mount, move or unmount the drive between two reads. Left
// unset, it stands for no mounted drive.
class FixedMountPoint final : public DropMountPointReading {
public:
    std::optional<std::filesystem::path> point;
    std::optional<std::filesystem::path> dropMountPoint() const override { return point; }
};

// The size is given because the bytes hold NULs: 8 of signature, 4 of chunk length and 4 of `IHDR`
// make 16. Without it QByteArray would stop at the first NUL and keep just the 8 signature bytes.
const QByteArray pngBytes("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

// Each entry ends in CR LF, as the text/uri-list format asks. Entries go in as they are, with no
// escaping or checking, so the tests can also pass relative, broken or foreign ones.
QByteArray uriList(const std::vector<std::string>& uris) {
    QByteArray list;
    for (const auto& uri : uris)
        list += QByteArray::fromStdString(uri) + "\r\n";
    return list;
}

std::string fileURI(const std::filesystem::path& path) {
    return "file://" + path.string();
}

// Holds one drag's data and the services a reader needs. Members are initialised in the order they
// are declared, and some are built from earlier ones: `kept` from `folder`, `dump` from `stamp`.
// Moving one above what it uses would read an object not yet constructed.
class DropPasteboardReader : public ::testing::Test {
protected:
    void SetUp() override {
        selection->write({{"text/uri-list", {}}});
        mime.setData("text/uri-list", uriList({fileURI(kept)}));
        // The temporary stream closes at the end of the statement, so the content is on disk
        // before a test starts to read.
        std::ofstream(kept) << "kept";
    }
    // Makes a new reader on each call over the same services. What carries over from one call to
    // the next, such as a remembered inventory or a trace already written, must therefore live in
    // those services and not in the reader. The drag data are passed by address, so a later
    // `setData` reaches readers already made.
    std::shared_ptr<SystemDropPasteboardReader> reader() {
        return std::make_shared<SystemDropPasteboardReader>(
            &mime, selection, SystemDropPasteboardReader::Services{stamp, dump, mount, memory, files});
    }
    // The board changes as a new drag takes the selection.
    void newDrag() { selection->write({{"text/uri-list", {}}}); }

    testsupport::TemporaryFolder folder;
    std::filesystem::path kept = folder.path() / "kept.txt";
    QMimeData mime;
    std::shared_ptr<platform::SimulatedDragSelection> selection =
        std::make_shared<platform::SimulatedDragSelection>();
    // The reader and the promise dump share this one stamp, so a claim made in a test holds for
    // both.
    std::shared_ptr<LocalGhostDragPasteboardStamp> stamp = std::make_shared<LocalGhostDragPasteboardStamp>();
    std::shared_ptr<FilePromiseDump> dump = std::make_shared<FilePromiseDump>(stamp);
    std::shared_ptr<FixedMountPoint> mount = std::make_shared<FixedMountPoint>();
    std::shared_ptr<DropReadingMemory> memory = std::make_shared<DropReadingMemory>();
    // Counts the file calls made through it and can be told to fail chosen ones, which lets the
    // tests see whether a read went back to disk.
    std::shared_ptr<platform::FaultyFileCalls> files = std::make_shared<platform::FaultyFileCalls>();
};

// The mount is named with a trailing slash, and the entries include the mount folder itself
// spelled as `Drive/` and `Drive/.`. Both must be recognised as the mount, and both are traced
// under the plain name `Drive`. `Drive2` begins with the same characters but is a different
// folder, so comparing the paths as bare string prefixes without regard to the separator would
// wrongly drop `beside.txt`.
TEST_F(DropPasteboardReader, FilesOnTheDriveMountAreSkippedWithATraceAndASiblingSharingItsPrefixIsKept) {
    const auto drive = folder.path() / "Drive";
    const auto sibling = folder.path() / "Drive2";
    std::filesystem::create_directories(drive);
    std::filesystem::create_directories(sibling);
    std::ofstream(drive / "below.txt") << "x";
    std::ofstream(sibling / "beside.txt") << "x";
    mount->point = drive.string() + "/";
    mime.setData("text/uri-list", uriList({fileURI(drive / "below.txt"), fileURI(drive / ""),
                                           fileURI(drive / "."), fileURI(sibling / "beside.txt")}));
    testsupport::TraceCapture trace;
    EXPECT_EQ(reader()->fileURLs(), std::vector<std::string>{(sibling / "beside.txt").string()});
    EXPECT_EQ(trace.messages("native-drag-gate"),
              (std::vector<std::string>{"direct file skipped — path is on Ferrovel Drive mount: below.txt",
                                        "direct file skipped — path is on Ferrovel Drive mount: Drive",
                                        "direct file skipped — path is on Ferrovel Drive mount: Drive"}));
    // With no drive mounted nothing is refused as on it.
    mount->point.reset();
    // No new drag came in between, so the same entries are judged by the mount point as it is now.
    // All four come back, the two spellings of the folder included, since entries are not merged.
    EXPECT_EQ(reader()->fileURLs().size(), 4u);
}

// Two files fail for different reasons, one missing and one refused, and both are named in a
// single trace line in the order of the list. `gone.txt` is still missing on the second read, yet
// adds no line because the board has not changed.
TEST_F(DropPasteboardReader, AnUnreadableFileIsLeftOutWithOneTracePerBoardContents) {
    const auto missing = folder.path() / "gone.txt";
    const auto refused = folder.path() / "refused.txt";
    std::ofstream(refused) << "x";
    // The order matters to the injected failure below: `kept` is opened first, `gone.txt` second
    // and `refused.txt` third. Adding or moving an entry shifts which file is refused.
    mime.setData("text/uri-list", uriList({fileURI(kept), fileURI(missing), fileURI(refused)}));
    // The third open is refused as an unreadable file's would be.
    files->failCall(Call::openAt, EACCES, 2, 1);
    testsupport::TraceCapture trace;
    EXPECT_EQ(reader()->fileURLs(), std::vector<std::string>{kept.string()});
    // The injected refusal was used up by the first read, so `refused.txt` now opens and joins
    // `kept`. The file list is thus checked again on each call, while the trace is held back.
    EXPECT_EQ(reader()->fileURLs().size(), 2u) << "the refusal was a passing one";
    const std::string line = "file url unreadable [\"" + missing.string() + "\", \"" + refused.string() +
                             "\"] — not a file drop; routing on what else the item carries";
    EXPECT_EQ(trace.messages("notch"), std::vector<std::string>{line});
    newDrag();
    // Armed again because the earlier refusal is spent. The count starts anew here, so the third
    // open after this line is the one that fails.
    files->failCall(Call::openAt, EACCES, 2, 1);
    EXPECT_EQ(reader()->fileURLs(), std::vector<std::string>{kept.string()});
    EXPECT_EQ(trace.messages("notch").size(), 2u) << "traced again for the new contents";
}

// Opening a pipe for reading normally blocks until some process opens it for writing. No writer
// exists here, so a blocking open would hang the test instead of failing it.
TEST_F(DropPasteboardReader, ADroppedPipeIsCheckedWithoutWaitingForAWriter) {
    const auto pipe = folder.path() / "pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // The pipe stands before the ordinary file, so the check has to get past it to reach `kept`.
    // Both are expected back: a pipe that can be opened is not left out for being no regular file.
    mime.setData("text/uri-list", uriList({fileURI(pipe), fileURI(kept)}));
    EXPECT_EQ(reader()->fileURLs(), (std::vector<std::string>{pipe.string(), kept.string()}));
}

TEST_F(DropPasteboardReader, WhatAForeignDragOffersBrokenIsLeftOutNeverThrown) {
    // Each case lists the files and web links that must survive. The size 16 in the garbage case
    // takes in the literal's closing NUL after 15 visible bytes. In `a%00b` the decoded NUL would
    // end a C path early, so that `/tmp/a` would be opened in its place. An ftp address and a file
    // URI naming another host count neither as file nor as link.
    const struct {
        const char* what;
        QByteArray uriList;
        size_t files;
        std::vector<std::string> links;
    } cases[] = {
        {"garbage", QByteArray("\xff\xfe not a list \x01", 16), 0, {}},
        {"a relative entry beside a file", uriList({"kept.txt", fileURI(kept)}), 1, {}},
        {"a broken escape beside a file", uriList({"file:///tmp/%zz", fileURI(kept)}), 1, {}},
        {"a NUL in a path", uriList({"file:///tmp/a%00b"}), 0, {}},
        {"other schemes and hosts", uriList({"ftp://example.com/a", "file://elsewhere/etc/passwd"}), 0, {}},
        {"web links",
         uriList({"https://example.com/a", "http://example.com/b"}),
         0,
         {"https://example.com/a", "http://example.com/b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The inventory is remembered for the current board contents, and changing the drag data
        // alone does not make it stale. Without a new drag here, later cases would be answered
        // with the first case's inventory.
        newDrag();
        mime.setData("text/uri-list", c.uriList);
        const auto inventory = reader()->inventory();
        EXPECT_EQ(inventory.fileURLCount, static_cast<int64_t>(c.files));
        EXPECT_EQ(inventory.explicitURLStrings, c.links);
    }

    // Text that is not UTF-8 and bytes that are no image of their type are left out, traced once.
    QMimeData other;
    // 0xE9 opens a three-byte sequence in UTF-8, but nothing follows it, so the text is invalid as
    // a whole and is dropped rather than cut to `caf`.
    other.setData("text/plain", QByteArray("caf\xe9", 4));
    // The bytes begin like a GIF although they are offered as PNG, so the content and not the
    // declared format decides.
    other.setData("image/png", QByteArray("GIF89a"));
    other.setData("image/jpeg", QByteArray("\xff\xd8\xff\xe0", 4));
    newDrag();
    testsupport::TraceCapture trace;
    SystemDropPasteboardReader board(&other, selection, {stamp, dump, mount, memory, files});
    const auto inventory = board.inventory();
    EXPECT_EQ(inventory.plainText, std::nullopt);
    EXPECT_EQ(inventory.imageTypes, std::vector<std::string>{"public.jpeg"});
    // Asking for the refused image directly gives nothing as well, and it adds no second trace
    // line: the list checked below still holds one entry for it.
    EXPECT_EQ(board.imageData("public.png"), std::nullopt);
    EXPECT_EQ(board.imageData("public.jpeg"), Bytes({0xff, 0xd8, 0xff, 0xe0}));
    // The promise dump writes to the same trace area. Lines beginning with its prefix are passed
    // over, which leaves the reader's own skip messages to compare in order.
    std::vector<std::string> skipped;
    for (const auto& line : trace.messages("notch"))
        if (line.rfind("promise dump", 0) != 0)
            skipped.push_back(line);
    EXPECT_EQ(skipped, (std::vector<std::string>{"image skipped — the bytes are not public.png",
                                                 "plain text skipped — not UTF-8"}));
    EXPECT_EQ(DropRoute::from(inventory), DropRoute::image("public.jpeg"));
}

TEST_F(DropPasteboardReader, TheInventoryIsReadOncePerBoardContents) {
    // The format carries a charset parameter, which must not stop the reader from taking it as
    // plain text.
    mime.setData("text/plain;charset=utf-8", "caption");
    mime.setData("image/png", pngBytes);
    DropInventory expected;
    expected.fileURLCount = 1;
    expected.imageTypes = {"public.png"};
    expected.plainText = "caption";
    EXPECT_EQ(reader()->inventory(), expected);
    const int opens = files->count(Call::openAt);
    // Each pass makes a new reader, as in repeated hover events, and must be answered from the
    // shared memory. The count of opens staying equal proves it, since counting the file afresh
    // would open it again.
    for (int move = 0; move < 5; ++move)
        EXPECT_EQ(reader()->inventory(), expected);
    EXPECT_EQ(files->count(Call::openAt), opens) << "hover moves read no file again";
    EXPECT_EQ(reader()->imageData("public.png"), Bytes(pngBytes.begin(), pngBytes.end()));

    newDrag();
    // The image is taken away together with the change of board. Were the old inventory still
    // served, `public.png` would remain in it and the comparison below would fail.
    mime.removeFormat("image/png");
    expected.imageTypes.clear();
    EXPECT_EQ(reader()->inventory(), expected) << "a new drag is read again";
    EXPECT_GT(files->count(Call::openAt), opens);
}

TEST_F(DropPasteboardReader, TheGhostDragsOwnBoardReadsAsEmptyAndForgetsTheCachedInventory) {
    mime.setData("image/png", pngBytes);
    const auto foreign = reader()->inventory();
    EXPECT_EQ(foreign.fileURLCount, 1);
    const int opens = files->count(Call::openAt);

    // The claim names the board by its change count. The data still offer a file and an image, so
    // the empty answers that follow come from the claim alone.
    stamp->claim(selection->changeCount());
    const auto ghost = reader();
    EXPECT_EQ(ghost->inventory(), DropInventory{});
    EXPECT_TRUE(ghost->fileURLs().empty());
    EXPECT_TRUE(ghost->filePromiseReceivers().empty());
    EXPECT_EQ(ghost->imageData("public.png"), std::nullopt);
    // The claim is looked at before any file is: reading the ghost's board opened nothing.
    EXPECT_EQ(files->count(Call::openAt), opens);

    // Once the ghost claims another board this one is a foreign drag again, and read afresh.
    stamp->claim(selection->changeCount() + 100);
    // The selection is the same as at the first read, so a surviving cache entry would have
    // answered without file access. The extra opens checked next show that reading the ghost's
    // board had dropped it.
    EXPECT_EQ(reader()->inventory(), foreign);
    EXPECT_GT(files->count(Call::openAt), opens) << "the cache was cleared";
}

TEST_F(DropPasteboardReader, DataQtDeletedReadsAsEmpty) {
    auto gone = std::make_unique<QMimeData>();
    gone->setData("text/plain", "text");
    // The reader is made while the data exist and is first asked after they are destroyed, so no
    // earlier answer can be reused. It must notice the end of the object before touching it, or it
    // would read freed memory.
    SystemDropPasteboardReader board(gone.get(), selection, {stamp, dump, mount, memory, files});
    gone.reset();
    EXPECT_EQ(board.inventory(), DropInventory{});
    EXPECT_TRUE(board.fileURLs().empty());
}

// Promise counting over boards of items and their receivers.
platform::PasteboardItem promiseItem(std::vector<std::string> ownTypes) {
    platform::PasteboardItem item;
    // This type is what makes the item a promise; the `plain` item in the cases lacks it and is
    // matched with no receiver. Values stay empty because the cases differ in their types, not
    // their data.
    item.values.emplace_back(platform::FilePromiseType::promisedFileURL, Bytes{});
    for (auto& type : ownTypes)
        item.values.emplace_back(std::move(type), Bytes{});
    return item;
}

// Names and types are set independently, so a case can have many files of one type or a type with
// no names. The files are called `file 0`, `file 1` and so on, and are empty.
std::shared_ptr<platform::PlatformFilePromise> promise(int names, std::vector<std::string> types) {
    std::vector<platform::InMemoryFilePromise::File> files;
    for (int i = 0; i < names; ++i)
        files.emplace_back("file " + std::to_string(i), "");
    return std::make_shared<platform::InMemoryFilePromise>(std::move(files), std::move(types));
}

// Promise items are paired with receivers in order. Public types the item does not already offer
// are counted, so five files of one such type give 1. When a type is not public the names are
// counted instead, with a minimum of 1. In the mixed board, items two and four take the receivers
// in turn and give 1 + 4 = 5. A promise item with no receiver left adds nothing.
TEST(DropFilePromiseCount, CountsByTheTypesAPromiseAdds) {
    platform::PasteboardItem plain;
    plain.values.emplace_back("public.utf8-plain-text", Bytes{});
    const struct {
        const char* what;
        FilePromiseBoard board;
        bool urlString;
        int64_t count;
    } cases[] = {
        {"no receivers", {1, {promiseItem({})}, {}}, false, 0},
        {"five files of one public type", {1, {promiseItem({})}, {promise(5, {"public.jpeg"})}}, false, 1},
        {"two public types", {1, {promiseItem({})}, {promise(2, {"public.jpeg", "public.png"})}}, false, 2},
        {"types that are not public count the names",
         {1, {promiseItem({})}, {promise(3, {"com.example.doc"})}},
         false,
         3},
        {"no names and a non-public type count at least 1",
         {1, {promiseItem({})}, {promise(0, {"com.x"})}},
         false,
         1},
        {"its only public type is already content",
         {1, {promiseItem({"public.jpeg"})}, {promise(2, {"public.jpeg"})}},
         false,
         0},
        {"plain text written another way is the same content",
         {1, {promiseItem({"public.plain-text"})}, {promise(1, {"public.utf8-plain-text"})}},
         false,
         0},
        {"no names beside a URL string", {1, {promiseItem({})}, {promise(0, {"public.jpeg"})}}, true, 0},
        {"no names and no types", {1, {promiseItem({})}, {promise(0, {})}}, false, 0},
        {"items without a promise take no receiver",
         {1,
          {plain, promiseItem({}), plain, promiseItem({})},
          {promise(1, {"public.png"}), promise(4, {"com.y"})}},
         false,
         5},
        {"a promise item past the last receiver",
         {1, {promiseItem({}), promiseItem({})}, {promise(1, {"public.png"})}},
         false,
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(filePromiseCount(c.board, c.urlString), c.count);
    }
}

TEST(DropImageBytes, AreCheckedAgainstTheirType) {
    // The size is passed explicitly because several headers contain NUL bytes, at which a length
    // taken from the string would stop.
    const auto b = [](const char* text, size_t size) {
        return Bytes(reinterpret_cast<const uint8_t*>(text), reinterpret_cast<const uint8_t*>(text) + size);
    };
    EXPECT_TRUE(bytesAreImageOfType(b("\x89PNG\r\n\x1a\n", 8), "public.png"));
    // The first 6 of the 8 signature bytes are not enough; a short buffer is refused, not matched
    // as far as it goes.
    EXPECT_FALSE(bytesAreImageOfType(b("\x89PNG\r\n", 6), "public.png"));
    // TIFF has two byte orders: `MM` writes the number 42 (`*`) as 00 2A, `II` as 2A 00. Both must
    // be accepted.
    EXPECT_TRUE(bytesAreImageOfType(b("MM\0*", 4), "public.tiff"));
    EXPECT_TRUE(bytesAreImageOfType(b("II*\0", 4), "public.tiff"));
    // Four length bytes, `ftyp` and the brand `heic` make 12 bytes. The literal is split after
    // `\x18` because the `f` that follows is a hex digit and would be taken into the escape.
    EXPECT_TRUE(bytesAreImageOfType(b("\0\0\0\x18"
                                      "ftypheic",
                                      12),
                                    "public.heic"));
    // The same box with another brand. The `ftyp` marker alone does not make a HEIC image, as
    // other media files begin with it too.
    EXPECT_FALSE(bytesAreImageOfType(b("\0\0\0\x18"
                                       "ftypisom",
                                       12),
                                     "public.heic"));
    EXPECT_FALSE(bytesAreImageOfType(b("\xff\xd8\xff", 3), "public.png"));
    EXPECT_FALSE(bytesAreImageOfType(b("\xff\xd8\xff", 3), "com.compuserve.gif"));
}

TEST(URIListEntries, ReadEveryLineForWhatItIs) {
    // Mixes both line endings, a comment and a line that is no URI, so one call covers each way a
    // line can end or be classed.
    const std::string list =
        "# comment\r\nfile:///a%20b\r\nhttps://x.example\r\nnot a uri\nfile://localhost/c\n";
    const auto entries = uriListEntries(ByteView(reinterpret_cast<const uint8_t*>(list.data()), list.size()));
    using Kind = URIListEntry::Kind;
    // The comment line yields no entry. Local files come back as decoded paths, with `%20` turned
    // into a space and `localhost` treated like an absent host. Other URIs and invalid lines keep
    // their text, and the order of the list is kept.
    EXPECT_EQ(entries, (std::vector<URIListEntry>{{Kind::localFile, "/a b"},
                                                  {Kind::otherURI, "https://x.example"},
                                                  {Kind::invalid, "not a uri"},
                                                  {Kind::localFile, "/c"}}));
}

}  // namespace
}  // namespace ferrovel
