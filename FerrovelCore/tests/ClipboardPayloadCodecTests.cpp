/*
 * Tests the compression step for clipboard payloads in both directions. Compression keeps the
 * input as it is unless packing makes it smaller, and decompression must yield exactly the number
 * of bytes that were declared. Failures are sorted by kind: a declared size outside the permitted
 * range, data that cannot be unpacked, and data that unpacks to another length. A table covers the
 * boundaries of these kinds, and a loop of random edits checks that damaged input ends in a result
 * of the right length or in a known error.
 */
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "FerrovelCore/Clipboard/ClipboardPayloadCodec.h"

using namespace ferrovel;
using Algorithm = ClipboardCompressionAlgorithm;
using CompressionKind = ClipboardCompressionError::Kind;

namespace {

// This is 64 MiB, 64 x 1024 x 1024, and far above the sizes used here, so that rows passing it
// fail for some other reason than the limit.
constexpr int64_t limit = 67'108'864;

// Nullopt means the body ran without error. Exceptions of other types pass through and fail the
// test instead of being taken for a kind.
std::optional<CompressionKind> compressionErrorOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const ClipboardCompressionError& e) {
        return e.kind();
    }
    return std::nullopt;
}

// Repeats a 45-character sentence, so the text is sure to compress. A size of 5,000 gives 111 full
// copies and the first 5 characters of another.
Bytes textBytes(size_t size) {
    Bytes out;
    const std::string line = "The quick brown fox jumps over the lazy dog. ";
    while (out.size() < size)
        out.push_back(static_cast<uint8_t>(line[out.size() % line.size()]));
    return out;
}

}  // namespace

TEST(ClipboardPayloadCodec, CompressesOnlyWhatShrinks) {
    EXPECT_EQ(ClipboardPayloadCodec::compress({}), (ClipboardPayloadCodec::Compressed{Algorithm::none, {}}));

    std::mt19937_64 rng(3);
    Bytes noise(16);
    for (uint8_t& b : noise)
        b = static_cast<uint8_t>(rng());
    // Sixteen random bytes offer nothing to pack, so they must come back untouched and marked as
    // uncompressed.
    EXPECT_EQ(ClipboardPayloadCodec::compress(noise),
              (ClipboardPayloadCodec::Compressed{Algorithm::none, noise}));

    const Bytes zeros(1'048'576, 0);
    const ClipboardPayloadCodec::Compressed packed = ClipboardPayloadCodec::compress(zeros);
    EXPECT_EQ(packed.algorithm, Algorithm::lzfse);
    EXPECT_LT(packed.payload.size(), zeros.size() / 100);
    EXPECT_EQ(ClipboardPayloadCodec::decompress(packed.payload, Algorithm::lzfse, 1'048'576, limit), zeros);
}

TEST(ClipboardPayloadCodec, AlgorithmRawValues) {
    EXPECT_EQ(ClipboardCompressionAlgorithmFromRaw(0), Algorithm::none);
    EXPECT_EQ(ClipboardCompressionAlgorithmFromRaw(1), Algorithm::lzfse);
    EXPECT_EQ(ClipboardCompressionAlgorithmFromRaw(2), std::nullopt);
}

TEST(ClipboardPayloadCodecDecoder, RefusesWhatDoesNotUnpackToTheDeclaredSize) {
    const Bytes original = textBytes(5'000);
    const Bytes packed = ClipboardPayloadCodec::compress(original).payload;
    // If the text had not shrunk, the payload would be the raw text, and the LZFSE rows below
    // would be testing something else.
    ASSERT_LT(packed.size(), original.size());
    const int64_t size = static_cast<int64_t>(original.size());

    // Declared size and limit are equal here: the limit is inclusive.
    EXPECT_EQ(ClipboardPayloadCodec::decompress(packed, Algorithm::lzfse, size, size), original);
    EXPECT_EQ(ClipboardPayloadCodec::decompress(original, Algorithm::none, size, size), original);

    struct Case {
        const char* what;
        Bytes payload;
        Algorithm algorithm;
        int64_t declared;
        int64_t limit;
        CompressionKind expected;
    };
    // With 5,000 true bytes, declaring 4,999 or 5,001 is a mismatch, while bytes that form no
    // LZFSE stream are corrupt. In the last row the declared size does not exceed its limit, but
    // adding one to INT64_MAX would overflow, so it has to be refused as out of range.
    const Case cases[] = {
        {"declared 0", packed, Algorithm::lzfse, 0, limit, CompressionKind::declaredSizeOutOfRange},
        {"declared negative", original, Algorithm::none, -1, limit, CompressionKind::declaredSizeOutOfRange},
        {"declared limit + 1", packed, Algorithm::lzfse, size, size - 1,
         CompressionKind::declaredSizeOutOfRange},
        {"uncompressed, one byte short", original, Algorithm::none, size + 1, limit,
         CompressionKind::sizeMismatch},
        {"empty LZFSE payload", {}, Algorithm::lzfse, 10, limit, CompressionKind::corrupt},
        {"garbage", {1, 2, 3, 4, 5, 6, 7, 8}, Algorithm::lzfse, 10, limit, CompressionKind::corrupt},
        {"true size D + 1", packed, Algorithm::lzfse, size - 1, limit, CompressionKind::sizeMismatch},
        {"true size far above D", packed, Algorithm::lzfse, 10, limit, CompressionKind::sizeMismatch},
        {"true size D - 1", packed, Algorithm::lzfse, size + 1, limit, CompressionKind::sizeMismatch},
        {"cannot form D + 1", packed, Algorithm::lzfse, INT64_MAX, INT64_MAX,
         CompressionKind::declaredSizeOutOfRange},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(compressionErrorOf([&] {
                      (void)ClipboardPayloadCodec::decompress(c.payload, c.algorithm, c.declared, c.limit);
                  }),
                  c.expected);
    }
}

TEST(ClipboardPayloadCodecFuzz, MutatedPayloadsUnpackOrFailCleanly) {
    const Bytes original = textBytes(3'000);
    const Bytes packed = ClipboardPayloadCodec::compress(original).payload;
    std::mt19937_64 rng(0xC11B);
    for (int i = 0; i < 3'000; ++i) {
        Bytes input = packed;
        for (int edits = 1 + static_cast<int>(rng() % 3); edits > 0; --edits) {
            const size_t at = rng() % input.size();
            // One edit in four truncates. At least one byte stays, because the next edit takes a
            // remainder by the input size.
            if (rng() % 4 == 0)
                input.resize(std::max<size_t>(1, at));
            else
                input[at] = static_cast<uint8_t>(rng());
        }
        // Half the rounds declare the true size and the rest pick 1 to 6,000. Both stay within the
        // limit of 8,000, which is why a range error below would be wrong.
        const int64_t declared = (rng() % 2) ? 3'000 : static_cast<int64_t>(1 + rng() % 6'000);
        try {
            const Bytes out = ClipboardPayloadCodec::decompress(input, Algorithm::lzfse, declared, 8'000);
            // Only the length is checked, as a changed byte may still unpack to 3,000 bytes with
            // different content.
            ASSERT_EQ(static_cast<int64_t>(out.size()), declared);
        } catch (const ClipboardCompressionError& e) {
            ASSERT_NE(e.kind(), CompressionKind::declaredSizeOutOfRange);
        }
    }
}
