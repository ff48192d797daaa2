#include <gtest/gtest.h>

#include <random>

#include "FerrovelCore/Clipboard/ClipboardRepresentationBundle.h"
#include "FerrovelCore/Wire/ControlMessage.h"

using namespace ferrovel;

std::vector<ControlMessage> controlMessageSamples();

namespace {

// Flips, overwrites, inserts, deletes or truncates a few bytes; biased toward the header and the
// length fields near the front, where a decoder has the most decisions to get wrong.
Bytes mutateControlBytes(Bytes bytes, std::mt19937_64& rng) {
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
        const size_t size = bytes.size();
        const size_t span = size == 0 ? 1 : std::min<size_t>(size, (rng() % 2) ? 32 : size);
        const size_t at = size == 0 ? 0 : rng() % span;
        switch (rng() % 6) {
            case 0:
                if (size)
                    bytes[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
                break;
            case 1:
                if (size)
                    bytes[at] = static_cast<uint8_t>(rng());
                break;
            case 2:
                if (size)
                    bytes[at] = (rng() % 2) ? 0xFF : 0x00;
                break;
            case 3:
                bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(std::min(at, size)),
                             static_cast<uint8_t>(rng()));
                break;
            case 4:
                if (size)
                    bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(at));
                break;
            case 5:
                if (size)
                    bytes.resize(rng() % size);
                break;
        }
    }
    return bytes;
}

}  // namespace

TEST(ControlMessageFuzz, MutatedFramesDecodeOrFailCleanly) {
    std::vector<Bytes> seeds;
    for (const ControlMessage& message : controlMessageSamples())
        seeds.push_back(message.encodeChecked());
    std::mt19937_64 rng(0xF2A11E5);
    int decoded = 0;
    for (int i = 0; i < 20'000; ++i) {
        const Bytes input = mutateControlBytes(seeds[rng() % seeds.size()], rng);
        try {
            const ControlMessage message = ControlMessage::decode(input);
            ++decoded;
            // Whatever decodes must encode again and read back as the same message.
            const Bytes again = message.encodeChecked();
            ASSERT_EQ(ControlMessage::decode(again), message) << message.traceLabel();
        } catch (const WireError&) {
            // A droppable verdict is about the drag kinds 42, 61 and 66 only.
            if (input.size() >= 7 && input[6] != 42 && input[6] != 61 && input[6] != 66) {
                ASSERT_FALSE(ControlMessage::payloadFailureIsDroppable(input));
            }
        } catch (const ClipboardBundleError&) {
        } catch (const std::exception& e) {
            // Only the drag model's decoders raise errors of their own, and those frames are droppable.
            ASSERT_TRUE(ControlMessage::payloadFailureIsDroppable(input)) << e.what();
        }
    }
    // The mutations are not so heavy that nothing survives; both paths are exercised.
    EXPECT_GT(decoded, 1000);
}

TEST(ControlMessageFuzz, RandomBytesAfterAValidHeaderFailCleanly) {
    std::mt19937_64 rng(42);
    for (int i = 0; i < 20'000; ++i) {
        Bytes input = {0x46, 0x52, 0x56, 0x4C, 0x00, 0x03, static_cast<uint8_t>(rng() % 70)};
        const size_t length = rng() % 48;
        for (size_t k = 0; k < length; ++k)
            input.push_back(static_cast<uint8_t>(rng() % 4 == 0 ? 0xFF : rng() % 8));
        try {
            (void)ControlMessage::decode(input);
        } catch (const WireError&) {
        } catch (const ClipboardBundleError&) {
        } catch (const std::exception& e) {
            ASSERT_TRUE(ControlMessage::payloadFailureIsDroppable(input)) << e.what();
        }
    }
}
