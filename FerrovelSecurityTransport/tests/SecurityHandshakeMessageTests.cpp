/*
 * Checks the handshake message codec from three sides: exact encoded bytes, the error reported for
 * each bad input, and delivery through the length-prefixed stream decoder. Small helpers build raw
 * wire bytes by hand, so expected values do not come from the encoder under test. The error tests
 * turn a thrown SecurityWireError into a value and compare it whole, so both its kind and its
 * details must match. The last test feeds randomly edited streams in random chunks and requires
 * whatever still decodes to survive another encode and decode.
 */
#include <gtest/gtest.h>

#include <random>

#include "FerrovelSecurityTransport/Handshake/SecurityHandshakeMessage.h"

namespace ferrovel {
namespace {
using Msg = SecurityHandshakeMessage;

// The left operand is a copy, so chained sums leave named inputs such as a shared prefix
// unchanged.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
Bytes fshs(std::initializer_list<uint8_t> rest) {
    Bytes out{'F', 'S', 'H', 'S'};
    for (uint8_t b : rest)
        out.push_back(b);
    return out;
}
// Builds a length-prefixed field whose prefix may disagree with its contents. fieldBytes(32, 10)
// gives 00 00 00 20 followed by only ten fill bytes, which is how the decoder tests make a field
// that claims more than it has.
Bytes fieldBytes(size_t declared, size_t present, uint8_t fill = 0x11) {
    // The length is four bytes, most significant first: 129 becomes 00 00 00 81.
    Bytes out{uint8_t(declared >> 24), uint8_t(declared >> 16), uint8_t(declared >> 8), uint8_t(declared)};
    out.insert(out.end(), present, fill);
    return out;
}
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}
// Uses fieldBytes for the prefix alone, with nothing present, then appends the text. "mac-1"
// becomes 00 00 00 05 and its five characters. The length counts bytes, not characters.
Bytes textBytes(const std::string& s) {
    return fieldBytes(s.size(), 0) + Bytes(s.begin(), s.end());
}

// The three binary fields have different fill values, so swapping the two 32-byte ones would
// change the encoding and fail the byte comparison.
Msg revealMessage(std::string id = "mac-1", std::string name = "Desk") {
    return Msg::pairReveal(Bytes(32, 1), Bytes(16, 2), Bytes(32, 3), std::move(id), std::move(name));
}

// Catches SecurityWireError only; another exception type escapes and fails the test. If decoding
// succeeds, the failure is recorded and a placeholder is returned so that the caller's loop can go
// on to its remaining cases.
SecurityWireError decodeErrorOf(const Bytes& bytes) {
    try {
        Msg::decode(bytes);
    } catch (const SecurityWireError& e) {
        return e;
    }
    ADD_FAILURE() << "decoded";
    return SecurityWireError::invalidValue("none");
}
// The encoding counterpart of decodeErrorOf, with the same placeholder when nothing is thrown.
SecurityWireError encodeError(const Msg& m) {
    try {
        m.encode();
    } catch (const SecurityWireError& e) {
        return e;
    }
    ADD_FAILURE() << "encoded";
    return SecurityWireError::invalidValue("none");
}

// Pins the wire format itself. A round trip would still pass if encoder and decoder changed in the
// same way; these literals would not.
TEST(SecurityHandshakeCodec, KnownBytes) {
    // The version takes two bytes, high byte first, so 1 is written as 00 01.
    EXPECT_EQ(Msg::negotiate(1).encode(), fshs({0x01, 0x00, 0x01}));
    EXPECT_EQ(Msg::complete().encode(), fshs({0x07}));
    EXPECT_EQ(Msg::pairSasConfirm(true).encode(), fshs({0x04, 0x01}));
    EXPECT_EQ(Msg::pairSasConfirm(false).encode(), fshs({0x04, 0x00}));
    EXPECT_EQ(Msg::failure(SecurityHandshakeFailure::rejectedByUser).encode(), fshs({0x08, 0x04}));
    EXPECT_EQ(Msg::pairCommit(Bytes(32, 9)).encode(), fshs({0x02}) + fieldBytes(32, 32, 9));
    EXPECT_EQ(Msg::sessionKeyAccept(Bytes(32, 7)).encode(), fshs({0x06}) + fieldBytes(32, 32, 7));
    // Fixes the field order of a reveal: key, nonce, fingerprint, machine ID, device name, each
    // with its own length prefix.
    EXPECT_EQ(revealMessage().encode(), cat({fshs({0x03}), fieldBytes(32, 32, 1), fieldBytes(16, 16, 2),
                                             fieldBytes(32, 32, 3), textBytes("mac-1"), textBytes("Desk")}));
}

TEST(SecurityHandshakeCodec, EveryMessageRoundTrips) {
    // Includes the ends of the allowed ranges: versions 0 and 0xFFFF, a 128-byte machine ID, and
    // device names of 255 and 0 bytes. The accented text checks that multi-byte UTF-8 comes back
    // unchanged.
    const Msg messages[] = {Msg::negotiate(0),
                            Msg::negotiate(0xFFFF),
                            Msg::pairCommit(Bytes(32, 4)),
                            revealMessage(),
                            revealMessage(std::string(128, 'm'), std::string(255, 'n')),
                            revealMessage("\xc3\xa9t\xc3\xa9", ""),
                            Msg::pairSasConfirm(true),
                            Msg::pairSasConfirm(false),
                            Msg::sessionKeyOffer(Bytes(32, 5)),
                            Msg::sessionKeyAccept(Bytes(32, 6)),
                            Msg::failure(SecurityHandshakeFailure::unsupportedVersion),
                            Msg::failure(SecurityHandshakeFailure::internalError),
                            Msg::complete()};
    for (const auto& m : messages) {
        SCOPED_TRACE(static_cast<int>(m.kind()));
        EXPECT_EQ(Msg::decode(m.encode()), m);
    }
    // The largest reveal stays within the message limit.
    EXPECT_EQ(revealMessage(std::string(128, 'm'), std::string(255, 'n')).encode().size(), 488u);
}

// Sizes are enforced by encode, not by the factory functions: the table below builds its bad
// messages outside any try block, so a factory that threw would end the test before the first
// case.
TEST(SecurityHandshakeCodec, RefusesToEncodeFieldsOfTheWrongSize) {
    struct Case {
        const char* what;
        Msg message;
        std::string expected;
    };
    // Fields are checked in wire order. In the "first bad field wins" case the key is valid while
    // nonce, fingerprint and machine ID are all wrong, and the nonce is the one reported.
    const Case cases[] = {
        {"commitment", Msg::pairCommit(Bytes(31, 0)), "invalid commitment length"},
        {"eph key", Msg::pairReveal(Bytes(33, 0), Bytes(16, 0), Bytes(32, 0), "m", ""),
         "invalid ephemeral public key length"},
        {"nonce", Msg::pairReveal(Bytes(32, 0), Bytes(15, 0), Bytes(32, 0), "m", ""), "invalid nonce length"},
        {"fingerprint", Msg::pairReveal(Bytes(32, 0), Bytes(16, 0), Bytes(0, 0), "m", ""),
         "invalid TLS fingerprint length"},
        {"first bad field wins", Msg::pairReveal(Bytes(32, 0), Bytes(1, 0), Bytes(1, 0), "", ""),
         "invalid nonce length"},
        {"empty machine ID", revealMessage(""), "machineID length"},
        {"129-byte machine ID", revealMessage(std::string(129, 'm')), "machineID length"},
        {"256-byte device name", revealMessage("m", std::string(256, 'n')), "deviceName length"},
        {"offer", Msg::sessionKeyOffer(Bytes(0, 0)), "invalid session offer public key length"},
        {"accept", Msg::sessionKeyAccept(Bytes(64, 0)), "invalid session accept public key length"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(encodeError(c.message), SecurityWireError::invalidValue(c.expected));
    }
}

// The expected errors also pin the order of the checks. The size limit comes before parsing: the
// last case has 5 + 508 = 513 bytes and must report the limit, not trailing bytes. Within a reveal
// each field is validated as soon as it is read, because several cases end right after the bad
// field and would otherwise report truncation.
TEST(SecurityHandshakeDecoder, RefusesMalformedMessages) {
    struct Case {
        const char* what;
        Bytes bytes;
        // Here truncated holds the bytes needed and the bytes available, so two magic bytes give
        // (4, 2). lengthOverflow holds the declared length and what is left to read.
        SecurityWireError expected;
    };
    // A wrong field length can fail in three ways. For a 32-byte commitment, a declared 33 exceeds
    // the read limit, 32 with ten bytes present is an overflow, and 31 with all its bytes present
    // is read and then refused by the exact-length check. In the UTF-8 cases, 0xFF can never occur
    // in valid text, and C3 C3 is a lead byte without its continuation byte.
    const Case cases[] = {
        {"empty", {}, SecurityWireError::truncated(4, 0)},
        {"short magic", {'F', 'S'}, SecurityWireError::truncated(4, 2)},
        {"bad magic",
         {'F', 'R', 'V', 'L', 1, 0, 1},
         SecurityWireError::invalidValue("bad security handshake magic")},
        {"no kind", fshs({}), SecurityWireError::truncated(1, 0)},
        {"unknown kind", fshs({0x09}), SecurityWireError::unknownTag(9)},
        {"kind 0", fshs({0x00}), SecurityWireError::unknownTag(0)},
        {"trailing", fshs({0x07, 0x00}),
         SecurityWireError::invalidValue("trailing security handshake bytes")},
        {"short version", fshs({0x01, 0x00}), SecurityWireError::truncated(2, 1)},
        {"commitment over limit", fshs({0x02}) + fieldBytes(33, 33),
         SecurityWireError::invalidValue("data length exceeds limit")},
        {"commitment short of its bytes", fshs({0x02}) + fieldBytes(32, 10),
         SecurityWireError::lengthOverflow(32, 10)},
        {"commitment too short", fshs({0x02}) + fieldBytes(31, 31),
         SecurityWireError::invalidValue("invalid commitment length")},
        {"commitment length cut", fshs({0x02, 0x00, 0x00}), SecurityWireError::truncated(4, 2)},
        {"reveal key", fshs({0x03}) + fieldBytes(31, 31),
         SecurityWireError::invalidValue("invalid ephemeral public key length")},
        {"reveal nonce", fshs({0x03}) + fieldBytes(32, 32) + fieldBytes(17, 17),
         SecurityWireError::invalidValue("data length exceeds limit")},
        {"reveal nonce short", fshs({0x03}) + fieldBytes(32, 32) + fieldBytes(8, 8),
         SecurityWireError::invalidValue("invalid nonce length")},
        {"reveal fingerprint", cat({fshs({0x03}), fieldBytes(32, 32), fieldBytes(16, 16), fieldBytes(0, 0)}),
         SecurityWireError::invalidValue("invalid TLS fingerprint length")},
        {"empty machine ID",
         cat({fshs({0x03}), fieldBytes(32, 32), fieldBytes(16, 16), fieldBytes(32, 32), fieldBytes(0, 0),
              fieldBytes(0, 0)}),
         SecurityWireError::invalidValue("empty machineID")},
        {"long machine ID",
         cat({fshs({0x03}), fieldBytes(32, 32), fieldBytes(16, 16), fieldBytes(32, 32),
              fieldBytes(129, 129)}),
         SecurityWireError::invalidValue("data length exceeds limit")},
        {"machine ID not UTF-8",
         cat({fshs({0x03}), fieldBytes(32, 32), fieldBytes(16, 16), fieldBytes(32, 32),
              fieldBytes(1, 1, 0xFF), fieldBytes(0, 0)}),
         SecurityWireError::invalidValue("invalid machineID UTF-8")},
        {"device name not UTF-8",
         cat({fshs({0x03}), fieldBytes(32, 32), fieldBytes(16, 16), fieldBytes(32, 32), textBytes("m"),
              fieldBytes(2, 2, 0xC3)}),
         SecurityWireError::invalidValue("invalid deviceName UTF-8")},
        {"device name missing",
         cat({fshs({0x03}), fieldBytes(32, 32), fieldBytes(16, 16), fieldBytes(32, 32), textBytes("m")}),
         SecurityWireError::truncated(4, 0)},
        {"confirm missing", fshs({0x04}), SecurityWireError::truncated(1, 0)},
        {"confirm 2", fshs({0x04, 0x02}),
         SecurityWireError::invalidValue("invalid SAS confirmation boolean")},
        {"offer", fshs({0x05}) + fieldBytes(16, 16),
         SecurityWireError::invalidValue("invalid session offer public key length")},
        {"accept", fshs({0x06}) + fieldBytes(0, 0),
         SecurityWireError::invalidValue("invalid session accept public key length")},
        {"failure missing", fshs({0x08}), SecurityWireError::truncated(1, 0)},
        {"failure 0", fshs({0x08, 0x00}),
         SecurityWireError::invalidValue("unknown security handshake failure")},
        {"failure 6", fshs({0x08, 0x06}),
         SecurityWireError::invalidValue("unknown security handshake failure")},
        {"over 512 bytes", fshs({0x07}) + Bytes(508, 0),
         SecurityWireError::invalidValue("security handshake message exceeds limit")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(decodeErrorOf(c.bytes), c.expected);
    }
    // A code between the refused 0 and 6 decodes, so the failure cases above are not passing
    // because every code is refused.
    EXPECT_EQ(Msg::decode(fshs({0x08, 0x04})), Msg::failure(SecurityHandshakeFailure::rejectedByUser));
}

// A frame is a four-byte big-endian length and then the payload. parseAt returns nullopt when more
// bytes are needed and throws only when the declared length exceeds the limit.
TEST(SecurityHandshakeDecoder, FramesParseOnlyWhenCompleteAndWithinTheLimit) {
    EXPECT_EQ(SecurityFrameCodec::frame(Bytes{1, 2, 3}), (Bytes{0, 0, 0, 3, 1, 2, 3}));
    EXPECT_EQ(SecurityFrameCodec::frameData(Bytes{}), (Bytes{0, 0, 0, 0}));
    // The bytes are 00 00 00 01 09, then 00 00 00 02 08 07: a frame of 5 bytes and one of 6.
    Bytes two = SecurityFrameCodec::frame(Bytes{9}) + SecurityFrameCodec::frame(Bytes{8, 7});
    auto first = SecurityFrameCodec::parseAt(two, 0, 512);
    // Stops the test here if nothing was parsed, since the next line dereferences the result.
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, (SecurityFrameCodec::Parsed{{9}, 5}));
    // The second member is the absolute offset after the frame, 5 + 6 = 11, not the frame's size,
    // so it can be passed straight back as the next start.
    EXPECT_EQ(*SecurityFrameCodec::parseAt(two, 5, 512), (SecurityFrameCodec::Parsed{{8, 7}, 11}));
    EXPECT_EQ(SecurityFrameCodec::parseAt(two, 11, 512), std::nullopt);
    EXPECT_EQ(SecurityFrameCodec::parseAt(two, 8, 512), std::nullopt);  // only 3 bytes left
    EXPECT_EQ(SecurityFrameCodec::parseAt(Bytes{0, 0, 0, 5, 1}, 0, 512), std::nullopt);
    // The prefix 00 00 02 00 declares 512. That equals the limit, so the parser waits for the
    // payload; with a limit of 511 the same four bytes throw.
    EXPECT_EQ(SecurityFrameCodec::parseAt(Bytes{0, 0, 2, 0}, 0, 512), std::nullopt);
    EXPECT_THROW(SecurityFrameCodec::parseAt(Bytes{0, 0, 2, 0}, 0, 511), SecurityFrameError);
    // A start beyond the end counts as having no data yet and is not an error.
    EXPECT_EQ(SecurityFrameCodec::parseAt(two, 99, 512), std::nullopt);
}

TEST(SecurityHandshakeDecoder, StreamDecoderDeliversWholeMessagesInOrder) {
    SecurityHandshakeStreamDecoder decoder;
    Bytes both = SecurityFrameCodec::frame(Msg::negotiate(1).encode()) +
                 SecurityFrameCodec::frame(Msg::complete().encode());
    EXPECT_EQ(decoder.append(both), (std::vector<Msg>{Msg::negotiate(1), Msg::complete()}));
    EXPECT_EQ(decoder.bufferedBytes(), 0u);

    Bytes frame = SecurityFrameCodec::frame(revealMessage().encode());
    // The cuts fall inside the length prefix, exactly after it, and inside the key, which occupies
    // bytes 13 to 44 of this 118-byte frame.
    for (size_t cut : {size_t{1}, size_t{4}, size_t{30}}) {
        SCOPED_TRACE(cut);
        SecurityHandshakeStreamDecoder d;
        EXPECT_TRUE(d.append(ByteView(frame).first(cut)).empty());
        EXPECT_EQ(d.bufferedBytes(), cut);
        EXPECT_EQ(d.append(ByteView(frame).subspan(cut)), std::vector<Msg>{revealMessage()});
        EXPECT_EQ(d.bufferedBytes(), 0u);
    }
    // A whole frame followed by the start of the next keeps only the start.
    SecurityHandshakeStreamDecoder d;
    // The complete message frames to 4 + 5 = 9 bytes, so the two zeros are an unfinished prefix
    // that must stay buffered.
    Bytes partial = SecurityFrameCodec::frame(Msg::complete().encode()) + Bytes{0, 0};
    EXPECT_EQ(d.append(partial).size(), 1u);
    EXPECT_EQ(d.bufferedBytes(), 2u);
}

// Refusing on the prefix alone means an oversized payload never has to be collected first.
TEST(SecurityHandshakeDecoder, StreamDecoderRefusesOversizedFramesFromTheirPrefix) {
    SecurityHandshakeStreamDecoder d;
    EXPECT_THROW(d.append(Bytes{0, 0, 0x02, 0x01}), SecurityFrameError);  // 513, nothing after it yet
    SecurityHandshakeStreamDecoder exact;
    EXPECT_TRUE(exact.append(Bytes{0, 0, 0x02, 0x00}).empty());  // 512 is allowed: wait for it
    // The second frame is well formed but its one-byte payload is no message, so the error is a
    // wire error, not a frame error. The valid message before it is not returned either, because
    // the whole append call throws.
    SecurityHandshakeStreamDecoder bad;
    EXPECT_THROW(
        bad.append(SecurityFrameCodec::frame(Msg::complete().encode()) + SecurityFrameCodec::frame(Bytes{1})),
        SecurityWireError);
}

TEST(SecurityHandshakeFuzz, MutatedStreamsNeverCrash) {
    // The fixed seed lets a failing round be repeated with the same build.
    std::mt19937 rng(20261216);
    const Bytes seeds[] = {
        SecurityFrameCodec::frame(revealMessage().encode()) +
            SecurityFrameCodec::frame(Msg::pairCommit(Bytes(32, 3)).encode()),
        SecurityFrameCodec::frame(Msg::negotiate(1).encode()) +
            SecurityFrameCodec::frame(Msg::pairSasConfirm(true).encode()),
        SecurityFrameCodec::frame(Msg::failure(SecurityHandshakeFailure::malformedMessage).encode()),
    };
    int decoded = 0;
    for (int i = 0; i < 4000; ++i) {
        Bytes input = seeds[i % 3];
        // One to four edits. The shortest seed is 10 bytes long, so even four deletions leave
        // input and the modulo by its size never divides by zero.
        const int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            switch (rng() % 3) {
                case 0:
                    input[rng() % input.size()] = static_cast<uint8_t>(rng());
                    break;
                case 1:
                    input.insert(input.begin() + static_cast<long>(rng() % input.size()),
                                 static_cast<uint8_t>(rng()));
                    break;
                default:
                    if (input.size() > 1)
                        input.erase(input.begin() + static_cast<long>(rng() % input.size()));
            }
        }
        SecurityHandshakeStreamDecoder decoder;
        size_t at = 0;
        // Both codec error types are normal outcomes and end the round; another exception type
        // would escape and fail the test.
        try {
            while (at < input.size()) {
                // Chunks of 1 to 64 bytes, cut to what remains, make frame boundaries fall at
                // arbitrary points within and between appends.
                size_t n = std::min<size_t>(1 + rng() % 64, input.size() - at);
                for (const auto& m : decoder.append(ByteView(input).subspan(at, n))) {
                    EXPECT_EQ(Msg::decode(m.encode()), m);
                    ++decoded;
                }
                at += n;
            }
        } catch (const SecurityWireError&) {
        } catch (const SecurityFrameError&) {
        }
        // An unfinished frame within the limit is at most 4 + 511 = 515 bytes, and one more chunk
        // makes 579, so 600 holds even when append throws with its input still buffered.
        EXPECT_LE(decoder.bufferedBytes(), 600u);
    }
    // Without this, the test would also pass if every mutated stream were refused.
    EXPECT_GT(decoded, 0);
}

}  // namespace
}  // namespace ferrovel
