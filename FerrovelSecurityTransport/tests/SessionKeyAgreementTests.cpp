/*
 * Runs a key agreement between two in-process sides and checks the sealers and openers that come
 * out of it. One side makes an offer, the other accepts its public key, and the first completes
 * with the response; each then seals with a key that only the other side's opener holds. Further
 * tests cover refused keys, the epoch and sequence header, tampering, nonce exhaustion and
 * concurrent sealing.
 */
#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <thread>

#include "FerrovelSecurityTransport/Handshake/SessionKeyAgreement.h"

namespace ferrovel {
namespace {

// The fallback return equals a kind that some tests expect, so the recorded failure, not the
// returned value, is what exposes a call that did not throw.
SessionCryptoError::Kind errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const SessionCryptoError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "no SessionCryptoError";
    return SessionCryptoError::Kind::invalidPublicKey;
}

struct Agreed {
    SecuritySessionContext initiator;
    SecuritySessionContext responder;
};
// The order is fixed: accept needs the offer's public key, and complete needs both the original
// offer and the response to it.
Agreed agree() {
    auto offer = SessionKeyAgreement::makeOffer();
    auto accepted = SessionKeyAgreement::accept(offer.ephemeralPublicKey);
    return {SessionKeyAgreement::complete(offer, accepted.responsePublicKey), accepted.context};
}

TEST(SessionKeyAgreement, BothSidesGetCrossedKeys) {
    auto [initiator, responder] = agree();
    const Bytes hello{'h', 'i'};
    auto sealed = initiator.sealer->seal(hello);
    EXPECT_EQ(responder.opener.open(sealed).plaintext, hello);
    auto back = responder.sealer->seal(Bytes{1, 2, 3});
    EXPECT_EQ(initiator.opener.open(back).plaintext, (Bytes{1, 2, 3}));
    // A side cannot open what it sealed itself: the directions have different keys.
    EXPECT_EQ(errorOf([&] { initiator.opener.open(initiator.sealer->seal(hello)); }),
              SessionCryptoError::Kind::authenticationFailed);
    EXPECT_NE(initiator.opener.key(), responder.opener.key());
    // Another agreement gives other keys.
    EXPECT_NE(agree().initiator.opener.key(), initiator.opener.key());
}

TEST(SessionKeyAgreement, RefusesPublicKeysOfTheWrongForm) {
    auto offer = SessionKeyAgreement::makeOffer();
    EXPECT_EQ(offer.ephemeralPublicKey.size(), 32u);
    // The last key has the right length but is all zeros, so a length check alone would not refuse
    // it. A trace showing 32 means that case.
    for (const Bytes& bad : {Bytes(31, 1), Bytes(33, 1), Bytes{}, Bytes(32, 0)}) {
        SCOPED_TRACE(bad.size());
        EXPECT_EQ(errorOf([&] { SessionKeyAgreement::accept(bad); }),
                  SessionCryptoError::Kind::invalidPublicKey);
        EXPECT_EQ(errorOf([&] { SessionKeyAgreement::complete(offer, bad); }),
                  SessionCryptoError::Kind::invalidPublicKey);
    }
}

TEST(SessionKeyAgreement, LabelsAreDistinct32ByteTexts) {
    EXPECT_EQ(SessionKeyAgreement::initiatorToResponderLabel.size(), 32u);
    EXPECT_EQ(SessionKeyAgreement::responderToInitiatorLabel.size(), 32u);
    EXPECT_NE(SessionKeyAgreement::initiatorToResponderLabel, SessionKeyAgreement::responderToInitiatorLabel);
}

TEST(SessionKeyAgreement, SealedMessagesCarryEpochAndSequence) {
    auto [initiator, responder] = agree();
    auto first = initiator.sealer->seal({});
    // 28 bytes is the size for an empty plaintext: a 12-byte header plus 16 more. Five bytes of
    // plaintext therefore give 33.
    ASSERT_EQ(first.size(), 28u);
    EXPECT_EQ(Bytes(first.begin(), first.begin() + 12), Bytes(12, 0));
    auto second = initiator.sealer->seal(Bytes(5, 9));
    ASSERT_EQ(second.size(), 33u);
    // Sequence 1 appears in the last header byte, so the number is stored with its most
    // significant byte first.
    Bytes header(11, 0);
    header.push_back(1);
    EXPECT_EQ(Bytes(second.begin(), second.begin() + 12), header);
    auto opened = responder.opener.open(second);
    EXPECT_EQ(opened.epoch, 0u);
    EXPECT_EQ(opened.sequence, 1u);
    // The opener keeps no window: the same message opens twice.
    EXPECT_EQ(responder.opener.open(second), opened);

    // Flips one bit in each byte in turn, header included, so a changed epoch or sequence is
    // refused just like changed ciphertext.
    for (size_t i = 0; i < second.size(); ++i) {
        auto tampered = second;
        tampered[i] ^= 0x40;
        EXPECT_EQ(errorOf([&] { responder.opener.open(tampered); }),
                  SessionCryptoError::Kind::authenticationFailed)
            << i;
    }
    // 27 bytes is below the 28-byte minimum and counts as malformed; 28 zeros pass the length
    // check and fail authentication instead.
    EXPECT_EQ(errorOf([&] { responder.opener.open(Bytes(27, 0)); }),
              SessionCryptoError::Kind::malformedCiphertext);
    EXPECT_EQ(errorOf([&] { responder.opener.open(Bytes(28, 0)); }),
              SessionCryptoError::Kind::authenticationFailed);
}

TEST(SessionKeyAgreement, NonceSequenceRollsIntoTheNextEpochAndThenRunsOut) {
    constexpr uint64_t maxSeq = std::numeric_limits<uint64_t>::max();
    constexpr uint32_t maxEpoch = std::numeric_limits<uint32_t>::max();
    // next returns the current position and then advances. From max - 1 the calls give (7, max -
    // 1), (7, max) and (8, 0).
    SessionNonceSequence s{7, maxSeq - 1, false};
    auto a = s.next();
    auto b = s.next();
    auto c = s.next();
    EXPECT_EQ(std::make_pair(a.epoch, a.sequence), std::make_pair(7u, maxSeq - 1));
    EXPECT_EQ(std::make_pair(b.epoch, b.sequence), std::make_pair(7u, maxSeq));
    EXPECT_EQ(std::make_pair(c.epoch, c.sequence), std::make_pair(8u, uint64_t{0}));

    SessionKey key{};
    key[0] = 1;
    // Starts at the very last nonce, which must still work once. After it the sealer has to refuse
    // instead of wrapping to an earlier nonce under the same key.
    SessionAEADSealer sealer(key, SessionNonceSequence{maxEpoch, maxSeq, false});
    auto last = sealer.seal(Bytes{1});
    EXPECT_EQ(SessionAEADOpener{key}.open(last).epoch, maxEpoch);
    EXPECT_EQ(SessionAEADOpener{key}.open(last).sequence, maxSeq);
    EXPECT_EQ(errorOf([&] { sealer.seal(Bytes{1}); }), SessionCryptoError::Kind::nonceExhausted);
    // An empty plaintext needs a nonce too, and the exhausted state lasts beyond the first
    // refusal.
    EXPECT_EQ(errorOf([&] { sealer.seal(Bytes{}); }), SessionCryptoError::Kind::nonceExhausted);
}

TEST(SessionKeyAgreement, ASharedSealerNeverReusesANonce) {
    auto [initiator, responder] = agree();
    // Sized before the threads start, so each thread appends to its own list without a lock and
    // the sealer is the only object they contend for.
    std::vector<std::vector<Bytes>> sealed(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i)
                sealed[t].push_back(initiator.sealer->seal(Bytes{uint8_t(t)}));
        });
    for (auto& th : threads)
        th.join();
    std::set<uint64_t> sequences;
    for (auto& list : sealed)
        for (auto& m : list)
            sequences.insert(responder.opener.open(m).sequence);
    // 4 × 200 = 800 distinct numbers with 799 as the largest means exactly 0 to 799: no repeats
    // and no gaps.
    EXPECT_EQ(sequences.size(), 800u);
    EXPECT_EQ(*sequences.rbegin(), 799u);
}

}  // namespace
}  // namespace ferrovel
