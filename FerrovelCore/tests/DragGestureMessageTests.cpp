/*
 * Pins the binary form of the drag messages: what encodePayload writes, what decodePayload reads
 * back, and which error either throws on bad input. The helpers supply a fixed gesture, hop,
 * manifest and records, so byte offsets worked out for one payload stay valid from run to run. Bad
 * input comes by two routes: terminalBytes writes a payload field by field, while other tests
 * encode a valid message and then cut it or overwrite chosen bytes. The throwing checks go through
 * expectThrowEq, which compares the whole error value and not just its type.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "FerrovelCore/Drag/DragGestureMessage.h"
#include "FerrovelCore/Drag/DragHandoffRecord.h"
#include "FerrovelCore/Codec/BinaryWriter.h"
#include "FerrovelCore/Codec/WireError.h"

using namespace ferrovel;

namespace {

using M = DragGestureMessage;
using WE = DragGestureWireError;

// E is deduced from the expected value, so the first handler catches that type and compares with
// its operator==. The handler for std::exception must stay second: it turns a different error into
// a readable failure instead of letting it end the test. ADD_FAILURE does not throw, so a callable
// that returns normally is reported once and the caller goes on to its next check.
template <typename E, typename F>
void expectThrowEq(F&& f, const E& expected) {
    try {
        f();
        ADD_FAILURE() << "expected " << expected.what();
    } catch (const E& e) {
        EXPECT_EQ(e, expected) << "got " << e.what() << ", expected " << expected.what();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "wrong error type: " << e.what() << ", expected " << expected.what();
    }
}

// The two overloads differ in the error type alone. The choice fixes which type expectThrowEq
// catches, so a test also states whether a fault is reported by the message layer or by the byte
// reader below it.
void expectDecodeError(const Bytes& bytes, const WE& expected) {
    expectThrowEq([&] { M::decodePayload(bytes); }, expected);
}
void expectDecodeError(const Bytes& bytes, const WireError& expected) {
    expectThrowEq([&] { M::decodePayload(bytes); }, expected);
}

MachineID wireMac(const char* name) {
    return MachineID(name);
}

// Small, different halves make the byte order visible: the ID is written high half first, as seven
// zeros and 1, then seven zeros and 2.
const DragSessionID kGesture{1, 2};
const DragHopID kWireHop{0xA0A1A2A3A4A5A6A7ull, 0xB0B1B2B3B4B5B6B7ull};

// The session is kGesture, the same as in the records. Generation 0 is not valid in a manifest;
// EncoderRefusals passes it to provoke that error.
DragManifest wireManifest(uint64_t generation = 1) {
    DragManifest m;
    m.sessionID = kGesture;
    m.generation = generation;
    m.sourceMachineID = wireMac("mac-a");
    m.preview = {1, "public.png"};
    m.items = {DragManifestItem{
        1, "shot.png", {DragRepresentationDescriptor{{1}, "public.png", DragStorageClass::directFile, 2048, "shot.png",
                                                     Bytes(32, 0x11)}}}};
    return m;
}

DragGestureRecord recordAtSource() {
    return DragGestureRecord(kGesture, wireMac("mac-b"), wireMac("mac-a"));
}
DragGestureRecord recordAfterHop() {
    return recordAtSource().hopped(wireMac("mac-c"));
}

// Holds 20 samples of 15 kinds. Kinds with an optional manifest, an optional point or two outcomes
// appear twice, once for each form. A new kind needs a sample here, and the label table and the
// count of 15 in LabelsAndIdentifiers must grow with it.
std::vector<M> everyMessage() {
    return {
        M{M::DragActivity{true, 77}},
        M{M::DragActivity{false, 0}},
        M{M::PrepareHop{kWireHop, recordAtSource(), wireMac("mac-c")}},
        M{M::HopPrepared{kWireHop, wireManifest()}},
        M{M::HopPrepared{kWireHop, std::nullopt}},
        M{M::LaunchHop{kWireHop, recordAtSource(), wireManifest(), Point{-1.5, 2e9}}},
        M{M::HopReady{kWireHop}},
        M{M::HopRefused{kWireHop, DragHopRefusal::peerNotReady}},
        M{M::CaptureHop{kWireHop}},
        M{M::HopCaptured{kWireHop, wireManifest()}},
        M{M::CommitHop{kWireHop, recordAfterHop(), wireManifest()}},
        M{M::CommitHop{kWireHop, recordAfterHop(), std::nullopt}},
        M{M::AbortHop{kWireHop, DragHopRefusal::unsupportedPeer}},
        M{M::HostEnded{kGesture, 4, DragOperation::copy, Point{10.25, -3}}},
        M{M::HostEnded{kGesture, 4, DragOperation::none, std::nullopt}},
        M{M::CancelRequest{kGesture, DragCancelReason::controlLost}},
        M{M::Terminal{recordAfterHop(),
                      DragGestureOutcome{DragGestureOutcome::Dropped{DragOperation::copy, Point{1, 2}}}}},
        M{M::Terminal{recordAtSource(),
                      DragGestureOutcome{DragGestureOutcome::Cancelled{DragCancelReason::timeout}}}},
        M{M::Keepalive{kGesture}},
        M{M::HopNotice{kGesture, wireMac("mac-z"), DragHopRefusal::busy}},
    };
}

// Writers for hand-made payloads.
void putID(BinaryWriter& w, uint64_t high, uint64_t low) {
    w.writeUInt64(high);
    w.writeUInt64(low);
}

// A terminal message whose record has the given roles, generation and participants, and outcome bytes after.
Bytes terminalBytes(const std::vector<std::string>& roles, uint64_t generation, uint8_t count,
                    const std::vector<std::string>& participants, Bytes outcome = {2, 1}) {
    // The count is passed apart from the list so that the two can disagree, which no encoded
    // record could show. The third role is the host. Strings carry a four-byte length, and the
    // default outcome {2, 1} means cancelled by the user, so a test of the record part still has a
    // valid end.
    BinaryWriter w;
    w.writeUInt8(0xFD);
    w.writeUInt8(0x01);
    w.writeUInt8(13);
    putID(w, 1, 2);
    for (const auto& role : roles) w.writeString(role);
    w.writeUInt64(generation);
    w.writeUInt8(count);
    for (const auto& p : participants) w.writeString(p);
    w.writeRawBytes(outcome);
    return w.take();
}

// Takes the payload by value, so the caller's bytes stay intact and can serve several cases. at()
// throws if an offset lies past the end, so a wrong offset stops the test instead of writing
// outside the buffer.
Bytes withByte(Bytes bytes, size_t offset, uint8_t value) {
    bytes.at(offset) = value;
    return bytes;
}

}  // namespace

TEST(DragGestureMessageCodec, EveryMessageRoundTrips) {
    for (const M& message : everyMessage()) {
        SCOPED_TRACE(message.traceLabel());
        const Bytes bytes = message.encodePayload();
        // Has to be an ASSERT, because the next three lines index the header bytes and would read
        // past the end of a shorter payload.
        ASSERT_GE(bytes.size(), 3u);
        EXPECT_EQ(bytes[0], 0xFD);
        EXPECT_EQ(bytes[1], 0x01);
        EXPECT_EQ(bytes[2], message.kindCode());
        EXPECT_EQ(M::decodePayload(bytes), message);
        EXPECT_EQ(M::decodeFields(bytes), message);
    }
}

TEST(DragGestureMessageCodec, LabelsAndIdentifiers) {
    const char* labels[] = {"dragActivity", "prepareHop", "hopPrepared", "launchHop", "hopReady",
                            "hopRefused",   "captureHop", "hopCaptured", "commitHop", "abortHop",
                            "hostEnded",    "cancelRequest", "terminal", "keepalive", "hopNotice"};
    std::vector<bool> seen(15, false);
    for (const M& message : everyMessage()) {
        // Kind codes start at 1, so code 1 (dragActivity) is index 0 and code 15 (hopNotice) is
        // index 14. The order of the labels is therefore the order of the wire codes.
        const size_t index = message.kindCode() - 1u;
        seen[index] = true;
        EXPECT_EQ(message.traceLabel(), labels[index]);
        const bool hopCase = index >= 1 && index <= 9;
        EXPECT_EQ(message.hopID().has_value(), hopCase) << labels[index];
        if (hopCase) {
            EXPECT_EQ(message.hopID(), kWireHop);
        }
        // A gesture ID is expected from messages that hold a record or name the session
        // themselves. The samples of hopPrepared (index 2) and hopCaptured (index 7) hold a
        // manifest with a session ID in it, yet gestureID() stays empty for them: a receiver has
        // to find the gesture through the hop ID.
        const bool names = index == 1 || index == 3 || index == 8 || index >= 10;
        EXPECT_EQ(message.gestureID().has_value(), names) << labels[index];
        if (names) {
            EXPECT_EQ(message.gestureID(), kGesture);
        }
    }
    // Fails when everyMessage lacks a sample for one of the kinds; without it the loop would pass
    // while leaving that kind unchecked.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 15);
    EXPECT_FALSE(M{M::HopReady{kWireHop}}.gestureID());
    const M terminal{M::Terminal{recordAtSource(), {}}};
    EXPECT_EQ(terminal.gestureID(), kGesture);
    EXPECT_FALSE(terminal.hopID());
}

TEST(DragGestureMessageCodec, GoldenBytes) {
    const Bytes keepalive = {0xFD, 0x01, 0x0E, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2};
    EXPECT_EQ(M{M::Keepalive{kGesture}}.encodePayload(), keepalive);
    EXPECT_EQ(M::decodePayload(keepalive), M{M::Keepalive{kGesture}});

    const DragGestureRecord single(kGesture, wireMac("a"), wireMac("a"));
    const M terminal{M::Terminal{single, DragGestureOutcome{DragGestureOutcome::Cancelled{DragCancelReason::user}}}};
    // The 50 bytes are 3 of header, 16 of gesture ID, three role strings of 5 each, 8 of
    // generation, 1 of participant count, one participant of 5 and 2 of outcome. Both machine
    // arguments are "a", so the participant list holds a single entry. The bytes are written out
    // by hand so that a change made to encoder and decoder alike, which a round trip would accept,
    // still fails here.
    const Bytes expected = {0xFD, 0x01, 0x0D, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2,
                            0, 0, 0, 1, 0x61, 0, 0, 0, 1, 0x61, 0, 0, 0, 1, 0x61,
                            0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0x61, 2, 1};
    EXPECT_EQ(expected.size(), 50u);
    EXPECT_EQ(terminal.encodePayload(), expected);

    auto tail = [](const M& m, size_t n) {
        const Bytes b = m.encodePayload();
        return Bytes(b.end() - static_cast<long>(n), b.end());
    };
    const M timedOut{M::Terminal{single, {DragGestureOutcome::Cancelled{DragCancelReason::timeout}}}};
    EXPECT_EQ(tail(timedOut, 2), (Bytes{2, 2}));
    // A drop ends with its tag 1, the operation, and a marker for the point. With no point the
    // marker is 0 and nothing follows it.
    const M copied{M::Terminal{single, {DragGestureOutcome::Dropped{DragOperation::copy, std::nullopt}}}};
    EXPECT_EQ(tail(copied, 3), (Bytes{1, 1, 0}));

    struct Size { M message; size_t bytes; };
    // Header and ID take 19 bytes together, and a reason or refusal adds one. dragActivity has no
    // ID: 3 of header, 1 for the flag and 8 for the number make 12.
    const Size sizes[] = {
        {M{M::HopReady{kWireHop}}, 19},
        {M{M::CaptureHop{kWireHop}}, 19},
        {M{M::HopRefused{kWireHop, DragHopRefusal::busy}}, 20},
        {M{M::AbortHop{kWireHop, DragHopRefusal::busy}}, 20},
        {M{M::CancelRequest{kGesture, DragCancelReason::user}}, 20},
        {M{M::DragActivity{true, 1}}, 12},
    };
    for (const auto& s : sizes) EXPECT_EQ(s.message.encodePayload().size(), s.bytes) << s.message.traceLabel();
    const M activity{M::DragActivity{true, 1}};
    EXPECT_EQ(activity.encodePayload(), (Bytes{0xFD, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 1}));
    // A point travels as the two IEEE 754 bit patterns.
    const Bytes ended = M{M::HostEnded{kGesture, 1, DragOperation::copy, Point{1.0, -2.0}}}.encodePayload();
    // The last 17 bytes are the marker 1 and two eight-byte doubles, high byte first: 1.0 is 3FF0
    // and -2.0 is C000, each followed by six zero bytes.
    EXPECT_EQ(Bytes(ended.end() - 17, ended.end()),
              (Bytes{1, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(DragGestureMessageDecoder, HeaderAndFramingRefusals) {
    const Bytes hopReady = M{M::HopReady{kWireHop}}.encodePayload();
    Bytes extra = hopReady;
    extra.push_back(0);
    expectDecodeError(extra, WE::trailingBytes());
    // Without its last byte the payload has 7 bytes left for the low half of the hop ID, which
    // needs 8.
    expectDecodeError(Bytes(hopReady.begin(), hopReady.end() - 1), WireError::truncated(8, 7));
    expectDecodeError({}, WireError::truncated(1, 0));
    expectDecodeError({0xFE, 0x01, 0x05}, WE::badFamily(254));
    expectDecodeError({0xFD, 0x02, 0x05}, WE::unsupportedVersion(2));
    expectDecodeError({0xFD, 0x01, 0x00}, WE::unknownKind(0));
    expectDecodeError({0xFD, 0x01, 0x10}, WE::unknownKind(16));
    // Size is judged before the header. The second byte here is also 0xFD, which is no accepted
    // version, but the expected error is still the one about size.
    expectDecodeError(Bytes(266241, 0xFD), WE::payloadTooLarge(266241));
    expectDecodeError({0xFD, 0x01, 0x01, 0x02, 0, 0, 0, 0, 0, 0, 0, 0}, WE::badMarker(2));
}

TEST(DragGestureMessageDecoder, RecordRefusals) {
    const std::vector<std::string> roles = {"a", "a", "a"};
    struct Case { const char* what; Bytes bytes; WE expected; };
    // The first row shows that the count is checked before any participant is read: 17 is refused
    // as too many although no bytes follow, where reading first would give a truncation. In the
    // next two rows the fields parse, and the record's own rules then fail, so the
    // DragGestureError arrives wrapped in invalidRecord.
    const Case cases[] = {
        {"17 participants, none following", terminalBytes(roles, 0, 17, {}, {}), WE::tooManyParticipants()},
        {"no participants", terminalBytes(roles, 0, 0, {}), WE::invalidRecord(DragGestureError(
                                                                DragGestureError::Kind::emptyParticipants))},
        {"host not listed", terminalBytes({"a", "a", "h"}, 1, 1, {"a"}),
         WE::invalidRecord(DragGestureError(DragGestureError::Kind::hostNotParticipant))},
        {"empty identifier", terminalBytes({"", "a", "a"}, 0, 1, {"a"}), WE::badMachineID()},
        {"space in identifier", terminalBytes({"a b", "a", "a"}, 0, 1, {"a"}), WE::badMachineID()},
        {"invalid UTF-8", terminalBytes({"a", "\xC3", "a"}, 0, 1, {"a"}), WE::badMachineID()},
        {"non-ASCII letter", terminalBytes({"a", "\xC3\xA9", "a"}, 0, 1, {"a"}), WE::badMachineID()},
        {"outcome tag 0", terminalBytes(roles, 0, 1, {"a"}, {0}), WE::unknownOutcome(0)},
        {"outcome tag 3", terminalBytes(roles, 0, 1, {"a"}, {3}), WE::unknownOutcome(3)},
        {"dropped operation 2", terminalBytes(roles, 0, 1, {"a"}, {1, 2, 0}), WE::unknownOperation(2)},
        {"cancelled reason 9", terminalBytes(roles, 0, 1, {"a"}, {2, 9}), WE::unknownCancelReason(9)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expectDecodeError(c.bytes, c.expected);
    }
    // An identifier of 129 bytes is stopped by the reader's length limit of 128, before its
    // characters are looked at. That is why this is a WireError while the malformed names above
    // give badMachineID.
    expectDecodeError(terminalBytes({std::string(129, 'x'), "a", "a"}, 0, 1, {"a"}),
                      WireError::invalidValue("data length 129 exceeds limit 128"));
    // Two participants are promised and one is written. The decoder then wants the four-byte
    // length of the second name and finds the 2 outcome bytes.
    expectDecodeError(terminalBytes(roles, 0, 2, {"a"}), WireError::truncated(4, 2));

    // Participants arrive c, a, c: stored normalized, so the message re-encodes differently.
    const Bytes sent = terminalBytes({"a", "c", "c"}, 1, 3, {"c", "a", "c"});
    const M decoded = M::decodePayload(sent);
    EXPECT_EQ(std::get<M::Terminal>(decoded.value).record.participants,
              (std::vector<MachineID>{wireMac("a"), wireMac("c")}));
    // Decoding sorts the participants and drops the duplicate, so received bytes can't be expected
    // to equal a new encoding. What must hold is the next line: the normalized form decodes to the
    // same message.
    EXPECT_NE(decoded.encodePayload(), sent);
    EXPECT_EQ(M::decodePayload(decoded.encodePayload()), decoded);
}

TEST(DragGestureMessageDecoder, FieldRefusals) {
    // Layout for the offsets below: ID from 3, generation from 19, operation at 27, cursor marker
    // at 28, x from 29 to 36 and y from 37 to 44.
    const Bytes withCursor = M{M::HostEnded{kGesture, 1, DragOperation::copy, Point{1, 2}}}.encodePayload();
    Bytes nanX = withCursor;
    const uint8_t nanBits[] = {0x7F, 0xF8, 0, 0, 0, 0, 0, 0};
    std::copy(std::begin(nanBits), std::end(nanBits), nanX.begin() + 29);
    Bytes infY = withCursor;
    // The leading FF F0 makes this negative infinity, so the check for finite values has to cover
    // both signs as well as both coordinates.
    const uint8_t infBits[] = {0xFF, 0xF0, 0, 0, 0, 0, 0, 0};
    std::copy(std::begin(infBits), std::end(infBits), infY.begin() + 37);
    const Bytes refused = M{M::HopRefused{kWireHop, DragHopRefusal::busy}}.encodePayload();
    const Bytes aborted = M{M::AbortHop{kWireHop, DragHopRefusal::busy}}.encodePayload();
    const Bytes cancel = M{M::CancelRequest{kGesture, DragCancelReason::user}}.encodePayload();
    const Bytes notice = M{M::HopNotice{kGesture, wireMac("zz"), DragHopRefusal::busy}}.encodePayload();
    const Bytes prepared = M{M::HopPrepared{kWireHop, std::nullopt}}.encodePayload();

    struct Case { const char* what; Bytes bytes; WE expected; };
    // Offset 19 is the first byte after header and ID: the refusal, the reason or the manifest
    // marker, depending on the message. In the notice a four-byte length starts there, so the
    // first letter of "zz" is at 23.
    const Case cases[] = {
        {"NaN x", nanX, WE::nonFinitePoint()},
        {"infinite y", infY, WE::nonFinitePoint()},
        {"cursor marker 2", withByte(withCursor, 28, 2), WE::badMarker(2)},
        {"operation 2", withByte(withCursor, 27, 2), WE::unknownOperation(2)},
        {"refusal 0", withByte(refused, 19, 0), WE::unknownRefusal(0)},
        {"refusal 20", withByte(refused, 19, 20), WE::unknownRefusal(20)},
        {"abort refusal 20", withByte(aborted, 19, 20), WE::unknownRefusal(20)},
        {"cancel reason 0", withByte(cancel, 19, 0), WE::unknownCancelReason(0)},
        {"cancel reason 9", withByte(cancel, 19, 9), WE::unknownCancelReason(9)},
        {"notice destination with a slash", withByte(notice, 23, '/'), WE::badMachineID()},
        {"manifest marker 2", withByte(prepared, 19, 2), WE::badMarker(2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expectDecodeError(c.bytes, c.expected);
    }
    expectDecodeError(Bytes(withCursor.begin(), withCursor.end() - 3), WireError::truncated(8, 5));
}

TEST(DragGestureMessageDecoder, ManifestErrorsAreFlattened) {
    const Bytes captured = M{M::HopCaptured{kWireHop, wireManifest()}}.encodePayload();
    // The manifest starts at 19: 24 bytes of session and generation, then the source ID.
    Bytes zeroGeneration = captured;
    // The session fills 19 to 34, so the generation lies from 35 to 42; the end iterator 43 is
    // exclusive.
    std::fill(zeroGeneration.begin() + 35, zeroGeneration.begin() + 43, 0);
    expectDecodeError(zeroGeneration, WE::manifest("zero drag generation"));
    Bytes copyNone = captured;
    copyNone.back() = 0;
    expectDecodeError(copyNone, WE::manifest("invalidOperation(none)"));
    // A cut inside the manifest gives a manifest error with the truncation as text. A cut outside
    // one, as in FieldRefusals, stays a WireError, so callers can't rely on a single type for
    // short input.
    expectDecodeError(Bytes(captured.begin(), captured.end() - 1), WE::manifest("truncated: expected 1 bytes, 0 available"));
}

TEST(DragGestureMessageCodec, EncoderRefusals) {
    DragGestureRecord broken = recordAtSource();
    // The constructor would give a valid record, so the host is changed afterwards and is no
    // longer among the participants. The encoder passes on the plain DragGestureError, whereas the
    // decoder wraps the same fault in invalidRecord.
    broken.host = wireMac("mac-q");
    expectThrowEq(
        [&] {
            M{M::PrepareHop{kWireHop, broken, wireMac("mac-c")}}.encodePayload();
        },
        DragGestureError(DragGestureError::Kind::hostNotParticipant));
    expectThrowEq(
        [&] {
            M{M::PrepareHop{kWireHop, recordAtSource(), wireMac("mac/c")}}.encodePayload();
        },
        WE::badMachineID());
    expectThrowEq(
        [&] {
            M{M::PrepareHop{kWireHop, recordAtSource(), wireMac("")}}.encodePayload();
        },
        WE::badMachineID());
    // The same 129-character name that the decoder reports as a length error is badMachineID when
    // encoding.
    expectThrowEq([&] { M{M::HopNotice{kGesture, MachineID(std::string(129, 'n')), DragHopRefusal::busy}}.encodePayload(); },
                  WE::badMachineID());
    const double inf = std::numeric_limits<double>::infinity();
    expectThrowEq(
        [&] {
            M{M::LaunchHop{kWireHop, recordAtSource(), wireManifest(), Point{inf, 0}}}.encodePayload();
        },
        WE::nonFinitePoint());
    expectThrowEq([&] { M{M::HostEnded{kGesture, 1, DragOperation::copy, Point{0, std::nan("")}}}.encodePayload(); },
                  WE::nonFinitePoint());
    expectThrowEq(
        [&] {
            M{M::HopCaptured{kWireHop, wireManifest(0)}}.encodePayload();
        },
        WE::manifest("zeroGeneration"));
    DragManifest longUTI = wireManifest();
    // The prefix has 7 characters, so the string has 1025. The 1005-character strings of the next
    // test are accepted.
    longUTI.items[0].representations[0].uti = "public." + std::string(1018, 'u');
    expectThrowEq(
        [&] {
            M{M::HopPrepared{kWireHop, longUTI}}.encodePayload();
        },
        WE::manifest("drag string exceeds limit"));
}

TEST(DragGestureMessageCodec, ManifestLimitCountsTheWholePayload) {
    // A manifest of exactly 262,140 bytes: fine alone, too large once a hop message surrounds it.
    DragManifest big = wireManifest();
    big.items.clear();
    // Each item carries a string of 1005 characters, which gives about 257,000 bytes in all and
    // leaves the rest to be filled exactly by one name.
    for (uint32_t i = 0; i < 256; ++i) {
        big.items.push_back(DragManifestItem{
            i, std::nullopt,
            {DragRepresentationDescriptor{{1}, "public." + std::string(998, 'p'), DragStorageClass::directFile,
                                          std::nullopt, std::nullopt, std::nullopt}}});
    }
    auto manifestBytes = [](const DragManifest& m) {
        BinaryWriter w;
        DragHandoffRecord::writeManifest(m, w);
        return w.take();
    };
    auto manifestSize = [&](const DragManifest& m) { return manifestBytes(m).size(); };
    const size_t base = manifestSize(big);
    // Guards the unsigned subtraction in the next line, which would wrap to a huge length if the
    // base were already too big. The 4 is the length field that the name gains once it is present.
    ASSERT_LT(base + 4, 262140u);
    big.items[0].suggestedName = std::string(262140 - base - 4, 'n');
    ASSERT_EQ(manifestSize(big), 262140u);

    BinaryWriter w;
    // Built by hand because encodePayload refuses this message itself. The 3 header bytes and 16
    // of hop ID bring 262,140 up to 262,159. That is still below the size refused as
    // payloadTooLarge, so the decoder gets as far as the manifest check.
    w.writeRawBytes(Bytes{0xFD, 0x01, 0x08});
    putID(w, kWireHop.high, kWireHop.low);
    w.writeRawBytes(manifestBytes(big));  // written alone, it is within the limit
    const Bytes payload = w.take();
    ASSERT_EQ(payload.size(), 262159u);
    expectDecodeError(payload, WE::manifest("encodedManifestTooLarge(262159)"));
    expectThrowEq(
        [&] {
            M{M::HopCaptured{kWireHop, big}}.encodePayload();
        },
        WE::manifest("encodedManifestTooLarge(262159)"));

    // The surrounding 19 bytes leave 262,125 for the manifest, 15 fewer than before. This size
    // must pass both ways, which fixes the limit as inclusive.
    big.items[0].suggestedName = std::string(262140 - base - 4 - 15, 'n');  // 262,144 with the message around it
    const M fits{M::HopCaptured{kWireHop, big}};
    const Bytes fitting = fits.encodePayload();
    EXPECT_EQ(fitting.size(), 262144u);
    EXPECT_EQ(M::decodePayload(fitting), fits);
}
