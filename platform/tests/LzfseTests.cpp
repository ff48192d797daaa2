/*
 * Checks LZFSE encoding and decoding through compressionEncodeBuffer and compressionDecodeBuffer,
 * by round trips, by stored vectors and by streams assembled byte by byte. Small builders make
 * seeded inputs and hand-written blocks, encode and decode wrap the two calls, and blocksOf walks
 * the block headers so that tests can see which block kinds the encoder chose. A return of 0 means
 * failure, while a full destination returns its capacity, so most checks give the decoder at least
 * one spare byte to tell the two apart. Inputs come from fixed seeds, and the vectors are read
 * from a folder that an environment variable can replace.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "platform/Compression/Compression.h"

using namespace ferrovel::platform;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

// Gives an empty result for a file that cannot be opened, so a missing file looks the same as an
// empty one to the caller.
Bytes readFile(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// An environment variable that is set but empty counts as unset, and the folder under the source
// tree is used. FERROVEL_SOURCE_DIR has to be defined by the build.
fs::path vectorFolder() {
    if (const char* folder = std::getenv("FERROVEL_LZFSE_VECTORS"); folder != nullptr && *folder != 0) {
        return folder;
    }
    return fs::path(FERROVEL_SOURCE_DIR) / "platform" / "tests" / "data" / "lzfse";
}

struct Vector {
    std::string name;
    Bytes raw;
    Bytes compressed;
};

// Pairs each .lzfse file with the .raw file of the same stem. A missing folder makes
// directory_iterator throw.
std::vector<Vector> loadVectors() {
    std::vector<Vector> vectors;
    for (const auto& entry : fs::directory_iterator(vectorFolder())) {
        if (entry.path().extension() != ".lzfse") {
            continue;
        }
        fs::path rawPath = entry.path();
        rawPath.replace_extension(".raw");
        vectors.push_back({entry.path().stem().string(), readFile(rawPath), readFile(entry.path())});
    }
    // Directory order is unspecified. Sorting fixes it, which MutatedStreamsFailCleanly needs: it
    // picks seeds by index while drawing edits from one generator, so another order would apply
    // other edits to a given stream.
    std::sort(vectors.begin(), vectors.end(),
              [](const Vector& a, const Vector& b) { return a.name < b.name; });
    return vectors;
}

// Decodes into a destination one byte larger than expected, as callers do to notice a size mismatch.
Bytes decode(const Bytes& compressed, size_t expectedSize) {
    Bytes out(expectedSize + 1);
    const size_t n = compressionDecodeBuffer(out.data(), out.size(), compressed.data(), compressed.size(),
                                             CompressionAlgorithm::lzfse);
    // A return of 0 becomes an empty result, which is what the rejection tests compare with. With
    // expectedSize 8, a result of 9 bytes would mean that the stream holds more than expected.
    out.resize(n);
    return out;
}

// Reads the first four bytes as a little-endian number, so "bvx-" gives 0x2d787662. A stream under
// four bytes gives 0, which equals none of the constants below. The fourth byte is widened before
// its shift because a value of 0x80 or more, shifted by 24, does not fit a signed int.
uint32_t magicOf(const Bytes& stream) {
    return stream.size() < 4
               ? 0
               : uint32_t(stream[0] | stream[1] << 8 | stream[2] << 16 | uint32_t(stream[3]) << 24);
}
constexpr uint32_t kRawMagic = 0x2d787662;   // "bvx-"
constexpr uint32_t kLzvnMagic = 0x6e787662;  // "bvxn"
constexpr uint32_t kV2Magic = 0x32787662;    // "bvx2"

// Little-endian and without a bounds check: the caller must make sure that at + 8 does not pass
// the end of b.
uint64_t load64(const Bytes& b, size_t at) {
    uint64_t v = 0;
    for (size_t i = 0; i < 8; ++i) {
        v |= uint64_t(b[at + i]) << (8 * i);
    }
    return v;
}

struct BlockInfo {
    uint32_t magic;
    // Size in bytes of the block's LMD payload; 0 is stored for raw and LZVN blocks.
    size_t lmdPayload;  // v2 blocks only
};

// The blocks of a stream we wrote, end marker excluded.
std::vector<BlockInfo> blocksOf(const Bytes& stream) {
    std::vector<BlockInfo> blocks;
    size_t at = 0;
    while (at + 4 <= stream.size()) {
        const uint32_t magic =
            magicOf(Bytes(stream.begin() + std::ptrdiff_t(at), stream.begin() + std::ptrdiff_t(at) + 4));
        // The end marker "bvx$" must be caught before the 8-byte load below: it is four bytes long
        // and closes the stream, so the load would run past the end.
        if (magic == 0x24787662) {
            break;
        }
        const uint64_t word1 = load64(stream, at);
        if (magic == kRawMagic) {
            blocks.push_back({magic, 0});
            // A raw block is an 8-byte header, magic then size, followed by its bytes. The size is
            // the upper half of word1, so 1000 stored bytes move at by 1008.
            at += 8 + (word1 >> 32);
        } else if (magic == kLzvnMagic) {
            blocks.push_back({magic, 0});
            // The LZVN header is 12 bytes with the payload size at offset 8. The load also takes
            // in four bytes after the header, which the mask removes.
            at += 12 + (load64(stream, at + 8) & 0xFFFFFFFF);
        } else {
            // A v2 header packs its fields in three 64-bit words: literal payload size in bits 20
            // to 39 of f0, LMD payload size in bits 40 to 59 of f1, and header size in the low
            // half of f2. The block's length is the sum of the three.
            const uint64_t f0 = load64(stream, at + 8), f1 = load64(stream, at + 16),
                           f2 = load64(stream, at + 24);
            blocks.push_back({magic, size_t((f1 >> 40) & 0xFFFFF)});
            at += (f2 & 0xFFFFFFFF) + ((f0 >> 20) & 0xFFFFF) + ((f1 >> 40) & 0xFFFFF);
        }
    }
    return blocks;
}

std::vector<uint32_t> blockMagics(const Bytes& stream) {
    std::vector<uint32_t> magics;
    for (const BlockInfo& b : blocksOf(stream)) {
        magics.push_back(b.magic);
    }
    return magics;
}

void append32(Bytes& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(uint8_t(v >> (8 * i)));
    }
}

void append16(Bytes& out, uint16_t v) {
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}

Bytes bytesOf(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Kept apart from the block builders so that tests can chain several blocks before closing the
// stream, or leave the marker off.
const Bytes kEnd = bytesOf("bvx$");

// Writes nRaw as given, without comparing it with what the payload decodes to; the malformed cases
// rely on this to claim too many or too few bytes.
Bytes lzvnBlock(uint32_t nRaw, const Bytes& payload) {
    Bytes out = bytesOf("bvxn");
    append32(out, nRaw);
    append32(out, uint32_t(payload.size()));
    return concat(out, payload);
}

// Text-like data with repeats near and far, runs and stretches of noise: every kind of LMD entry.
Bytes mixedInput(size_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    static const char* words[] = {"pointer ",   "keyboard ", "display ", "clipboard ",
                                  "session ",   "mesh ",     "\n",       "<div class=\"row\">",
                                  "0123456789", "{\\rtf1 "};
    Bytes out;
    out.reserve(size);
    while (out.size() < size) {
        const uint32_t kind = rng() % 10;
        if (kind < 5) {
            // The modulus has to match the number of entries in words.
            const char* w = words[rng() % 10];
            out.insert(out.end(), w, w + std::strlen(w));
        } else if (kind < 7 && out.size() > 16) {
            const size_t distance = 1 + rng() % std::min<size_t>(out.size(), kind == 5 ? 300000 : 64);
            const size_t length = 3 + rng() % (kind == 5 ? 40 : 3000);
            for (size_t i = 0; i < length; ++i) {
                // The source index moves along as out grows, so a length above the distance
                // repeats the bytes just copied, as an overlapping LZ match does.
                out.push_back(out[out.size() - distance]);
            }
        } else if (kind == 7) {
            out.insert(out.end(), 1 + rng() % 5000, uint8_t(rng()));
        } else {
            for (size_t i = 0, n = 1 + rng() % 700; i < n; ++i) {
                out.push_back(uint8_t(rng()));
            }
        }
    }
    // The last piece may overshoot the requested size and is cut here.
    out.resize(size);
    return out;
}

Bytes randomBytes(size_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out(size);
    for (auto& b : out) {
        b = uint8_t(rng());
    }
    return out;
}

// Leaves 64 spare bytes because data that does not shrink is stored with extra framing: 8 bytes of
// raw header and 4 of end marker. An empty result means that the encoder returned 0.
Bytes encode(const Bytes& raw) {
    Bytes out(raw.size() + 64);
    const size_t n =
        compressionEncodeBuffer(out.data(), out.size(), raw.data(), raw.size(), CompressionAlgorithm::lzfse);
    out.resize(n);
    return out;
}

}  // namespace

TEST(LzfseCodec, DecodesEveryVectorByteForByte) {
    const auto vectors = loadVectors();
    // Without this check an empty folder would let the loop run zero times and the test pass.
    ASSERT_FALSE(vectors.empty()) << "no vectors in " << vectorFolder();
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.name);
        EXPECT_EQ(decode(v.compressed, v.raw.size()), v.raw);
        // A destination of exactly the output's size: wide copies must stop short of its end.
        Bytes exact(v.raw.size());
        EXPECT_EQ(compressionDecodeBuffer(exact.data(), exact.size(), v.compressed.data(),
                                          v.compressed.size(), CompressionAlgorithm::lzfse),
                  v.raw.size());
        EXPECT_EQ(exact, v.raw);
    }
}

TEST(LzfseCodec, VectorsRoundTripWithinSizeBounds) {
    for (const auto& v : loadVectors()) {
        SCOPED_TRACE(v.name);
        const Bytes encoded = encode(v.raw);
        ASSERT_GT(encoded.size(), 0u);
        EXPECT_EQ(decode(encoded, v.raw.size()), v.raw);
        // Within 5% of what the independent encoder wrote for the same input.
        EXPECT_LE(double(encoded.size()), 1.05 * double(v.compressed.size()));
    }
}

TEST(LzfseCodec, MegabyteOfZerosEncodesBelow2KiB) {
    const Bytes zeros(1 << 20, 0);
    const Bytes encoded = encode(zeros);
    ASSERT_GT(encoded.size(), 0u);
    EXPECT_LT(encoded.size(), 2048u);
    EXPECT_EQ(decode(encoded, zeros.size()), zeros);
}

// Pins the encoder's choice for inputs on both sides of its limits: 4095 bytes of mixed data
// become LZVN and 4096 become v2, while noise is stored raw at either size. A change to the
// encoder's thresholds has to be matched here.
TEST(LzfseCodec, ChoosesBlockKindBySizeAndGain) {
    struct Case {
        const char* name;
        Bytes input;
        std::vector<uint32_t> blocks;
    };
    const std::vector<Case> cases = {
        {"seven bytes", bytesOf("abcabca"), {kRawMagic}},
        {"small text",
         bytesOf("Ferrovel shares one keyboard and pointer between Macs. One keyboard, one pointer."),
         {kLzvnMagic}},
        {"just below 4 KiB", mixedInput(4095, 2), {kLzvnMagic}},
        {"4 KiB", mixedInput(4096, 3), {kV2Magic}},
        {"small noise", randomBytes(1000, 4), {kRawMagic}},
        {"large noise", randomBytes(300000, 5), {kRawMagic}},
        {"several blocks", mixedInput(400000, 6), {kV2Magic, kV2Magic}},
        {"noise then text", concat(randomBytes(100000, 7), Bytes(100000, 'a')), {kRawMagic, kV2Magic}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes encoded = encode(c.input);
        ASSERT_GT(encoded.size(), 0u);
        EXPECT_EQ(blockMagics(encoded), c.blocks);
        // The worst allowed growth is one raw block's framing, 8 bytes of header plus the 4-byte
        // end marker, even when the input is split into several blocks.
        EXPECT_LE(encoded.size(), c.input.size() + 12);
        EXPECT_EQ(decode(encoded, c.input.size()), c.input);
    }
}

TEST(LzfseCodec, EncodeReturnsZeroWhenOutputDoesNotFit) {
    const Bytes input = mixedInput(50000, 9);
    const Bytes encoded = encode(input);
    ASSERT_GT(encoded.size(), 0u);
    Bytes out(encoded.size());
    EXPECT_EQ(compressionEncodeBuffer(out.data(), out.size(), input.data(), input.size(),
                                      CompressionAlgorithm::lzfse),
              encoded.size());
    EXPECT_EQ(out, encoded);
    // One byte less than the exact size must give 0, not a partial stream.
    EXPECT_EQ(compressionEncodeBuffer(out.data(), encoded.size() - 1, input.data(), input.size(),
                                      CompressionAlgorithm::lzfse),
              0u);
    // Noise cannot shrink, so a destination as large as the input is too small.
    const Bytes noise = randomBytes(5000, 10);
    out.assign(noise.size(), 0);
    // Stored raw, the 5000 bytes would take 8 + 5000 + 4 = 5012, more than the destination offers.
    EXPECT_EQ(compressionEncodeBuffer(out.data(), out.size(), noise.data(), noise.size(),
                                      CompressionAlgorithm::lzfse),
              0u);
    // Empty input returns 0 as well, so 0 from the encoder does not always mean a lack of room.
    EXPECT_EQ(compressionEncodeBuffer(out.data(), out.size(), noise.data(), 0, CompressionAlgorithm::lzfse),
              0u);
}

// A destination that is too small is no error for the decoder: it fills it, returns the capacity,
// and the bytes match the start of the input. That is why decode asks for one byte more than it
// expects.
TEST(LzfseCodec, DecodeStopsAtCapacityWithTheOutputPrefix) {
    const std::vector<Bytes> inputs = {randomBytes(3000, 11), mixedInput(3000, 12), mixedInput(200000, 13)};
    for (const auto& input : inputs) {
        const Bytes encoded = encode(input);
        for (size_t capacity : {size_t{1}, size_t{100}, input.size() / 2, input.size() - 1}) {
            SCOPED_TRACE(capacity);
            Bytes out(capacity);
            ASSERT_EQ(compressionDecodeBuffer(out.data(), capacity, encoded.data(), encoded.size(),
                                              CompressionAlgorithm::lzfse),
                      capacity);
            EXPECT_TRUE(std::equal(out.begin(), out.end(), input.begin()));
        }
        Bytes exact(input.size());
        EXPECT_EQ(compressionDecodeBuffer(exact.data(), exact.size(), encoded.data(), encoded.size(),
                                          CompressionAlgorithm::lzfse),
                  input.size());
        EXPECT_EQ(exact, input);
    }
}

TEST(LzfseCodec, DecodesLzvnNoOpsAndEveryMatchForm) {
    // lrg_l "abcdefghijklmnop", sml_d L=1 M=3 D=16, nop, med_d L=0 M=5 D=8, nop, pre_d L=1 M=3,
    // lrg_d L=0 M=3 D=4, sml_m 2, lrg_m 16, sml_l 1, end of stream.
    Bytes payload = {0xE0, 0x00};
    const Bytes letters = bytesOf("abcdefghijklmnop");
    payload.insert(payload.end(), letters.begin(), letters.end());
    // For example, 0xA0 0x22 0x00 is the medium form: the first byte gives L = 0 and the high bits
    // of M as 0, the low two bits of 0x22 give 2, so M = 2 + 3 = 5, and its upper six bits give D
    // = 8. The zeros after 0x06 belong to the 8-byte end opcode.
    payload.insert(payload.end(),
                   {0x40, 0x10, 'q',  0x0E, 0xA0, 0x22, 0x00, 0x16, 0x46, 'r', 0x07, 0x04, 0x00,
                    0xF2, 0xF0, 0x00, 0xE1, 'z',  0x06, 0,    0,    0,    0,   0,    0,    0});
    std::string expected = "abcdefghijklmnop";
    expected += "q";
    // Mirrors a match byte by byte, so that copy(4, 16) writes the last four bytes four times
    // over. The whole expected text comes to 51 bytes, the raw size stated in the block header.
    const auto copy = [&](size_t d, size_t m) {
        for (size_t i = 0; i < m; ++i) {
            expected.push_back(expected[expected.size() - d]);
        }
    };
    copy(16, 3);
    copy(8, 5);
    expected += "r";
    copy(8, 3);
    copy(4, 3);
    copy(4, 2);
    copy(4, 16);
    expected += "z";
    const Bytes stream = concat(lzvnBlock(uint32_t(expected.size()), payload), kEnd);
    EXPECT_EQ(decode(stream, expected.size()), bytesOf(expected));
}

// A v1 block of four literals "ABAB" (two symbols, one bit each) and one LMD entry whose L and M come
// from single-symbol tables and whose D is symbol dSymbol: 4 (base 4) plus one extra bit, or 0 (D = 0,
// the previous distance). With lFrequency 32 the L table owns only half its states: L then reads one bit
// (0) ahead of D's.
Bytes v1BlockBody(uint16_t lSymbol, uint8_t dExtraBit, uint16_t dSymbol = 4, uint16_t lFrequency = 64,
                  uint16_t lState = 0) {
    Bytes block = bytesOf("bvx1");
    append32(block, 8);             // raw bytes
    append32(block, 2);             // payload bytes
    append32(block, 4);             // literals
    append32(block, 1);             // matches
    append32(block, 1);             // literal payload bytes
    append32(block, 1);             // LMD payload bytes
    // Stored as a signed count: minus 4 leaves 8 - 4 = 4 bits of the last byte in use, one for
    // each literal.
    append32(block, uint32_t(-4));  // literal bits: 4 of the last byte's bits used
    for (uint16_t s : {0, 512, 0, 512}) {
        append16(block, s);  // 0 decodes 'A', 512 'B'
    }
    append32(block, lFrequency == 64 ? uint32_t(-7) : uint32_t(-6));  // LMD bits: 1 or 2 bits used
    append16(block, lState);
    append16(block, 0);
    append16(block, 0);
    // All four tables lie in one array: L symbols from index 0, M from 20, D from 40 and literal
    // bytes from 104, with 256 of those making 360.
    std::vector<uint16_t> freq(360, 0);
    freq[lSymbol] = lFrequency;
    freq[20 + 4] = 64;  // M = 4
    freq[40 + dSymbol] = 256;
    freq[104 + 'A'] = 512;
    freq[104 + 'B'] = 512;
    for (uint16_t f : freq) {
        append16(block, f);
    }
    // Brings the header to 772 bytes: 32 for the magic and seven counts, 8 for literal states, 4
    // for the LMD bit count, 6 for the L, M and D states, 720 for frequencies and these 2.
    append16(block, 0);  // struct padding
    // Each lane reads one bit (0); the LMD stream holds only D's extra bit, if any.
    block.push_back(0x00);
    block.push_back(dExtraBit);
    return block;
}

Bytes v1Block(uint16_t lSymbol, uint8_t dExtraBit) {
    return concat(v1BlockBody(lSymbol, dExtraBit), kEnd);
}

TEST(LzfseCodec, DecodesV1BlockAndChecksItsEntries) {
    ASSERT_EQ(v1Block(4, 0).size(), 772u + 2u + 4u);
    EXPECT_EQ(decode(v1Block(4, 0), 8), bytesOf("ABABABAB"));
    // D = 5 reaches before the first byte; L = 5 takes more literals than the block holds.
    EXPECT_EQ(decode(v1Block(4, 1), 8), Bytes{});
    EXPECT_EQ(decode(v1Block(5, 0), 8), Bytes{});
    // A table whose symbols leave states unowned still decodes, as long as no state met is unowned.
    EXPECT_EQ(decode(concat(v1BlockBody(4, 0, 4, 32), kEnd), 8), bytesOf("ABABABAB"));
    // L starts in state 40, beyond the 32 states its only symbol owns, so the very first entry is
    // refused.
    EXPECT_EQ(decode(concat(v1BlockBody(4, 0, 4, 32, 40), kEnd), 8), Bytes{});
}

TEST(LzfseDecoder, EachBlockStartsWithoutAPreviousDistance) {
    // Two blocks may reach back into each other's output, but a repeated distance names one from its
    // own block: a block that opens with a repeat is malformed, in LZFSE and in LZVN blocks alike.
    const Bytes first = v1BlockBody(4, 0);
    EXPECT_EQ(decode(concat(concat(first, first), kEnd), 16), bytesOf("ABABABABABABABAB"));
    // The second block's D is 0, which asks for the previous distance. The 4 used by the first
    // block must not carry over.
    EXPECT_EQ(decode(concat(concat(first, v1BlockBody(4, 0, 0)), kEnd), 16), Bytes{});

    // "abcd" then 3 bytes from 4 back; the second block: "r" and 3 bytes from 4 back, the distance given
    // or repeated.
    const Bytes lzvnFirst = lzvnBlock(7, {0xE4, 'a', 'b', 'c', 'd', 0x00, 0x04, 0x06});
    EXPECT_EQ(decode(concat(concat(lzvnFirst, lzvnBlock(4, {0x40, 0x04, 'r', 0x06})), kEnd), 11),
              bytesOf("abcdabcrabc"));
    EXPECT_EQ(decode(concat(concat(lzvnFirst, lzvnBlock(4, {0x46, 'r', 0x06})), kEnd), 11), Bytes{});
}

TEST(LzfseDecoder, RefusesV2BlockWithMatchPayloadUnderEightBytes) {
    // Runs of zeros take a few matches only: their LMD stream needs fewer than 8 bytes and is padded.
    const Bytes zeros(5000, 0);
    const Bytes encoded = encode(zeros);
    const auto blocks = blocksOf(encoded);
    // The fixed offsets used below, such as 8, 16 and 24, hold only because the stream's single
    // block starts at 0.
    ASSERT_EQ(blocks.size(), 1u);
    ASSERT_EQ(blocks[0].magic, kV2Magic);
    ASSERT_EQ(blocks[0].lmdPayload, 8u);
    ASSERT_EQ(decode(encoded, zeros.size()), zeros);

    // Dropping the first (padding) byte leaves every bit the decoder reads in place.
    const uint64_t f0 = load64(encoded, 8), f1 = load64(encoded, 16), f2 = load64(encoded, 24);
    // The LMD payload follows the header and the literal payload, so its start is the sum of their
    // sizes.
    const size_t lmdStart = (f2 & 0xFFFFFFFF) + ((f0 >> 20) & 0xFFFFF);
    ASSERT_EQ(encoded[lmdStart], 0);
    Bytes shortened = encoded;
    shortened.erase(shortened.begin() + std::ptrdiff_t(lmdStart));
    // Clears the 20-bit LMD size at bit 40 and puts 7 in its place, so that the header agrees with
    // the byte just removed. Otherwise the stream would be refused for its wrong length and not
    // for the short payload.
    const uint64_t f1Shortened = (f1 & ~(uint64_t{0xFFFFF} << 40)) | uint64_t{7} << 40;
    for (size_t i = 0; i < 8; ++i) {
        shortened[16 + i] = uint8_t(f1Shortened >> (8 * i));
    }
    EXPECT_EQ(blocksOf(shortened)[0].lmdPayload, 7u);
    EXPECT_EQ(decode(shortened, zeros.size()), Bytes{});
}

TEST(LzfseCodec, RejectsMalformedStreams) {
    const Bytes good = encode(mixedInput(20000, 14));
    ASSERT_EQ(magicOf(good), kV2Magic);
    Bytes badFrequencies = good;
    // The frequencies begin at offset 32, after the magic, the raw size and the three packed
    // words.
    badFrequencies[32] = 0xFF;  // first L frequency becomes large, the table overflows
    badFrequencies[33] = 0xFF;
    Bytes headerPastEnd = good;
    // These are the two low bytes of the header size, which becomes at least 65535. The stream
    // itself is far shorter, as its input has only 20000 bytes.
    headerPastEnd[24] = 0xFF;
    headerPastEnd[25] = 0xFF;
    Bytes rawTooLong = bytesOf("bvx-");
    append32(rawTooLong, 10);
    rawTooLong.insert(rawTooLong.end(), 5, 'x');
    // A complete 3-byte raw block, then a header cut inside its size field. The decoder must
    // return 0 although the first block could be decoded.
    Bytes rawThenCutHeader = bytesOf("bvx-");
    append32(rawThenCutHeader, 3);
    rawThenCutHeader.insert(rawThenCutHeader.end(), {'a', 'b', 'c', 'b', 'v', 'x', '-', 1});

    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"empty", {}},
        {"end marker cut", Bytes(good.begin(), good.end() - 1)},
        {"no end marker", Bytes(good.begin(), good.end() - 4)},
        {"unknown magic", concat(bytesOf("bvx3"), kEnd)},
        {"frequencies overflow", badFrequencies},
        {"header past end", headerPastEnd},
        {"raw block past end", rawTooLong},
        {"second block header cut", rawThenCutHeader},
        {"lzvn undefined opcode", concat(lzvnBlock(2, {0xE2, 'a', 'b', 0x70, 0x06}), kEnd)},
        {"lzvn distance before start", concat(lzvnBlock(5, {0xE2, 'a', 'b', 0x00, 0x03, 0x06}), kEnd)},
        {"lzvn repeat without distance", concat(lzvnBlock(4, {0xE1, 'a', 0xF3, 0x06}), kEnd)},
        {"lzvn output short of claim", concat(lzvnBlock(9, {0xE2, 'a', 'b', 0x06}), kEnd)},
        {"lzvn output beyond claim", concat(lzvnBlock(1, {0xE2, 'a', 'b', 0x06}), kEnd)},
        {"lzvn without end opcode", concat(lzvnBlock(2, {0xE2, 'a', 'b'}), kEnd)},
        {"lzvn literals past payload", concat(lzvnBlock(2, {0xE5, 'a', 'b'}), kEnd)},
    };
    for (const auto& [name, stream] : cases) {
        SCOPED_TRACE(name);
        // Larger than the 20000 bytes the good stream decodes to. A smaller destination could fill
        // up first, and the decoder would return its capacity before meeting a missing end marker.
        Bytes out(30000);
        EXPECT_EQ(compressionDecodeBuffer(out.data(), out.size(), stream.data(), stream.size(),
                                          CompressionAlgorithm::lzfse),
                  0u);
    }
}

namespace {

// Data that repeats with the given period: the same bytes recur at one distance.
Bytes periodic(size_t size, size_t period, uint32_t seed) {
    const Bytes unit = randomBytes(period, seed);
    Bytes out(size);
    for (size_t i = 0; i < size; ++i) {
        out[i] = unit[i % period];
    }
    return out;
}

Bytes repeatedLine(size_t size) {
    static const std::string line = "Ferrovel shares one keyboard and pointer between Macs.\n";
    Bytes out(size);
    for (size_t i = 0; i < size; ++i) {
        out[i] = uint8_t(line[i % line.size()]);
    }
    return out;
}

struct GeneratedCase {
    std::string name;
    Bytes input;
};

// What we write must be read by any decoder as strict as ours: every v2 block carries an LMD payload of
// 8 bytes or more, and the stream decodes byte for byte.
void expectStrictRoundTrips(const std::vector<GeneratedCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes encoded = encode(c.input);
        ASSERT_GT(encoded.size(), 0u);
        for (const BlockInfo& block : blocksOf(encoded)) {
            if (block.magic == kV2Magic) {
                EXPECT_GE(block.lmdPayload, 8u);
            }
        }
        ASSERT_EQ(decode(encoded, c.input.size()), c.input);
        // Decodes again with no spare byte, so writing past the output's end would leave the
        // buffer.
        Bytes exact(c.input.size());
        ASSERT_EQ(compressionDecodeBuffer(exact.data(), exact.size(), encoded.data(), encoded.size(),
                                          CompressionAlgorithm::lzfse),
                  c.input.size());
        ASSERT_EQ(exact, c.input);
    }
}

constexpr size_t kMiB = size_t{1} << 20;

}  // namespace

TEST(LzfseCodec, GeneratedSizesDecodeWithTheStrictDecoder) {
    std::vector<GeneratedCase> cases;
    // Repetitive input of a few KiB takes only a handful of matches: the sizes where padding matters.
    for (size_t size = 4000; size <= 9800; size += 37) {
        cases.push_back({"zeros " + std::to_string(size), Bytes(size, 0)});
        cases.push_back({"line " + std::to_string(size), repeatedLine(size)});
    }
    for (size_t size : {size_t{1}, size_t{7}, size_t{8}, size_t{100}, size_t{4095}, size_t{4096},
                        size_t{65536}, size_t{300000}}) {
        const uint32_t seed = uint32_t(size);
        cases.push_back({"random " + std::to_string(size), randomBytes(size, seed)});
        cases.push_back({"text " + std::to_string(size), mixedInput(size, seed)});
        cases.push_back({"period 3 " + std::to_string(size), periodic(size, 3, seed)});
    }
    for (size_t size : {size_t{5}, size_t{4100}, size_t{50000}, size_t{400000}}) {
        for (size_t period : {size_t{1}, size_t{8}, size_t{17}, size_t{1000}, size_t{70000}}) {
            cases.push_back({"period " + std::to_string(period) + " " + std::to_string(size),
                             periodic(size, period, uint32_t(size + period))});
        }
    }
    expectStrictRoundTrips(cases);
}

// The same for inputs of one and two MiB, kept out of the sanitizer run for its time.
TEST(LzfseRoundTrip, LargeGeneratedInputsDecodeWithTheStrictDecoder) {
    std::vector<GeneratedCase> cases;
    for (size_t size : {kMiB, 2 * kMiB}) {
        const uint32_t seed = uint32_t(size);
        cases.push_back({"random " + std::to_string(size), randomBytes(size, seed)});
        cases.push_back({"text " + std::to_string(size), mixedInput(size, seed)});
        cases.push_back({"period 3 " + std::to_string(size), periodic(size, 3, seed)});
        cases.push_back({"period 70000 " + std::to_string(size), periodic(size, 70000, seed)});
        cases.push_back({"zeros " + std::to_string(size), Bytes(size, 0)});
    }
    expectStrictRoundTrips(cases);
}

namespace {

// Decodes a damaged stream into destinations of two sizes; whatever comes back must fit them.
void decodeDamaged(const Bytes& stream, size_t expectedSize) {
    for (size_t capacity : {expectedSize + 1, expectedSize / 3}) {
        Bytes out(capacity);
        const size_t n = compressionDecodeBuffer(out.data(), out.size(), stream.data(), stream.size(),
                                                 CompressionAlgorithm::lzfse);
        ASSERT_LE(n, capacity);
    }
}

// Returns pairs of compressed stream and raw bytes. Vectors above 256 KiB are left out, which
// bounds the work, as the tests decode every seed many times.
std::vector<std::pair<Bytes, Bytes>> fuzzSeeds() {
    std::vector<std::pair<Bytes, Bytes>> seeds;
    for (auto& v : loadVectors()) {
        if (v.raw.size() <= 256 * 1024) {
            seeds.emplace_back(v.compressed, v.raw);
        }
    }
    for (const Bytes& raw : {mixedInput(2000, 20), mixedInput(30000, 21), Bytes(100000, 0)}) {
        seeds.emplace_back(encode(raw), raw);
    }
    return seeds;
}

}  // namespace

TEST(LzfseFuzz, TruncatedStreamsFailCleanly) {
    for (const auto& [stream, raw] : fuzzSeeds()) {
        // Spreads about 300 cuts over a long stream: 900 bytes give a step of 3. Streams under 600
        // bytes are cut at every position.
        const size_t step = std::max<size_t>(1, stream.size() / 300);
        // A cut is always shorter than the stream, so at least the last byte of the end marker is
        // gone and the result must be 0, however much was decoded. The spare byte in out keeps the
        // decoder from stopping at capacity first.
        for (size_t cut = 0; cut < stream.size(); cut += step) {
            const Bytes truncated(stream.begin(), stream.begin() + std::ptrdiff_t(cut));
            Bytes out(raw.size() + 1);
            EXPECT_EQ(compressionDecodeBuffer(out.data(), out.size(), truncated.data(), truncated.size(),
                                              CompressionAlgorithm::lzfse),
                      0u)
                << "cut at " << cut;
        }
    }
}

TEST(LzfseFuzz, MutatedStreamsFailCleanly) {
    // The fixed seed makes a failing iteration repeatable, as long as the seeds and the order of
    // draws stay the same.
    std::mt19937 rng(0x1f5e);
    const auto seeds = fuzzSeeds();
    for (int iteration = 0; iteration < 3000; ++iteration) {
        const auto& [original, raw] = seeds[size_t(iteration) % seeds.size()];
        Bytes stream = original;
        for (uint32_t edits = 1 + rng() % 4; edits > 0; --edits) {
            const size_t at = rng() % stream.size();
            switch (rng() % 4) {
                case 0:
                    stream[at] ^= uint8_t(1u << (rng() % 8));
                    break;
                case 1:
                    stream[at] = uint8_t(rng());
                    break;
                case 2:
                    stream.insert(stream.begin() + std::ptrdiff_t(at), uint8_t(rng()));
                    break;
                default:
                    // Keeps at least one byte, because the next edit takes its position modulo the
                    // stream's size.
                    if (stream.size() > 1) {
                        stream.erase(stream.begin() + std::ptrdiff_t(at));
                    }
                    break;
            }
        }
        decodeDamaged(stream, raw.size());
    }
}

TEST(LzfseFuzz, RandomInputsRoundTrip) {
    std::mt19937 rng(0xc0de);
    for (int iteration = 0; iteration < 150; ++iteration) {
        // Every tenth input may reach 300000 bytes, enough for several blocks. The others stay
        // within 9000, on both sides of the 4096-byte switch to v2.
        const size_t size = 1 + rng() % (iteration % 10 == 0 ? 300000 : 9000);
        // Every seventh input is noise, so iterations 0, 70 and 140 draw noise from the large
        // range too.
        const Bytes raw = iteration % 7 == 0 ? randomBytes(size, rng()) : mixedInput(size, rng());
        const Bytes encoded = encode(raw);
        ASSERT_GT(encoded.size(), 0u) << size;
        ASSERT_EQ(decode(encoded, raw.size()), raw) << "iteration " << iteration << " size " << size;
    }
}
