/*
 * Pins the byte layout of drive messages and the error the decoder gives for malformed records.
 * Records are built by hand with BinaryWriter inside record(), which puts the 7-byte envelope of
 * magic, version and tag in front, and are then compared with what DriveMessage encodes or passed
 * to decode. Refusal cases go through expectDriveRefusals, and the errors they expect also fix the
 * order in which checks run. Limits are enforced on decoding; encode writes over-long or invalid
 * values as they are, and some tests use that to produce bad input. Equality of messages is looser
 * than equality of their bytes.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "FerrovelCore/Drive/DriveMessage.h"
#include "FerrovelCore/tests/DriveMessageTestSupport.h"

using namespace ferrovel;
using namespace ferrovel::drivetest;

namespace {

struct Refusal {
    std::string what;
    Bytes record;
    WireError expected;
};

// Goes on after a failing case, so one run can report several. A record that decodes is a failure
// and its tag is printed. An exception that is not a WireError leaves the loop and ends the
// calling test there.
void expectDriveRefusals(const std::vector<Refusal>& cases) {
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            const DriveMessage decoded = DriveMessage::decode(c.record);
            ADD_FAILURE() << "decoded as tag " << static_cast<int>(decoded.tag());
        } catch (const WireError& e) {
            EXPECT_EQ(e, c.expected) << "got: " << e.what();
        }
    }
}

WireError invalidDrive(const std::string& writeText) {
    return WireError::invalidValue(writeText);
}

// Gives the decoder's wording for an over-long field: overLimit(256, 255) is "data length 256
// exceeds limit 255". The field's name is not in it, so names, details and data share the text.
std::string overLimit(uint64_t n, uint64_t max) {
    return "data length " + std::to_string(n) + " exceeds limit " + std::to_string(max);
}

// A text field: the count, then the bytes.
void writeText(BinaryWriter& w, const std::string& s) {
    w.writeString(s);
}

// Builds an enumerate result with no cursor and one entry, so that a name test varies nothing but
// the name. The name goes out unchecked, with its length in front, which lets callers pass empty,
// over-long or non-UTF-8 text.
Bytes enumerateResultFrame(const std::string& name) {
    return record(4, [&](BinaryWriter& w) {
        w.writeUInt64(1);
        writeShareID(w);
        w.writeUInt8(0);
        w.writeUInt32(1);
        w.writeUInt64(9);
        writeText(w, name);
        writeAttributes(w);
    });
}

}  // namespace

// Compares encodings with literal bytes, since a round trip alone would not notice an encoder and
// decoder that had changed in the same way. In the first record the 4 magic bytes are followed by
// version 3 in two bytes, big-endian, then tag 1 and an 8-byte zero.
TEST(DriveMessageCodec, GoldenRecords) {
    EXPECT_EQ(DriveMessage(DriveManifestRequest{0}).encode(),
              (Bytes{0x44, 0x52, 0x49, 0x56, 0x00, 0x03, 0x01, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(DriveMessage(DriveCloseResult{DriveOperationID{5}}).encode(),
              (Bytes{0x44, 0x52, 0x49, 0x56, 0x00, 0x03, 0x0A, 0, 0, 0, 0, 0, 0, 0, 5}));

    // An enumerate result, field by field, written independently of the codec.
    const DriveEnumerateResult result{DriveOperationID{0x0102030405060708},
                                      shareA,
                                      77,
                                      {DriveDirectoryEntryWire{9, "a.txt", sampleAttributes()}}};
    // Tag 4 is the enumerate result. The cursor has a presence byte of 1 before its 8 bytes, and
    // the name has a 4-byte length, 5 for a.txt, before its raw bytes.
    const Bytes expected = record(4, [](BinaryWriter& w) {
        w.writeUInt64(0x0102030405060708);
        writeShareID(w);
        w.writeUInt8(1);
        w.writeUInt64(77);
        w.writeUInt32(1);
        w.writeUInt64(9);
        w.writeUInt32(5);
        w.writeRawBytes(Bytes{'a', '.', 't', 'x', 't'});
        writeAttributes(w);
    });
    EXPECT_EQ(DriveMessage(result).encode(), expected);
    EXPECT_EQ(expected[15], 0xE6);  // the UUID's first byte, in the order its text spells it
    EXPECT_EQ(DriveMessage::decode(expected), DriveMessage(result));

    // Each optional has its own presence byte, so the absent creationDate costs a single 0, while
    // size, modificationDate and flags follow their 1.
    const DriveSetAttributesRequest set{DriveOperationID{1}, shareB, 3, 10, std::nullopt, 2.5, 0x8000};
    EXPECT_EQ(DriveMessage(set).encode(), record(24, [](BinaryWriter& w) {
                  w.writeUInt64(1);
                  writeShareID(w, shareB);
                  w.writeUInt64(3);
                  w.writeUInt8(1);
                  w.writeUInt64(10);
                  w.writeUInt8(0);
                  w.writeUInt8(1);
                  w.writeDouble(2.5);
                  w.writeUInt8(1);
                  w.writeUInt32(0x8000);
              }));
}

// Checks size, tag position and round trip for each message kind. The sizes are sums of fixed
// fields and text: a directory entry is 8 bytes of ID, 4 of name length, 33 of attributes and the
// name, so the entry ab takes 47.
TEST(DriveMessageCodec, PayloadLengthsOfEveryCase) {
    const DriveNodeAttributesWire a = sampleAttributes();
    const DriveOperationID op{7};
    // An attributes record is its six fields: kind (1), size (8), two dates (8 each), flags and link
    // count (4 each).
    const size_t attr = 1 + 8 + 8 + 8 + 4 + 4;
    struct Case {
        DriveMessage message;
        size_t payloadBytes;
    };
    // A manifest has 16 fixed bytes: 8 before the device name, its 4-byte length and the 4-byte
    // share count. A share has 61: 16 for the ID, 4 for the name length, 1 for readOnly and 40 for
    // the numbers after it. An enumerate result starts at 29 without a cursor and 37 with one. A
    // write result is 12 without attributes; with them it gains a presence byte and the
    // attributes.
    const Case cases[] = {
        {DriveManifestRequest{3}, 8},
        {DriveManifest{1,
                       "Mac",
                       {DriveManifestShare{shareA, "Docs", true, {1, 2, 3, 4, 5, 6}},
                        DriveManifestShare{shareB, "S", false, {}}}},
         16 + 3 + (61 + 4) + (61 + 1)},
        {DriveEnumerateRequest{op, shareA, 1, 2, 3}, 44},
        {DriveEnumerateResult{op, shareA, std::nullopt, {}}, 29},
        {DriveEnumerateResult{op, shareA, 5, {{1, "ab", a}, {2, "cde", a}}},
         37 + (12 + attr + 2) + (12 + attr + 3)},
        {DriveStatRequest{op, shareA, 1}, 32},
        {DriveStatResult{op, shareA, a}, 24 + attr},
        {DriveOpenRequest{op, shareA, 1, 3}, 33},
        {DriveOpenResult{op, shareA, 1, 2}, 40},
        {DriveCloseRequest{op, shareA, 1, 2}, 40},
        {DriveCloseResult{op}, 8},
        {DriveReadRequest{op, shareA, 1, 2, 3, 4}, 52},
        {DriveReadResult{op, Bytes(10, 1)}, 22},
        {DriveError{op, DriveRPCErrorCode::notFound, "gone"}, 17},
        {DriveWriteRequest{op, shareA, 1, 2, 3, Bytes(5, 1)}, 57},
        {DriveWriteResult{op, 5, std::nullopt}, 12},
        {DriveWriteResult{op, 5, a}, 13 + attr},
        {DriveCreateFileRequest{op, shareA, 1, "new"}, 39},
        {DriveCreateFileResult{op, shareA, {1, "new", a}}, 36 + attr + 3},
        {DriveCreateDirectoryRequest{op, shareA, 1, "dir"}, 39},
        {DriveCreateDirectoryResult{op, shareA, {1, "dir", a}}, 36 + attr + 3},
        {DriveRemoveRequest{op, shareA, 1, "x"}, 37},
        {DriveRemoveResult{op}, 8},
        {DriveRenameRequest{op, shareA, 1, "ab", 2, "cde"}, 53},
        {DriveRenameResult{op}, 8},
        {DriveSetAttributesRequest{op, shareA, 1}, 36},
        {DriveSetAttributesRequest{op, shareA, 1, 1, 2.0, 3.0, 4}, 64},
        {DriveSetAttributesResult{op, shareA, a}, 24 + attr},
        {DriveListXattrRequest{op, shareA, 1}, 32},
        {DriveListXattrResult{op, {}}, 12},
        {DriveListXattrResult{op, {"a", "bc"}}, 12 + 5 + 6},
        {DriveReadXattrRequest{op, shareA, 1, "user.x"}, 42},
        {DriveReadXattrResult{op, Bytes(3, 0)}, 15},
        {DriveSetXattrRequest{op, shareA, 1, "user.x", Bytes(3, 0)}, 49},
        {DriveSetXattrResult{op}, 8},
        {DriveRemoveXattrRequest{op, shareA, 1, "user.x"}, 42},
        {DriveRemoveXattrResult{op}, 8},
    };
    std::set<int> tags;
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.message.tag()));
        const Bytes bytes = c.message.encode();
        EXPECT_EQ(bytes.size(), 7 + c.payloadBytes);
        EXPECT_EQ(bytes.at(6), static_cast<uint8_t>(c.message.tag()));
        EXPECT_EQ(DriveMessage::decode(bytes), c.message);
        tags.insert(static_cast<int>(c.message.tag()));
    }
    // Some tags occur twice in the table, so the set counts distinct ones. A new message kind
    // needs a row here as well as a new total.
    EXPECT_EQ(tags.size(), 33u);
}

// The FromRaw functions give an empty result on either side of the range: 0 and 34 for tags, 0 and
// 21 for error codes. The numbers travel on the wire, so renumbering a case changes what a peer
// reads.
TEST(DriveMessageCodec, TagsAndErrorCodes) {
    EXPECT_FALSE(DriveTagFromRaw(0));
    EXPECT_FALSE(DriveTagFromRaw(34));
    EXPECT_EQ(DriveTagFromRaw(33), DriveTag::removeXattrResult);
    EXPECT_EQ(DriveTagFromRaw(13), DriveTag::error);
    EXPECT_FALSE(DriveRPCErrorCodeFromRaw(0));
    EXPECT_FALSE(DriveRPCErrorCodeFromRaw(21));
    ASSERT_EQ(DriveRPCErrorCodeAllCases.size(), 20u);
    for (size_t i = 0; i < 20; ++i)
        EXPECT_EQ(static_cast<size_t>(DriveRPCErrorCodeAllCases[i]), i + 1);
    EXPECT_EQ(DriveRPCErrorCodeAllCases.front(), DriveRPCErrorCode::notFound);
    EXPECT_EQ(DriveRPCErrorCodeAllCases[15], DriveRPCErrorCode::staleOperation);
    EXPECT_EQ(DriveRPCErrorCodeAllCases.back(), DriveRPCErrorCode::noSpace);
    EXPECT_EQ(DriveOpenModeBits::postWriteAttributes, 4);
}

// The envelope is read in the order magic, version, tag, and a truncated error gives the bytes
// needed and the bytes left at that point. Five bytes leave 1 for the 2-byte version after the
// magic, hence truncated(2, 1).
TEST(DriveMessageDecoder, RefusesBadEnvelopes) {
    const Bytes good = DriveMessage(DriveCloseResult{DriveOperationID{5}}).encode();
    Bytes version2 = good, version4 = good;
    // Byte 5 is the low byte of the big-endian version. The neighbours on both sides of 3 are
    // refused, so a newer number is no more acceptable than an older one.
    version2[5] = 2;
    version4[5] = 4;
    // A record with tag 0, 34 or 255 has no payload here, and the tag is what gets reported. The
    // magic is printed as eight upper-case hex digits with leading zeros. The appended byte is
    // refused because a record must be used up exactly.
    expectDriveRefusals({
        {"empty", {}, WireError::truncated(4, 0)},
        {"3 bytes", {0x44, 0x52, 0x49}, WireError::truncated(4, 3)},
        {"5 bytes", {0x44, 0x52, 0x49, 0x56, 0}, WireError::truncated(2, 1)},
        {"6 bytes, no tag", {0x44, 0x52, 0x49, 0x56, 0, 3}, WireError::truncated(1, 0)},
        {"tag 0", record(0), WireError::unknownTag(0)},
        {"tag 34", record(34), WireError::unknownTag(34)},
        {"tag 255", record(255), WireError::unknownTag(255)},
        {"version 2", version2, invalidDrive("drive version 2 != 3")},
        {"version 4", version4, invalidDrive("drive version 4 != 3")},
        {"a control record's magic",
         {0x46, 0x52, 0x56, 0x4C, 0, 3, 1},
         invalidDrive("bad drive magic 0x4652564C")},
        {"magic 0", {0, 0, 0, 0, 0, 3, 1}, invalidDrive("bad drive magic 0x00000000")},
        {"lower-case hex never",
         {0xAB, 0xCD, 0xEF, 0x01, 0, 3, 1},
         invalidDrive("bad drive magic 0xABCDEF01")},
        {"one byte appended", appended(good, {0}), invalidDrive("trailing bytes after drive record")},
        {"error without its detail",
         record(13,
                [](BinaryWriter& w) {
                    w.writeUInt64(1);
                    w.writeUInt8(1);
                }),
         WireError::truncated(4, 0)},
    });
    // A zero length is enough where the case above had no detail at all: the text may be empty,
    // but its 4-byte count is required. Code 20 is the highest one accepted.
    EXPECT_EQ(DriveMessage::decode(record(13,
                                          [](BinaryWriter& w) {
                                              w.writeUInt64(1);
                                              w.writeUInt8(20);
                                              w.writeUInt32(0);
                                          })),
              DriveMessage(DriveError{DriveOperationID{1}, DriveRPCErrorCode::noSpace, ""}));
}

TEST(DriveMessageDecoder, ReadResultDataLimit) {
    const auto readResult = [](uint32_t declared, size_t present) {
        return record(12, [&](BinaryWriter& w) {
            w.writeUInt64(1);
            w.writeUInt32(declared);
            w.writeRawBytes(Bytes(present, 0xAB));
        });
    };
    const DriveMessage max = DriveMessage::decode(readResult(1'048'576, 1'048'576));
    ASSERT_NE(max.as<DriveReadResult>(), nullptr);
    EXPECT_EQ(max.as<DriveReadResult>()->data.size(), 1'048'576u);
    // The limit is tested before the bytes left: 1048577 declared with none present reports the
    // limit, not an overflow. Below the limit, 100 declared with 10 present gives
    // lengthOverflow(100, 10). Two of the count's own four bytes give truncated(4, 2).
    expectDriveRefusals({
        {"one byte over", readResult(1'048'577, 1'048'577), invalidDrive(overLimit(1'048'577, 1'048'576))},
        {"over the limit and missing too", readResult(1'048'577, 0),
         invalidDrive(overLimit(1'048'577, 1'048'576))},
        {"4 GiB declared", readResult(0xFFFFFFFF, 3), invalidDrive(overLimit(0xFFFFFFFF, 1'048'576))},
        {"more declared than present", readResult(100, 10), WireError::lengthOverflow(100, 10)},
        {"count cut short",
         record(12,
                [](BinaryWriter& w) {
                    w.writeUInt64(1);
                    w.writeUInt16(0);
                }),
         WireError::truncated(4, 2)},
    });
}

TEST(DriveMessageDecoder, ManifestChecks) {
    // Declares count shares but lets the callback write each one, with its index, so a case can
    // repeat an ID, number the IDs or write nothing.
    const auto manifest = [](const std::string& device, uint32_t count,
                             const std::function<void(BinaryWriter&, uint32_t)>& share) {
        return record(2, [&](BinaryWriter& w) {
            w.writeUInt64(4);
            writeText(w, device);
            w.writeUInt32(count);
            // At most 40 are written, whatever the declared count.
            for (uint32_t i = 0; i < std::min<uint32_t>(count, 40); ++i)
                share(w, i);
        });
    };
    // Ignores the index, so two shares made this way have the same ID, which is what the duplicate
    // case needs. The trailing numbers 0, 1, 2, 3, 5 and 6 differ, so a swapped field would show
    // up in the comparison with one.
    const auto share = [](UUID id, const std::string& name, uint8_t readOnly) {
        return [=](BinaryWriter& w, uint32_t) {
            writeShareID(w, id);
            writeText(w, name);
            w.writeUInt8(readOnly);
            for (int i = 0; i < 4; ++i)
                w.writeUInt64(i);
            w.writeUInt32(5);
            w.writeUInt32(6);
        };
    };
    // Puts the index in the last ID byte to keep the IDs distinct, since a repeated one would be
    // refused. The 40 zero bytes fill the four 8-byte and two 4-byte numbers.
    const auto numbered = [](BinaryWriter& w, uint32_t i) {
        UUID id;
        id.bytes[15] = static_cast<uint8_t>(i);
        writeShareID(w, id);
        writeText(w, "Share");  // display names may repeat
        w.writeUInt8(0);
        w.writeRawBytes(Bytes(40, 0));
    };
    const DriveMessage full = DriveMessage::decode(manifest("Mac", 32, numbered));
    ASSERT_NE(full.as<DriveManifest>(), nullptr);
    EXPECT_EQ(full.as<DriveManifest>()->shares.size(), 32u);
    const DriveMessage one = DriveMessage::decode(manifest("Studio", 1, share(shareA, "Docs", 1)));
    EXPECT_EQ(one, DriveMessage(DriveManifest{4, "Studio", {{shareA, "Docs", true, {0, 1, 2, 3, 5, 6}}}}));

    // The count is refused before a share is read: with 4294967295 declared and none written, the
    // error is the count and not a truncation. In the last case 3 of an ID's 16 bytes are left,
    // hence truncated(16, 3).
    expectDriveRefusals({
        {"33 shares", manifest("Mac", 33, numbered), invalidDrive("share count 33 > 32")},
        {"a huge share count before any share", manifest("Mac", 0xFFFFFFFF, [](BinaryWriter&, uint32_t) {}),
         invalidDrive("share count 4294967295 > 32")},
        {"duplicate share ID", manifest("Mac", 2, share(shareA, "Docs", 0)),
         invalidDrive("duplicate shareID E621E1F8-C36C-495A-93FC-0C247A3E6E5F")},
        {"readOnly 2", manifest("Mac", 1, share(shareA, "Docs", 2)), invalidDrive("readOnly 2")},
        {"empty device name", manifest("", 0, numbered), invalidDrive("empty deviceDisplayName")},
        {"device name '..'", manifest("..", 0, numbered), invalidDrive("deviceDisplayName is ..")},
        {"display name with a slash", manifest("Mac", 1, share(shareA, "a/b", 0)),
         invalidDrive("displayName contains '/'")},
        {"empty display name", manifest("Mac", 1, share(shareA, "", 0)), invalidDrive("empty displayName")},
        {"256-byte display name", manifest("Mac", 1, share(shareA, std::string(256, 'd'), 0)),
         invalidDrive(overLimit(256, 255))},
        {"share cut inside its UUID",
         appended(record(2,
                         [](BinaryWriter& w) {
                             w.writeUInt64(4);
                             writeText(w, "Mac");
                             w.writeUInt32(1);
                         }),
                  {1, 2, 3}),
         WireError::truncated(16, 3)},
    });
}

TEST(DriveMessageDecoder, EnumerateResultChecks) {
    const auto withEntries = [](uint32_t count) {
        return record(4, [&](BinaryWriter& w) {
            w.writeUInt64(1);
            writeShareID(w);
            w.writeUInt8(1);
            w.writeUInt64(99);
            w.writeUInt32(count);
            for (uint32_t i = 0; i < count; ++i) {
                w.writeUInt64(i);
                writeText(w, "entry" + std::to_string(i));
                writeAttributes(w, i % 2 ? 1 : 2);
            }
        });
    };
    const DriveMessage page = DriveMessage::decode(withEntries(512));
    ASSERT_NE(page.as<DriveEnumerateResult>(), nullptr);
    EXPECT_EQ(page.as<DriveEnumerateResult>()->entries.size(), 512u);
    EXPECT_EQ(page.as<DriveEnumerateResult>()->cursor, 99u);
    // A presence byte other than 1 gets no cursor bytes after it, so with 2 the decoder must
    // refuse the byte itself rather than take it as present.
    const auto presence = [](uint8_t p) {
        return record(4, [&](BinaryWriter& w) {
            w.writeUInt64(1);
            writeShareID(w);
            w.writeUInt8(p);
            if (p == 1)
                w.writeUInt64(5);
            w.writeUInt32(0);
        });
    };
    EXPECT_EQ(DriveMessage::decode(presence(0)).as<DriveEnumerateResult>()->cursor, std::nullopt);
    EXPECT_EQ(DriveMessage::decode(presence(1)).as<DriveEnumerateResult>()->cursor, 5u);
    // Names that merely begin with a dot are fine, even three dots; . and .. are refused below.
    // The last name is a single 4-byte UTF-8 sequence.
    for (const char* name : {".hidden", "...", "a b", "\xF0\x9F\x98\x80"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(
            DriveMessage::decode(enumerateResultFrame(name)).as<DriveEnumerateResult>()->entries.at(0).name,
            name);
    }
    EXPECT_NO_THROW(DriveMessage::decode(enumerateResultFrame(std::string(255, 'n'))));
    // The slash is looked for before NUL in entry names, so a name with both reports the slash;
    // extended attribute names do it the other way round. Strings with a NUL are given an explicit
    // length, as the constructor from a bare literal would stop at it. A cut-off two-byte sequence
    // and an encoded surrogate both count as invalid UTF-8.
    expectDriveRefusals({
        {"513 entries", withEntries(513), invalidDrive("entry count 513 > 512")},
        {"cursor presence 2", presence(2), invalidDrive("cursor presence 2")},
        {"name '.'", enumerateResultFrame("."), invalidDrive("name is .")},
        {"name '..'", enumerateResultFrame(".."), invalidDrive("name is ..")},
        {"slash", enumerateResultFrame("x/y"), invalidDrive("name contains '/'")},
        {"only a slash", enumerateResultFrame("/"), invalidDrive("name contains '/'")},
        {"NUL", enumerateResultFrame(std::string("x\0y", 3)), invalidDrive("name contains NUL")},
        {"slash and NUL report the slash", enumerateResultFrame(std::string("\0/", 2)),
         invalidDrive("name contains '/'")},
        {"empty", enumerateResultFrame(""), invalidDrive("empty name")},
        {"256 bytes", enumerateResultFrame(std::string(256, 'n')), invalidDrive(overLimit(256, 255))},
        {"invalid UTF-8", enumerateResultFrame("bad\xC3"), invalidDrive("non-utf8 name")},
        {"a surrogate", enumerateResultFrame("\xED\xA0\x80"), invalidDrive("non-utf8 name")},
    });
}

// Node kinds 1 and 2 are accepted and their neighbours 0 and 3 refused; error codes run from 1 to
// 20. The detail is free text: it may contain a slash or be empty, but is limited to 200 bytes and
// must be UTF-8.
TEST(DriveMessageDecoder, AttributeKindsErrorCodesAndDetails) {
    const auto stat = [](uint8_t kind) {
        return record(6, [&](BinaryWriter& w) {
            w.writeUInt64(1);
            writeShareID(w);
            writeAttributes(w, kind);
        });
    };
    const auto error = [](uint8_t code, const std::string& detail) {
        return record(13, [&](BinaryWriter& w) {
            w.writeUInt64(1);
            w.writeUInt8(code);
            writeText(w, detail);
        });
    };
    EXPECT_EQ(DriveMessage::decode(stat(2)).as<DriveStatResult>()->attributes.kind, 2);
    EXPECT_EQ(DriveMessage::decode(error(7, "a/b")).as<DriveError>()->detail, "a/b");
    EXPECT_EQ(DriveMessage::decode(error(7, std::string(200, 'd'))).as<DriveError>()->detail.size(), 200u);
    // The kind is checked before the rest of the record is read.
    const Bytes kindOnly = record(6, [](BinaryWriter& w) {
        w.writeUInt64(1);
        writeShareID(w);
        w.writeUInt8(3);
    });
    expectDriveRefusals({
        {"kind 0", stat(0), invalidDrive("node kind 0")},
        {"kind 3", stat(3), invalidDrive("node kind 3")},
        {"kind 3 with nothing after it", kindOnly, invalidDrive("node kind 3")},
        {"code 0", error(0, "x"), invalidDrive("error code 0")},
        {"code 21", error(21, "x"), invalidDrive("error code 21")},
        {"201-byte detail", error(1, std::string(201, 'd')), invalidDrive(overLimit(201, 200))},
        {"non-UTF-8 detail", error(1, "\xFF"), invalidDrive("non-utf8 detail")},
    });
}

// Some fields are read without a range check: an open mode of 255, an operation ID of 0 and
// integer fields at their maximum come through as sent. Code that handles a decoded request cannot
// take them as already limited.
TEST(DriveMessageDecoder, FieldsPassedOnUnchecked) {
    const Bytes open = record(7, [](BinaryWriter& w) {
        w.writeUInt64(1);
        writeShareID(w);
        w.writeUInt64(0);
        w.writeUInt8(255);
    });
    EXPECT_EQ(DriveMessage::decode(open).as<DriveOpenRequest>()->mode, 255);
    const DriveReadRequest read{DriveOperationID{UINT64_MAX}, shareB, 0, UINT64_MAX, UINT64_MAX, 0xFFFFFFFF};
    EXPECT_EQ(DriveMessage::decode(DriveMessage(read).encode()), DriveMessage(read));
    const DriveEnumerateRequest enumerate{DriveOperationID{0}, shareA, 0, 0, 0xFFFFFFFF};
    EXPECT_EQ(DriveMessage::decode(DriveMessage(enumerate).encode()), DriveMessage(enumerate));
}

// MARK: mutation and extended-attribute cases

TEST(DriveMessageDecoder, WriteResultTrailingOptional) {
    const auto writeResult = [](uint32_t written, std::initializer_list<uint8_t> tail) {
        return appended(record(15,
                               [&](BinaryWriter& w) {
                                   w.writeUInt64(3);
                                   w.writeUInt32(written);
                               }),
                        tail);
    };
    // Absent attributes have two accepted forms: the record ends after 12 payload bytes, or a 13th
    // byte of 0 follows. The encoder writes the short one, so a record that came in with the 0
    // does not re-encode to the same bytes.
    const DriveMessage absent(DriveWriteResult{DriveOperationID{3}, 10, std::nullopt});
    EXPECT_EQ(DriveMessage::decode(writeResult(10, {})), absent);
    EXPECT_EQ(DriveMessage::decode(writeResult(10, {0})), absent);
    EXPECT_EQ(DriveMessage::decode(writeResult(10, {0})).encode(), writeResult(10, {}));
    Bytes withAttributes = writeResult(10, {1});
    BinaryWriter w;
    writeAttributes(w);
    withAttributes.insert(withAttributes.end(), w.bytes().begin(), w.bytes().end());
    EXPECT_EQ(DriveMessage::decode(withAttributes),
              DriveMessage(DriveWriteResult{DriveOperationID{3}, 10, sampleAttributes()}));
    // bytesWritten is a plain number with no data behind it, yet it has the same 1 MiB ceiling as
    // the data of a write request; 1048577 is refused below.
    EXPECT_EQ(DriveMessage::decode(writeResult(1'048'576, {})).as<DriveWriteResult>()->bytesWritten,
              1'048'576u);
    Bytes badKind = writeResult(10, {1, 3});
    // Once a presence byte of 1 has been read the attributes are required, so the absent kind byte
    // gives truncated(1, 0). After a 0 nothing may follow.
    expectDriveRefusals({
        {"13 bytes ending in 1", writeResult(10, {1}), WireError::truncated(1, 0)},
        {"presence 2", writeResult(10, {2}), invalidDrive("writeResult attributes presence 2")},
        {"0 then more", writeResult(10, {0, 0}), invalidDrive("trailing bytes after drive record")},
        {"bytesWritten over 1 MiB", writeResult(1'048'577, {}), invalidDrive("bytesWritten 1048577")},
        {"attributes of kind 3", badKind, invalidDrive("node kind 3")},
        {"cut inside bytesWritten",
         record(15,
                [](BinaryWriter& w) {
                    w.writeUInt64(3);
                    w.writeUInt8(0);
                }),
         WireError::truncated(4, 1)},
    });
}

TEST(DriveMessageDecoder, WriteDataLimit) {
    const auto write = [](uint32_t declared, size_t present) {
        return record(14, [&](BinaryWriter& w) {
            w.writeUInt64(1);
            writeShareID(w);
            w.writeUInt64(2);
            w.writeUInt64(3);
            w.writeUInt64(4);
            w.writeUInt32(declared);
            w.writeRawBytes(Bytes(present, 1));
        });
    };
    EXPECT_EQ(DriveMessage::decode(write(1'048'576, 1'048'576)).as<DriveWriteRequest>()->data.size(),
              1'048'576u);
    EXPECT_TRUE(DriveMessage::decode(write(0, 0)).as<DriveWriteRequest>()->data.empty());
    expectDriveRefusals({
        {"one over, bytes present", write(1'048'577, 1'048'577),
         invalidDrive(overLimit(1'048'577, 1'048'576))},
        {"one over, record ends after the count", write(1'048'577, 0),
         invalidDrive(overLimit(1'048'577, 1'048'576))},
        {"fewer bytes than declared", write(10, 9), WireError::lengthOverflow(10, 9)},
    });
}

TEST(DriveMessageDecoder, SetAttributesOptionals) {
    // Puts tail where the four optionals begin; they come in the order size, creationDate,
    // modificationDate, flags.
    const auto set = [](std::initializer_list<uint8_t> tail) {
        return appended(record(24,
                               [](BinaryWriter& w) {
                                   w.writeUInt64(1);
                                   writeShareID(w);
                                   w.writeUInt64(2);
                               }),
                        tail);
    };
    // Unlike the write result's attributes, these presence bytes must be there even when the
    // fields are absent: 32 fixed bytes plus 4 zeros make 36. Dropping the last one gives
    // truncated(1, 0) below.
    const Bytes none = set({0, 0, 0, 0});
    EXPECT_EQ(none.size(), 7u + 36u);
    EXPECT_EQ(DriveMessage::decode(none),
              DriveMessage(DriveSetAttributesRequest{DriveOperationID{1}, shareA, 2}));
    const double nan = std::bit_cast<double>(uint64_t{0x7FF8'0000'DEAD'BEEF});
    const DriveSetAttributesRequest all{DriveOperationID{1}, shareA, 2, 5, -978307200.5, -0.0, 9};
    const Bytes allBytes = DriveMessage(all).encode();
    // The 36 bytes above plus 8 for size, 8 for each date and 4 for flags.
    EXPECT_EQ(allBytes.size(), 7u + 64u);
    const DriveMessage decoded = DriveMessage::decode(allBytes);
    const auto* back = decoded.as<DriveSetAttributesRequest>();
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(*back->creationDate, -978307200.5);
    // -0.0 compares equal to 0.0, so the sign bit is what shows that the sign was kept.
    EXPECT_TRUE(std::signbit(*back->modificationDate));
    EXPECT_EQ(decoded.encode(), allBytes);
    EXPECT_EQ(decoded, DriveMessage(all));
    // A NaN or infinite date is no time a file can be given: refused, whichever date it is.
    const double inf = std::numeric_limits<double>::infinity();
    // Encoding does not object to these dates, so the encoder itself can produce the records. The
    // error names the date that was refused.
    expectDriveRefusals({
        {"NaN creationDate",
         DriveMessage(DriveSetAttributesRequest{DriveOperationID{1}, shareA, 2, 5, nan, -0.0, 9}).encode(),
         invalidDrive("creationDate not finite")},
        {"infinite modificationDate",
         DriveMessage(
             DriveSetAttributesRequest{DriveOperationID{1}, shareA, 2, std::nullopt, std::nullopt, inf})
             .encode(),
         invalidDrive("modificationDate not finite")},
        {"-infinite creationDate",
         DriveMessage(DriveSetAttributesRequest{DriveOperationID{1}, shareA, 2, std::nullopt, -inf}).encode(),
         invalidDrive("creationDate not finite")},
    });
    // A bad presence byte is reported as soon as it is reached: set({2}) lacks the other three,
    // yet the error is the size presence. Values other than 0 and 1 are refused rather than read
    // as true. With flags marked present, 2 of its 4 bytes give truncated(4, 2).
    expectDriveRefusals({
        {"size presence 2", set({2}), invalidDrive("size presence 2")},
        {"creationDate presence 2", set({0, 2}), invalidDrive("creationDate presence 2")},
        {"modificationDate presence 3", set({0, 0, 3}), invalidDrive("modificationDate presence 3")},
        {"flags presence 255", set({0, 0, 0, 255}), invalidDrive("flags presence 255")},
        {"flags missing", set({0, 0, 0}), WireError::truncated(1, 0)},
        {"flags cut short", set({0, 0, 0, 1, 0, 0}), WireError::truncated(4, 2)},
    });
}

TEST(DriveMessageDecoder, EntryNamesOfMutationRequests) {
    const auto rename = [](const std::string& from, const std::string& to) {
        return record(22, [&](BinaryWriter& w) {
            w.writeUInt64(1);
            writeShareID(w);
            w.writeUInt64(2);
            writeText(w, from);
            w.writeUInt64(3);
            writeText(w, to);
        });
    };
    const auto createResult = [](uint8_t tag, const std::string& name, uint8_t kind) {
        return record(tag, [&](BinaryWriter& w) {
            w.writeUInt64(1);
            writeShareID(w);
            w.writeUInt64(2);
            writeText(w, name);
            writeAttributes(w, kind);
        });
    };
    // Create-file, create-directory and remove requests (tags 16, 18 and 20) have one payload
    // layout, so a single builder serves them.
    const auto named = [](uint8_t tag, const std::string& name) {
        return record(tag, [&](BinaryWriter& w) {
            w.writeUInt64(1);
            writeShareID(w);
            w.writeUInt64(2);
            writeText(w, name);
        });
    };
    const std::string n255(255, 'n'), n256(256, 'n');
    for (uint8_t tag : {16, 18, 20}) {
        SCOPED_TRACE(static_cast<int>(tag));
        EXPECT_EQ(DriveMessage::decode(named(tag, n255)).tag(), static_cast<DriveTag>(tag));
    }
    EXPECT_EQ(DriveMessage::decode(rename(n255, n255)),
              DriveMessage(DriveRenameRequest{DriveOperationID{1}, shareA, 2, n255, 3, n255}));
    EXPECT_EQ(DriveMessage::decode(createResult(19, "folder", 2)),
              DriveMessage(DriveCreateDirectoryResult{
                  DriveOperationID{1}, shareA, {2, "folder", {2, 42, 1.5, -2.25, 0x8000, 1}}}));
    // Results are checked like requests: a create result named . or of kind 3 is refused. The two
    // names of a rename are reported under their own field names, except for the length error,
    // which names no field.
    expectDriveRefusals({
        {"createFile 256 bytes", named(16, n256), invalidDrive(overLimit(256, 255))},
        {"createDirectory '.'", named(18, "."), invalidDrive("name is .")},
        {"remove with a slash", named(20, "a/"), invalidDrive("name contains '/'")},
        {"remove empty", named(20, ""), invalidDrive("empty name")},
        {"rename empty source", rename("", "b"), invalidDrive("empty sourceName")},
        {"rename source 256 bytes", rename(n256, "b"), invalidDrive(overLimit(256, 255))},
        {"rename destination '..'", rename("a", ".."), invalidDrive("destinationName is ..")},
        {"rename destination NUL", rename("a", std::string("\0", 1)),
         invalidDrive("destinationName contains NUL")},
        {"rename destination not UTF-8", rename("a", "\x80"), invalidDrive("non-utf8 destinationName")},
        {"create result named '.'", createResult(17, ".", 1), invalidDrive("name is .")},
        {"create result kind 3", createResult(17, "ok", 3), invalidDrive("node kind 3")},
        {"setAttributes result kind 3",
         record(25,
                [](BinaryWriter& w) {
                    w.writeUInt64(1);
                    writeShareID(w);
                    writeAttributes(w, 3);
                }),
         invalidDrive("node kind 3")},
    });
}

TEST(DriveMessageDecoder, ExtendedAttributeNamesValuesAndLists) {
    // Tag 30 sets a value, which is required after the name; without it the valid names would fail
    // as truncated. Tags 28 and 32 end with the name, and further bytes there would count as
    // trailing.
    const auto xattrRequest = [](uint8_t tag, const std::string& name) {
        return record(tag, [&](BinaryWriter& w) {
            w.writeUInt64(1);
            writeShareID(w);
            w.writeUInt64(2);
            writeText(w, name);
            if (tag == 30)
                w.writeData(Bytes{1, 2});
        });
    };
    const auto setXattr = [](uint32_t declared, size_t present) {
        return record(30, [&](BinaryWriter& w) {
            w.writeUInt64(1);
            writeShareID(w);
            w.writeUInt64(2);
            writeText(w, "user.v");
            w.writeUInt32(declared);
            w.writeRawBytes(Bytes(present, 7));
        });
    };
    const auto readResult = [](uint32_t declared, size_t present) {
        return record(29, [&](BinaryWriter& w) {
            w.writeUInt64(1);
            w.writeUInt32(declared);
            w.writeRawBytes(Bytes(present, 7));
        });
    };
    const auto list = [](uint32_t count, const std::vector<std::string>& names) {
        return record(27, [&](BinaryWriter& w) {
            w.writeUInt64(1);
            w.writeUInt32(count);
            for (const auto& n : names)
                writeText(w, n);
        });
    };
    // Names of extended attributes have rules of their own: . and .. are allowed, and the limit is
    // 127 bytes instead of 255.
    for (uint8_t tag : {28, 30, 32}) {
        for (const std::string& name : {std::string("."), std::string(".."), std::string(127, 'x')}) {
            SCOPED_TRACE(std::to_string(tag) + " " + name.substr(0, 3));
            EXPECT_EQ(DriveMessage::decode(xattrRequest(tag, name)).tag(), static_cast<DriveTag>(tag));
        }
    }
    // A value may have up to 128 KiB (131072 bytes), an eighth of the limit for file data.
    EXPECT_EQ(DriveMessage::decode(setXattr(131'072, 131'072)).as<DriveSetXattrRequest>()->value.size(),
              131'072u);
    EXPECT_EQ(DriveMessage::decode(readResult(131'072, 131'072)).as<DriveReadXattrResult>()->value.size(),
              131'072u);
    const Bytes empty = list(0, {});
    EXPECT_EQ(empty.size(), 7u + 12u);
    EXPECT_TRUE(DriveMessage::decode(empty).as<DriveListXattrResult>()->names.empty());
    EXPECT_EQ(DriveMessage::decode(list(512, std::vector<std::string>(512, "n")))
                  .as<DriveListXattrResult>()
                  ->names.size(),
              512u);
    // Order and duplicates are kept as sent; the list is neither sorted nor reduced.
    EXPECT_EQ(DriveMessage::decode(list(3, {"b", "a", "b"})),
              DriveMessage(DriveListXattrResult{DriveOperationID{1}, {"b", "a", "b"}}));

    // The count is tested before the names, as the 513 case without names shows. NUL is looked for
    // before the slash, so a name holding both reports the NUL. The bytes C0 80 are an overlong
    // form of NUL and count as invalid UTF-8 instead. With two names declared and one written, the
    // second one's 4-byte length is absent, hence truncated(4, 0).
    std::vector<Refusal> cases = {
        {"list of 513", list(513, {}), invalidDrive("xattr count 513 > 512")},
        {"list of 513 with names", list(513, std::vector<std::string>(513, "n")),
         invalidDrive("xattr count 513 > 512")},
        {"list name of 128 bytes", list(1, {std::string(128, 'x')}), invalidDrive(overLimit(128, 127))},
        {"list name empty", list(2, {"a", ""}), invalidDrive("empty xattrName")},
        {"list name NUL and slash", list(1, {std::string("/\0", 2)}), invalidDrive("xattrName contains NUL")},
        {"list name with slash", list(1, {"a/b"}), invalidDrive("xattrName contains '/'")},
        {"list name not UTF-8", list(1, {"\xC0\x80"}), invalidDrive("non-utf8 xattrName")},
        {"list shorter than its count", list(2, {"a"}), WireError::truncated(4, 0)},
        {"setXattr value one over", setXattr(131'073, 131'073), invalidDrive(overLimit(131'073, 131'072))},
        {"readXattr result value one over", readResult(131'073, 0),
         invalidDrive(overLimit(131'073, 131'072))},
    };
    for (uint8_t tag : {28, 30, 32}) {
        const std::string t = std::to_string(tag);
        cases.push_back({t + " name of 128 bytes", xattrRequest(tag, std::string(128, 'x')),
                         invalidDrive(overLimit(128, 127))});
        cases.push_back({t + " empty name", xattrRequest(tag, ""), invalidDrive("empty xattrName")});
        cases.push_back({t + " NUL and slash", xattrRequest(tag, std::string("a/\0", 3)),
                         invalidDrive("xattrName contains NUL")});
        cases.push_back({t + " slash", xattrRequest(tag, "a/b"), invalidDrive("xattrName contains '/'")});
        cases.push_back({t + " not UTF-8", xattrRequest(tag, "\xFE"), invalidDrive("non-utf8 xattrName")});
    }
    expectDriveRefusals(cases);
}

// Close, remove, rename, set-xattr and remove-xattr results carry just the operation ID: 7 bytes
// of envelope and 8 of ID make 15.
TEST(DriveMessageDecoder, AcknowledgementsAreEightBytes) {
    for (uint8_t tag : {10, 21, 23, 31, 33}) {
        SCOPED_TRACE(static_cast<int>(tag));
        const Bytes ack = record(tag, [](BinaryWriter& w) { w.writeUInt64(0xABCDEF); });
        EXPECT_EQ(ack.size(), 15u);
        const DriveMessage m = DriveMessage::decode(ack);
        EXPECT_EQ(m.tag(), static_cast<DriveTag>(tag));
        EXPECT_EQ(m.encode(), ack);
        expectDriveRefusals(
            {{"a ninth byte", appended(ack, {0}), invalidDrive("trailing bytes after drive record")},
             {"seven bytes", Bytes(ack.begin(), ack.end() - 1), WireError::truncated(8, 7)}});
    }
}

// MARK: equality

TEST(DriveMessageCodec, TextComparesUnderCanonicalEquivalence) {
    const DriveOperationID op{1};
    const DriveNodeAttributesWire a = sampleAttributes();
    struct Case {
        const char* what;
        DriveMessage composed, decomposed;
    };
    // cafeNFC and cafeNFD are the same text in composed and decomposed Unicode form. The rows put
    // them into text fields of different messages, because each such field has to be compared as
    // text and not byte by byte. The rename row swaps the forms, so a bytewise comparison of
    // either name would make it fail.
    const Case cases[] = {
        {"manifest device", DriveManifest{1, cafeNFC, {}}, DriveManifest{1, cafeNFD, {}}},
        {"manifest share", DriveManifest{1, "M", {{shareA, cafeNFC, false, {}}}},
         DriveManifest{1, "M", {{shareA, cafeNFD, false, {}}}}},
        {"entry", DriveEnumerateResult{op, shareA, std::nullopt, {{1, cafeNFC, a}}},
         DriveEnumerateResult{op, shareA, std::nullopt, {{1, cafeNFD, a}}}},
        {"error detail", DriveError{op, DriveRPCErrorCode::notFound, cafeNFC},
         DriveError{op, DriveRPCErrorCode::notFound, cafeNFD}},
        {"create", DriveCreateFileRequest{op, shareA, 1, cafeNFC},
         DriveCreateFileRequest{op, shareA, 1, cafeNFD}},
        {"create result", DriveCreateFileResult{op, shareA, {1, cafeNFC, a}},
         DriveCreateFileResult{op, shareA, {1, cafeNFD, a}}},
        {"remove", DriveRemoveRequest{op, shareA, 1, cafeNFC}, DriveRemoveRequest{op, shareA, 1, cafeNFD}},
        {"rename", DriveRenameRequest{op, shareA, 1, cafeNFC, 2, cafeNFD},
         DriveRenameRequest{op, shareA, 1, cafeNFD, 2, cafeNFC}},
        {"xattr list", DriveListXattrResult{op, {cafeNFC, "b"}}, DriveListXattrResult{op, {cafeNFD, "b"}}},
        {"set xattr", DriveSetXattrRequest{op, shareA, 1, cafeNFC, {1}},
         DriveSetXattrRequest{op, shareA, 1, cafeNFD, {1}}},
        {"remove xattr", DriveRemoveXattrRequest{op, shareA, 1, cafeNFC},
         DriveRemoveXattrRequest{op, shareA, 1, cafeNFD}},
    };
    // Equal messages can have different encodings, since the encoder keeps the form it is given.
    // Comparing or hashing encoded bytes is therefore no substitute for ==, and a hash used along
    // with == has to treat both forms alike.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.composed, c.decomposed);
        EXPECT_NE(c.composed.encode(), c.decomposed.encode());
        EXPECT_EQ(DriveMessage::decode(c.decomposed.encode()), c.composed);
    }
    // Different text, different cases, different lists are unequal.
    EXPECT_NE(DriveMessage(DriveCreateFileRequest{op, shareA, 1, "cafe"}),
              DriveMessage(DriveCreateFileRequest{op, shareA, 1, cafeNFC}));
    // The payloads are identical here; the message kind alone makes them differ.
    EXPECT_NE(DriveMessage(DriveCreateFileRequest{op, shareA, 1, "x"}),
              DriveMessage(DriveCreateDirectoryRequest{op, shareA, 1, "x"}));
    EXPECT_NE(DriveMessage(DriveListXattrResult{op, {"a"}}),
              DriveMessage(DriveListXattrResult{op, {"a", "a"}}));
    EXPECT_NE(DriveMessage(DriveStatRequest{op, shareA, 1}), DriveMessage(DriveStatRequest{op, shareB, 1}));
}

TEST(DriveMessageCodec, DatesTravelBitForBitAndCompareAsDoubles) {
    const double nan = std::bit_cast<double>(uint64_t{0xFFF0'0000'0000'0001});  // a signalling NaN
    const double inf = std::numeric_limits<double>::infinity();
    // Finite dates keep their exact bits, including the sign of zero and the smallest denormal.
    // The non-finite ones encode but are refused on decoding, so their round ends early: there is
    // no decoded message to look at.
    for (double date :
         {0.0, -0.0, 1e-6, -978307200.0, std::numeric_limits<double>::max(), inf, -inf, nan,
          std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::denorm_min()}) {
        SCOPED_TRACE(date);
        const DriveMessage m(DriveStatResult{DriveOperationID{1}, shareA, {2, 0, date, date, 0, 2}});
        if (!std::isfinite(date)) {
            EXPECT_THROW(DriveMessage::decode(m.encode()), WireError);
            continue;
        }
        const DriveMessage back = DriveMessage::decode(m.encode());
        const auto& attributes = back.as<DriveStatResult>()->attributes;
        // Compares bits, because == takes 0.0 and -0.0 as equal and would miss a lost sign.
        EXPECT_EQ(std::bit_cast<uint64_t>(attributes.creationDate), std::bit_cast<uint64_t>(date));
        EXPECT_EQ(std::bit_cast<uint64_t>(attributes.modificationDate), std::bit_cast<uint64_t>(date));
        EXPECT_EQ(back.encode(), m.encode());
        EXPECT_EQ(back, m);
    }
    // The date goes into one field at a time with 0.0 in the other, so the error must name the
    // right one. Attributes in a set-attributes result get the same check as those in a stat
    // result.
    for (double date : {inf, nan}) {
        SCOPED_TRACE(date);
        DriveNodeAttributesWire late{2, 0, 0.0, date, 0, 2};
        expectDriveRefusals({
            {"stat result",
             DriveMessage(DriveStatResult{DriveOperationID{1}, shareA, {2, 0, date, 0.0, 0, 2}}).encode(),
             invalidDrive("creationDate not finite")},
            {"set-attributes result",
             DriveMessage(DriveSetAttributesResult{DriveOperationID{1}, shareA, late}).encode(),
             invalidDrive("modificationDate not finite")},
        });
    }
    // Equality follows double comparison: 0.0 and -0.0 make equal messages although their bytes
    // differ.
    EXPECT_EQ(DriveMessage(DriveStatResult{DriveOperationID{1}, shareA, {2, 0, 0.0, 0.0, 0, 2}}),
              DriveMessage(DriveStatResult{DriveOperationID{1}, shareA, {2, 0, -0.0, 0.0, 0, 2}}));
}

TEST(DriveMessageCodec, EncodeChecksNothing) {
    // Beyond every limit, encoded unchanged; the receiving decoder is the one that refuses.
    const DriveError longDetail{DriveOperationID{1}, DriveRPCErrorCode::internalError, std::string(300, 'x')};
    EXPECT_EQ(DriveMessage(longDetail).encode().size(), 7u + 13u + 300u);
    EXPECT_THROW(DriveMessage::decode(DriveMessage(longDetail).encode()), WireError);
    // One share above the limit of 32, each with its own ID. The 16 fixed bytes, 3 for Mac and 33
    // shares of 62 bytes (61 and a one-letter name) come to 2072 with the envelope.
    DriveManifest many{1, "Mac", {}};
    for (int i = 0; i < 33; ++i) {
        UUID id;
        id.bytes[0] = static_cast<uint8_t>(i);
        many.shares.push_back({id, "s", false, {}});
    }
    EXPECT_EQ(DriveMessage(many).encode().size(), 7u + 16u + 3u + 33u * 62u);
    const DriveWriteResult kind9{DriveOperationID{1}, 1, DriveNodeAttributesWire{9, 0, 0, 0, 0, 0}};
    // The kind byte comes after the envelope (7), the operation ID and bytesWritten (12) and the
    // presence byte (1), at offset 20. The invalid 9 goes out as it is.
    EXPECT_EQ(DriveMessage(kind9).encode().at(7 + 12 + 1), 9);
}
