/*
 * Checks the bulk transfer records: start, chunk, end and cancel. A record is a one-byte tag
 * followed by its fields in a fixed order, with no field markers, and framing puts a four-byte
 * length in front. The tests fix the exact bytes, then the error for each kind of bad input, and
 * end by decoding randomly changed records. Decoding reports bad input by throwing a WireError,
 * which the helper below turns into a value that can be compared.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <random>

#include "FerrovelCore/Bulk/BulkRecord.h"
#include "FerrovelCore/Codec/BinaryWriter.h"
#include "FerrovelCore/Codec/LengthPrefix.h"

using namespace ferrovel;

namespace {

// Gives no value when decoding succeeds, so a bad record that is accepted fails the comparison.
// Exceptions of other types pass through and fail the test.
std::optional<WireError> decodeError(const Bytes& bytes) {
    try {
        (void)BulkRecord::decode(bytes);
    } catch (const WireError& e) {
        return e;
    }
    return std::nullopt;
}

// The values must match those written by startBytes below, because the layout test compares the
// two byte for byte.
BulkStart sampleStart() {
    return BulkStart{7, 9, 3, 1, "docs/report.txt", "public.plain-text", 1'234, BulkOrigin::drag, 55, 2};
}

// A start record written field by field, so that single fields can be made wrong.
Bytes startBytes(const Bytes& relPath, const Bytes& uti, std::optional<uint8_t> origin) {
    BinaryWriter w;
    w.writeUInt8(1);
    w.writeUInt64(7);
    w.writeUInt64(9);
    w.writeUInt32(3);
    w.writeUInt32(1);
    w.writeData(relPath);
    w.writeData(uti);
    w.writeUInt64(1'234);
    // Without an origin the record stops after the size field, which gives the input for the "cut
    // before origin" case.
    if (origin) {
        w.writeUInt8(*origin);
        w.writeUInt64(55);
        w.writeUInt32(2);
    }
    return w.take();
}

}  // namespace

TEST(BulkRecordCodec, CancelAndChunkHaveTheirExactBytes) {
    // One tag byte and two 64-bit numbers, 17 bytes in all.
    const Bytes cancel = BulkRecord(BulkCancel{1, 2}).encode();
    EXPECT_EQ(cancel, (Bytes{4, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2}));
    EXPECT_EQ(BulkRecord::decode(cancel), BulkRecord(BulkCancel{1, 2}));

    // Distinct byte values show both the order of the fields and the byte order. The last four
    // zeros are the length of the empty data.
    const Bytes chunk = BulkRecord(BulkChunk{0x0102030405060708, 0xA0B0C0D0, {}}).encode();
    EXPECT_EQ(chunk, (Bytes{2, 1, 2, 3, 4, 5, 6, 7, 8, 0xA0, 0xB0, 0xC0, 0xD0, 0, 0, 0, 0}));
    const BulkRecord back = BulkRecord::decode(chunk);
    // Must stop the test on null, because the next line dereferences the pointer.
    ASSERT_NE(back.as<BulkChunk>(), nullptr);
    EXPECT_TRUE(back.as<BulkChunk>()->bytes.empty());
}

TEST(BulkRecordCodec, StartAndEndLayouts) {
    const BulkStart empty{1, 2, 3, 4, "", "", 5, BulkOrigin::nativeDragRepresentation, 6, 7};
    const Bytes bytes = BulkRecord(empty).encode();
    // With both strings empty the size is 1 + 8 + 8 + 4 + 4 + 4 + 4 + 8 + 1 + 8 + 4 = 54. The
    // origin follows the first eight of these fields, at byte 41.
    ASSERT_EQ(bytes.size(), 54u);
    EXPECT_EQ(bytes[41], 4);  // origin
    EXPECT_EQ(BulkRecord::decode(bytes), BulkRecord(empty));

    const BulkStart start = sampleStart();
    const Bytes full = BulkRecord(start).encode();
    EXPECT_EQ(full.size(), 54 + start.relPath.size() + start.uti.size());
    EXPECT_EQ(full, startBytes(Bytes(start.relPath.begin(), start.relPath.end()),
                               Bytes(start.uti.begin(), start.uti.end()), 2));

    const BulkEnd end{0xFFFFFFFFFFFFFFFF, Bytes(32, 0xAB)};
    const Bytes endBytes = BulkRecord(end).encode();
    // Tag 1, number 8, digest length 4 and digest 32 make 45 bytes; the first 13 are everything
    // before the digest.
    ASSERT_EQ(endBytes.size(), 45u);
    EXPECT_EQ((Bytes(endBytes.begin(), endBytes.begin() + 13)),
              (Bytes{3, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 32}));
    EXPECT_EQ(BulkRecord::decode(endBytes), BulkRecord(end));
    EXPECT_EQ(BulkRecord(end).tag(), BulkTag::end);
}

TEST(BulkRecordCodec, AFramedRecordIsItsLengthThenItsBytes) {
    Bytes large(262'144);
    // The values count up and wrap after 255, so bytes that were shifted or dropped in a large
    // chunk would show.
    std::iota(large.begin(), large.end(), uint8_t{3});
    const BulkRecord records[] = {BulkRecord(sampleStart()), BulkRecord(BulkChunk{5, 6, {}}),
                                  BulkRecord(BulkChunk{5, 7, large}),
                                  BulkRecord(BulkEnd{8, Bytes(32, 0xCD)}), BulkRecord(BulkCancel{1, 2})};
    for (const BulkRecord& record : records) {
        const Bytes encoded = record.encode();
        const Bytes framed = record.encodeFramed();
        EXPECT_EQ(framed, LengthPrefix::frame(encoded, "too long"));
        ASSERT_EQ(framed.size(), encoded.size() + 4);
        // Skips the four length bytes, because decode expects the tag first.
        EXPECT_EQ(BulkRecord::decode(ByteView(framed).subspan(4)), record);
    }
}

TEST(BulkRecordCodec, RawValuesOfTagsAndOrigins) {
    // 0 and 5 lie just outside the range of tags, and likewise of origins below.
    EXPECT_EQ(BulkTagFromRaw(0), std::nullopt);
    EXPECT_EQ(BulkTagFromRaw(4), BulkTag::cancel);
    EXPECT_EQ(BulkTagFromRaw(5), std::nullopt);
    EXPECT_EQ(BulkOriginFromRaw(3), BulkOrigin::notchDrop);
    EXPECT_EQ(BulkOriginFromRaw(0), std::nullopt);
    EXPECT_EQ(BulkOriginFromRaw(5), std::nullopt);
}

TEST(BulkRecordDecoder, RefusesBadRecords) {
    const Bytes path{'a'};
    const Bytes uti{'u'};
    Bytes shortDigest = BulkRecord(BulkEnd{1, Bytes(32, 1)}).encode();
    // Byte 12 is the lowest byte of the digest length, after the tag and the 64-bit number. One
    // digest byte is removed as well, so the block is complete and the refusal is due to its
    // length of 31, not to missing input.
    shortDigest[12] = 31;
    shortDigest.pop_back();
    // Encoding accepts a digest of the wrong length; it is decoding that refuses it.
    Bytes longDigest = BulkRecord(BulkEnd{1, Bytes(33, 1)}).encode();
    Bytes beforeOrigin = startBytes(path, uti, std::nullopt);
    Bytes insideIndex = startBytes(path, uti, 1);
    // Leaves two of the four bytes of the last field, hence truncated(4, 2) in the table.
    insideIndex.resize(insideIndex.size() - 2);

    struct Case {
        const char* what;
        Bytes bytes;
        WireError expected;
    };
    // The bytes C3 28 are a two-byte lead followed by a character that cannot continue it. The
    // chunk declares 9 bytes and has 1 left. The cancel record has its first number whole and one
    // byte of the second, so it needs 8 and finds 1.
    const Case cases[] = {
        {"empty", {}, WireError::truncated(1, 0)},
        {"tag 0", {0, 1, 2}, WireError::unknownTag(0)},
        {"tag 5", {5}, WireError::unknownTag(5)},
        {"origin 0", startBytes(path, uti, 0), WireError::invalidValue("origin 0")},
        {"origin 5", startBytes(path, uti, 5), WireError::invalidValue("origin 5")},
        {"31-byte digest", shortDigest, WireError::invalidValue("sha256 len 31")},
        {"33-byte digest", longDigest, WireError::invalidValue("sha256 len 33")},
        {"cut before origin", beforeOrigin, WireError::truncated(1, 0)},
        {"cut inside pullFileIndex", insideIndex, WireError::truncated(4, 2)},
        {"relPath not UTF-8", startBytes({0xC3, 0x28}, uti, 1), WireError::invalidValue("non-utf8 relPath")},
        {"uti not UTF-8", startBytes(path, {0xFF}, 1), WireError::invalidValue("non-utf8 uti")},
        {"chunk length past the end",
         {2, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 9, 1},
         WireError::lengthOverflow(9, 1)},
        {"cancel cut short", {4, 0, 0, 0, 0, 0, 0, 0, 1, 0}, WireError::truncated(8, 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(decodeError(c.bytes), c.expected);
    }
}

TEST(BulkRecordDecoder, IgnoresBytesAfterTheRecord) {
    for (const BulkRecord& record : {BulkRecord(sampleStart()), BulkRecord(BulkChunk{1, 2, {9, 8, 7}}),
                                     BulkRecord(BulkEnd{3, Bytes(32, 4)}), BulkRecord(BulkCancel{5, 6})}) {
        Bytes bytes = record.encode();
        // Decoding stops after the last field and does not require the end of the input. Callers
        // that need an exact length have to check it themselves.
        bytes.insert(bytes.end(), {0xDE, 0xAD});
        EXPECT_EQ(BulkRecord::decode(bytes), record);
    }
}

TEST(BulkRecordFuzz, MutatedRecordsDecodeOrFailCleanly) {
    const std::vector<Bytes> seeds = {
        BulkRecord(sampleStart()).encode(), BulkRecord(BulkChunk{1, 2, Bytes(40, 0x5A)}).encode(),
        BulkRecord(BulkEnd{3, Bytes(32, 4)}).encode(), BulkRecord(BulkCancel{5, 6}).encode()};
    // The fixed seed makes the run repeatable, so a failing input comes up again at the same step.
    std::mt19937_64 rng(0xB01C);
    int decoded = 0;
    for (int i = 0; i < 20'000; ++i) {
        Bytes input = seeds[rng() % seeds.size()];
        for (int edits = 1 + static_cast<int>(rng() % 3); edits > 0; --edits) {
            // The position may equal the size, which lets an insertion append and keeps the
            // modulus above zero once the input is empty. The two overwriting cases must therefore
            // check the position first.
            const size_t at = rng() % (input.size() + 1);
            switch (rng() % 4) {
                case 0:
                    if (at < input.size())
                        input[at] = static_cast<uint8_t>(rng());
                    break;
                case 1:
                    if (at < input.size())
                        input[at] = (rng() % 2) ? 0xFF : 0x00;
                    break;
                case 2:
                    // Cuts the input at the position, down to nothing if that is 0.
                    input.resize(at);
                    break;
                case 3:
                    input.insert(input.begin() + static_cast<std::ptrdiff_t>(at),
                                 static_cast<uint8_t>(rng()));
                    break;
            }
        }
        // A WireError is an accepted outcome for a changed record; an exception of another type
        // leaves the loop and fails the test.
        try {
            const BulkRecord record = BulkRecord::decode(input);
            ++decoded;
            // What decodes encodes back to a record that decodes the same.
            ASSERT_EQ(BulkRecord::decode(record.encode()), record);
        } catch (const WireError&) {
        }
    }
    // Makes sure that enough changed records still decode for the round trip above to be
    // exercised, and not just the error path.
    EXPECT_GT(decoded, 1000);
}
