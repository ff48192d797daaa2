// The drag pasteboard inventory: flavour lists, names, bindings, direct files, promises, the legacy
// file-name list and the capturable-content test, over fixture content.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelApp/DragPayloadVault/DragPayloadVaultError.h"
#include "FerrovelApp/SeamCaptureAdapter/AppKitSeamCaptureError.h"
#include "FerrovelApp/SeamCaptureRuntime/DragInventory.h"
#include "FerrovelApp/SeamCaptureRuntime/DragPasteboardContent.h"
#include "platform/AppKit/FilePromise.h"
#include "testsupport/TraceCapture.h"

namespace ferrovel {
namespace {

using Storage = DragStorageClass;
constexpr const char* promiseURLType = platform::FilePromiseType::promisedFileURL;

Bytes inventoryBytes(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

Bytes hexBytes(const std::string& text) {
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

platform::PasteboardItem inventoryItem(std::vector<std::pair<std::string, std::string>> values) {
    platform::PasteboardItem result;
    for (auto& [type, text] : values)
        result.values.emplace_back(type, inventoryBytes(text));
    return result;
}

DragProbedDirectFile readableFile(std::string uti, uint64_t size) {
    return {std::move(uti), true, size, DragDirectFileAvailability::readable};
}

struct Flavour {
    std::string uti;
    Storage storage;
    bool unavailable = false;
    bool operator==(const Flavour&) const = default;
};
void PrintTo(const Flavour& f, std::ostream* os) {
    *os << f.uti << "/" << static_cast<int>(f.storage) << (f.unavailable ? "/unavailable" : "");
}

std::vector<Flavour> flavours(const DragInventorySnapshot::Item& inventoryItem) {
    std::vector<Flavour> out;
    for (const auto& representation : inventoryItem.representations)
        out.push_back({representation.uti, representation.storage, representation.isUnavailable});
    return out;
}

struct Read {
    std::vector<platform::PasteboardItem> items;
    std::vector<std::filesystem::path> fileURLs;
    std::vector<DragProbedDirectFile> directFiles;
    std::vector<std::vector<std::string>> promiseFileTypes;
    std::vector<std::vector<std::string>> promiseFileNames;

    ProbedInventory operator()() const {
        return readDragInventory({1, 2}, 7, MachineID("mac-a"), items, fileURLs, directFiles,
                                 promiseFileTypes, promiseFileNames);
    }
};

// Content the way Qt hands a drag over: MIME types in the source's order.
DragPasteboardContent content(std::vector<std::pair<std::string, std::string>> forms) {
    DragPasteboardContent result;
    for (auto& [mime, text] : forms)
        result.forms.emplace_back(mime, inventoryBytes(text));
    return result;
}

TEST(DragInventory, FlavourListsOfDragsFromQt) {
    struct Case {
        const char* what;
        DragPasteboardContent drag;
        std::vector<std::vector<Flavour>> items;
    };
    const Case cases[] = {
        {"plain text under two MIME names is one representation",
         content({{"text/plain;charset=utf-8", "hi"}, {"text/plain", "hi"}}),
         {{{"public.utf8-plain-text", Storage::boundedValue}}}},
        {"a web URL alone gives the URL, then plain text",
         content({{"text/uri-list", "https://example.com/a\r\n"}}),
         {{{"public.url", Storage::boundedValue}, {"public.utf8-plain-text", Storage::boundedValue}}}},
        {"a file before a PNG keeps the declared order",
         content({{"text/uri-list", "file:///tmp/a.png\r\n"}, {"image/png", "png"}}),
         {{{"public.file-url", Storage::directFile}, {"public.png", Storage::boundedValue}}}},
        {"a PNG before a file keeps the declared order",
         content({{"image/png", "png"}, {"text/uri-list", "file:///tmp/a.png\r\n"}}),
         {{{"public.png", Storage::boundedValue}, {"public.file-url", Storage::directFile}}}},
        {"types outside the table never appear",
         content({{"application/x-foreign", "x"},
                  {"text/html", "<b>x</b>"},
                  {"x-special/gnome-copied-files", "x"}}),
         {{{"public.html", Storage::boundedValue}}}},
        {"each URL of a list is its own item; comments and bad lines are left out",
         content(
             {{"text/uri-list", "# comment\r\nfile:///tmp/one.txt\r\nnot a uri\r\nfile:///tmp/two.txt\r\n"},
              {"text/plain", "/tmp/one.txt\n/tmp/two.txt"}}),
         {{{"public.file-url", Storage::directFile}, {"public.utf8-plain-text", Storage::boundedValue}},
          {{"public.file-url", Storage::directFile}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Read read{c.drag.pasteboardItems(), c.drag.fileURLs(), {}, {}, {}};
        for (size_t i = 0; i < read.fileURLs.size(); ++i)
            read.directFiles.push_back(readableFile("public.png", 3));
        const auto probed = read();
        ASSERT_EQ(probed.snapshot.items.size(), c.items.size());
        for (size_t i = 0; i < c.items.size(); ++i)
            EXPECT_EQ(flavours(probed.snapshot.items[i]), c.items[i]) << "item " << i;
    }
}

TEST(DragInventory, FlavourListRules) {
    struct Case {
        const char* what;
        std::vector<std::string> types;
        std::vector<std::string> promisedContent;
        std::vector<std::string> receiverTypes;
        std::vector<DragPromiseProbeRepresentation> expected;
    };
    const std::set<std::string> promiseTypes(platform::FilePromiseType::readableTypes().begin(),
                                             platform::FilePromiseType::readableTypes().end());
    const Case cases[] = {
        {"two legacy plain-text names are one",
         {"public.plain-text", "NSStringPboardType"},
         {},
         {},
         {{"public.utf8-plain-text", Storage::boundedValue}}},
        {"promised types follow, without repeats or foreign types",
         {"public.png", promiseURLType},
         {"public.jpeg", "com.foreign"},
         {"public.jpeg", "public.mpeg-4"},
         {{"public.png", Storage::boundedValue},
          {"public.jpeg", Storage::promisedFile},
          {"public.mpeg-4", Storage::promisedFile}}},
        {"rich text brings listed plain text along only when declared",
         {"public.html", "public.rtf"},
         {},
         {},
         {{"public.html", Storage::boundedValue}, {"public.rtf", Storage::boundedValue}}},
        {"nothing usable is an empty list", {"com.apple.private"}, {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(probeRepresentations(c.types, c.promisedContent, c.receiverTypes, promiseTypes),
                  c.expected);
    }
    const std::vector<DragPromiseMarkerValueSource> markers{
        {platform::FilePromiseType::promisedFileContentType,
         [] { return std::optional<std::string>("public.png"); }},
        {platform::FilePromiseType::promisedFileContentType, [] { return std::optional<std::string>(); }},
        {promiseURLType, [] { return std::optional<std::string>("public.jpeg"); }},
    };
    EXPECT_EQ(promisedContentTypes(markers), std::vector<std::string>{"public.png"});
}

TEST(DragInventory, NamesBindingsAndFallbacks) {
    // A promise item's names: one snapshot item per name, each bound to its entry.
    const auto promiseItem = [] { return inventoryItem({{promiseURLType, "file:///x"}}); };
    struct Case {
        const char* what;
        std::string promisedName;
        std::string expected;
    };
    const Case cases[] = {
        {"a plain name is used", "photo.png", "photo.png"},
        {"a slash falls back", "a/b.png", "Ferrovel Item 1.png"},
        {"a backslash falls back", "a\\b.png", "Ferrovel Item 1.png"},
        {"a double dot falls back", "..", "Ferrovel Item 1.png"},
        {"a single dot falls back", ".", "Ferrovel Item 1.png"},
        {"1,025 bytes fall back", std::string(1025, 'n'), "Ferrovel Item 1.png"},
        {"1,024 bytes are used", std::string(1024, 'n'), std::string(1024, 'n')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto probed = Read{{promiseItem()}, {}, {}, {{"public.png"}}, {{c.promisedName}}}();
        ASSERT_EQ(probed.snapshot.items.size(), 1u);
        EXPECT_EQ(probed.snapshot.items[0].suggestedName, c.expected);
        const auto& representation = probed.snapshot.items[0].representations.at(0);
        EXPECT_EQ(representation.suggestedFilename, c.expected);
        EXPECT_EQ(representation.safeFileMetadata,
                  (DragSafeFileMetadata{c.expected, "public.png", std::nullopt}));
        EXPECT_EQ(probed.bindings[0].promisedFilename, c.promisedName);
    }

    // Three promised names give three items on one receiver; the ordinal counts snapshot items.
    const auto probed = Read{{inventoryItem({{"public.png", "png"}}), promiseItem(),
                              inventoryItem({{"public.utf8-plain-text", "t"}})},
                             {},
                             {},
                             {{"public.jpeg"}},
                             {{"a.jpg", "", "c.jpg"}}}();
    ASSERT_EQ(probed.snapshot.items.size(), 5u);
    std::vector<std::optional<std::string>> names;
    for (const auto& snapshotItem : probed.snapshot.items)
        names.push_back(snapshotItem.suggestedName);
    EXPECT_EQ(names,
              (std::vector<std::optional<std::string>>{"Ferrovel Item 1.png", "a.jpg", "Ferrovel Item 3.jpeg",
                                                       "c.jpg", "Ferrovel Item 5.txt"}));
    EXPECT_EQ(probed.bindings[0], (ProbeItemBinding{0, std::nullopt, std::nullopt, 0, std::nullopt}));
    for (int j = 0; j < 3; ++j)
        EXPECT_EQ(probed.bindings[1 + j].promiseReceiverIndex, 0) << j;
    EXPECT_EQ(probed.bindings[2], (ProbeItemBinding{1, std::nullopt, 0, 1, ""}));
    EXPECT_EQ(probed.bindings[3].promiseEntryIndex, 2);
    EXPECT_EQ(probed.bindings[4], (ProbeItemBinding{2, std::nullopt, std::nullopt, 0, std::nullopt}));
    // Every representation carries the placeholder until the capture binds the real provider.
    const auto& value =
        std::get<DragInventoryProvider::Value>(probed.snapshot.items[0].representations[0].provider.backing);
    EXPECT_THROW(value.read(), DragPayloadVaultError);
}

TEST(DragInventory, DirectFiles) {
    const auto fileItem = [] { return inventoryItem({{"public.file-url", "file:///tmp/Report.pdf\r\n"}}); };
    // A readable file is named by its URL and typed by its probe.
    auto probed = Read{{fileItem(), fileItem()},
                       {"/tmp/Report.pdf", "/tmp/Gone.png"},
                       {readableFile("com.adobe.pdf", 12),
                        {"public.png", false, std::nullopt, DragDirectFileAvailability::unreadable}},
                       {},
                       {}}();
    ASSERT_EQ(probed.snapshot.items.size(), 2u);
    const auto& readable = probed.snapshot.items[0];
    EXPECT_EQ(readable.suggestedName, "Report.pdf");
    EXPECT_EQ(readable.representations[0].declaredByteCount, 12u);
    EXPECT_EQ(readable.representations[0].safeFileMetadata,
              (DragSafeFileMetadata{"Report.pdf", "com.adobe.pdf", 12}));
    EXPECT_FALSE(readable.representations[0].isUnavailable);
    EXPECT_EQ(probed.bindings[0].directFileIndex, 0);
    // An unreadable one is listed, marked unavailable, and its name falls back.
    const auto& unreadable = probed.snapshot.items[1];
    EXPECT_TRUE(unreadable.representations[0].isUnavailable);
    EXPECT_EQ(unreadable.suggestedName, "Ferrovel Item 2");
    EXPECT_EQ(probed.bindings[1].directFileIndex, 1);
    // A file URL past the probed list is absent, not an error.
    probed = Read{{fileItem()}, {}, {}, {}, {}}();
    EXPECT_TRUE(probed.snapshot.items[0].representations[0].isUnavailable);
    EXPECT_EQ(probed.snapshot.items[0].representations[0].safeFileMetadata->contentUTI, "public.file-url");
}

TEST(DragInventory, PromisesThatNameNoFile) {
    testsupport::TraceCapture trace;
    // Nothing but a promise naming no file: the drag cannot be captured.
    const auto bare = inventoryItem({{promiseURLType, "file:///"}});
    try {
        Read{{bare}, {}, {}, {{"public.png"}}, {{}}}();
        FAIL() << "read an unmaterializable promise";
    } catch (const AppKitSeamCaptureError& error) {
        EXPECT_EQ(error.kind(), AppKitSeamCaptureError::Kind::promiseUnmaterializable);
    }
    // Beside a value, the promise is dropped and the value crosses.
    auto withText = inventoryItem({{promiseURLType, "file:///"}, {"public.utf8-plain-text", "text"}});
    auto probed = Read{{withText}, {}, {}, {{"public.png"}}, {{}}}();
    EXPECT_EQ(flavours(probed.snapshot.items[0]),
              (std::vector<Flavour>{{"public.utf8-plain-text", Storage::boundedValue},
                                    {"public.png", Storage::promisedFile, true}}));
    // A video promise with image thumbnails keeps its promise.
    auto video = inventoryItem({{promiseURLType, "file:///"}, {"public.jpeg", "thumb"}});
    probed = Read{{video}, {}, {}, {{"public.mpeg-4"}}, {{}}}();
    EXPECT_EQ(flavours(probed.snapshot.items[0]),
              (std::vector<Flavour>{{"public.jpeg", Storage::boundedValue},
                                    {"public.mpeg-4", Storage::promisedFile}}));
    const auto lines = trace.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              "native-drag-gate: promise names no file — dropping that flavour so the item's other bytes "
              "can still cross");
    EXPECT_EQ(lines[1],
              "native-drag-gate: promise has no filename but content type is audiovisual (public.mpeg-4) — "
              "keeping the promise; bounded values are only thumbnails");
}

TEST(DragInventory, SmallPasteboardRules) {
    // Property lists written by Python's plistlib: the binary form, and the XML form.
    const std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">\n<array>\n"
        "\t<string>/tmp/a &amp; b</string>\n\t<string>/Users/&#233;</string>\n</array>\n</plist>\n";
    struct Case {
        const char* what;
        std::optional<Bytes> data;
        std::vector<std::filesystem::path> urls;
    };
    const Case cases[] = {
        {"binary",
         hexBytes(
             "62706c6973743030a20102582f746d702f61206268002f00550073006500720073002f00e9080b1400000000000001"
             "01000000000000000300000000000000000000000000000025"),
         {"/tmp/a b", "/Users/\xc3\xa9"}},
        {"XML", inventoryBytes(xml), {"/tmp/a & b", "/Users/\xc3\xa9"}},
        {"no data", std::nullopt, {}},
        {"an element that is no string",
         hexBytes(
             "62706c6973743030a20102562f746d702f781005080b120000000000000101000000000000000300000000000000000"
             "00000000000"
             "0014"),
         {}},
        {"an empty list",
         hexBytes("62706c6973743030a008000000000000010100000000000000010000000000000000000000000000000009"),
         {}},
        {"one relative path empties the list",
         inventoryBytes(
             "<plist version=\"1.0\"><array><string>/tmp/a</string><string>b</string></array></plist>"),
         {}},
        {"the root alone",
         inventoryBytes("<plist version=\"1.0\"><array><string>/</string></array></plist>"),
         {}},
        {"not a list", inventoryBytes("<plist version=\"1.0\"><string>/tmp/a</string></plist>"), {}},
        {"truncated", inventoryBytes("<plist version=\"1.0\"><array><string>/tmp/a</string>"), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(legacyFilenameURLs(c.data), c.urls);
    }

    EXPECT_EQ(fallbackItemName(3, "public.png"), "Ferrovel Item 3.png");
    EXPECT_EQ(fallbackItemName(1, "public.utf8-plain-text"), "Ferrovel Item 1.txt");
    EXPECT_EQ(fallbackItemName(2, "com.example.unknown"), "Ferrovel Item 2");
    EXPECT_EQ(fallbackItemName(4, std::nullopt), "Ferrovel Item 4");
    EXPECT_FALSE(isUsableItemFilename(std::string("a\0b", 3)));
    EXPECT_FALSE(isUsableItemFilename(""));
    EXPECT_EQ(fileContentUTI("public.png", {}), "public.png");
    EXPECT_EQ(fileContentUTI("public.file-url", {"public.url", "public.image"}), "public.image");
    EXPECT_EQ(fileContentUTI("com.adobe.pdf", {"com.other"}), "public.data");
}

class FixedStamp final : public GhostPasteboardStampReading {
public:
    explicit FixedStamp(LocalGhostDragPasteboardStamp::Claim claim) : claim_(claim) {}
    LocalGhostDragPasteboardStamp::Claim ghostPasteboardClaim() const override { return claim_; }

private:
    LocalGhostDragPasteboardStamp::Claim claim_;
};

TEST(DragInventory, CapturableContent) {
    const FixedStamp unclaimed({});
    const auto board = [](std::vector<platform::PasteboardItem> items,
                          std::vector<std::shared_ptr<platform::PlatformFilePromise>> receivers = {}) {
        return FilePromiseBoard{5, std::move(items), std::move(receivers)};
    };
    const auto files = content({{"text/uri-list", "file:///tmp/a.txt\r\n"}}).board(5);
    EXPECT_TRUE(dragPasteboardHasCapturableContent(files, unclaimed));
    // This Mac's own live ghost drag wrote it: nothing to capture. A retired claim, or another
    // count, is no longer the ghost's.
    EXPECT_FALSE(dragPasteboardHasCapturableContent(files, FixedStamp({5, false})));
    EXPECT_TRUE(dragPasteboardHasCapturableContent(files, FixedStamp({5, true})));
    EXPECT_TRUE(dragPasteboardHasCapturableContent(files, FixedStamp({4, false})));

    EXPECT_FALSE(
        dragPasteboardHasCapturableContent(content({{"text/plain", "just text"}}).board(5), unclaimed));
    EXPECT_FALSE(dragPasteboardHasCapturableContent(
        content({{"text/uri-list", "https://a.example/\r\n"}}).board(5), unclaimed));
    EXPECT_TRUE(dragPasteboardHasCapturableContent(content({{"image/png", "png"}}).board(5), unclaimed));
    EXPECT_TRUE(dragPasteboardHasCapturableContent(
        board({inventoryItem(
            {{legacyFilenamesType, "<plist><array><string>/tmp/a</string></array></plist>"}})}),
        unclaimed));
    const auto promise = inventoryItem({{promiseURLType, "file:///"}});
    auto named = std::make_shared<platform::InMemoryFilePromise>(
        std::vector<platform::InMemoryFilePromise::File>{{"a.png", "x"}});
    EXPECT_TRUE(dragPasteboardHasCapturableContent(board({promise}, {named}), unclaimed));
    // A refused promise counts too, so that the capture can tell the user why it failed.
    auto nameless =
        std::make_shared<platform::InMemoryFilePromise>(std::vector<platform::InMemoryFilePromise::File>{});
    EXPECT_TRUE(dragPasteboardHasCapturableContent(board({promise}, {nameless}), unclaimed));
    EXPECT_FALSE(dragPasteboardHasCapturableContent(
        board({inventoryItem({{promiseURLType, "file:///tmp/x.png"}})}, {nameless}), unclaimed));
}

}  // namespace
}  // namespace ferrovel
