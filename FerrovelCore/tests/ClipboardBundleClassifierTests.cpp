/*
 * Checks how a set of text representations is cut down, routed and compressed on its way to a wire
 * message, and which way clipboard data may flow. Size limits are probed at the exact boundary,
 * with the expected size taken from really encoding the matching control message, so a change in
 * the wire format moves both sides together. The policy tests cover direction, role and the JSON
 * form of the direction. The last test feeds randomly damaged messages to the decoder and accepts
 * either a valid message or one of two error types.
 */
#include <gtest/gtest.h>

#include <random>

#include <nlohmann/json.hpp>

#include "FerrovelCore/Wire/ClipboardBundleClassifier.h"
#include "FerrovelCore/Clipboard/ClipboardPayloadCodec.h"
#include "FerrovelCore/Clipboard/ClipboardPolicy.h"
#include "FerrovelCore/Wire/ControlMessage.h"

using namespace ferrovel;
using Route = ClipboardBundleRoute::Kind;

namespace {

// The default fill is valid UTF-8, which plain text needs to get through bundle validation; the
// size tests care only about the length.
ClipboardRepresentation textRep(ClipboardTextUTI uti, size_t size, uint8_t fill = 'a') {
    return {uti, Bytes(size, fill)};
}

// Built through the subset route because the ordinary bundle constructor insists on plain text,
// and several cases here hold only RTF or HTML. The representations come out in canonical order,
// so comparing two bundles does not depend on the order they were listed in.
ClipboardRepresentationBundle subset(std::vector<ClipboardRepresentation> reps) {
    return ClipboardRepresentationBundle::filteredSubset(std::move(reps));
}

}  // namespace

TEST(ClipboardBundleClassifier, FilterKeepsWhatFitsTheCap) {
    const ClipboardRepresentationBundle all =
        subset({textRep(ClipboardTextUTI::plainText, 10), textRep(ClipboardTextUTI::rtf, 300),
                textRep(ClipboardTextUTI::html, 20)});
    // With no room at all the result is no bundle, not an empty one, since a subset must hold at
    // least one representation.
    EXPECT_EQ(ClipboardBundleClassifier::filter(all, 0), std::nullopt);
    EXPECT_EQ(ClipboardBundleClassifier::filter(all, -1), std::nullopt);
    // The cap applies to each representation separately and is inclusive: 10 and 20 both stay
    // under a cap of 20 although they total 30, and only the 300-byte RTF is dropped.
    EXPECT_EQ(ClipboardBundleClassifier::filter(all, 20),
              subset({textRep(ClipboardTextUTI::plainText, 10), textRep(ClipboardTextUTI::html, 20)}));
    EXPECT_EQ(ClipboardBundleClassifier::filter(all, 300), all);

    const ClipboardRepresentationBundle big =
        subset({textRep(ClipboardTextUTI::plainText, 10), textRep(ClipboardTextUTI::html, 5'000)});
    EXPECT_EQ(ClipboardBundleClassifier::filter(big, 1'000),
              subset({textRep(ClipboardTextUTI::plainText, 10)}));
    EXPECT_EQ(ClipboardBundleClassifier::filter(big, 5'000), big);

    // Plain text may be the one that goes.
    const ClipboardRepresentationBundle longPlain =
        subset({textRep(ClipboardTextUTI::plainText, 200), textRep(ClipboardTextUTI::rtf, 50)});
    EXPECT_EQ(ClipboardBundleClassifier::filter(longPlain, 100),
              subset({textRep(ClipboardTextUTI::rtf, 50)}));
}

TEST(ClipboardBundleClassifier, RouteDependsOnTheEncodedMessageSize) {
    const ClipboardRepresentationBundle bundle =
        subset({textRep(ClipboardTextUTI::plainText, 100), textRep(ClipboardTextUTI::html, 40)});
    // This must mirror the message the classifier measures, down to the zero first field and the
    // false flag, or the boundary below would be off.
    const control::ClipboardBundle message{
        0, {{"public.utf8-plain-text", Bytes(100, 'a')}, {"public.html", Bytes(40, 'a')}}, false};
    const int64_t size = static_cast<int64_t>(ControlMessage(message).encodeChecked().size());
    // The contents alone are 100 + 40 = 140 bytes. The encoding adds type names and framing, so
    // comparing only the contents with the limit would let through messages that are too long.
    EXPECT_GT(size, 140);
    EXPECT_EQ(ClipboardBundleClassifier::routeDecision(bundle, size),
              (ClipboardBundleRoute{Route::inlineMessage, bundle}));
    // One byte less than the encoded size switches the route, but the bundle it carries stays
    // whole; routing does not drop representations.
    EXPECT_EQ(ClipboardBundleClassifier::routeDecision(bundle, size - 1),
              (ClipboardBundleRoute{Route::needsBulk, bundle}));
}

TEST(ClipboardBundleClassifier, CompressForV2PacksEachRepresentation) {
    // A long run of one byte is certain to shrink, which forces the compressed branch for HTML
    // while the three bytes of plain text take the uncompressed one.
    const Bytes repetitive(4'000, 'z');
    const ClipboardRepresentationBundle bundle =
        subset({{ClipboardTextUTI::plainText, {'h', 'e', 'y'}}, {ClipboardTextUTI::html, repetitive}});
    const std::optional<ClipboardCompressedBundle> packed =
        ClipboardBundleClassifier::compressForV2(bundle, 4'096);
    ASSERT_TRUE(packed);
    ASSERT_EQ(packed->representations.size(), 2u);
    const WireClipboardTextRepV2& plain = packed->representations[0];
    // Algorithm 0 means the payload is the text itself, so the declared count of 3 equals the
    // payload length, as the wire validator demands.
    EXPECT_EQ(plain, (WireClipboardTextRepV2{"public.utf8-plain-text", 0, 3, {'h', 'e', 'y'}}));
    const WireClipboardTextRepV2& html = packed->representations[1];
    EXPECT_EQ(html.uti, "public.html");
    EXPECT_EQ(html.algorithm, 1);
    EXPECT_EQ(html.originalByteCount, 4'000u);
    // The compressed bytes are not compared with a fixed sequence; unpacking them to the declared
    // 4,000 bytes is what proves them right.
    EXPECT_EQ(
        ClipboardPayloadCodec::decompress(html.payload, ClipboardCompressionAlgorithm::lzfse, 4'000, 4'000),
        repetitive);
    // The totals span both representations: 3 + 4,000 before compression, and 3 plus the packed
    // HTML length after it.
    EXPECT_EQ(packed->originalByteCount, 4'003);
    EXPECT_EQ(packed->compressedByteCount, static_cast<int64_t>(3 + html.payload.size()));

    const int64_t size = static_cast<int64_t>(
        ControlMessage(control::ClipboardBundleV2{0, packed->representations, false}).encodeChecked().size());
    EXPECT_EQ(packed->encodedInlineByteCount, size);
    EXPECT_TRUE(packed->inlineFits);
    EXPECT_TRUE(ClipboardBundleClassifier::compressForV2(bundle, size)->inlineFits);
    // Missing the inline limit only clears the flag. The packed bundle is still returned, so the
    // caller can offer it over the bulk channel instead.
    EXPECT_FALSE(ClipboardBundleClassifier::compressForV2(bundle, size - 1)->inlineFits);

    // Text that does not shrink goes as it is, so both totals agree.
    const std::optional<ClipboardCompressedBundle> small =
        ClipboardBundleClassifier::compressForV2(subset({{ClipboardTextUTI::plainText, {'o', 'k'}}}), 4'096);
    ASSERT_TRUE(small);
    EXPECT_EQ(small->representations[0].algorithm, 0);
    EXPECT_EQ(small->originalByteCount, small->compressedByteCount);
}

TEST(ClipboardBundleClassifier, CompressForV2RefusesEmptyAndOversizedRepresentations) {
    // One empty representation refuses the whole bundle, even though the 5-byte plain text beside
    // it would pack without trouble.
    EXPECT_EQ(
        ClipboardBundleClassifier::compressForV2(
            subset({textRep(ClipboardTextUTI::plainText, 5), textRep(ClipboardTextUTI::rtf, 0)}), 4'096),
        std::nullopt);
    const size_t maximum = ClipboardRepresentationBundle::maximumDeclaredOriginalBytes;
    // The limit is on the size before compression. These zeros would pack into very little, yet
    // one byte over the maximum is refused, and exactly the maximum is accepted below.
    EXPECT_EQ(ClipboardBundleClassifier::compressForV2(
                  subset({textRep(ClipboardTextUTI::html, maximum + 1, 0)}), 4'096),
              std::nullopt);
    const std::optional<ClipboardCompressedBundle> largest = ClipboardBundleClassifier::compressForV2(
        subset({textRep(ClipboardTextUTI::html, maximum, 0)}), 4'096);
    ASSERT_TRUE(largest);
    EXPECT_EQ(largest->originalByteCount, static_cast<int64_t>(maximum));
    EXPECT_EQ(largest->representations[0].algorithm, 1);
}

TEST(ClipboardPolicy, OneWayFlowsFromHostToClient) {
    using D = ClipboardDirection;
    using T = ClipboardTransfer;
    // The same one-way setting gives opposite answers by role: the host may only send and the
    // client may only receive, so each side can apply the rule by itself.
    EXPECT_TRUE(ClipboardPolicy::allows(D::oneWay, DeviceRole::host, T::outbound));
    EXPECT_FALSE(ClipboardPolicy::allows(D::oneWay, DeviceRole::host, T::inbound));
    EXPECT_FALSE(ClipboardPolicy::allows(D::oneWay, DeviceRole::client, T::outbound));
    EXPECT_TRUE(ClipboardPolicy::allows(D::oneWay, DeviceRole::client, T::inbound));
    for (DeviceRole role : allDeviceRoles)
        for (T transfer : {T::outbound, T::inbound})
            EXPECT_TRUE(ClipboardPolicy::allows(D::twoWay, role, transfer));
}

TEST(ClipboardPolicy, DirectionTravelsAsItsName) {
    EXPECT_EQ(nlohmann::json(ClipboardDirection::oneWay), "oneWay");
    EXPECT_EQ(nlohmann::json("twoWay").get<ClipboardDirection>(), ClipboardDirection::twoWay);
    // Lookup by raw name reports a miss as nullopt and is case-sensitive, while the JSON
    // conversion throws, both for an unknown name and for a value that is not a string.
    EXPECT_EQ(ClipboardDirectionFromRaw("oneway"), std::nullopt);
    EXPECT_THROW(nlohmann::json("sideways").get<ClipboardDirection>(), nlohmann::json::exception);
    EXPECT_THROW(nlohmann::json(1).get<ClipboardDirection>(), nlohmann::json::exception);
}

TEST(ClipboardBundleFuzz, MutatedBundleMessagesDecodeOrFailCleanly) {
    const std::string plain = "public.utf8-plain-text";
    const std::vector<Bytes> seeds = {
        ControlMessage(control::ClipboardBundle{1, {{plain, {'a', 'b'}}, {"public.rtf", {'{'}}}, true})
            .encodeChecked(),
        ControlMessage(control::ClipboardBundleOffer{2, 3, {{plain, 10}, {"public.html", 20}}, false})
            .encodeChecked(),
        ControlMessage(control::ClipboardBundleV2{
                           4, {{plain, 0, 2, {'h', 'i'}}, {"public.html", 1, 99, {1, 2, 3}}}, false})
            .encodeChecked(),
        ControlMessage(
            control::ClipboardBundleOfferV2{5, 6, {{plain, 0, 7, 7}, {"public.rtf", 1, 70, 9}}, true})
            .encodeChecked(),
    };
    // The fixed seed makes each run apply the same edits, so a failure can be reproduced.
    std::mt19937_64 rng(0xB0D1E);
    int decoded = 0;
    for (int i = 0; i < 20'000; ++i) {
        Bytes input = seeds[rng() % seeds.size()];
        for (int edits = 1 + static_cast<int>(rng() % 3); edits > 0; --edits) {
            // Leave the header alone most of the time so the bundle decoders see the input.
            const size_t from = (rng() % 8) ? 7 : 0;
            // The subtraction needs more than 7 bytes of input, or the remainder would be taken by
            // zero. The truncation below keeps at least 8 for that reason, as up to three edits
            // follow one another.
            const size_t at = from + rng() % (input.size() - from);
            switch (rng() % 3) {
                case 0:
                    input[at] = static_cast<uint8_t>(rng());
                    break;
                case 1:
                    // Values from 0 to 3 are far likelier than a random byte to form a plausible
                    // small count or algorithm number, so more inputs get past the first checks.
                    input[at] = static_cast<uint8_t>(rng() % 4);
                    break;
                case 2:
                    input.resize(std::max<size_t>(at, 8));
                    break;
            }
        }
        // Only the two expected error types are caught; an exception of another type leaves the
        // loop and fails the test.
        try {
            const ControlMessage message = ControlMessage::decode(input);
            ++decoded;
            // What decodes has passed its wire validator, and reads back the same.
            if (const auto* v2 = message.as<control::ClipboardBundleV2>()) {
                EXPECT_NO_THROW(
                    ClipboardRepresentationBundle::validateWireRepresentationsV2(v2->representations));
            }
            if (const auto* offer = message.as<control::ClipboardBundleOfferV2>()) {
                EXPECT_NO_THROW(ClipboardRepresentationBundle::validateWireMetasV2(offer->metas));
            }
            // Messages are compared after a round trip, not bytes, because the damaged input need
            // not be the form the encoder would choose.
            ASSERT_EQ(ControlMessage::decode(message.encodeChecked()), message);
        } catch (const WireError&) {
        } catch (const ClipboardBundleError&) {
        }
    }
    // Without this floor the test would also pass if the decoder rejected everything.
    EXPECT_GT(decoded, 500);
}
