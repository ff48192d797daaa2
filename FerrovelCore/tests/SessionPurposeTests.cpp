/*
 * Pins the byte layout of the session purpose header in both directions. The first test encodes a
 * header, compares it with fixed bytes and decodes it again; the second damages one part of those
 * bytes at a time and expects one exact WireError for each.
 */
#include <gtest/gtest.h>

#include "FerrovelCore/Wire/SessionPurpose.h"
#include "FerrovelCore/Codec/WireError.h"

using namespace ferrovel;

namespace {
// Four magic bytes, a two-byte version (3), the purpose at index 6, then an eight-byte big-endian
// number, here 1: 15 bytes in all.
const Bytes bulkOne = {0x50, 0x55, 0x52, 0x50, 0x00, 0x03, 0x03, 0, 0, 0, 0, 0, 0, 0, 0x01};
}

TEST(SessionPurposeHeaderCodec, EncodesTheKnownBytes) {
    const SessionPurposeHeader header{SessionPurpose::bulk, 1};
    EXPECT_EQ(header.encode(), bulkOne);
    EXPECT_EQ(SessionPurposeHeader::decode(bulkOne), header);
    for (SessionPurpose purpose : allSessionPurposes) {
        const SessionPurposeHeader h{purpose, 0xFFFFFFFFFFFFFFFFull};
        EXPECT_EQ(h.encode().size(), static_cast<size_t>(SessionPurposeHeader::payloadSize));
        EXPECT_EQ(SessionPurposeHeader::decode(h.encode()), h);
    }
    EXPECT_EQ(SessionPurposeHeader::framedSize, 19);
    Bytes longer = bulkOne;
    // A sixteenth byte is ignored: decode reads its fixed length and does not insist that the
    // input ends there.
    longer.push_back(0x77);
    EXPECT_EQ(SessionPurposeHeader::decode(longer), header);
}

TEST(SessionPurposeHeaderDecoder, RefusesBadHeaders) {
    auto with = [](size_t at, uint8_t value) {
        Bytes b = bulkOne;
        b[at] = value;
        return b;
    };
    struct Case {
        const char* what;
        Bytes bytes;
        WireError expected;
    };
    // The arguments of truncated are the bytes needed and the bytes left. Seven bytes end right
    // after the purpose, so the number needs 8 and finds 0; two bytes leave the magic needing 4
    // with 2 left.
    const Case cases[] = {
        {"version 2", with(5, 2), WireError::invalidValue("purpose header version 2 != 3")},
        {"purpose 5", with(6, 5), WireError::unknownTag(5)},
        {"purpose 0", with(6, 0), WireError::unknownTag(0)},
        {"7 bytes", Bytes(bulkOne.begin(), bulkOne.begin() + 7), WireError::truncated(8, 0)},
        {"6 bytes", Bytes(bulkOne.begin(), bulkOne.begin() + 6), WireError::truncated(1, 0)},
        {"2 bytes", Bytes{0x50, 0x55}, WireError::truncated(4, 2)},
        {"control magic", Bytes{0x46, 0x52, 0x56, 0x4C, 0, 3, 1, 0, 0, 0, 0, 0, 0, 0, 0},
         WireError::invalidValue("bad purpose magic 1179801164")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            (void)SessionPurposeHeader::decode(c.bytes);
            // Reached only when decode returns without throwing, so bad bytes that are accepted
            // fail the case.
            ADD_FAILURE() << "decoded";
        } catch (const WireError& e) {
            EXPECT_EQ(e, c.expected) << e.what();
        }
    }
}
