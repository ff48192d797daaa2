/*
 * Follows a motion datagram from key agreement to admission. An offer and an acceptance give two
 * sides mirrored keys, a sealer turns plaintext, epoch and sequence into bytes, an opener recovers
 * them, and a replay window decides whether that epoch and sequence may be used. Fixed vectors pin
 * the derived keys and the sealed bytes, while the other tests use fresh keys and check properties
 * such as one-way opening and refusal of damage. A receiver has to open first and admit second,
 * because the window works on numbers that only a successful open vouches for. The last test
 * covers the separate one-byte kind prefix of reliable-fast datagrams.
 */
#include <gtest/gtest.h>

#include <random>

#include "FerrovelCore/Codec/WireError.h"
#include "FerrovelNet/Motion/DatagramReplayWindow.h"
#include "FerrovelNet/Motion/MotionKeys.h"
#include "FerrovelNet/Motion/ReliableFastDatagram.h"

namespace ferrovel {
namespace {

// Reads two digits at a time, so "5189" gives 0x51, 0x89. A trailing odd digit is ignored, because
// the loop needs a full pair, and std::stoi throws on a pair that doesn't start with a number.
Bytes fromHex(std::string_view hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

// The copy has no length check: the text must decode to no more bytes than a Key holds. Shorter
// text leaves zeros at the end, since the key is value-initialised.
MotionKeys::Key keyFromHex(std::string_view hex) {
    auto bytes = fromHex(hex);
    MotionKeys::Key key{};
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return key;
}

// Both sides of one agreement.
struct AgreedLink {
    SessionKeyNegotiation::Completion initiator;
    SessionKeyNegotiation::Acceptance responder;
};

// Runs the exchange in its required order: the offer's public key goes into accept, and the
// acceptance's public key comes back into complete together with the private key kept from the
// offer. Only public keys travel in the messages.
AgreedLink agree() {
    auto offer = SessionKeyNegotiation::makeOffer();
    const auto* offered = offer.message.as<control::SessionKeyOffer>();
    EXPECT_TRUE(offered);
    auto acceptance = SessionKeyNegotiation::accept(offered->ephPublicKey);
    const auto* accepted = acceptance.message.as<control::SessionKeyAccept>();
    EXPECT_TRUE(accepted);
    auto completion = SessionKeyNegotiation::complete(offer.privateKey, accepted->ephPublicKey);
    return {completion, acceptance};
}

// What one side sends with, the other must receive with, in both key sets. The inequalities matter
// too: if the two directions shared a key, a side could open its own datagrams.
TEST(SessionKeyNegotiation, BothSidesAgreeOnMirroredKeys) {
    const auto link = agree();
    EXPECT_EQ(link.initiator.keys.sendKey, link.responder.keys.recvKey);
    EXPECT_EQ(link.initiator.keys.recvKey, link.responder.keys.sendKey);
    EXPECT_EQ(link.initiator.reliableFastKeys.sendKey, link.responder.reliableFastKeys.recvKey);
    EXPECT_EQ(link.initiator.reliableFastKeys.recvKey, link.responder.reliableFastKeys.sendKey);
    EXPECT_NE(link.initiator.keys.sendKey, link.initiator.keys.recvKey);
    EXPECT_NE(link.initiator.keys.sendKey, link.initiator.reliableFastKeys.sendKey);
    // Every agreement gives new keys.
    EXPECT_NE(agree().initiator.keys, link.initiator.keys);
}

TEST(SessionKeyNegotiation, DerivesTheKnownKeys) {
    // HKDF-SHA256 of the secret 00..1f, salt = first 16 bytes of SHA-256(offer 11.. || accept 22..).
    Bytes secret(32);
    for (int i = 0; i < 32; ++i)
        secret[i] = static_cast<uint8_t>(i);
    // The salt hashes the offer's key before the acceptance's key, so both sides must pass them in
    // that order or they end up with different keys.
    const Bytes salt = SessionKeyNegotiation::salt(Bytes(32, 0x11), Bytes(32, 0x22));
    EXPECT_EQ(salt, fromHex("5189c77d29fe5d546a045ec469868527"));
    const auto a2b = keyFromHex("c3a919d205c73f0e98cbbcbc9a87806dd57a051b71c58f43e9bd7a1031e551b3");
    const auto b2a = keyFromHex("126fbcf8ca549051921d0e63af8ccb0da368ff7b8b12ad5888446780f5ee6bb3");
    const auto ra2b = keyFromHex("2efdbe6cae999ca6201e05785739c22712e1946e5b428d1d990038102e0ae8a5");
    const auto rb2a = keyFromHex("8797205ca94aee58a91963eda6fe342d4e8259ae8139e0a2d2e354d4d0c2da10");
    // The flag only swaps the roles: true puts a2b in the sending place and b2a in the receiving
    // place, false the reverse. The reliable-fast pair comes from the same secret and salt but has
    // different keys.
    EXPECT_EQ(MotionKeys::derive(secret, salt, true), (MotionKeys{a2b, b2a}));
    EXPECT_EQ(MotionKeys::derive(secret, salt, false), (MotionKeys{b2a, a2b}));
    EXPECT_EQ(MotionKeys::deriveReliableFast(secret, salt, true), (MotionKeys{ra2b, rb2a}));
    EXPECT_EQ(MotionKeys::deriveReliableFast(secret, salt, false), (MotionKeys{rb2a, ra2b}));
}

// Lengths one below and one above 32 are refused, and complete applies the same refusals as
// accept, so neither side can finish with a bad peer key.
TEST(SessionKeyNegotiation, RefusesKeysThatAreNotX25519) {
    auto offer = SessionKeyNegotiation::makeOffer();
    EXPECT_THROW(SessionKeyNegotiation::accept(Bytes(31, 9)), SessionKeyError);
    EXPECT_THROW(SessionKeyNegotiation::accept(Bytes(33, 9)), SessionKeyError);
    // The all-zero point gives the all-zero secret: no agreement.
    EXPECT_THROW(SessionKeyNegotiation::accept(Bytes(32, 0)), SessionKeyError);
    EXPECT_THROW(SessionKeyNegotiation::complete(offer.privateKey, Bytes{}), SessionKeyError);
    EXPECT_THROW(SessionKeyNegotiation::complete(offer.privateKey, Bytes(32, 0)), SessionKeyError);
}

// The sealed bytes begin with the epoch in four big-endian bytes (00000007) and the sequence in
// eight (0102030405060708). The other 25 are 9 for the plaintext and 16 of overhead, 37 in total.
// A change here breaks peers that still use the old layout.
TEST(SealedDatagramCodec, SealsToTheKnownBytes) {
    const auto a2b = keyFromHex("c3a919d205c73f0e98cbbcbc9a87806dd57a051b71c58f43e9bd7a1031e551b3");
    const MotionSealer sealer{MotionKeys{a2b, {}}};
    const Bytes plaintext = fromHex("01deadbeefcafef00d");
    const Bytes sealed = sealer.seal(plaintext, 7, 0x0102030405060708);
    EXPECT_EQ(sealed, fromHex("000000070102030405060708e0bb34ab58f51505718b756f15e70743d281e89a000aef5100"));
    // The key moves from the first place to the second, because a sealer uses the sending half of
    // a pair and an opener the receiving half.
    const MotionOpener opener{MotionKeys{{}, a2b}};
    EXPECT_EQ(opener.open(sealed), (MotionOpener::Opened{7, 0x0102030405060708, plaintext}));
}

TEST(SealedDatagramCodec, OpensOnlyOnTheOtherSideWithTheRightDirectionKey) {
    const auto link = agree();
    const MotionSealer initiatorSealer{link.initiator.keys};
    const MotionOpener responderOpener{link.responder.keys};
    const MotionOpener initiatorOpener{link.initiator.keys};
    const MotionOpener responderReliableOpener{link.responder.reliableFastKeys};

    const Bytes sealed = initiatorSealer.seal(Bytes{0, 1, 2, 3}, 1, 42);
    EXPECT_EQ(sealed.size(), 4u + 28u);
    EXPECT_EQ(responderOpener.open(sealed).plaintext, (Bytes{0, 1, 2, 3}));
    struct Case {
        const char* what;
        // A reference, so the openers declared above must outlive the table.
        const MotionOpener& opener;
    };
    const Case wrong[] = {{"the sealing side itself", initiatorOpener},
                          {"the other key set", responderReliableOpener}};
    for (const auto& c : wrong) {
        SCOPED_TRACE(c.what);
        try {
            c.opener.open(sealed);
            // FAIL returns from the test without throwing, so the catch below can't swallow it.
            FAIL() << "opened";
        } catch (const MotionCryptoError& e) {
            EXPECT_EQ(e.kind(), MotionCryptoError::Kind::openFailed);
        }
    }
    // And the other direction.
    const Bytes back = MotionSealer{link.responder.keys}.seal(Bytes{9}, 1, 1);
    EXPECT_EQ(initiatorOpener.open(back).plaintext, Bytes{9});
    EXPECT_THROW(responderOpener.open(back), MotionCryptoError);
}

// An empty plaintext still costs 12 header bytes and 16 of overhead, so 28 is the shortest valid
// datagram. At 27 the opener reports malformed rather than openFailed: the length alone rules it
// out.
TEST(SealedDatagramCodec, EmptyPlaintextAndTheMinimumLength) {
    const auto link = agree();
    const Bytes sealed = MotionSealer{link.initiator.keys}.seal(Bytes{}, 3, 4);
    ASSERT_EQ(sealed.size(), 28u);
    EXPECT_EQ(MotionOpener{link.responder.keys}.open(sealed), (MotionOpener::Opened{3, 4, {}}));
    try {
        MotionOpener{link.responder.keys}.open(ByteView(sealed).first(27));
        FAIL() << "opened";
    } catch (const MotionCryptoError& e) {
        EXPECT_EQ(e.kind(), MotionCryptoError::Kind::malformed);
    }
    EXPECT_THROW(MotionOpener{link.responder.keys}.open(Bytes{}), MotionCryptoError);
}

// Covers 48 bytes, or 384 single-bit changes, header included, so a changed epoch or sequence is
// noticed as well as changed content. The length stays valid, which is why the kind must be
// openFailed and not malformed.
TEST(SealedDatagramCodec, EveryFlippedBitFailsToOpen) {
    const auto link = agree();
    const MotionOpener opener{link.responder.keys};
    const Bytes sealed = MotionSealer{link.initiator.keys}.seal(Bytes(20, 0x5A), 9, 77);
    for (size_t bit = 0; bit < sealed.size() * 8; ++bit) {
        Bytes damaged = sealed;
        // Bit 13, for example, is byte 1 with mask 0x20.
        damaged[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        try {
            opener.open(damaged);
            FAIL() << "bit " << bit << " went unnoticed";
        } catch (const MotionCryptoError& e) {
            ASSERT_EQ(e.kind(), MotionCryptoError::Kind::openFailed) << "bit " << bit;
        }
    }
}

TEST(SealedDatagramFuzz, RandomInputNeverOpens) {
    const auto link = agree();
    const MotionOpener opener{link.responder.keys};
    // A fixed seed makes a failing input repeatable. Lengths run from 0 to 119, so some inputs are
    // below the 28-byte minimum and others reach the key check; either kind of MotionCryptoError
    // passes.
    std::mt19937 rng(99);
    for (int i = 0; i < 3000; ++i) {
        Bytes junk(rng() % 120);
        for (auto& b : junk)
            b = static_cast<uint8_t>(rng());
        EXPECT_THROW(opener.open(junk), MotionCryptoError);
    }
}

TEST(DatagramReplayWindow, StartsEmpty) {
    const DatagramReplayWindow window;
    EXPECT_FALSE(window.epoch);
    EXPECT_EQ(window.highest, 0u);
    EXPECT_EQ(window.seen.size(), 16u);
    for (auto word : window.seen)
        EXPECT_EQ(word, 0u);
    EXPECT_EQ(DatagramReplayWindow::size, 1024u);
}

// Order within the window doesn't matter, only distance from the highest sequence and whether the
// number was seen: 3 is admitted after 5, once. After 1029, the oldest number still accepted is 6.
TEST(DatagramReplayWindow, AdmitsEachSequenceOnceWithinTheNewest1024) {
    DatagramReplayWindow w;
    EXPECT_TRUE(w.admit(1, 5));
    EXPECT_FALSE(w.admit(1, 5));
    EXPECT_TRUE(w.admit(1, 3));
    EXPECT_FALSE(w.admit(1, 3));
    EXPECT_TRUE(w.admit(1, 1029));
    EXPECT_FALSE(w.admit(1, 5));  // 1024 behind: too old
    EXPECT_TRUE(w.admit(1, 6));   // 1023 behind and never seen
    EXPECT_FALSE(w.admit(1, 6));
    EXPECT_FALSE(w.admit(1, 1029));

    const auto before = w;
    EXPECT_FALSE(w.admit(1, 2));
    EXPECT_EQ(w, before);  // a refusal changes nothing
}

// Marks live at sequence modulo 1024, so a bit must be cleared before a later sequence reuses it.
// Going from 10 to 2010 passes more than a whole window, which leaves just bit 986 set.
TEST(DatagramReplayWindow, AJumpForgetsSkippedMarks) {
    DatagramReplayWindow far;
    for (uint64_t s = 1; s <= 10; ++s)
        EXPECT_TRUE(far.admit(4, s));
    EXPECT_TRUE(far.admit(4, 2010));
    for (uint64_t bit = 0; bit < 1024; ++bit)
        EXPECT_EQ(far.isMarked(bit), bit == 2010 % 1024) << bit;
    EXPECT_TRUE(far.admit(4, 1034));  // shares 10's bit, which the jump cleared

    // A shorter jump clears exactly the bits of the skipped sequences.
    DatagramReplayWindow near;
    for (uint64_t s = 1; s <= 10; ++s)
        EXPECT_TRUE(near.admit(4, s));
    // Skips 11 to 1029, clearing bits 11 to 1023 and 0 to 5, then marks 1030 at bit 6. The mark
    // for 7 survives.
    EXPECT_TRUE(near.admit(4, 1030));
    EXPECT_FALSE(near.admit(4, 7));    // still inside the window and seen
    EXPECT_FALSE(near.admit(4, 6));    // 1024 behind
    EXPECT_TRUE(near.admit(4, 1025));  // its bit belonged to 1 and was cleared
}

// Epoch 2 starts its sequences afresh, so 7 is admitted although epoch 1 had reached 500. Going
// back to epoch 1 is refused even for 501, which was never used.
TEST(DatagramReplayWindow, ANewerEpochRestartsAndOlderEpochsAreRefused) {
    DatagramReplayWindow w;
    EXPECT_TRUE(w.admit(1, 500));
    EXPECT_TRUE(w.admit(2, 7));
    EXPECT_EQ(w.epoch, 2u);
    EXPECT_EQ(w.highest, 7u);
    EXPECT_FALSE(w.isMarked(500));
    EXPECT_FALSE(w.admit(1, 501));
    EXPECT_FALSE(w.admit(2, 7));
    EXPECT_TRUE(w.admit(2, 3));
}

TEST(DatagramReplayWindow, ReplayedAndReorderedSealedDatagrams) {
    // What a receiver does: open, then admit.
    const auto link = agree();
    const MotionSealer sealer{link.initiator.keys};
    const MotionOpener opener{link.responder.keys};
    DatagramReplayWindow window;
    auto receive = [&](const Bytes& datagram) {
        // Opening throws on a damaged datagram, so admit is not reached and a corrupted sequence
        // can't move the window.
        auto opened = opener.open(datagram);
        return window.admit(opened.epoch, opened.sequence);
    };
    std::vector<Bytes> sent;
    // The content byte wraps at 256, so sequence 300 carries 44; the sequence is what tells these
    // datagrams apart.
    for (uint64_t s = 0; s < 1100; ++s)
        sent.push_back(sealer.seal(Bytes{0, static_cast<uint8_t>(s)}, 1, s));
    EXPECT_TRUE(receive(sent[1]));
    EXPECT_TRUE(receive(sent[0]));   // reordered within the window
    EXPECT_FALSE(receive(sent[1]));  // replayed
    EXPECT_TRUE(receive(sent[1099]));
    EXPECT_FALSE(receive(sent[2]));  // reordered beyond the window
    EXPECT_TRUE(receive(sent[1098]));
}

// The encoding is one kind byte followed by the frame's own encoding. Decoding checks for
// emptiness, then the kind, then the frame, and each stage fails with a distinguishable error.
TEST(ReliableFastDatagramDecoder, RoundTripAndRefusals) {
    ReliableInputFrame frame{11, 22, 3, -4, 5, Bytes{1, 2, 3}};
    const Bytes encoded = ReliableFastDatagram::encode(frame);
    EXPECT_EQ(encoded[0], ReliableFastDatagramKind::value);
    EXPECT_EQ(Bytes(encoded.begin() + 1, encoded.end()), frame.encode());
    EXPECT_EQ(ReliableFastDatagram::decode(encoded), frame);

    try {
        ReliableFastDatagram::decode(Bytes{});
        FAIL();
    } catch (const ReliableFastDatagramError& e) {
        EXPECT_EQ(e, ReliableFastDatagramError::empty());
    }
    try {
        ReliableFastDatagram::decode(Bytes{0, 1, 2});
        FAIL();
    } catch (const ReliableFastDatagramError& e) {
        EXPECT_EQ(e.kind(), ReliableFastDatagramError::Kind::wrongKind);
        EXPECT_EQ(e.found(), 0);
    }
    // The frame decoder's own error passes through.
    EXPECT_THROW(ReliableFastDatagram::decode(Bytes{2, 0, 0}), WireError);
}

}  // namespace
}  // namespace ferrovel
