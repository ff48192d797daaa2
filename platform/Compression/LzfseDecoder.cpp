// LZFSE stream decoder: raw, LZVN and LZFSE (v1 and v2 headers) blocks up to the end-of-stream block.
// Every field read from the stream is checked before it is used; a violation makes the whole decode
// fail with 0, and output that would pass the destination's end is cut there.
#include <algorithm>
#include <vector>

#include "platform/Compression/LzfseFormat.h"

namespace ferrovel::platform::lzfse {
namespace {

enum class Status { ok, full, error };

// The output being written: the whole destination, so that matches may reach back into earlier blocks.
struct Output {
    uint8_t* base;
    size_t capacity;
    size_t pos = 0;

    // Appends n bytes from p. Returns full when the destination ended first.
    Status append(const uint8_t* p, size_t n) {
        const size_t room = capacity - pos;
        if (n == 0) {
            return Status::ok;
        }
        if (n > room) {
            if (room == 0) {
                return Status::full;
            }
            std::memcpy(base + pos, p, room);
            pos = capacity;
            return Status::full;
        }
        std::memcpy(base + pos, p, n);
        pos += n;
        return Status::ok;
    }

    // Copies n bytes from distance d back; the caller has checked 1 <= d <= pos.
    Status copyMatch(size_t d, size_t n) {
        const size_t room = capacity - pos;
        if (room == 0) {
            return Status::full;
        }
        const bool cut = n > room;
        if (cut) {
            n = room;
        }
        uint8_t* out = base + pos;
        const uint8_t* from = out - d;
        if (d >= n) {
            std::memcpy(out, from, n);
        } else {
            // Overlapping copy: the repeated pattern grows with each pass.
            size_t done = 0;
            while (done < n) {
                const size_t chunk = std::min(n - done, d + done);
                std::memcpy(out + done, from, chunk);
                done += chunk;
            }
        }
        pos += n;
        return cut ? Status::full : Status::ok;
    }
};

// Reads a bit stream written forward and consumed from its end: the last bits written come out first.
class BackwardBits {
public:
    // `unusedBits` (0..7) is the count of high bits of the last byte that hold no data; they must be 0.
    bool init(const uint8_t* begin, size_t size, int unusedBits) {
        begin_ = begin;
        next_ = size;
        accum_ = 0;
        count_ = 0;
        if (unusedBits < 0 || unusedBits > 7) {
            return false;
        }
        if (unusedBits > 0) {
            if (size == 0) {
                return false;
            }
            const uint8_t last = begin[--next_];
            if ((last >> (8 - unusedBits)) != 0) {
                return false;
            }
            accum_ = last;
            count_ = 8 - unusedBits;
        }
        return true;
    }

    // Takes the next n (0..32) bits; false when the stream has fewer left.
    bool pull(int n, uint32_t& value) {
        if (count_ < n) {
            while (count_ <= 56 && next_ > 0) {
                accum_ = (accum_ << 8) | begin_[--next_];
                count_ += 8;
            }
            if (count_ < n) {
                return false;
            }
        }
        count_ -= n;
        value = uint32_t((accum_ >> count_) & ((uint64_t{1} << n) - 1));
        return true;
    }

private:
    const uint8_t* begin_ = nullptr;
    size_t next_ = 0;
    uint64_t accum_ = 0;
    int count_ = 0;
};

// One decoder table entry per state; states no symbol owns stay invalid.
struct LiteralEntry {
    int8_t bits = -1;
    uint8_t symbol = 0;
    uint16_t delta = 0;
};

struct ValueEntry {
    int8_t totalBits = -1;
    uint8_t valueBits = 0;
    uint16_t delta = 0;
    uint32_t base = 0;
};

// Builds the per-state table: symbol i owns freq[i] consecutive states. A state owned by a symbol with
// frequency f, at index j of its run, reads k or k - 1 bits (k makes f << k land in [N, 2N)) and moves to
// delta + bits.
template <typename Fill>
bool buildTable(int nStates, int nSymbols, const uint16_t* freq, Fill&& fill) {
    int state = 0;
    const int logN = highestBit(uint32_t(nStates));
    for (int i = 0; i < nSymbols; ++i) {
        const int f = freq[i];
        if (f == 0) {
            continue;
        }
        if (f > nStates - state) {
            return false;
        }
        // k makes nStates <= (f << k) < 2 * nStates.
        const int kk = logN - highestBit(uint32_t(f));
        const int j0 = ((2 * nStates) >> kk) - f;
        for (int j = 0; j < f; ++j, ++state) {
            if (j < j0) {
                fill(state, i, kk, ((f + j) << kk) - nStates);
            } else {
                fill(state, i, kk - 1, (j - j0) << (kk - 1));
            }
        }
    }
    return true;
}

bool buildLiteralTable(const uint16_t* freq, std::vector<LiteralEntry>& table) {
    table.assign(kLiteralStates, LiteralEntry{});
    return buildTable(kLiteralStates, kLiteralSymbols, freq, [&](int s, int sym, int bits, int delta) {
        table[size_t(s)] = LiteralEntry{int8_t(bits), uint8_t(sym), uint16_t(delta)};
    });
}

template <size_t NSymbols>
bool buildValueTable(int nStates, const uint16_t* freq, const std::array<uint8_t, NSymbols>& extra,
                     const std::array<uint32_t, NSymbols>& base, std::vector<ValueEntry>& table) {
    table.assign(size_t(nStates), ValueEntry{});
    return buildTable(nStates, int(NSymbols), freq, [&](int s, int sym, int bits, int delta) {
        table[size_t(s)] = ValueEntry{int8_t(bits + extra[size_t(sym)]), extra[size_t(sym)], uint16_t(delta),
                                      base[size_t(sym)]};
    });
}

bool decodeValue(BackwardBits& in, const std::vector<ValueEntry>& table, uint32_t& state, uint32_t& value) {
    if (state >= table.size()) {
        return false;
    }
    const ValueEntry& e = table[state];
    if (e.totalBits < 0) {
        return false;
    }
    uint32_t bits;
    if (!in.pull(e.totalBits, bits)) {
        return false;
    }
    state = e.delta + (bits >> e.valueBits);
    value = e.base + (bits & ((1u << e.valueBits) - 1));
    return true;
}

// Reads the 360 frequencies of a v2 header, packed with a variable-length code read from the low bits
// up: 0 and 1 take 2 bits, 2 and 3 take 3, 4..7 take 5, 8..23 take 8 and 24..1047 take 14.
bool unpackFrequencies(const uint8_t* p, size_t size, std::array<uint16_t, kFreqCount>& freq) {
    uint64_t accum = 0;
    int count = 0;
    size_t next = 0;
    for (int i = 0; i < kFreqCount; ++i) {
        while (count <= 56 && next < size) {
            accum |= uint64_t(p[next++]) << count;
            count += 8;
        }
        const uint32_t b = uint32_t(accum);
        int n;
        uint32_t v;
        if ((b & 1) == 0) {
            n = 2;
            v = (b >> 1) & 1;
        } else if ((b & 2) == 0) {
            n = 3;
            v = 2 + ((b >> 2) & 1);
        } else if ((b & 4) == 0) {
            n = 5;
            v = 4 + ((b >> 3) & 3);
        } else if ((b & 8) == 0) {
            n = 8;
            v = 8 + ((b >> 4) & 15);
        } else {
            n = 14;
            v = 24 + ((b >> 4) & 1023);
        }
        if (n > count) {
            return false;
        }
        accum >>= n;
        count -= n;
        freq[size_t(i)] = uint16_t(v);
    }
    return true;
}

struct Decoder {
    Decoder(uint8_t* dst, size_t dstCapacity, const uint8_t* source, size_t sourceSize)
        : out{dst, dstCapacity}, src(source), srcSize(sourceSize) {}

    Output out;
    const uint8_t* src;
    size_t srcSize;
    size_t in = 0;
    std::vector<uint8_t> literals;
    std::vector<LiteralEntry> literalTable;
    std::vector<ValueEntry> lTable, mTable, dTable;

    size_t remaining() const { return srcSize - in; }

    Status rawBlock() {
        if (remaining() < 8) {
            return Status::error;
        }
        const uint32_t nRaw = load32(src + in + 4);
        in += 8;
        if (nRaw > remaining()) {
            // Input cut inside the block: what fits is still copied when the destination ends first.
            if (out.capacity - out.pos <= remaining()) {
                return out.append(src + in, remaining());
            }
            return Status::error;
        }
        const Status s = out.append(src + in, nRaw);
        in += nRaw;
        return s;
    }

    Status readV1Header(BlockHeader& h, size_t& headerSize) {
        if (remaining() < kV1HeaderSize) {
            return Status::error;
        }
        const uint8_t* p = src + in;
        h.nRaw = load32(p + 4);
        h.nLiterals = load32(p + 12);
        h.nMatches = load32(p + 16);
        h.nLiteralPayload = load32(p + 20);
        h.nLmdPayload = load32(p + 24);
        const int32_t literalBits = int32_t(load32(p + 28));
        const int32_t lmdBits = int32_t(load32(p + 40));
        if (literalBits < -7 || literalBits > 0 || lmdBits < -7 || lmdBits > 0) {
            return Status::error;
        }
        h.literalBits = literalBits;
        h.lmdBits = lmdBits;
        for (size_t i = 0; i < 4; ++i) {
            h.literalState[i] = load16(p + 32 + 2 * i);
        }
        h.lState = load16(p + 44);
        h.mState = load16(p + 46);
        h.dState = load16(p + 48);
        for (size_t i = 0; i < size_t(kFreqCount); ++i) {
            h.freq[i] = load16(p + 50 + 2 * i);
        }
        headerSize = kV1HeaderSize;
        return Status::ok;
    }

    Status readV2Header(BlockHeader& h, size_t& headerSize) {
        if (remaining() < kV2FixedHeaderSize) {
            return Status::error;
        }
        const uint8_t* p = src + in;
        const auto field = [](uint64_t v, int offset, int bits) {
            return uint32_t((v >> offset) & ((uint64_t{1} << bits) - 1));
        };
        const uint64_t f0 = load64(p + 8);
        const uint64_t f1 = load64(p + 16);
        const uint64_t f2 = load64(p + 24);
        h.nRaw = load32(p + 4);
        h.nLiterals = field(f0, 0, 20);
        h.nLiteralPayload = field(f0, 20, 20);
        h.nMatches = field(f0, 40, 20);
        h.literalBits = int32_t(field(f0, 60, 3)) - 7;
        for (int i = 0; i < 4; ++i) {
            h.literalState[size_t(i)] = uint16_t(field(f1, 10 * i, 10));
        }
        h.nLmdPayload = field(f1, 40, 20);
        h.lmdBits = int32_t(field(f1, 60, 3)) - 7;
        headerSize = field(f2, 0, 32);
        h.lState = uint16_t(field(f2, 32, 10));
        h.mState = uint16_t(field(f2, 42, 10));
        h.dState = uint16_t(field(f2, 52, 10));
        if (headerSize < kV2FixedHeaderSize || headerSize > remaining()) {
            return Status::error;
        }
        if (!unpackFrequencies(p + kV2FixedHeaderSize, headerSize - kV2FixedHeaderSize, h.freq)) {
            return Status::error;
        }
        return Status::ok;
    }

    Status lzfseBlock(bool v2) {
        BlockHeader h;
        size_t headerSize = 0;
        if ((v2 ? readV2Header(h, headerSize) : readV1Header(h, headerSize)) != Status::ok) {
            return Status::error;
        }
        // Field widths of the v2 header bound what a block may claim; v1 headers are held to the same.
        constexpr uint32_t kFieldLimit = (1u << 20) - 1;
        if (h.nLiterals > kFieldLimit || h.nMatches > kFieldLimit) {
            return Status::error;
        }
        // The match stream is read eight bytes at a time from its end, so a v2 block carries at least
        // eight bytes of it (its writer pads the front with zeros); a shorter one is malformed.
        if (v2 && h.nLmdPayload < kMinLmdPayload) {
            return Status::error;
        }
        const size_t payload = size_t(h.nLiteralPayload) + h.nLmdPayload;
        if (payload > remaining() - headerSize) {
            return Status::error;
        }
        const uint8_t* literalPayload = src + in + headerSize;
        const uint8_t* lmdPayload = literalPayload + h.nLiteralPayload;
        in += headerSize + payload;

        // Literals come four at a time, one state per lane.
        const size_t nLiteralSlots = (size_t(h.nLiterals) + 3) & ~size_t(3);
        literals.resize(nLiteralSlots);
        if (nLiteralSlots > 0) {
            if (!buildLiteralTable(h.literalFreq(), literalTable)) {
                return Status::error;
            }
            BackwardBits bits;
            if (!bits.init(literalPayload, h.nLiteralPayload, -h.literalBits)) {
                return Status::error;
            }
            std::array<uint32_t, 4> state{};
            for (size_t lane = 0; lane < 4; ++lane) {
                state[lane] = h.literalState[lane];
                if (state[lane] >= uint32_t(kLiteralStates)) {
                    return Status::error;
                }
            }
            for (size_t i = 0; i < nLiteralSlots; i += 4) {
                for (size_t lane = 0; lane < 4; ++lane) {
                    const LiteralEntry& e = literalTable[state[lane]];
                    uint32_t b;
                    if (e.bits < 0 || !bits.pull(e.bits, b)) {
                        return Status::error;
                    }
                    literals[i + lane] = e.symbol;
                    state[lane] = e.delta + b;
                }
            }
        }

        if (!buildValueTable(kLStates, h.lFreq(), kLExtraBits, kLBase, lTable) ||
            !buildValueTable(kMStates, h.mFreq(), kMExtraBits, kMBase, mTable) ||
            !buildValueTable(kDStates, h.dFreq(), kDExtraBits, kDBase, dTable)) {
            return Status::error;
        }
        BackwardBits bits;
        if (!bits.init(lmdPayload, h.nLmdPayload, -h.lmdBits)) {
            return Status::error;
        }
        uint32_t lState = h.lState, mState = h.mState, dState = h.dState;
        const size_t blockEnd = out.pos + h.nRaw;  // no overflow: pos <= capacity and nRaw is 32-bit
        size_t literalPos = 0;
        // Each block starts without a previous distance: a repeat before the first distance is malformed.
        uint32_t previousD = 0;
        for (uint32_t i = 0; i < h.nMatches; ++i) {
            uint32_t l, m, d;
            if (!decodeValue(bits, lTable, lState, l) || !decodeValue(bits, mTable, mState, m) ||
                !decodeValue(bits, dTable, dState, d)) {
                return Status::error;
            }
            if (l > h.nLiterals - literalPos || l + size_t(m) > blockEnd - out.pos) {
                return Status::error;
            }
            if (out.append(literals.data() + literalPos, l) == Status::full) {
                return Status::full;
            }
            literalPos += l;
            if (d != 0) {
                previousD = d;
            }
            if (m > 0) {
                if (previousD == 0 || previousD > out.pos) {
                    return Status::error;
                }
                if (out.copyMatch(previousD, m) == Status::full) {
                    return Status::full;
                }
            }
        }
        return out.pos == blockEnd ? Status::ok : Status::error;
    }

    Status lzvnBlock() {
        if (remaining() < 12) {
            return Status::error;
        }
        const uint32_t nRaw = load32(src + in + 4);
        const uint32_t nPayload = load32(src + in + 8);
        in += 12;
        if (nPayload > remaining()) {
            return Status::error;
        }
        const uint8_t* p = src + in;
        const uint8_t* end = p + nPayload;
        in += nPayload;
        const size_t blockEnd = out.pos + nRaw;
        uint32_t previousD = 0;  // as in LZFSE blocks, no distance carries over from an earlier block

        for (;;) {
            if (p >= end) {
                return Status::error;  // no end-of-stream opcode
            }
            const uint8_t op = *p;
            size_t l = 0, m = 0, d = previousD, opSize = 1;
            bool hasMatch = true;
            if (op >= 0xE0) {
                if (op == 0xE0 || op == 0xF0) {
                    if (end - p < 2) {
                        return Status::error;
                    }
                    opSize = 2;
                }
                if (op < 0xF0) {
                    l = op == 0xE0 ? size_t(p[1]) + 16 : size_t(op & 15);
                    hasMatch = false;
                } else {
                    m = op == 0xF0 ? size_t(p[1]) + 16 : size_t(op & 15);
                }
            } else if (op >= 0xA0 && op < 0xC0) {
                if (end - p < 3) {
                    return Status::error;
                }
                const uint32_t w = load16(p + 1);
                l = (op >> 3) & 3;
                m = ((size_t(op & 7) << 2) | (w & 3)) + 3;
                d = w >> 2;
                opSize = 3;
            } else if ((op >= 0x70 && op < 0x80) || (op >= 0xD0 && op < 0xE0)) {
                return Status::error;  // undefined opcodes
            } else {
                l = op >> 6;
                m = ((op >> 3) & 7) + 3;
                switch (op & 7) {
                    case 6:
                        if (l == 0) {
                            if (op == 0x06) {
                                return out.pos == blockEnd ? Status::ok : Status::error;  // end of stream
                            }
                            if (op == 0x0E || op == 0x16) {
                                ++p;  // no-op
                                continue;
                            }
                            return Status::error;
                        }
                        break;
                    case 7:
                        if (end - p < 3) {
                            return Status::error;
                        }
                        d = load16(p + 1);
                        opSize = 3;
                        break;
                    default:
                        if (end - p < 2) {
                            return Status::error;
                        }
                        d = (size_t(op & 7) << 8) | p[1];
                        opSize = 2;
                        break;
                }
            }
            p += opSize;
            if (l > size_t(end - p) || l + m > blockEnd - out.pos) {
                return Status::error;
            }
            if (l > 0) {
                if (out.append(p, l) == Status::full) {
                    return Status::full;
                }
                p += l;
            }
            if (hasMatch && m > 0) {
                if (d == 0 || d > out.pos) {
                    return Status::error;
                }
                previousD = uint32_t(d);
                if (out.copyMatch(d, m) == Status::full) {
                    return Status::full;
                }
            }
        }
    }

    size_t run() {
        for (;;) {
            if (remaining() < 4) {
                return 0;
            }
            const uint32_t magic = load32(src + in);
            Status s;
            switch (magic) {
                case kMagicEnd:
                    return out.pos;
                case kMagicRaw:
                    s = rawBlock();
                    break;
                case kMagicLzvn:
                    s = lzvnBlock();
                    break;
                case kMagicV1:
                    s = lzfseBlock(false);
                    break;
                case kMagicV2:
                    s = lzfseBlock(true);
                    break;
                default:
                    return 0;
            }
            if (s == Status::full) {
                return out.capacity;
            }
            if (s == Status::error) {
                return 0;
            }
        }
    }
};

}  // namespace

size_t decodeStream(uint8_t* dst, size_t dstCapacity, const uint8_t* src, size_t srcSize) {
    if (src == nullptr || srcSize == 0 || (dst == nullptr && dstCapacity > 0)) {
        return 0;
    }
    Decoder decoder(dst, dstCapacity, src, srcSize);
    return decoder.run();
}

}  // namespace ferrovel::platform::lzfse
