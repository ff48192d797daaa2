#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "FerrovelCore/Codec/BinaryWriter.h"
#include "FerrovelSecurityTransport/Handshake/SealedDatagram.h"
#include "platform/CryptoKit/Crypto.h"

namespace ferrovel {
namespace {

SealedDatagramKey keyOf(uint8_t seed) {
    SealedDatagramKey key{};
    for (size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<uint8_t>(seed + i * 7);
    return key;
}

// The layout, spelled out independently: header, then the one-shot cipher with the header as nonce
// and authenticated data.
Bytes expectedDatagram(const SealedDatagramKey& key, ByteView plaintext, uint32_t epoch, uint64_t sequence) {
    BinaryWriter writer;
    writer.writeUInt32(epoch);
    writer.writeUInt64(sequence);
    Bytes out = writer.take();
    const Bytes header = out;
    const Bytes sealed = platform::chacha20poly1305::seal(key, header, plaintext, header);
    out.insert(out.end(), sealed.begin(), sealed.end());
    return out;
}

TEST(SealedDatagramCipher, KeptContextsSealTheLayoutAndSurviveCopyMoveAndRekey) {
    SealedDatagramSealer sealer(keyOf(1));
    SealedDatagramOpener opener(keyOf(1));
    const Bytes plaintext(64, 0x5A);
    for (uint64_t sequence : {uint64_t{0}, uint64_t{1}, uint64_t{0x0102030405060708}, UINT64_MAX}) {
        SCOPED_TRACE(sequence);
        const Bytes sealed = sealer.seal(plaintext, 0xA1B2C3D4, sequence);
        EXPECT_EQ(sealed, expectedDatagram(keyOf(1), plaintext, 0xA1B2C3D4, sequence));
        SealedDatagramOpener::Opened opened;
        ASSERT_EQ(opener.open(sealed, opened), SealedDatagramOpener::Outcome::opened);
        EXPECT_EQ(opened.epoch, 0xA1B2C3D4u);
        EXPECT_EQ(opened.sequence, sequence);
        EXPECT_EQ(opened.plaintext, plaintext);
    }

    // A copy keys its own context; the original keeps working after the copy is re-keyed.
    SealedDatagramSealer copy = sealer;
    copy.rekey(keyOf(2));
    EXPECT_EQ(copy.key(), keyOf(2));
    EXPECT_EQ(sealer.seal(plaintext, 1, 2), expectedDatagram(keyOf(1), plaintext, 1, 2));
    EXPECT_EQ(copy.seal(plaintext, 1, 2), expectedDatagram(keyOf(2), plaintext, 1, 2));

    SealedDatagramOpener::Opened untouched{9, 9, {}};
    EXPECT_EQ(opener.open(copy.seal(plaintext, 1, 2), untouched),
              SealedDatagramOpener::Outcome::authenticationFailed);
    EXPECT_EQ(untouched.epoch, 9u);
    opener.rekey(keyOf(2));
    EXPECT_EQ(opener.open(copy.seal(plaintext, 1, 3), untouched), SealedDatagramOpener::Outcome::opened);

    EXPECT_EQ(opener.open(Bytes(27), untouched), SealedDatagramOpener::Outcome::malformed);
    EXPECT_EQ(SealedDatagramOpener().open(copy.seal({}, 1, 4), untouched),
              SealedDatagramOpener::Outcome::authenticationFailed);

    // Into a kept buffer: the same datagram whatever the buffer held or how large it was before, and
    // no new memory once it has room.
    Bytes kept(300, 0xEE);
    const uint8_t* keptMemory = kept.data();
    for (size_t length : {size_t{100}, size_t{0}, size_t{64}, size_t{1}}) {
        SCOPED_TRACE(length);
        const Bytes message(length, static_cast<uint8_t>(length));
        sealer.seal(message, 7, length, kept);
        EXPECT_EQ(kept, expectedDatagram(keyOf(1), message, 7, length));
        EXPECT_EQ(kept.data(), keptMemory);
    }

    SealedDatagramSealer moved = std::move(sealer);
    EXPECT_EQ(moved.seal(plaintext, 1, 5), expectedDatagram(keyOf(1), plaintext, 1, 5));
    EXPECT_THROW(sealer.seal(plaintext, 1, 6), platform::CryptoError);  // NOLINT: moved-from on purpose
}

// One sealer and one opener shared by several threads: every datagram opens to what was sealed.
TEST(SealedDatagramCipher, SharedBetweenThreads) {
    const SealedDatagramSealer sealer(keyOf(3));
    const SealedDatagramOpener opener(keyOf(3));
    std::vector<std::thread> threads;
    std::vector<int> failures(4, 0);
    for (uint32_t t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (uint64_t i = 0; i < 2000; ++i) {
                const Bytes plaintext(static_cast<size_t>(i % 97), static_cast<uint8_t>(t));
                SealedDatagramOpener::Opened opened;
                if (opener.open(sealer.seal(plaintext, t, i), opened) !=
                        SealedDatagramOpener::Outcome::opened ||
                    opened.plaintext != plaintext || opened.epoch != t || opened.sequence != i) {
                    ++failures[t];
                }
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failures, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace ferrovel
