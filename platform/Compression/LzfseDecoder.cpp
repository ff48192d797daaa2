// LZFSE stream decoder: raw, LZVN and LZFSE (v1 and v2 headers) blocks up to the end-of-stream block.
// Every field read from the stream is checked before it is used; a violation makes the whole decode
// fail with 0, and output that would pass the destination's end is cut there.
#include <algorithm>
#include <memory>

#include "platform/Compression/LzfseFormat.h"

namespace ferrovel::platform::lzfse {
namespace {

enum class Status { ok, full, error };

// Bytes a wide copy may write past the end of what it copies, and read past the end of its source.
constexpr size_t kWideSlack = 16;
// Longer literal runs go through memcpy, which is faster there.
constexpr size_t kWideLimit = 256;

inline void copy8(uint8_t* to, const uint8_t* from) {
    std::memcpy(to, from, 8);
}
inline void copy16(uint8_t* to, const uint8_t* from) {
    std::memcpy(to, from, 16);
}

// The output being written: the whole destination, so that matches may reach back into earlier blocks.
// Copies run 16 (or, for matches at distance 8 to 15, 8) bytes at a time whenever the destination has
// room for the overshoot; the bytes written past the copy's end are overwritten by the next copy or lie
// beyond the output. Near the destination's end every copy is exact.
struct Output {
    uint8_t* base;
    size_t capacity;
    size_t pos = 0;

    // Appends n bytes from p, of which `readable` (>= n) may be read. Returns full when the destination
    // ended first.
    Status append(const uint8_t* p, size_t n, size_t readable) {
        const size_t room = capacity - pos;
        uint8_t* out = base + pos;
        if (n <= kWideLimit && readable >= n + kWideSlack && room >= n + kWideSlack) {
            for (size_t i = 0; i < n; i += 16) {
                copy16(out + i, p + i);
            }
            pos += n;
            return Status::ok;
        }
        if (n == 0) {
            return Status::ok;
        }
        if (n > room) {
            if (room == 0) {
                return Status::full;
            }
            std::memcpy(out, p, room);
            pos = capacity;
            return Status::full;
        }
        std::memcpy(out, p, n);
        pos += n;
        return Status::ok;
    }

    // Copies n bytes from distance d back; the caller has checked 1 <= d <= pos.
    Status copyMatch(size_t d, size_t n) {
        const size_t room = capacity - pos;
        uint8_t* out = base + pos;
        const uint8_t* from = out - d;
        if (room >= n + kWideSlack && d >= 8) {
            // Each chunk reads only bytes written before it: from + i + chunk <= out + i.
            if (d >= 16) {
                for (size_t i = 0; i < n; i += 16) {
                    copy16(out + i, from + i);
                }
            } else {
                for (size_t i = 0; i < n; i += 8) {
                    copy8(out + i, from + i);
                }
            }
            pos += n;
            return Status::ok;
        }
        if (room == 0) {
            return n == 0 ? Status::ok : Status::full;
        }
        const bool cut = n > room;
        if (cut) {
            n = room;
        }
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
// The low `count_` bits of the accumulator are the next ones to read, highest first; bits above them
// are stale and masked off.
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

    // Tops the accumulator up to at least 56 bits, or to every bit the stream has left. Eight bytes at a
    // time while that many remain before the stream's start; byte by byte for the last few.
    void refill() {
        if (count_ >= 56) {
            return;
        }
        if (next_ >= 8) {
            const int n = (63 - count_) >> 3;  // 1..7 whole bytes fit
            const uint64_t word = load64(begin_ + next_ - 8);
            next_ -= size_t(n);
            accum_ = (accum_ << (8 * n)) | (word >> (64 - 8 * n));
            count_ += 8 * n;
            return;
        }
        while (count_ < 56 && next_ > 0) {
            accum_ = (accum_ << 8) | begin_[--next_];
            count_ += 8;
        }
    }

    int available() const { return count_; }

    // Takes the next n (0..32) bits; the caller has checked n <= available().
    uint32_t take(int n) {
        count_ -= n;
        return uint32_t((accum_ >> count_) & ((uint64_t{1} << n) - 1));
    }

private:
    const uint8_t* begin_ = nullptr;
    size_t next_ = 0;
    uint64_t accum_ = 0;
    int count_ = 0;
};

// More bits than an accumulator ever holds: marks the states no symbol owns, so that reaching one fails
// the same check as a stream that has run out.
constexpr int8_t kInvalidState = 127;

// One decoder table entry per state. No default values: a decode that never meets an LZFSE block does
// not pay for filling the tables, and building one fills every entry first.
struct LiteralEntry {
    int8_t bits;
    uint8_t symbol;
    uint16_t delta;
};

struct ValueEntry {
    int8_t totalBits;
    uint8_t valueBits;
    uint16_t delta;
    uint32_t base;
};

// Builds the per-state table: symbol i owns freq[i] consecutive states. A state owned by a symbol with
// frequency f, at index j of its run, reads k or k - 1 bits (k makes f << k land in [N, 2N)) and moves to
// delta + bits, which is always below N. States past the last run belong to no symbol and are marked
// invalid. Returns how many states the symbols own, or -1 when the frequencies add up to more than N.
template <typename Entry, typename Make>
int buildTable(int nStates, int nSymbols, const uint16_t* freq, Entry* table, const Entry& invalid,
               Make&& make) {
    int state = 0;
    const int logN = highestBit(uint32_t(nStates));
    for (int i = 0; i < nSymbols; ++i) {
        const int f = freq[i];
        if (f == 0) {
            continue;
        }
        if (f > nStates - state) {
            return -1;
        }
        const int kk = logN - highestBit(uint32_t(f));
        const int j0 = ((2 * nStates) >> kk) - f;
        const int split = std::min(j0, f);
        Entry* run = table + state;
        for (int j = 0; j < split; ++j) {
            run[j] = make(i, kk, ((f + j) << kk) - nStates);
        }
        for (int j = split; j < f; ++j) {
            run[j] = make(i, kk - 1, (j - j0) << (kk - 1));
        }
        state += f;
    }
    std::fill(table + state, table + nStates, invalid);
    return state;
}

// A table fails to build, has states no symbol owns (decoding must then check each one it meets), or is
// complete (every state valid: encoders normally write such tables).
enum class Table { bad, partial, complete };

inline Table tableKind(int owned, int nStates) {
    return owned < 0 ? Table::bad : owned == nStates ? Table::complete : Table::partial;
}

Table buildLiteralTable(const uint16_t* freq, std::array<LiteralEntry, kLiteralStates>& table) {
    const int owned = buildTable(kLiteralStates, kLiteralSymbols, freq, table.data(),
                                 LiteralEntry{kInvalidState, 0, 0}, [](int sym, int bits, int delta) {
                                     return LiteralEntry{int8_t(bits), uint8_t(sym), uint16_t(delta)};
                                 });
    return tableKind(owned, kLiteralStates);
}

template <size_t NStates, size_t NSymbols>
Table buildValueTable(const uint16_t* freq, const std::array<uint8_t, NSymbols>& extra,
                      const std::array<uint32_t, NSymbols>& base, std::array<ValueEntry, NStates>& table) {
    const int owned = buildTable(int(NStates), int(NSymbols), freq, table.data(),
                                 ValueEntry{kInvalidState, 0, 0, 0}, [&](int sym, int bits, int delta) {
                                     return ValueEntry{int8_t(bits + extra[size_t(sym)]), extra[size_t(sym)],
                                                       uint16_t(delta), base[size_t(sym)]};
                                 });
    return tableKind(owned, int(NStates));
}

// Decodes one value and moves the state on; false when the state is unowned or the bits have run out.
// The state stays below the table's size: the initial one is checked and every move lands below N.
// kChecked = false leaves both checks to the caller: a complete table and bits enough for the entry.
template <bool kChecked, size_t NStates>
inline bool decodeValue(BackwardBits& in, const std::array<ValueEntry, NStates>& table, uint32_t& state,
                        uint32_t& value) {
    const ValueEntry e = table[state];
    if (kChecked && e.totalBits > in.available()) {
        return false;
    }
    const uint32_t bits = in.take(e.totalBits);
    state = e.delta + (bits >> e.valueBits);
    value = e.base + (bits & ((1u << e.valueBits) - 1));
    return true;
}

template <bool kChecked>
inline bool decodeLiteral(BackwardBits& in, const std::array<LiteralEntry, kLiteralStates>& table,
                          uint32_t& state, uint8_t& literal) {
    const LiteralEntry e = table[state];
    if (kChecked && e.bits > in.available()) {
        return false;
    }
    literal = e.symbol;
    state = e.delta + in.take(e.bits);
    return true;
}

// Most bits one LMD entry reads (L 6 + 8, M 6 + 11, D 8 + 15), and four literals (10 each).
constexpr int kLmdEntryBits = 54;
constexpr int kLiteralGroupBits = 40;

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
    std::unique_ptr<uint8_t[]> literals;  // grows with the largest block; never cleared
    size_t literalCapacity = 0;
    std::array<LiteralEntry, kLiteralStates> literalTable;
    std::array<ValueEntry, kLStates> lTable;
    std::array<ValueEntry, kMStates> mTable;
    std::array<ValueEntry, kDStates> dTable;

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
                return out.append(src + in, remaining(), remaining());
            }
            return Status::error;
        }
        const Status s = out.append(src + in, nRaw, remaining());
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

        // Literals come four at a time, one state per lane; the buffer's slack lets copies run wide.
        const size_t nLiteralSlots = (size_t(h.nLiterals) + 3) & ~size_t(3);
        if (nLiteralSlots + kWideSlack > literalCapacity) {
            literalCapacity = nLiteralSlots + kWideSlack;
            literals.reset(new uint8_t[literalCapacity]);
        }
        uint8_t* const lit = literals.get();
        std::memset(lit + nLiteralSlots, 0, kWideSlack);
        if (nLiteralSlots > 0) {
            const Table table = buildLiteralTable(h.literalFreq(), literalTable);
            if (table == Table::bad) {
                return Status::error;
            }
            BackwardBits bits;
            if (!bits.init(literalPayload, h.nLiteralPayload, -h.literalBits)) {
                return Status::error;
            }
            uint32_t s0 = h.literalState[0], s1 = h.literalState[1], s2 = h.literalState[2],
                     s3 = h.literalState[3];
            if ((s0 | s1 | s2 | s3) >= uint32_t(kLiteralStates)) {
                return Status::error;
            }
            for (size_t i = 0; i < nLiteralSlots; i += 4) {
                bits.refill();
                if (table == Table::complete && bits.available() >= kLiteralGroupBits) {
                    decodeLiteral<false>(bits, literalTable, s0, lit[i]);
                    decodeLiteral<false>(bits, literalTable, s1, lit[i + 1]);
                    decodeLiteral<false>(bits, literalTable, s2, lit[i + 2]);
                    decodeLiteral<false>(bits, literalTable, s3, lit[i + 3]);
                } else if (!decodeLiteral<true>(bits, literalTable, s0, lit[i]) ||
                           !decodeLiteral<true>(bits, literalTable, s1, lit[i + 1]) ||
                           !decodeLiteral<true>(bits, literalTable, s2, lit[i + 2]) ||
                           !decodeLiteral<true>(bits, literalTable, s3, lit[i + 3])) {
                    return Status::error;
                }
            }
        }

        const Table lKind = buildValueTable(h.lFreq(), kLExtraBits, kLBase, lTable);
        const Table mKind = buildValueTable(h.mFreq(), kMExtraBits, kMBase, mTable);
        const Table dKind = buildValueTable(h.dFreq(), kDExtraBits, kDBase, dTable);
        if (lKind == Table::bad || mKind == Table::bad || dKind == Table::bad) {
            return Status::error;
        }
        const bool complete =
            lKind == Table::complete && mKind == Table::complete && dKind == Table::complete;
        BackwardBits bits;
        if (!bits.init(lmdPayload, h.nLmdPayload, -h.lmdBits)) {
            return Status::error;
        }
        uint32_t lState = h.lState, mState = h.mState, dState = h.dState;
        if (lState >= kLStates || mState >= kMStates || dState >= kDStates) {
            return Status::error;
        }
        const size_t blockEnd = out.pos + h.nRaw;  // no overflow: pos <= capacity and nRaw is 32-bit
        const size_t literalsEnd = nLiteralSlots + kWideSlack;
        size_t literalPos = 0;
        // Each block starts without a previous distance: a repeat before the first distance is malformed.
        uint32_t previousD = 0;
        for (uint32_t i = 0; i < h.nMatches; ++i) {
            bits.refill();
            uint32_t l, m, d;
            if (complete && bits.available() >= kLmdEntryBits) {
                decodeValue<false>(bits, lTable, lState, l);
                decodeValue<false>(bits, mTable, mState, m);
                decodeValue<false>(bits, dTable, dState, d);
            } else if (!decodeValue<true>(bits, lTable, lState, l) ||
                       !decodeValue<true>(bits, mTable, mState, m) ||
                       !decodeValue<true>(bits, dTable, dState, d)) {
                return Status::error;
            }
            if (l > h.nLiterals - literalPos || l + size_t(m) > blockEnd - out.pos) {
                return Status::error;
            }
            if (out.append(lit + literalPos, l, literalsEnd - literalPos) == Status::full) {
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
                if (out.append(p, l, size_t(end - p)) == Status::full) {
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
