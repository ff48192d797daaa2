// The clipboard bridge's change record, its rich poll over an in-memory pasteboard, and the choice of
// how one peer gets one rich bundle.
#include <gtest/gtest.h>

#include "FerrovelCore/Clipboard/ClipboardSync.h"
#include "FerrovelCore/Clipboard/InMemoryPasteboardReading.h"
#include "FerrovelCore/Wire/RichClipboardRouting.h"
#include "FerrovelCore/Wire/CapabilityFlags.h"

namespace ferrovel {
namespace {

using Peek = ClipboardSync::PeekOutcome;

TEST(ClipboardSync, PeekAnswersEachChangeOnceAndNeverSendsBackWhatThisMacWrote) {
    ClipboardSync fresh(1000);
    // A new object must not treat count 0 as already seen, or the first change would be lost on a
    // pasteboard that starts there.
    EXPECT_EQ(fresh.peek(0, false), Peek::ready) << "a first change, even at count 0, is new";

    ClipboardSync sync(1000);
    EXPECT_EQ(sync.peek(3, false), Peek::ready);
    EXPECT_EQ(sync.peek(3, false), Peek::unchanged);
    sync.noteLocalWrite(12);
    // The lower count must not pull the mark back: after 12 and then 5 it stays at 12, or counts 6
    // to 12 would be taken for new changes.
    sync.noteLocalWrite(5);
    EXPECT_EQ(sync.suppressedUntil, 12);
    struct Row {
        int64_t count;
        bool concealed;
        Peek expected;
    };
    // The rows share one object, so their order matters. Counts 11 and 12 fall under the mark of
    // 12, 13 is past it but concealed, and 14 is reported once and then counts as seen.
    const Row rows[] = {
        {11, false, Peek::unchanged}, {12, false, Peek::unchanged}, {13, true, Peek::skipConcealed},
        {14, false, Peek::ready},     {14, false, Peek::unchanged},
    };
    for (const auto& row : rows)
        EXPECT_EQ(sync.peek(row.count, row.concealed), row.expected) << "count " << row.count;
    EXPECT_EQ(sync.lastSeen, 14);
}

TEST(ClipboardSync, PollRichPrefersFilesThenReadsTheImageUnderTheRichCap) {
    InMemoryPasteboardReading board;
    // Files and an image are both present at first, so the result shows which one wins.
    board.filePaths = std::vector<std::string>{"/tmp/a.txt"};
    board.image = InMemoryPasteboardReading::StoredImage{"public.png", Bytes(10, 1), false};
    // The first number is the general byte limit and the second the cap for rich content; the
    // image must be held to 50, not 1000.
    ClipboardSync sync(1000, 50);
    EXPECT_EQ(sync.pollRich(board),
              ClipboardOutcome::sendRich(ClipboardOutcome::RichKind::files, {"/tmp/a.txt"}, std::nullopt));
    EXPECT_TRUE(board.imageReadCaps.empty()) << "the image was read although files were copied";

    // An empty list counts as no files, just like a list that is absent, so the poll moves on to
    // the image.
    board.filePaths = std::vector<std::string>{};
    EXPECT_EQ(sync.pollRich(board),
              ClipboardOutcome::sendRich(ClipboardOutcome::RichKind::image, {},
                                         ClipboardImagePayload{"public.png", Bytes(10, 1), false, 50}));
    // Exactly one entry means the image was read once, and with the rich cap handed to the reader.
    EXPECT_EQ(board.imageReadCaps, std::vector<int64_t>{50});

    // The poll passes this mark on with the bytes unchanged; it does not convert the image itself.
    board.image->needsTranscode = true;
    EXPECT_EQ(sync.pollRich(board),
              ClipboardOutcome::sendRich(ClipboardOutcome::RichKind::image, {},
                                         ClipboardImagePayload{"public.png", Bytes(10, 1), true, 50}));
    // At 51 bytes the image is one over the cap. The outcome differs from the one for an empty
    // board, so a caller can tell a refused image from no image.
    board.image->data = Bytes(51, 1);
    EXPECT_EQ(sync.pollRich(board), ClipboardOutcome::dropOversizeRich());
    board.image.reset();
    EXPECT_EQ(sync.pollRich(board), ClipboardOutcome::none());
    EXPECT_EQ(ClipboardSync(700).richBatchCap, 700) << "without a rich cap the byte limit applies";
}

TEST(RichClipboardRouting, EveryRowOfThePlanTableAndTheCaseWithoutARow) {
    using Plan = RichClipboardSendPlan;
    using namespace CapabilityFlags;
    // A full bundle cannot be built without plain text, so one character of it is the smallest
    // usable input.
    const ClipboardRepresentationBundle bundle({ClipboardRepresentation{ClipboardTextUTI::plainText, {'a'}}});
    const ClipboardBundleRoute inlineRoute{ClipboardBundleRoute::Kind::inlineMessage, bundle};
    const ClipboardBundleRoute bulkRoute{ClipboardBundleRoute::Kind::needsBulk, bundle};
    // The representation lists may stay empty because the plan depends on whether the form fits,
    // not on what it holds.
    const ClipboardCompressedBundle fits{{}, true, 100, 10, 5};
    const ClipboardCompressedBundle big{{}, false, 9000, 10, 5};
    const uint64_t rich = richClipboardText;
    // Compressed bundles need both bits. The second row sets the compression bit alone, and that
    // peer is still treated as one that takes only plain text.
    const uint64_t richV2 = richClipboardText | compressedClipboardText;
    struct Row {
        const char* name;
        uint64_t caps;
        bool bulkReady;
        // A reference, so the two routes above have to outlive the table.
        const ClipboardBundleRoute& route;
        bool legacyFits;
        std::optional<ClipboardCompressedBundle> compressed;
        Plan expected;
    };
    // Read downwards, the rows give the order of preference: an inline bundle, a compressed one
    // inline, a compressed one by bulk, an uncompressed one by bulk, then plain text if it fits,
    // and otherwise nothing. A peer without the rich bit goes straight to the last two.
    const Row rows[] = {
        {"plain peer, text fits", clipboard, true, bulkRoute, true, fits, Plan::plainFallback},
        {"plain peer, text too big", clipboard | compressedClipboardText, true, inlineRoute, false, fits,
         Plan::drop},
        {"inline even with a compressed form", richV2, true, inlineRoute, false, fits, Plan::inlineBundle},
        {"compressed fits inline", richV2, false, bulkRoute, false, fits, Plan::inlineBundleV2},
        {"compressed by bulk", richV2, true, bulkRoute, false, big, Plan::bulkOfferV2},
        {"v1 by bulk, no compressed form", richV2, true, bulkRoute, false, std::nullopt, Plan::bulkOffer},
        {"v1 by bulk, peer lacks compression", rich, true, bulkRoute, false, fits, Plan::bulkOffer},
        {"no bulk, compressed too big", richV2, false, bulkRoute, true, big, Plan::plainFallback},
        {"no bulk, nothing compressed", rich, false, bulkRoute, false, std::nullopt, Plan::drop},
        // No row covers it: a compressed form that fits, a peer that cannot read it, no bulk channel.
        {"unlisted, text fits", rich, false, bulkRoute, true, fits, Plan::plainFallback},
        {"unlisted, text too big", rich, false, bulkRoute, false, fits, Plan::drop},
    };
    // Plans are compared by name so that a failure prints readable words, and the std::string on
    // one side makes the comparison one of characters.
    for (const auto& row : rows)
        EXPECT_EQ(richClipboardSendPlanName(RichClipboardRouting::planSend(row.caps, row.bulkReady, row.route,
                                                                           row.legacyFits, row.compressed)),
                  std::string(richClipboardSendPlanName(row.expected)))
            << row.name;
}

}  // namespace
}  // namespace ferrovel
