/*
 * Checks how drag handoff records and the manifests inside them are encoded, decoded and
 * validated. Small builders make records and manifests. Round trips and literal bytes pin the
 * layout, and copies with a few bytes replaced by offset pin the refusals. Two error families are
 * kept apart: WireError for bytes that cannot be read or fields that cannot be written, and
 * DragManifestValidationError for a manifest that is well formed but not allowed. Expected errors
 * are compared by value, so the order in which checks run is pinned too. The byte offsets rest on
 * the big-endian layout spelled out in kMinimalManifestBytes and must move with it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "FerrovelCore/Drag/DragHandoffRecord.h"
#include "FerrovelCore/Drag/DragManifest.h"
#include "FerrovelCore/Codec/BinaryReader.h"
#include "FerrovelCore/Codec/BinaryWriter.h"
#include "FerrovelCore/Codec/WireError.h"

using namespace ferrovel;

namespace {

using R = DragHandoffRecord;
using MVE = DragManifestValidationError;

// Runs f and demands an exception of type E that equals expected, payload values included. E is
// deduced from the expected error, so a WireError where a manifest error was due counts as the
// wrong type.
template <typename E, typename F>
void expectRecordThrow(F&& f, const E& expected) {
    try {
        f();
        // Reached only if f returned normally. The failure is non-fatal, so the rest of the test
        // still runs.
        ADD_FAILURE() << "expected " << expected.what();
    } catch (const E& e) {
        // Handlers are tried in order, so the exact type must come before the general one below
        // for its values to be compared.
        EXPECT_EQ(e, expected) << "got " << e.what() << ", expected " << expected.what();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "wrong error type: " << e.what() << ", expected " << expected.what();
    }
}

// Covers only decode errors raised as WireError. Cases where the bytes read well but the manifest
// is refused call expectRecordThrow directly with the other error type.
void expectRecordDecodeError(const Bytes& bytes, const WireError& expected) {
    expectRecordThrow([&] { R::decodePayload(bytes); }, expected);
}

// The text is part of the compared error, so rewording a message in the codec breaks the tests
// that expect it.
WireError invalidRecord(const char* text) {
    return WireError::invalidValue(text);
}

// Defaults give a valid bounded value with no declared size, file name or digest, so a test sets
// just the field it is about.
DragRepresentationDescriptor descriptor(uint32_t id, std::string uti = "public.png",
                                        DragStorageClass storage = DragStorageClass::boundedValue,
                                        std::optional<uint64_t> declared = std::nullopt) {
    return DragRepresentationDescriptor{DragRepresentationID{id}, std::move(uti), storage, declared, std::nullopt,
                                        std::nullopt};
}

// A manifest that uses every optional field of the layout.
DragManifest richManifest() {
    DragManifest m;
    // The first half of the session ID has eight different bytes, so a swapped or shifted byte
    // shows up in a round trip.
    m.sessionID = {0x0102030405060708ull, 9};
    m.generation = 1;
    m.sourceMachineID = MachineID("mac-a");
    m.preview = {2, "public.png"};
    DragRepresentationDescriptor png = descriptor(1, "public.png", DragStorageClass::boundedValue, 1000);
    png.suggestedFilename = "photo.png";
    // A digest must be 32 bytes long; other lengths, including zero, are refused.
    png.sha256 = Bytes(32, 0xAB);
    // Representation ID 1 occurs in both items on purpose: IDs have to be unique within one item,
    // not across the manifest. The three representations also cover the three storage classes.
    m.items = {
        DragManifestItem{7,
                         "Photo \xC3\xA9t\xC3\xA9",
                         {png, descriptor(2, "public.file-url", DragStorageClass::directFile)}},
        DragManifestItem{
            8, std::nullopt, {descriptor(1, "public.utf8-plain-text", DragStorageClass::promisedFile, 5)}},
    };
    return m;
}

// The smallest valid manifest: session {1, 2}, generation 3, source "a", one item 4 with one
// representation 5 of "public.x", no optional field.
DragManifest minimalManifest() {
    DragManifest m;
    m.sessionID = {1, 2};
    m.generation = 3;
    m.sourceMachineID = MachineID("a");
    m.items = {DragManifestItem{4, std::nullopt, {descriptor(5, "public.x")}}};
    return m;
}

// Written by hand, not produced by the encoder, so encoder and decoder cannot drift together
// unnoticed. The array is 61 bytes long. Strings carry a 4-byte length, optional fields a one-byte
// marker, the item count takes two bytes and the representation count one.
const Bytes kMinimalManifestBytes = {
    0, 0, 0, 0, 0, 0, 0, 1,  0, 0, 0, 0, 0, 0, 0, 2,  0, 0, 0, 0, 0, 0, 0, 3,  // session, generation
    0, 0, 0, 1, 'a',                                                          // source machine ID
    0, 0, 0,                                                                  // preview: count, no UTI
    0, 1,                                                                     // item count
    0, 0, 0, 4, 0, 1,                                                         // item 4, no name, 1 rep
    0, 0, 0, 5, 0, 0, 0, 8, 'p', 'u', 'b', 'l', 'i', 'c', '.', 'x',           // rep 5, its UTI
    1, 0, 0, 0,                                                               // bounded, no count/name/digest
    1,                                                                        // copy
};

// Puts the kind byte in front of a body, which gives a complete legacy payload. Offsets into the
// body therefore grow by one in the result.
Bytes prefixed(uint8_t kind, const Bytes& body) {
    Bytes out{kind};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Overwrites bytes in place and never changes the length. The input is taken by value, so one
// encoded record can serve many cases. A wrong offset makes at() throw instead of writing past the
// end.
Bytes patched(Bytes bytes, size_t offset, std::initializer_list<uint8_t> values) {
    for (uint8_t v : values) bytes.at(offset++) = v;
    return bytes;
}

// All sixteen bytes differ, so mixed-up halves or a wrong byte order cannot pass as equal.
const DragSessionID kSession{0x1112131415161718ull, 0x2122232425262728ull};

// Seventeen records for fourteen kinds: the drop comes with and without a cursor, the finished
// record with both flag values, and the inline record also with empty data. The cursor uses whole
// numbers because fractions are rounded on the wire and would not compare equal. The bulk value 1
// << 40 would be lost in a 4-byte field.
std::vector<R> everyRecordKind() {
    const DragProviderRequestID req{0xABCDEF};
    return {
        R{R::Prepare{richManifest()}},
        R{R::Ready{kSession, 5}},
        R{R::Activate{minimalManifest()}},
        R{R::SessionBegan{kSession, 6}},
        R{R::MigratePrepare{richManifest().withGeneration(9)}},
        R{R::MigrateReady{kSession, 7}},
        R{R::MigrateCommit{kSession, UINT64_MAX}},
        R{R::Cancel{kSession, 1, DragCancelReason::unsupported}},
        R{R::DropEnded{kSession, 2, DragOperation::copy, Point{-40, 1200}}},
        R{R::DropEnded{kSession, 2, DragOperation::none, std::nullopt}},
        R{R::ProviderFinished{kSession, 3, req, true}},
        R{R::ProviderFinished{kSession, 3, req, false}},
        R{R::RepresentationRequest{kSession, 4, req, 77, DragRepresentationID{88}}},
        R{R::RepresentationInline{kSession, 5, req, Bytes{1, 2, 3}, Bytes(32, 7)}},
        R{R::RepresentationInline{kSession, 5, req, Bytes{}, Bytes(32, 8)}},
        R{R::RepresentationBulk{kSession, 6, req, 42, 1ull << 40, Bytes(32, 9)}},
        R{R::RepresentationFailed{kSession, 7, req, DragRepresentationFailure::io}},
    };
}

}  // namespace

// Format 0 has no prefix, so the kind is byte 0. Formats 1 and 5 put 0xFE and the version first,
// so the kind moves to byte 2. Version 5 shows that a version above the current one decodes to the
// same record.
TEST(DragHandoffRecordCodec, EveryKindRoundTripsInEveryForm) {
    for (const R& record : everyRecordKind()) {
        SCOPED_TRACE(traceLabel(record.kind()));
        for (uint8_t format : {0, 1, 5}) {
            SCOPED_TRACE(static_cast<int>(format));
            const Bytes bytes = record.encodePayload(format);
            EXPECT_EQ(R::declaredFormatVersion(bytes), format);
            EXPECT_EQ(bytes[format == 0 ? 0 : 2], static_cast<uint8_t>(record.kind()));
            EXPECT_EQ(R::decodePayload(bytes), record);
        }
    }
}

// Array position is the raw wire value, so reordering the labels or the enum fails here. Raw
// values run from 0 to 13, and 14 is the first unknown one.
TEST(DragHandoffRecordCodec, KindsAndLabels) {
    const char* labels[] = {"prepare",       "ready",        "activate",         "sessionBegan",
                            "migratePrepare", "migrateReady", "migrateCommit",    "cancel",
                            "dropEnded",     "providerFinished", "representationRequest", "representationInline",
                            "representationBulk", "representationFailed"};
    for (uint8_t raw = 0; raw < 14; ++raw) {
        // Must be fatal, because the next line dereferences the optional.
        ASSERT_TRUE(DragHandoffRecordKindFromRaw(raw));
        EXPECT_EQ(traceLabel(*DragHandoffRecordKindFromRaw(raw)), labels[raw]);
    }
    EXPECT_FALSE(DragHandoffRecordKindFromRaw(14));
    EXPECT_FALSE(DragHandoffWireFormatFromRaw(2));
    // The current version is v1, yet encodePayload() without an argument writes the legacy form,
    // as the golden bytes show. Callers who want the prefix have to ask for it.
    EXPECT_EQ(DragHandoffWire::current, DragHandoffWireFormat::v1);
}

TEST(DragHandoffRecordCodec, GoldenBytes) {
    const R ready{R::Ready{{1, 2}, 3}};
    // One kind byte, two 8-byte session halves and an 8-byte generation make 25 bytes.
    const Bytes legacy = {1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 3};
    EXPECT_EQ(ready.encodePayload(), legacy);
    EXPECT_EQ(ready.encodePayload(DragHandoffWireFormat::legacy), legacy);
    // The v1 form is the legacy form behind two bytes, 0xFE and the version, hence 27 bytes.
    Bytes v1 = {0xFE, 0x01};
    v1.insert(v1.end(), legacy.begin(), legacy.end());
    EXPECT_EQ(ready.encodePayload(DragHandoffWireFormat::v1), v1);
    EXPECT_EQ(v1.size(), 27u);

    EXPECT_EQ(R{R::Prepare{minimalManifest()}}.encodePayload(), prefixed(0, kMinimalManifestBytes));

    const DragProviderRequestID req{1};
    struct Size { R record; size_t legacySize; };
    // Sizes build on the 25 bytes of kind, session and generation. An inline record adds 8 for the
    // request, 4 + 10 for the data and 4 + 32 for the digest: 25 + 8 + 14 + 36 = 83. A cursor adds
    // two 4-byte integers, which takes the drop from 27 to 35.
    const Size sizes[] = {
        {R{R::Cancel{kSession, 1, DragCancelReason::user}}, 26},
        {R{R::DropEnded{kSession, 1, DragOperation::copy, std::nullopt}}, 27},
        {R{R::DropEnded{kSession, 1, DragOperation::copy, Point{1, 2}}}, 35},
        {R{R::ProviderFinished{kSession, 1, req, true}}, 34},
        {R{R::RepresentationRequest{kSession, 1, req, 1, {1}}}, 41},
        {R{R::RepresentationInline{kSession, 1, req, Bytes(10, 0), Bytes(32, 0)}}, 83},
        {R{R::RepresentationBulk{kSession, 1, req, 1, 1, Bytes(32, 0)}}, 85},
        {R{R::RepresentationFailed{kSession, 1, req, DragRepresentationFailure::timeout}}, 34},
    };
    for (const auto& s : sizes) {
        SCOPED_TRACE(traceLabel(s.record.kind()));
        EXPECT_EQ(s.record.encodePayload().size(), s.legacySize);
        // The prefix costs two bytes whatever the kind.
        EXPECT_EQ(s.record.encodePayload(1).size(), s.legacySize + 2);
    }
}

TEST(DragHandoffRecordCodec, DropCursorTravelsAsSaturatedIntegers) {
    const R record{R::DropEnded{kSession, 1, DragOperation::copy, Point{12.5, -12.5}}};
    const Bytes bytes = record.encodePayload();
    // The cursor is the last field, two signed 32-bit integers, so the final eight bytes are x and
    // then y.
    const Bytes tail(bytes.end() - 8, bytes.end());
    // Halves round away from zero: 12.5 becomes 13 and -12.5 becomes -13, which is 0xFFFFFFF3 in
    // two's complement.
    EXPECT_EQ(tail, (Bytes{0, 0, 0, 13, 0xFF, 0xFF, 0xFF, 0xF3}));
    EXPECT_EQ(std::get<R::DropEnded>(R::decodePayload(bytes).value).cursor, (Point{13.0, -13.0}));

    // NaN has no integer value and is sent as 0. Values outside the 32-bit range, infinities
    // included, are clamped to the nearest end before conversion, since casting such a double to
    // an integer is undefined in C++.
    const R odd{R::DropEnded{kSession, 1, DragOperation::copy, Point{std::nan(""), 1e12}}};
    EXPECT_EQ(std::get<R::DropEnded>(R::decodePayload(odd.encodePayload()).value).cursor,
              (Point{0.0, 2147483647.0}));
    const R low{R::DropEnded{kSession, 1, DragOperation::copy, Point{-1e300, -std::numeric_limits<double>::infinity()}}};
    EXPECT_EQ(std::get<R::DropEnded>(R::decodePayload(low.encodePayload()).value).cursor,
              (Point{-2147483648.0, -2147483648.0}));
}

TEST(DragHandoffRecordCodec, InlineLimits) {
    const DragProviderRequestID req{1};
    // Everything except the data takes 73 bytes in legacy form: 25 for the header, 8 for the
    // request, 4 for the data length and 36 for the digest with its length.
    auto inlineOf = [&](size_t n) { return R{R::RepresentationInline{kSession, 1, req, Bytes(n, 0x5A), Bytes(32, 1)}}; };
    // 4085 - 73 fixes the inline control frame limit at 4012 data bytes.
    EXPECT_EQ(inlineOf(DragHandoffLimits::maximumInlineControlFrameBytes).encodePayload().size(), 4085u);
    // The whole payload is capped at 262144 bytes, so the data can fill at most 262144 - 73 =
    // 262071 of them, and two fewer once the v1 prefix is added.
    EXPECT_EQ(inlineOf(262071).encodePayload().size(), 262144u);
    EXPECT_EQ(inlineOf(262069).encodePayload(1).size(), 262144u);
    expectRecordThrow([&] { inlineOf(262072).encodePayload(); }, invalidRecord("drag payload exceeds limit"));
    expectRecordThrow([&] { inlineOf(262070).encodePayload(1); },
                      invalidRecord("drag payload exceeds limit"));
    // Data of 262144 bytes is within the limit for the data itself, but the finished payload is
    // not. One byte more trips the data limit, which is checked first and has its own message.
    expectRecordThrow([&] { inlineOf(262144).encodePayload(); }, invalidRecord("drag payload exceeds limit"));
    expectRecordThrow([&] { inlineOf(262145).encodePayload(); },
                      invalidRecord("inline representation exceeds limit"));
    EXPECT_EQ(R::decodePayload(inlineOf(262071).encodePayload()), inlineOf(262071));
}

// Refusals happen while encoding, so a bad record never becomes bytes. Records with a plain
// session header report WireError, while a manifest is validated and reports its own error type.
TEST(DragHandoffRecordCodec, EncoderRefusals) {
    const DragProviderRequestID req{1};
    expectRecordThrow(
        [&] {
            R{R::RepresentationInline{kSession, 1, req, {}, Bytes(31, 0)}}.encodePayload();
        },
        invalidRecord("drag digest length"));
    expectRecordThrow(
        [&] {
            R{R::RepresentationBulk{kSession, 1, req, 1, 1, Bytes(33, 0)}}.encodePayload();
        },
        invalidRecord("drag digest length"));
    expectRecordThrow(
        [&] {
            // Generation 0 is invalid in a header; 1 is the lowest that encodes.
            R{R::Ready{kSession, 0}}.encodePayload();
        },
        invalidRecord("zero drag generation"));
    expectRecordThrow(
        [&] {
            R{R::RepresentationInline{kSession, 0, req, {}, Bytes(32, 0)}}.encodePayload(1);
        },
        invalidRecord("zero drag generation"));
    // The same zero generation inside a manifest gives the manifest error on encoding. When
    // decoding, the reader meets it first and reports WireError instead.
    expectRecordThrow([&] { R{R::Prepare{minimalManifest().withGeneration(0)}}.encodePayload(); },
                      MVE::zeroGeneration());

    DragManifest noItems = minimalManifest();
    noItems.items.clear();
    expectRecordThrow([&] { R{R::Activate{noItems}}.encodePayload(); }, MVE::invalidItemCount(0));

    DragManifest longSource = minimalManifest();
    // The limit for a string is 1024 bytes: 1025 fails and 1024, just below, must still encode.
    longSource.sourceMachineID = MachineID(std::string(1025, 'm'));
    expectRecordThrow([&] { R{R::Prepare{longSource}}.encodePayload(); },
                      invalidRecord("drag string exceeds limit"));
    longSource.sourceMachineID = MachineID(std::string(1024, 'm'));
    EXPECT_NO_THROW(R{R::Prepare{longSource}}.encodePayload());

    DragManifest longUTI = minimalManifest();
    // "public." is 7 bytes, so 1018 more make 1025, one over the string limit. Only the length is
    // at fault, as the prefix is an accepted one.
    longUTI.preview.primaryUTI = "public." + std::string(1018, 'u');
    expectRecordThrow([&] { R{R::Prepare{longUTI}}.encodePayload(); },
                      invalidRecord("drag string exceeds limit"));
    longUTI = minimalManifest();
    longUTI.items[0].representations[0].uti = "public." + std::string(1018, 'u');
    expectRecordThrow([&] { R{R::Prepare{longUTI}}.encodePayload(); },
                      invalidRecord("drag string exceeds limit"));

    DragManifest badText = minimalManifest();
    // 0xC3 opens a two-byte UTF-8 sequence that is cut off here. The explicit length 4 counts it
    // as part of the string.
    badText.items[0].suggestedName = std::string("caf\xC3", 4);
    expectRecordThrow([&] { R{R::Prepare{badText}}.encodePayload(); }, invalidRecord("invalid drag utf8"));
    badText = minimalManifest();
    // 0xFF cannot occur anywhere in UTF-8.
    badText.sourceMachineID = MachineID("\xFF");
    expectRecordThrow([&] { R{R::Prepare{badText}}.encodePayload(); }, invalidRecord("invalid drag utf8"));

    // 256 items of 2 representations with long UTIs: valid, but far above 256 KiB once written.
    DragManifest huge = minimalManifest();
    huge.items.clear();
    for (uint32_t i = 0; i < 256; ++i) {
        // Each UTI has 607 bytes, so 512 of them alone take 310784 bytes, while item and
        // representation counts stay within their limits. The size can thus be refused only after
        // writing.
        huge.items.push_back(DragManifestItem{i,
                                              std::nullopt,
                                              {descriptor(1, "public." + std::string(600, 'h')),
                                               descriptor(2, "public." + std::string(600, 'h'))}});
    }
    // Written out by hand because the exact encoded size is not pinned, only the error kind and
    // that the reported size is above 262144.
    try {
        R{R::Prepare{huge}}.encodePayload();
        ADD_FAILURE() << "a manifest above 256 KiB encoded";
    } catch (const MVE& e) {
        EXPECT_EQ(e.kind(), MVE::Kind::encodedManifestTooLarge);
        EXPECT_GT(e.value(), 262144u);
    }
}

TEST(DragHandoffRecordDecoder, PrefixAndKindRefusals) {
    const Bytes readyBody = {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 3};
    const R ready{R::Ready{{1, 2}, 3}};
    // Version 2 with a Ready body and three extra bytes. The decoder skips the tail only for
    // versions above the one it knows.
    Bytes future = {0xFE, 0x02, 0x01};
    future.insert(future.end(), readyBody.begin(), readyBody.end());
    future.insert(future.end(), {9, 9, 9});
    EXPECT_EQ(R::decodePayload(future), ready) << "later versions may append";
    EXPECT_EQ(R::declaredFormatVersion(future), 2);

    // Same bytes with the version set to 1: there the layout is fully known, so leftover bytes are
    // an error, as they are in legacy form.
    Bytes v1Extra = future;
    v1Extra[1] = 0x01;
    expectRecordDecodeError(v1Extra, invalidRecord("drag payload trailing bytes"));
    Bytes legacyExtra = prefixed(1, readyBody);
    legacyExtra.push_back(0);
    expectRecordDecodeError(legacyExtra, invalidRecord("drag payload trailing bytes"));

    // In these four cases one byte is needed and none is left: first the kind, then the version,
    // then the kind after versions 1 and 5.
    expectRecordDecodeError({}, WireError::truncated(1, 0));
    expectRecordDecodeError({0xFE}, WireError::truncated(1, 0));
    expectRecordDecodeError({0xFE, 0x01}, WireError::truncated(1, 0));
    expectRecordDecodeError({0xFE, 0x05}, WireError::truncated(1, 0));
    // Version 0 stands for the form without a prefix, so writing it out after 0xFE is refused
    // before the kind is looked at.
    expectRecordDecodeError({0xFE, 0x00}, invalidRecord("drag format version 0"));
    expectRecordDecodeError({0xFE, 0x00, 0x01, 0x02}, invalidRecord("drag format version 0"));
    // 14 is the first value past the known kinds. An unknown kind is refused with and without the
    // prefix.
    for (uint8_t tag : {14, 0xFF}) {
        expectRecordDecodeError({tag}, WireError::unknownTag(tag));
        expectRecordDecodeError({0xFE, 0x01, tag}, WireError::unknownTag(tag));
    }
    // Filled with 1, this would start as a Ready record and end in trailing bytes. Getting the
    // size error proves that the length is checked before parsing.
    expectRecordDecodeError(Bytes(262145, 1), invalidRecord("drag payload exceeds limit"));

    // declaredFormatVersion does not throw. It gives 0 for empty input, a lone prefix byte and
    // legacy payloads, and also for an explicit version 0, which decodePayload refuses. A result
    // of 0 is therefore no sign that the payload decodes.
    EXPECT_EQ(R::declaredFormatVersion(Bytes{}), 0);
    EXPECT_EQ(R::declaredFormatVersion(Bytes{0xFE}), 0);
    EXPECT_EQ(R::declaredFormatVersion(Bytes{0x01, 0x05}), 0);
    EXPECT_EQ(R::declaredFormatVersion(Bytes{0xFE, 0x00}), 0);
    EXPECT_EQ(R::declaredFormatVersion(Bytes{0xFE, 0x05}), 5);
}

// Starts from valid legacy records and damages one field each. With the 25-byte header, a field
// right after it sits at offset 25, and one after the 8-byte request ID at 33.
TEST(DragHandoffRecordDecoder, FieldRefusals) {
    const DragProviderRequestID req{1};
    auto legacy = [](const R& r) { return r.encodePayload(); };
    const Bytes cancel = legacy(R{R::Cancel{kSession, 1, DragCancelReason::user}});
    const Bytes failed = legacy(R{R::RepresentationFailed{kSession, 1, req, DragRepresentationFailure::io}});
    const Bytes finished = legacy(R{R::ProviderFinished{kSession, 1, req, true}});
    const Bytes dropped = legacy(R{R::DropEnded{kSession, 1, DragOperation::copy, std::nullopt}});
    const Bytes ready = legacy(R{R::Ready{kSession, 1}});
    const Bytes inlineRecord = legacy(R{R::RepresentationInline{kSession, 1, req, Bytes{1}, Bytes(32, 0)}});
    const Bytes bulk = legacy(R{R::RepresentationBulk{kSession, 1, req, 1, 1, Bytes(32, 0)}});

    struct Case { const char* what; Bytes bytes; WireError expected; };
    // Length cases show two stages. A length above the field's limit fails first, as with 33 for a
    // digest or 262145 for data. A permitted length is then held against what remains: 256 bytes
    // wanted with 37 left. A digest length of 31 passes both and fails the exact check. Dropping
    // the last byte of Ready leaves 7 of the 8 generation bytes.
    const Case cases[] = {
        {"cancel reason 0", patched(cancel, 25, {0}), invalidRecord("cancel reason")},
        {"cancel reason 9", patched(cancel, 25, {9}), invalidRecord("cancel reason")},
        {"failure 0", patched(failed, 33, {0}), invalidRecord("representation failure")},
        {"failure 8", patched(failed, 33, {8}), invalidRecord("representation failure")},
        {"succeeded 2", patched(finished, 33, {2}), invalidRecord("provider finished bool marker")},
        {"drop operation 2", patched(dropped, 25, {2}), invalidRecord("drop operation")},
        {"cursor presence 2", patched(dropped, 26, {2}), invalidRecord("drop cursor presence")},
        {"cursor announced, missing", patched(dropped, 26, {1}), WireError::truncated(4, 0)},
        {"zero generation", patched(ready, 17, {0, 0, 0, 0, 0, 0, 0, 0}),
         invalidRecord("zero drag generation")},
        {"last byte missing", Bytes(ready.begin(), ready.end() - 1), WireError::truncated(8, 7)},
        {"cancel reason missing", Bytes(cancel.begin(), cancel.end() - 1), WireError::truncated(1, 0)},
        // inline: kind, 24 header, 8 request, 4 length, 1 data byte, then the digest length at 38.
        {"digest of 31", patched(inlineRecord, 38, {0, 0, 0, 31}), invalidRecord("drag digest length")},
        {"digest of 33", patched(inlineRecord, 38, {0, 0, 0, 33}),
         invalidRecord("data length 33 exceeds limit 32")},
        {"bulk digest of 0", patched(bulk, 49, {0, 0, 0, 0}), invalidRecord("drag digest length")},
        {"data longer than the payload", patched(inlineRecord, 33, {0, 0, 1, 0}),
         WireError::lengthOverflow(256, 37)},
        {"data above the inline limit", patched(inlineRecord, 33, {0, 4, 0, 1}),
         invalidRecord("data length 262145 exceeds limit 262144")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expectRecordDecodeError(c.bytes, c.expected);
    }
}

TEST(DragHandoffRecordDecoder, ManifestRefusals) {
    // With the kind byte in front, the fields lie at: generation 17, source length 25, source text
    // 29, primary UTI marker 32, item count 33, name marker 39, representation count 40, UTI text
    // 49, storage 57, three markers from 58 and the operation at 61.
    const Bytes m = prefixed(0, kMinimalManifestBytes);  // manifest offsets shift by one
    struct Case { const char* what; Bytes bytes; WireError expected; };
    // Keeps everything up to the source length and then announces 0x0401 = 1025 bytes that do not
    // follow. The limit error shows that the length is judged before the text is looked for.
    Bytes longSource(m.begin(), m.begin() + 25);
    longSource.insert(longSource.end(), {0, 0, 4, 1});
    // Counts are bounded at both ends: 1 to 256 items and 1 to 32 representations. Announcing two
    // items when one is present makes the reader take the final operation byte for the start of an
    // item ID, so it wants 4 bytes and finds 1.
    const Case cases[] = {
        {"zero generation", patched(m, 17, {0, 0, 0, 0, 0, 0, 0, 0}), invalidRecord("zero drag generation")},
        {"source of 1025 bytes", longSource, invalidRecord("data length 1025 exceeds limit 1024")},
        {"source not UTF-8", patched(m, 29, {0xFF}), invalidRecord("invalid drag utf8")},
        {"primary UTI marker 2", patched(m, 32, {2}), invalidRecord("drag optional string marker")},
        {"item count 0", patched(m, 33, {0, 0}), invalidRecord("drag item count")},
        {"item count 257", patched(m, 33, {1, 1}), invalidRecord("drag item count")},
        {"item name marker 2", patched(m, 39, {2}), invalidRecord("drag optional string marker")},
        {"representation count 0", patched(m, 40, {0}), invalidRecord("drag representation count")},
        {"representation count 33", patched(m, 40, {33}), invalidRecord("drag representation count")},
        {"UTI not UTF-8", patched(m, 49, {0xC0}), invalidRecord("invalid drag utf8")},
        {"storage 0", patched(m, 57, {0}), invalidRecord("drag storage")},
        {"storage 4", patched(m, 57, {4}), invalidRecord("drag storage")},
        {"declared count marker 2", patched(m, 58, {2}), invalidRecord("declared byte count marker")},
        {"file name marker 2", patched(m, 59, {2}), invalidRecord("drag optional string marker")},
        {"digest marker 2", patched(m, 60, {2}), invalidRecord("digest marker")},
        {"operation 2", patched(m, 61, {2}), invalidRecord("drag operation")},
        {"item count 2, one item", patched(m, 33, {0, 2}), WireError::truncated(4, 1)},
        {"trailing byte",
         [&] {
             // Appends to a copy, since patched() can only replace bytes.
             Bytes b = m;
             b.push_back(0);
             return b;
         }(),
         invalidRecord("drag payload trailing bytes")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expectRecordDecodeError(c.bytes, c.expected);
    }
    // Bytes that read but describe an invalid manifest fail its validation.
    expectRecordThrow([&] { R::decodePayload(patched(m, 61, {0})); },
                      MVE::invalidOperation(DragOperation::none));
    // 'P' turns the UTI into "Public.x", which is good UTF-8 but fails the case-sensitive prefix
    // rule.
    expectRecordThrow([&] { R::decodePayload(patched(m, 49, {'P'})); }, MVE::unsafeUTI("Public.x"));
}

// The size passed in is that of the whole enclosing payload and is tested apart from what the
// reader holds: the same 61 bytes pass with 262144 and fail with 262145.
TEST(DragHandoffRecordDecoder, ManifestReaderChecksTheEnclosingSize) {
    BinaryReader fits(kMinimalManifestBytes);
    EXPECT_EQ(R::readManifest(fits, 262144), minimalManifest());
    BinaryReader tooBig(kMinimalManifestBytes);
    expectRecordThrow([&] { R::readManifest(tooBig, 262145); }, MVE::encodedManifestTooLarge(262145));

    BinaryWriter writer;
    writer.writeUInt8(0xAA);  // bytes before the manifest stay untouched
    R::writeManifest(richManifest(), writer);
    BinaryReader reader(writer.bytes());
    reader.readUInt8();
    // The size includes the leading byte, so it is one more than the manifest itself. That is
    // fine, because it serves as an upper bound and not as the number of bytes to read.
    EXPECT_EQ(R::readManifest(reader, static_cast<int64_t>(writer.bytes().size())), richManifest());
    // The manifest reader stops exactly behind the operation byte, which lets a caller place
    // fields after a manifest.
    EXPECT_TRUE(reader.atEnd());
}

// Where a case breaks several rules at once, the expected error tells which check comes first.
// Reordering the checks in validate() changes the results here.
TEST(DragManifest, ValidationRefusesInOrder) {
    using K = MVE::Kind;
    // Each case alters a fresh rich manifest, so changes cannot leak from one case into the next.
    auto with = [](auto change) {
        DragManifest m = richManifest();
        change(m);
        return m;
    };
    const std::string name1024(1024, 'n');
    std::string multiByte1025;
    // The two letters added below bring this to 1025 bytes in only 343 characters, so a limit
    // counted in characters would wrongly let it pass.
    for (int i = 0; i < 341; ++i) multiByte1025 += "\xE2\x82\xAC";  // 1023 bytes in 341 characters
    multiByte1025 += "ab";
    struct Case { const char* what; DragManifest manifest; std::optional<MVE> expected; };
    const Case cases[] = {
        {"valid", richManifest(), std::nullopt},
        {"generation 0 beats everything", with([](DragManifest& m) {
             // Three faults together: generation, item count and operation. Only the generation
             // may be reported.
             m.generation = 0;
             m.items.clear();
             m.allowedOperation = DragOperation::none;
         }),
         MVE::zeroGeneration()},
        {"no items", with([](DragManifest& m) { m.items.clear(); }), MVE::invalidItemCount(0)},
        {"257 items", with([](DragManifest& m) {
             m.items.clear();
             for (uint32_t i = 0; i < 257; ++i)
                 m.items.push_back({i, std::nullopt, {descriptor(1)}});
         }),
         MVE::invalidItemCount(257)},
        {"256 items", with([](DragManifest& m) {
             m.items.clear();
             for (uint32_t i = 0; i < 256; ++i)
                 m.items.push_back({i, std::nullopt, {descriptor(1)}});
         }),
         std::nullopt},
        {"operation none", with([](DragManifest& m) { m.allowedOperation = DragOperation::none; }),
         MVE::invalidOperation(DragOperation::none)},
        {"primary UTI checked before items", with([](DragManifest& m) {
             // The second item also gets a duplicate ID, which must stay unreported because the
             // preview is checked earlier.
             m.preview.primaryUTI = "com.example.thing";
             m.items[0].itemID = m.items[1].itemID;
         }),
         MVE::unsafeUTI("com.example.thing")},
        {"no primary UTI", with([](DragManifest& m) { m.preview.primaryUTI.reset(); }), std::nullopt},
        {"duplicate item", with([](DragManifest& m) { m.items[1].itemID = 7; }), MVE::duplicateItemID(7)},
        {"name of 1024 bytes", with([&](DragManifest& m) { m.items[0].suggestedName = name1024; }),
         std::nullopt},
        {"name of 1025 bytes, fewer characters",
         with([&](DragManifest& m) { m.items[0].suggestedName = multiByte1025; }), MVE::nameTooLong()},
        {"no representations", with([](DragManifest& m) { m.items[1].representations.clear(); }),
         MVE::invalidRepresentationCount(8, 0)},
        {"33 representations", with([](DragManifest& m) {
             m.items[1].representations.clear();
             for (uint32_t i = 0; i < 33; ++i)
                 m.items[1].representations.push_back(descriptor(i));
         }),
         MVE::invalidRepresentationCount(8, 33)},
        {"32 representations", with([](DragManifest& m) {
             m.items[1].representations.clear();
             for (uint32_t i = 0; i < 32; ++i)
                 m.items[1].representations.push_back(descriptor(i));
         }),
         std::nullopt},
        {"same representation ID in one item",
         with([](DragManifest& m) { m.items[0].representations[1].id = {1}; }),
         MVE::duplicateRepresentationID(7, {1})},
        {"capital P", with([](DragManifest& m) { m.items[1].representations[0].uti = "Public.png"; }),
         MVE::unsafeUTI("Public.png")},
        {"no dot", with([](DragManifest& m) { m.items[1].representations[0].uti = "public"; }),
         MVE::unsafeUTI("public")},
        {"file name of 1025 bytes", with([](DragManifest& m) {
             // File names share the 1024-byte limit and the error of item names.
             m.items[0].representations[0].suggestedFilename = std::string(1025, 'f');
         }),
         MVE::nameTooLong()},
        {"empty digest", with([](DragManifest& m) { m.items[0].representations[0].sha256 = Bytes{}; }),
         MVE::invalidDigestLength(0)},
        {"bounded value of exactly 8 MiB",
         with([](DragManifest& m) { m.items[0].representations[0].declaredByteCount = 8388608; }),
         std::nullopt},
        {"bounded value over 8 MiB",
         with([](DragManifest& m) { m.items[0].representations[0].declaredByteCount = 8388609; }),
         MVE::representationTooLarge(8388609)},
        {"file of exactly 64 GiB",
         with([](DragManifest& m) { m.items[0].representations[1].declaredByteCount = 68719476736ull; }),
         std::nullopt},
        {"promise over 64 GiB",
         with([](DragManifest& m) { m.items[1].representations[0].declaredByteCount = 68719476737ull; }),
         MVE::representationTooLarge(68719476737ull)},
    };
    // An empty expectation means that the manifest must validate, which pins the accepted side of
    // each boundary.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.expected) {
            expectRecordThrow([&] { c.manifest.validate(); }, *c.expected);
        } else {
            EXPECT_NO_THROW(c.manifest.validate());
        }
    }
    EXPECT_EQ(MVE::invalidRepresentationCount(8, 33).kind(), K::invalidRepresentationCount);
}

// Beyond the 8 MiB allowed for one bounded value, declared bounded values are added up over all
// items and may reach 32 MiB. Four times 8388608 is 33554432, so one more declared byte gives the
// 33554433 in the error.
TEST(DragManifest, BoundedValuesShareOneSessionBudget) {
    DragManifest m = minimalManifest();
    m.items.clear();
    for (uint32_t i = 0; i < 4; ++i) {
        m.items.push_back({i,
                           std::nullopt,
                           {descriptor(1, "public.data", DragStorageClass::boundedValue, 8388608),
                            descriptor(2, "public.data", DragStorageClass::directFile, 68719476736ull),
                            descriptor(3, "public.data", DragStorageClass::boundedValue)}});
    }
    EXPECT_NO_THROW(m.validate()) << "exactly 32 MiB; files and undeclared values do not count";
    m.items.push_back({9, std::nullopt, {descriptor(1, "public.data", DragStorageClass::boundedValue, 1)}});
    expectRecordThrow([&] { m.validate(); }, MVE::sessionValuesTooLarge(33554433));
}

TEST(DragManifest, SmallHelpers) {
    EXPECT_NO_THROW(DragManifest::validateEncodedSize(262144));
    expectRecordThrow([] { DragManifest::validateEncodedSize(262145); },
                      MVE::encodedManifestTooLarge(262145));
    EXPECT_FALSE(DragStorageClassFromRaw(0));
    EXPECT_FALSE(DragStorageClassFromRaw(4));
    EXPECT_EQ(DragStorageClassFromRaw(3), DragStorageClass::promisedFile);
    const DragManifest m = richManifest();
    const DragManifest next = m.withGeneration(42);
    EXPECT_EQ(next.generation, 42u);
    // withGeneration returns a changed copy. Restoring the old number must give an equal manifest,
    // which proves that no other field was touched.
    EXPECT_EQ(next.withGeneration(m.generation), m);
    // The texts are pinned because failure messages and logs show what() as it stands.
    EXPECT_STREQ(MVE::invalidItemCount(0).what(), "invalidItemCount(0)");
    EXPECT_STREQ(MVE::duplicateRepresentationID(7, {1}).what(), "duplicateRepresentationID(itemID: 7, id: 1)");

    const DragRepresentationRequest request{kSession, 1, {2}, 3, {4}};
    const DragPayloadLease a{request, DragPayloadLease::Memory{Bytes{1}}, 1, std::nullopt};
    DragPayloadLease b = a;
    EXPECT_EQ(a, b);
    b.source = DragPayloadLease::ProductionFileToken{1};
    EXPECT_NE(a, b);
    // Both tokens hold the value 1, so the leases differ only in the type of the source, and
    // equality has to take that type into account.
    EXPECT_NE(b, (DragPayloadLease{request, DragPayloadLease::ProductionPromiseToken{1}, 1, std::nullopt}));
}
