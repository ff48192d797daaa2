/*
 * Puts made-up copies on an in-memory pasteboard and checks how the reading classes classify,
 * decode, cap and restore them. Most tests are tables: each row gets a fresh AdapterRig, its copy
 * goes on the board through copyFromElsewhere, and the adapter's answers are compared with the
 * row. The lazy-file test shares one registry and a counting provider, so it can tell which reads
 * ask for promised data and which go by type names alone. The observer test runs on a queue whose
 * clock the test advances by hand, so its delay is checked to the nanosecond without real waiting.
 */
#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <atomic>

#include "FerrovelApp/Clipboard/LazyFileItem.h"
#include "FerrovelApp/Clipboard/PasteboardAdapter.h"
#include "FerrovelApp/Clipboard/PasteboardChangeObserver.h"
#include "FerrovelApp/Clipboard/PasteboardTextProbe.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "testsupport/Nanoseconds.h"

using namespace ferrovel;
namespace T = platform::PasteboardType;

namespace {

using ferrovel::nanoseconds::ms;

// Takes the characters only, so no terminating zero ends up in the pasteboard bytes.
platform::PasteboardBytes adapterBytes(const std::string& text) {
    return platform::PasteboardBytes(text.begin(), text.end());
}

// The pairs keep the order they are given in. The parameter is by value, so a table row passed
// from a const case is copied and stays whole.
platform::PasteboardItem adapterItem(std::vector<std::pair<std::string, platform::PasteboardBytes>> values) {
    platform::PasteboardItem out;
    out.values = std::move(values);
    return out;
}

// Encodes in memory through a QBuffer. An image format with no encoder leaves the array empty,
// which the TIFF caller checks for before it goes on.
Bytes encoded(const QImage& image, const char* format) {
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return Bytes(out.begin(), out.end());
}

// A provider that counts what it is asked and answers nothing.
struct CountingProvider final : platform::PasteboardItemProvider {
    // Atomic, so the count holds whichever thread does the asking.
    std::atomic<int> asked{0};
    std::optional<platform::PasteboardBytes> dataForType(const std::string&, uint64_t) override {
        ++asked;
        return std::nullopt;
    }
};

struct AdapterRig {
    // Has to stand before adapter, whose initializer reads it: members are built in declaration
    // order. The test writes to the same board that the adapter reads.
    std::shared_ptr<platform::InMemoryPasteboard> pb = std::make_shared<platform::InMemoryPasteboard>();
    PasteboardAdapter adapter{pb};
};

// Turns the alternative held by the result into a word, so the table can list plain strings and a
// failure prints something readable. The last branch is a catch-all: whatever is not one of the
// first three reads as "oversize".
const char* kindName(const ImageReadResult& result) {
    return std::visit(
        [](const auto& value) -> const char* {
            using V = std::decay_t<decltype(value)>;
            // V has lost the const and the reference that decltype(value) carries; with them
            // is_same_v would not match any alternative.
            if constexpr (std::is_same_v<V, ImageReadResult::Image>)
                return "image";
            else if constexpr (std::is_same_v<V, ImageReadResult::Transcodable>)
                return "transcodable";
            else if constexpr (std::is_same_v<V, ImageReadResult::None>)
                return "none";
            else
                return "oversize";
        },
        result.value);
}

// The cap passed in applies to a PNG and is inclusive: 1,000,000 bytes under a cap of 1,000,000 is
// still an image. A TIFF is held to a limit of its own, at least 100 million bytes and under 150
// million, so 100 million passes although the cap is a hundredth of that. In the first row the PNG
// decides alone: being too big, it is not replaced by the small TIFF beside it.
TEST(PasteboardAdapter, ReadsImagesUnderTheirCaps) {
    struct Case {
        const char* name;
        size_t pngBytes;  // 0: none
        size_t tiffBytes;
        int64_t cap;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"a PNG over the cap beside a small TIFF", 2'000'000, 1000, 1'000'000, "oversize"},
        {"a PNG within the cap", 1'000'000, 0, 1'000'000, "image"},
        {"a 150 MB TIFF", 0, 150'000'000, 1'000'000, "oversize"},
        {"a 100 MB TIFF, whatever the cap", 0, 100'000'000, 1'000'000, "transcodable"},
        {"no image", 0, 0, 1'000'000, "none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AdapterRig rig;
        platform::PasteboardItem copy;
        // A size of 0 leaves the type out altogether instead of adding an empty value, so the "no
        // image" row has no image type on the board.
        if (c.pngBytes)
            copy.values.emplace_back(T::png, platform::PasteboardBytes(c.pngBytes, 1));
        if (c.tiffBytes)
            copy.values.emplace_back(T::tiff, platform::PasteboardBytes(c.tiffBytes, 2));
        // Text goes along with each copy, so "none" is an answer about images on a board that does
        // hold something.
        copy.values.emplace_back(T::plainText, adapterBytes("caption"));
        rig.pb->copyFromElsewhere(copy);
        EXPECT_STREQ(kindName(rig.adapter.readImage(c.cap)), c.expected);
    }
}

// A copy with several types still gets a single kind: a file URL, a link or an image decides it
// even with plain text beside it.
TEST(PasteboardAdapter, ClassifiesAndReadsCopiedContent) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, platform::PasteboardBytes>> values;
        PasteboardContentKind kind;
        // A marker type is enough. The concealed-text row gives its marker no data at all and
        // still counts.
        bool concealed;
        // Whether readRichBundle gives a bundle. It takes at least one text type, and plain text
        // that is not UTF-8 refuses the bundle even when RTF lies beside it, while RTF alone is
        // accepted.
        bool bundle;
        std::optional<std::vector<std::string>> paths;
    };
    // Three lines that give two paths. The %20 is decoded, so the first is "/tmp/a b.txt"; the
    // https line is a proper URL but no file and is passed over; the third gives "/tmp/c".
    const auto fileList = adapterBytes("file:///tmp/a%20b.txt\r\nhttps://example.com/\r\nfile:///tmp/c\r\n");
    const std::vector<Case> cases = {
        {"empty", {}, PasteboardContentKind::empty, false, false, std::nullopt},
        {"plain text",
         {{T::plainText, adapterBytes("hi")}},
         PasteboardContentKind::text,
         false,
         true,
         std::nullopt},
        {"concealed text",
         {{T::plainText, adapterBytes("secret")}, {"org.nspasteboard.ConcealedType", {}}},
         PasteboardContentKind::text,
         true,
         true,
         std::nullopt},
        {"a password manager's hint",
         {{T::plainText, adapterBytes("secret")}, {"x-kde-passwordManagerHint", adapterBytes("secret")}},
         PasteboardContentKind::text,
         true,
         true,
         std::nullopt},
        {"plain text that is not UTF-8 beside RTF",
         {{T::plainText, {0xff, 0xfe}}, {T::rtf, adapterBytes("{\\rtf1}")}},
         PasteboardContentKind::text,
         false,
         false,
         std::nullopt},
        {"RTF without plain text",
         {{T::rtf, adapterBytes("{\\rtf1}")}},
         PasteboardContentKind::text,
         false,
         true,
         std::nullopt},
        {"files with their names as text",
         {{T::fileURL, fileList}, {T::plainText, adapterBytes("a b.txt")}},
         PasteboardContentKind::files,
         false,
         true,
         std::vector<std::string>{"/tmp/a b.txt", "/tmp/c"}},
        {"a malformed URI list",
         {{T::fileURL, adapterBytes("file:///ok\r\nnot a url\r\n")}},
         PasteboardContentKind::files,
         false,
         false,
         std::nullopt},
        {"a link",
         {{T::url, adapterBytes("https://example.com/")},
          {T::plainText, adapterBytes("https://example.com/")}},
         PasteboardContentKind::link,
         false,
         true,
         std::nullopt},
        {"an image",
         {{T::tiff, {1}}, {T::plainText, adapterBytes("x")}},
         PasteboardContentKind::image,
         false,
         true,
         std::nullopt},
        {"something else",
         {{"application/x-other", {1}}},
         PasteboardContentKind::other,
         false,
         false,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AdapterRig rig;
        // The empty row leaves the board untouched, which is not the same as writing an item that
        // has no values.
        if (!c.values.empty())
            rig.pb->copyFromElsewhere(adapterItem(c.values));
        EXPECT_EQ(rig.adapter.contentKind(), c.kind);
        EXPECT_EQ(rig.adapter.isConcealed(), c.concealed);
        EXPECT_EQ(rig.adapter.readRichBundle().has_value(), c.bundle);
        EXPECT_EQ(rig.adapter.readFilePaths(), c.paths);
    }
}

TEST(PasteboardAdapter, TheRichBundleCarriesEveryTextRepresentation) {
    AdapterRig rig;
    rig.pb->copyFromElsewhere(adapterItem({{T::html, adapterBytes("<b>x</b>")},
                                           {T::plainText, adapterBytes("x")},
                                           {T::rtf, adapterBytes("{\\rtf1 x}")}}));
    auto bundle = rig.adapter.readRichBundle();
    ASSERT_TRUE(bundle);
    // An assertion that stops the test, because index 2 is read next. HTML was copied first but
    // comes out last, so the bundle follows an order of its own and not that of the copy.
    ASSERT_EQ(bundle->representations().size(), 3u);
    EXPECT_EQ(bundle->representations()[2].uti, ClipboardTextUTI::html);
    EXPECT_TRUE(rig.adapter.hasRichText());
    EXPECT_EQ(rig.adapter.readPlainText(), "x");
}

// Programs that copy markup with no plain text beside it: the bundle is what they copied, byte for
// byte, with no plain text made up.
TEST(PasteboardAdapter, ARichCopyWithoutPlainTextIsABundleOfWhatWasCopied) {
    using Reps = std::vector<ClipboardRepresentation>;
    // The meta tag and the non-ASCII character would come out changed if the markup were parsed
    // and written again, so equality shows that the bytes went through as they were.
    const auto html = adapterBytes("<meta charset=\"utf-8\"><i>x</i> \xe2\x9c\x93");
    const auto rtf = adapterBytes("{\\rtf1 x}");
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, platform::PasteboardBytes>> values;
        // No value means no bundle. Unreadable plain text refuses the whole bundle, although the
        // first row shows that the same HTML is accepted without it.
        std::optional<Reps> expected;
    };
    const std::vector<Case> cases = {
        {"HTML alone", {{T::html, html}}, Reps{{ClipboardTextUTI::html, html}}},
        {"HTML before RTF",
         {{T::html, html}, {T::rtf, rtf}},
         Reps{{ClipboardTextUTI::rtf, rtf}, {ClipboardTextUTI::html, html}}},
        {"HTML beside plain text that is not UTF-8",
         {{T::plainText, {0xff, 0xfe}}, {T::html, html}},
         std::nullopt},
        {"no text at all", {{"application/x-other", {1}}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AdapterRig rig;
        rig.pb->copyFromElsewhere(adapterItem(c.values));
        const auto bundle = rig.adapter.readRichBundle();
        // Stops the test on a mismatch, so that below a bundle implies an expected value and
        // *c.expected may be read.
        ASSERT_EQ(bundle.has_value(), c.expected.has_value());
        if (bundle) {
            EXPECT_EQ(bundle->representations(), *c.expected);
        }
    }
}

TEST(PasteboardAdapter, LazyItemsGiveNoPathsAndAskNoProvider) {
    AdapterRig rig;
    auto counting = std::make_shared<CountingProvider>();
    auto registry = std::make_shared<LazyPullRegistry>();
    int requests = 0;
    // The id {9, 0} ties this provider to the registry: resolving that id further down is what
    // gives the item its path. The callback only counts the requests made.
    auto lazy = makeLazyFileItem(LazyFileProvider::make(
        {9, 0}, registry, [&](uint64_t, int64_t) { ++requests; }, 2, false, nullptr, [] { return true; }));
    // A copy with the same promised types but a provider that counts, so a read that asks for this
    // item's data shows up in asked.
    platform::PasteboardItem other = lazy;
    other.provider = counting;
    rig.pb->clearContents();
    rig.pb->writeObjects({lazy, other});
    // These answers have to come from the type names alone, since asking a provider could start a
    // file transfer. The promised files therefore have no paths yet and are classed as other, not
    // as files.
    EXPECT_EQ(rig.adapter.readFilePaths(), std::nullopt);
    EXPECT_EQ(rig.adapter.contentKind(), PasteboardContentKind::other);
    // No value here means that the board cannot be captured; an empty board gives an empty
    // snapshot instead.
    EXPECT_EQ(PasteboardTextProbe{rig.pb}.snapshot(), std::nullopt);
    EXPECT_EQ(counting->asked, 0);
    EXPECT_EQ(requests, 0);
    EXPECT_TRUE(PasteboardTextProbe{rig.pb}.hasFileURLType());

    // Once the file has landed, the list of all paths holds it (and asks the providers in order).
    registry->resolve({9, 0}, "/pulls/landed file");
    // The second item's provider is asked too and has nothing to give. Its item drops out and the
    // rest of the list stands.
    EXPECT_EQ(rig.adapter.allFileURLPaths(), (std::vector<std::string>{"/pulls/landed file"}));
    EXPECT_EQ(counting->asked, 1);
}

TEST(PasteboardAdapter, PreparedImagesKeepTheSmallerEncodingWithinTheCap) {
    // A single colour compresses to very little, which makes the PNG the smaller encoding that the
    // rows below rely on.
    QImage flat(64, 64, QImage::Format_RGB32);
    flat.fill(Qt::darkCyan);
    const Bytes tiff = encoded(flat, "TIFF");
    ASSERT_FALSE(tiff.empty()) << "no TIFF image format plugin";
    const Bytes png = encoded(flat, "PNG");
    ASSERT_LT(png.size(), tiff.size());
    struct Case {
        const char* name;
        // In order: the type, the bytes, a flag set on the TIFF rows and clear on the PNG row, and
        // the cap in bytes.
        ClipboardImagePayload payload;
        // The type the prepared image is labelled with, or no value when nothing fits. With a cap
        // one byte under the PNG's size the larger TIFF cannot fit either. The 100 undecodable
        // bytes pass under a cap of 1,000 and are refused under 99.
        std::optional<std::string> type;
    };
    const std::vector<Case> cases = {
        {"a TIFF becomes a smaller PNG", {T::tiff, tiff, true, 1'000'000}, std::string(T::png)},
        {"the PNG must fit the cap",
         {T::tiff, tiff, true, static_cast<int64_t>(png.size()) - 1},
         std::nullopt},
        {"a PNG as it is", {T::png, png, false, 1'000'000}, std::string(T::png)},
        {"undecodable bytes stay as they are", {T::tiff, Bytes(100, 7), true, 1'000}, std::string(T::tiff)},
        {"undecodable bytes over the cap", {T::tiff, Bytes(100, 7), true, 99}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto prepared = PasteboardAdapter::preparedImage(c.payload);
        EXPECT_EQ(prepared ? std::optional<std::string>(prepared->first) : std::nullopt, c.type);
    }
    auto round = PasteboardAdapter::transcodeToPNG(tiff);
    ASSERT_TRUE(round);
    QImage back;
    ASSERT_TRUE(
        back.loadFromData(reinterpret_cast<const uchar*>(round->data()), static_cast<int>(round->size())));
    // PNG is lossless, so the colour must match exactly. pixel() converts to one common form,
    // which lets the two images be compared even if they store their pixels differently.
    EXPECT_EQ(back.pixel(5, 5), flat.pixel(5, 5));
}

TEST(PasteboardTextProbe, SnapshotsRestoreAsOneItem) {
    auto pb = std::make_shared<platform::InMemoryPasteboard>();
    PasteboardTextProbe probe{pb};
    EXPECT_EQ(probe.snapshot(), PasteboardTextProbe::Snapshot{});
    pb->copyFromElsewhere(
        adapterItem({{T::plainText, adapterBytes("x")}, {T::rtf, adapterBytes("{\\rtf1 x}")}}));
    const auto saved = probe.snapshot();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->size(), 2u);
    // Replaces the board with a copy that has no RTF, so the RTF found after the restore can only
    // come from the snapshot.
    pb->copyFromElsewhere(adapterItem({{T::plainText, adapterBytes("selected")}}));
    probe.restore(saved);
    EXPECT_EQ(pb->types(), (std::vector<std::string>{T::plainText, T::rtf}));
    EXPECT_EQ(pb->string(T::rtf), "{\\rtf1 x}");
    EXPECT_FALSE(probe.hasConcealedMarker());
    EXPECT_FALSE(probe.hasFileURLType());

    // The two kinds of "nothing" differ on restore: no value leaves the board alone, down to its
    // change count, while an empty snapshot empties it.
    const auto before = pb->changeCount();
    probe.restore(std::nullopt);
    EXPECT_EQ(pb->changeCount(), before);
    probe.restore(PasteboardTextProbe::Snapshot{});
    EXPECT_EQ(pb->types(), std::nullopt);
}

TEST(PasteboardChangeObserver, ABurstOfChangesGivesOneCallbackAfterTheLast) {
    platform::ManualDispatchQueueFactory queues;
    platform::InMemoryPasteboard pb;
    auto observer = PasteboardChangeObserver::make(queues.mainQueue());
    int first = 0;
    int secondOne = 0;
    EXPECT_TRUE(observer->install(pb, [&] { ++first; }));
    // A second install also reports success but does not replace the first callback: secondOne is
    // still 0 at the end.
    EXPECT_TRUE(observer->install(pb, [&] { ++secondOne; }));
    // The changes come 10 ms apart, well inside the 75 ms wait, so each one starts the wait again.
    // The clock moves after each copy, so the loop ends 10 ms past the last change.
    for (int i = 0; i < 10; ++i) {
        pb.copyFromElsewhere(adapterItem({{T::plainText, adapterBytes(std::to_string(i))}}));
        queues.advance(10 * ms);
    }
    EXPECT_EQ(first, 0);
    // 10 ms have passed already and 65 ms less one nanosecond are added, which stops just short of
    // 75 ms; the next single nanosecond fires the callback.
    queues.advance(65 * ms - 1);  // 75 ms after the last change
    EXPECT_EQ(first, 0);
    queues.advance(1);
    EXPECT_EQ(first, 1);
    queues.advance(1000 * ms);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(secondOne, 0);
    // From here on the change and the queue time that follows run with no observer alive, so
    // whatever is still registered with the board or the queue has to cope with that.
    observer.reset();
    pb.copyFromElsewhere(adapterItem({{T::plainText, adapterBytes("late")}}));
    queues.advance(1000 * ms);
}

}  // namespace
