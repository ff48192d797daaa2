// LZFSE stream encoder: a raw block for tiny inputs, one LZVN block below 4 KiB, LZFSE v2 blocks above,
// and a raw block wherever coding would not make the data smaller.
#include <algorithm>
#include <bit>
#include <cmath>
#include <memory>
#include <vector>

#include "platform/Compression/LzfseFormat.h"

namespace ferrovel::platform::lzfse {
namespace {

constexpr size_t kLzvnThreshold = 4096;
constexpr size_t kRawThreshold = 8;
constexpr uint32_t kMinMatch = 4;
// After 2^kSkipShift positions without a match the search skips one position, after twice that two.
constexpr int kSkipShift = 6;
// Chain steps per search: eight find nearly every match that 32 find, at a quarter of the cost.
constexpr int kLzfseChain = 8;
constexpr int kLzvnChain = 8;
// Inputs are cut into independent segments of this size so that positions fit in 32 bits.
constexpr size_t kSegmentSize = size_t{1} << 30;

void put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(uint8_t(v >> (8 * i)));
    }
}

void put64(std::vector<uint8_t>& out, uint64_t v) {
    put32(out, uint32_t(v));
    put32(out, uint32_t(v >> 32));
}

void rawBlock(std::vector<uint8_t>& out, const uint8_t* src, size_t n) {
    put32(out, kMagicRaw);
    put32(out, uint32_t(n));
    out.insert(out.end(), src, src + n);
}

// ---------------------------------------------------------------------------------------------------
// Match finding: hash chains over 4-byte prefixes, greedy with one step of lazy evaluation.

class MatchFinder {
public:
    MatchFinder(const uint8_t* src, size_t n, uint32_t maxDistance, int maxChain)
        : src_(src), n_(n), maxDistance_(maxDistance), maxChain_(maxChain) {
        int hashBits = kMinHashBits;
        while (hashBits < kMaxHashBits && (size_t{1} << hashBits) < n) {
            ++hashBits;
        }
        hashShift_ = 32 - hashBits;
        head_.resize(size_t{1} << hashBits);
        std::memset(head_.data(), kNoPositionByte, head_.size() * sizeof(uint32_t));
        size_t window = 1;
        while (window < std::min(n, kChainWindow)) {
            window <<= 1;
        }
        // Left uninitialised: a slot is read only for a position inserted before, less than a window back.
        prev_.reset(new uint16_t[window]);
        windowMask_ = window - 1;
    }

    void insert(size_t pos) {
        if (pos + 4 > n_) {
            return;
        }
        const uint32_t h = hash(pos);
        // The link back, or 0 where the chain ends: no earlier position (the difference wraps), or one a
        // whole window back.
        const size_t back = pos - size_t(head_[h]);
        prev_[pos & windowMask_] = back <= windowMask_ ? uint16_t(back) : uint16_t{0};
        head_[h] = uint32_t(pos);
    }

    // Longest earlier match at pos, trying the repeated distance first. Does not insert pos.
    void find(size_t pos, uint32_t repeatD, uint32_t& bestLen, uint32_t& bestD) const {
        bestLen = 0;
        bestD = 0;
        if (pos + 4 > n_) {
            return;
        }
        const size_t limit = n_ - pos;
        const uint32_t prefix = load32(src_ + pos);
        if (repeatD != 0 && repeatD <= pos && load32(src_ + pos - repeatD) == prefix) {
            bestLen = uint32_t(4 + matchLength(pos - repeatD + 4, pos + 4, limit - 4));
            bestD = repeatD;
            if (bestLen >= kNiceLength || bestLen >= limit) {
                return;
            }
        }
        // pos itself is not inserted yet, so every candidate lies before it: d >= 1. An empty bucket's
        // difference wraps to far beyond any distance.
        size_t c = head_[hash(pos)];
        size_t d = pos - c;
        for (int chain = maxChain_; d <= maxDistance_;) {
            // bestLen < limit here, so both bytes compared lie inside the input.
            if (load32(src_ + c) == prefix && src_[c + bestLen] == src_[pos + bestLen]) {
                const size_t len = 4 + matchLength(c + 4, pos + 4, limit - 4);
                if (len > bestLen) {
                    bestLen = uint32_t(len);
                    bestD = uint32_t(d);
                    if (len >= kNiceLength || len >= limit) {
                        break;
                    }
                }
            }
            // Positions a window back or more may have had their link slot taken by a newer one.
            if (--chain == 0 || d > windowMask_) {
                break;
            }
            const uint16_t back = prev_[c & windowMask_];
            if (back == 0) {
                break;
            }
            c -= back;
            d += back;
        }
    }

private:
    static constexpr size_t kNiceLength = 512;
    // Larger tables cost more to clear than they save on inputs of a few hundred KiB.
    static constexpr int kMinHashBits = 8;
    static constexpr int kMaxHashBits = 15;
    // Above every position (segments are 1 GiB), so that its distance from any position is out of reach;
    // one byte repeated, so that clearing the table is a memset.
    static constexpr uint8_t kNoPositionByte = 0x80;
    static_assert(kSegmentSize < 0x80808080u);
    // Chains link positions up to 64 KiB apart; a farther match is still found as its bucket's newest.
    static constexpr size_t kChainWindow = size_t{1} << 16;

    uint32_t hash(size_t pos) const { return (load32(src_ + pos) * 2654435761u) >> hashShift_; }

    size_t matchLength(size_t from, size_t pos, size_t limit) const {
        size_t len = 0;
        while (len + 8 <= limit) {
            const uint64_t x = load64(src_ + from + len) ^ load64(src_ + pos + len);
            if (x != 0) {
                return len + size_t(__builtin_ctzll(x) >> 3);
            }
            len += 8;
        }
        while (len < limit && src_[from + len] == src_[pos + len]) {
            ++len;
        }
        return len;
    }

    const uint8_t* src_;
    size_t n_;
    uint32_t maxDistance_;
    int maxChain_;
    int hashShift_ = 0;
    std::vector<uint32_t> head_;
    std::unique_ptr<uint16_t[]> prev_;
    size_t windowMask_ = 0;
};

// Calls sink(literalStart, literalCount, matchLength, distance) for each match found in src[0, n), then
// once more with matchLength 0 for the literals after the last match.
template <typename Sink>
void findSequences(const uint8_t* src, size_t n, uint32_t maxDistance, int maxChain, Sink&& sink) {
    MatchFinder finder(src, n, maxDistance, maxChain);
    size_t pos = 0;
    size_t literalStart = 0;
    uint32_t repeatD = 0;
    // Consecutive positions without a match. A long run of them is likely noise, which the search
    // steps through ever faster; the first match found returns it to every position.
    size_t misses = 0;
    while (pos + kMinMatch <= n) {
        uint32_t len, d;
        finder.find(pos, repeatD, len, d);
        if (len < kMinMatch) {
            finder.insert(pos);
            pos += 1 + (misses++ >> kSkipShift);
            continue;
        }
        misses = 0;
        // Lazy evaluation: a longer match one byte on is worth a literal.
        finder.insert(pos);
        while (pos + 1 + kMinMatch <= n) {
            uint32_t len2, d2;
            finder.find(pos + 1, repeatD, len2, d2);
            if (len2 <= len) {
                break;
            }
            ++pos;
            finder.insert(pos);
            len = len2;
            d = d2;
        }
        sink(literalStart, pos - literalStart, size_t(len), d);
        repeatD = d;
        const size_t end = pos + len;
        // Long runs need only their tail in the chains; the rest would only lengthen them.
        size_t from = pos + 1;
        if (len > 1024) {
            from = end - 256;
        }
        for (size_t p = from; p < end; ++p) {
            finder.insert(p);
        }
        pos = end;
        literalStart = pos;
    }
    sink(literalStart, n - literalStart, 0, 0);
}

// ---------------------------------------------------------------------------------------------------
// LZVN

int lzvnMaxMatchWithLiterals(size_t l) {
    static constexpr int kMax[4] = {10, 8, 6, 4};  // keeps clear of the undefined opcodes
    return kMax[l];
}

class LzvnWriter {
public:
    explicit LzvnWriter(std::vector<uint8_t>& out) : out_(out) {}

    void sequence(const uint8_t* literals, size_t l, size_t m, uint32_t d) {
        if (l > 3 || (m == 0 && l > 0)) {
            emitLiterals(literals, l);
            literals += l;
            l = 0;
        }
        if (m == 0) {
            return;
        }
        if (d == previousD_) {
            if (l > 0) {
                const size_t first = std::min<size_t>(m, size_t(lzvnMaxMatchWithLiterals(l)));
                out_.push_back(uint8_t(l << 6 | (first - 3) << 3 | 6));  // pre_d
                out_.insert(out_.end(), literals, literals + l);
                m -= first;
            }
        } else if (d < 16384 && (m > size_t(lzvnMaxMatchWithLiterals(l)) || d >= 1536)) {
            const size_t first = std::min<size_t>(m, 34);
            const uint32_t mm = uint32_t(first - 3);
            const uint32_t w = (d << 2) | (mm & 3);
            out_.push_back(uint8_t(0xA0 | l << 3 | mm >> 2));  // med_d
            out_.push_back(uint8_t(w));
            out_.push_back(uint8_t(w >> 8));
            out_.insert(out_.end(), literals, literals + l);
            m -= first;
        } else {
            const size_t first = std::min<size_t>(m, size_t(lzvnMaxMatchWithLiterals(l)));
            const uint32_t mm = uint32_t(first - 3);
            if (d < 1536) {
                out_.push_back(uint8_t(l << 6 | mm << 3 | d >> 8));  // sml_d
                out_.push_back(uint8_t(d));
            } else {
                out_.push_back(uint8_t(l << 6 | mm << 3 | 7));  // lrg_d
                out_.push_back(uint8_t(d));
                out_.push_back(uint8_t(d >> 8));
            }
            out_.insert(out_.end(), literals, literals + l);
            m -= first;
        }
        previousD_ = d;
        while (m > 0) {
            if (m < 16) {
                out_.push_back(uint8_t(0xF0 | m));  // sml_m
                m = 0;
            } else {
                const size_t chunk = std::min<size_t>(m, 271);
                out_.push_back(0xF0);  // lrg_m
                out_.push_back(uint8_t(chunk - 16));
                m -= chunk;
            }
        }
    }

    void finish() {
        out_.push_back(0x06);  // end of stream, padded to 8 bytes
        out_.insert(out_.end(), 7, 0);
    }

private:
    void emitLiterals(const uint8_t* p, size_t l) {
        while (l > 0) {
            const size_t chunk = std::min<size_t>(l, 271);
            if (chunk < 16) {
                out_.push_back(uint8_t(0xE0 | chunk));  // sml_l
            } else {
                out_.push_back(0xE0);  // lrg_l
                out_.push_back(uint8_t(chunk - 16));
            }
            out_.insert(out_.end(), p, p + chunk);
            p += chunk;
            l -= chunk;
        }
    }

    std::vector<uint8_t>& out_;
    uint32_t previousD_ = 0;
};

void lzvnBlock(std::vector<uint8_t>& out, const uint8_t* src, size_t n) {
    const size_t start = out.size();
    put32(out, kMagicLzvn);
    put32(out, uint32_t(n));
    put32(out, 0);
    LzvnWriter writer(out);
    findSequences(src, n, 0xFFFF, kLzvnChain, [&](size_t literalStart, size_t l, size_t m, uint32_t d) {
        writer.sequence(src + literalStart, l, m, d);
    });
    writer.finish();
    const size_t payload = out.size() - start - 12;
    if (payload + 4 >= n) {
        out.resize(start);
        rawBlock(out, src, n);
        return;
    }
    for (int i = 0; i < 4; ++i) {
        out[start + 8 + size_t(i)] = uint8_t(payload >> (8 * i));
    }
}

// ---------------------------------------------------------------------------------------------------
// Finite-state entropy coding

// Scales counts to frequencies summing to nStates, every present symbol keeping at least 1, then
// settles the rounding error where it costs the fewest bits.
void normalize(const uint32_t* counts, int nSymbols, int nStates, uint16_t* freq) {
    uint64_t total = 0;
    for (int i = 0; i < nSymbols; ++i) {
        total += counts[i];
    }
    if (total == 0) {
        std::fill(freq, freq + nSymbols, uint16_t{0});
        return;
    }
    int sum = 0;
    for (int i = 0; i < nSymbols; ++i) {
        if (counts[i] == 0) {
            freq[i] = 0;
            continue;
        }
        const uint64_t scaled = (uint64_t(counts[i]) * uint64_t(nStates) * 2 + total) / (2 * total);
        freq[i] = uint16_t(std::max<uint64_t>(1, scaled));
        sum += freq[i];
    }
    while (sum != nStates) {
        int best = -1;
        double bestCost = 0;
        for (int i = 0; i < nSymbols; ++i) {
            if (counts[i] == 0) {
                continue;
            }
            double cost;
            if (sum > nStates) {
                if (freq[i] <= 1) {
                    continue;
                }
                cost = double(counts[i]) * std::log2(double(freq[i]) / double(freq[i] - 1));
                if (best < 0 || cost < bestCost) {
                    best = i;
                    bestCost = cost;
                }
            } else {
                cost = double(counts[i]) * std::log2(double(freq[i] + 1) / double(freq[i]));
                if (best < 0 || cost > bestCost) {
                    best = i;
                    bestCost = cost;
                }
            }
        }
        if (sum > nStates) {
            --freq[best];
            --sum;
        } else {
            ++freq[best];
            ++sum;
        }
    }
}

struct EncoderEntry {
    int32_t s0 = 0;
    int32_t k = 0;
    int32_t delta0 = 0;
    int32_t delta1 = 0;
};

// Inverse of the decoder's table: symbol i owns the states [offset, offset + f) of its run.
void buildEncoderTable(int nStates, int nSymbols, const uint16_t* freq, EncoderEntry* table) {
    int offset = 0;
    const int logN = highestBit(uint32_t(nStates));
    for (int i = 0; i < nSymbols; ++i) {
        const int f = freq[i];
        if (f == 0) {
            continue;
        }
        const int k = logN - highestBit(uint32_t(f));
        table[i].s0 = (f << k) - nStates;
        table[i].k = k;
        table[i].delta0 = offset - f + (nStates >> k);
        table[i].delta1 = k > 0 ? offset - f + (nStates >> (k - 1)) : 0;
        offset += f;
    }
}

// Writes bits forward from the low end of each byte into a buffer sized beforehand; the decoder reads
// them back from the end. Whole bytes leave the accumulator eight at a time, so the buffer needs 8 bytes
// of room past the last byte written.
class ForwardBits {
public:
    explicit ForwardBits(uint8_t* out) : begin_(out), out_(out) {}

    // Adds n bits; at most 56 may be added between two flushes.
    void push(int n, uint32_t value) {
        accum_ |= uint64_t(value) << count_;
        count_ += n;
    }

    void flush() {
        static_assert(std::endian::native == std::endian::little, "bytes leave the accumulator low first");
        std::memcpy(out_, &accum_, 8);  // the bytes past the whole ones are rewritten by the next flush
        const int bytes = count_ >> 3;
        out_ += bytes;
        accum_ >>= 8 * bytes;  // bytes <= 7: at most 7 + 56 bits were held
        count_ &= 7;
    }

    // Flushes the last partial byte; returns minus the count of its unused high bits.
    int finish() {
        flush();
        if (count_ == 0) {
            return 0;
        }
        *out_++ = uint8_t(accum_);
        const int bits = count_ - 8;
        accum_ = 0;
        count_ = 0;
        return bits;
    }

    size_t size() const { return size_t(out_ - begin_); }

private:
    uint8_t* begin_;
    uint8_t* out_;
    uint64_t accum_ = 0;
    int count_ = 0;
};

inline void encodeSymbol(uint32_t& state, const EncoderEntry& e, ForwardBits& out) {
    const bool high = int32_t(state) >= e.s0;
    const int nbits = high ? e.k : e.k - 1;
    out.push(nbits, state & ((1u << nbits) - 1));
    state = uint32_t((high ? e.delta0 : e.delta1) + int32_t(state >> nbits));
}

// Symbols of L, M and D values (each range starts where the previous one ends, see kLBase and friends).
inline uint8_t lSymbolOf(uint32_t l) {
    return uint8_t(l < 16 ? l : l < 20 ? 16 : l < 28 ? 17 : l < 60 ? 18 : 19);
}
inline uint8_t mSymbolOf(uint32_t m) {
    return uint8_t(m < 16 ? m : m < 24 ? 16 : m < 56 ? 17 : m < 312 ? 18 : 19);
}
// D symbols come in fours, 4n + k covering [2^n (4 + k) - 4, 2^n (5 + k) - 4).
inline uint8_t dSymbolOf(uint32_t d) {
    const uint32_t v = d + 4;
    const int n = highestBit(v) - 2;
    return uint8_t(4 * n + int(v >> n) - 4);
}

void packFrequencies(const uint16_t* freq, std::vector<uint8_t>& out) {
    uint64_t accum = 0;
    int count = 0;
    for (int i = 0; i < kFreqCount; ++i) {
        const uint32_t v = freq[i];
        uint32_t code;
        int n;
        if (v < 2) {
            code = v << 1;
            n = 2;
        } else if (v < 4) {
            code = 1 | (v - 2) << 2;
            n = 3;
        } else if (v < 8) {
            code = 3 | (v - 4) << 3;
            n = 5;
        } else if (v < 24) {
            code = 7 | (v - 8) << 4;
            n = 8;
        } else {
            code = 15 | (v - 24) << 4;
            n = 14;
        }
        accum |= uint64_t(code) << count;
        count += n;
        while (count >= 8) {
            out.push_back(uint8_t(accum));
            accum >>= 8;
            count -= 8;
        }
    }
    if (count > 0) {
        out.push_back(uint8_t(accum));
    }
}

struct Lmd {
    uint32_t l;
    uint32_t m;
    uint32_t d;  // 0: the block's previous distance
};

class LzfseBlockWriter {
public:
    LzfseBlockWriter(std::vector<uint8_t>& out, const uint8_t* src, size_t n) : out_(out), src_(src) {
        // A block holds at most kLiteralsPerBlock literals, and never more than the input, plus the
        // padding to a multiple of four.
        literals_.reset(new uint8_t[std::min(n, size_t(kLiteralsPerBlock)) + 4]);
        lmds_.reserve(std::min(n / kMinMatch + 1, size_t(kMatchesPerBlock)));
    }

    // Adds literals src[literalStart, +l) and then a match of m bytes at distance d.
    void sequence(size_t literalStart, size_t l, size_t m, uint32_t d) {
        const uint8_t* p = src_ + literalStart;
        for (;;) {
            if (lmds_.size() == kMatchesPerBlock || nLiterals_ == kLiteralsPerBlock) {
                flush();
            }
            const size_t room = kLiteralsPerBlock - nLiterals_;
            const size_t take = std::min({l, size_t(kMaxL), room});
            if (take < l || m == 0) {
                // Literals alone; their distance is only a placeholder the decoder skips.
                if (take > 0) {
                    add(p, take, 0, previousD_ != 0 ? previousD_ : 1);
                    p += take;
                    l -= take;
                }
                if (l == 0 && m == 0) {
                    return;
                }
                continue;
            }
            const size_t first = std::min<size_t>(m, kMaxM);
            add(p, l, first, d);
            p += l;
            l = 0;
            m -= first;
            if (m == 0) {
                return;
            }
        }
    }

    void flush() {
        if (rawLength_ > 0) {
            writeBlock();
        }
        lmds_.clear();
        nLiterals_ = 0;
        blockStart_ += rawLength_;
        rawLength_ = 0;
        previousD_ = 0;
    }

private:
    void add(const uint8_t* p, size_t l, size_t m, uint32_t d) {
        std::memcpy(literals_.get() + nLiterals_, p, l);
        nLiterals_ += l;
        lmds_.push_back(Lmd{uint32_t(l), uint32_t(m), d == previousD_ ? 0 : d});
        previousD_ = d;
        rawLength_ += l + m;
    }

    void writeBlock() {
        const size_t start = out_.size();
        // The decoder takes literals four at a time; pad with a literal already in the block.
        uint8_t* const literals = literals_.get();
        while (nLiterals_ % 4 != 0) {
            literals[nLiterals_++] = literals[0];
        }
        const size_t nLiterals = nLiterals_;

        std::array<uint32_t, kFreqCount> counts{};
        uint32_t* lCounts = counts.data();
        uint32_t* mCounts = lCounts + kLSymbols;
        uint32_t* dCounts = mCounts + kMSymbols;
        uint32_t* literalCounts = dCounts + kDSymbols;
        std::vector<uint8_t> lSym(lmds_.size()), mSym(lmds_.size()), dSym(lmds_.size());
        for (size_t i = 0; i < lmds_.size(); ++i) {
            lSym[i] = lSymbolOf(lmds_[i].l);
            mSym[i] = mSymbolOf(lmds_[i].m);
            dSym[i] = dSymbolOf(lmds_[i].d);
            ++lCounts[lSym[i]];
            ++mCounts[mSym[i]];
            ++dCounts[dSym[i]];
        }
        for (size_t i = 0; i < nLiterals; ++i) {
            ++literalCounts[literals[i]];
        }
        std::array<uint16_t, kFreqCount> freq{};
        uint16_t* lFreq = freq.data();
        uint16_t* mFreq = lFreq + kLSymbols;
        uint16_t* dFreq = mFreq + kMSymbols;
        uint16_t* literalFreq = dFreq + kDSymbols;
        normalize(lCounts, kLSymbols, kLStates, lFreq);
        normalize(mCounts, kMSymbols, kMStates, mFreq);
        normalize(dCounts, kDSymbols, kDStates, dFreq);
        normalize(literalCounts, kLiteralSymbols, kLiteralStates, literalFreq);

        out_.resize(start + kV2FixedHeaderSize);
        packFrequencies(freq.data(), out_);
        const size_t headerSize = out_.size() - start;

        // Room for both payloads at their largest (literals take at most 10 bits, an LMD entry 54), and
        // for the last flush's overshoot; cut to what was written below.
        const size_t payloadStart = out_.size();
        out_.resize(payloadStart + (nLiterals * 10 + 7) / 8 + (lmds_.size() * 54 + 7) / 8 + 32);

        // Literals, coded last to first so that they decode first to last.
        std::array<EncoderEntry, kLiteralSymbols> literalTable{};
        buildEncoderTable(kLiteralStates, kLiteralSymbols, literalFreq, literalTable.data());
        std::array<uint32_t, 4> literalState{};
        ForwardBits literalBits(out_.data() + payloadStart);
        for (size_t i = nLiterals; i > 0; i -= 4) {
            for (size_t lane = 4; lane > 0; --lane) {
                encodeSymbol(literalState[lane - 1], literalTable[literals[i - 4 + lane - 1]], literalBits);
            }
            literalBits.flush();
        }
        const int literalBitsLeft = literalBits.finish();
        const size_t literalPayload = literalBits.size();

        std::array<EncoderEntry, kLSymbols> lTable{};
        std::array<EncoderEntry, kMSymbols> mTable{};
        std::array<EncoderEntry, kDSymbols> dTable{};
        buildEncoderTable(kLStates, kLSymbols, lFreq, lTable.data());
        buildEncoderTable(kMStates, kMSymbols, mFreq, mTable.data());
        buildEncoderTable(kDStates, kDSymbols, dFreq, dTable.data());
        uint32_t lState = 0, mState = 0, dState = 0;
        ForwardBits lmdBits(out_.data() + payloadStart + literalPayload);
        for (size_t i = lmds_.size(); i > 0; --i) {
            const Lmd& e = lmds_[i - 1];
            const uint8_t dSymbol = dSym[i - 1], mSymbol = mSym[i - 1], lSymbol = lSym[i - 1];
            lmdBits.push(kDExtraBits[dSymbol], e.d - kDBase[dSymbol]);  // D: at most 15 + 8 bits
            encodeSymbol(dState, dTable[dSymbol], lmdBits);
            lmdBits.push(kMExtraBits[mSymbol], e.m - kMBase[mSymbol]);  // M: at most 11 + 6 bits
            encodeSymbol(mState, mTable[mSymbol], lmdBits);
            lmdBits.flush();
            lmdBits.push(kLExtraBits[lSymbol], e.l - kLBase[lSymbol]);  // L: at most 8 + 6 bits
            encodeSymbol(lState, lTable[lSymbol], lmdBits);
            lmdBits.flush();
        }
        const int lmdBitsLeft = lmdBits.finish();
        size_t lmdPayload = lmdBits.size();
        out_.resize(payloadStart + literalPayload + lmdPayload);
        if (lmdPayload < kMinLmdPayload) {
            // Readers take the stream from its end, so zeros in front are never read: they only make
            // up the length every reader requires.
            const size_t lmdStart = start + headerSize + literalPayload;
            out_.insert(out_.begin() + std::ptrdiff_t(lmdStart), kMinLmdPayload - lmdPayload, uint8_t{0});
            lmdPayload = kMinLmdPayload;
        }

        if (out_.size() - start >= rawLength_ + 8) {
            out_.resize(start);
            appendRaw();
            return;
        }
        lastRawBlock_ = kNoRawBlock;

        std::vector<uint8_t> header;
        put32(header, kMagicV2);
        put32(header, uint32_t(rawLength_));
        put64(header, uint64_t(nLiterals) | uint64_t(literalPayload) << 20 | uint64_t(lmds_.size()) << 40 |
                          uint64_t(literalBitsLeft + 7) << 60);
        put64(header, uint64_t(literalState[0]) | uint64_t(literalState[1]) << 10 |
                          uint64_t(literalState[2]) << 20 | uint64_t(literalState[3]) << 30 |
                          uint64_t(lmdPayload) << 40 | uint64_t(lmdBitsLeft + 7) << 60);
        put64(header, uint64_t(headerSize) | uint64_t(lState) << 32 | uint64_t(mState) << 42 |
                          uint64_t(dState) << 52);
        std::copy(header.begin(), header.end(), out_.begin() + std::ptrdiff_t(start));
    }

    // Stored data joins the raw block just before it, when there is one.
    void appendRaw() {
        if (lastRawBlock_ != kNoRawBlock) {
            const size_t merged = load32(out_.data() + lastRawBlock_ + 4) + rawLength_;
            if (merged <= kMaxRawBlock) {
                for (int i = 0; i < 4; ++i) {
                    out_[lastRawBlock_ + 4 + size_t(i)] = uint8_t(merged >> (8 * i));
                }
                out_.insert(out_.end(), src_ + blockStart_, src_ + blockStart_ + rawLength_);
                return;
            }
        }
        lastRawBlock_ = out_.size();
        rawBlock(out_, src_ + blockStart_, rawLength_);
    }

    static constexpr size_t kNoRawBlock = ~size_t{0};
    static constexpr size_t kMaxRawBlock = size_t{1} << 30;

    std::vector<uint8_t>& out_;
    const uint8_t* src_;
    size_t lastRawBlock_ = kNoRawBlock;
    size_t blockStart_ = 0;
    size_t rawLength_ = 0;
    uint32_t previousD_ = 0;
    std::unique_ptr<uint8_t[]> literals_;
    size_t nLiterals_ = 0;
    std::vector<Lmd> lmds_;
};

void lzfseBlocks(std::vector<uint8_t>& out, const uint8_t* src, size_t n) {
    LzfseBlockWriter writer(out, src, n);
    findSequences(src, n, kMaxD, kLzfseChain, [&](size_t literalStart, size_t l, size_t m, uint32_t d) {
        writer.sequence(literalStart, l, m, d);
    });
    writer.flush();
}

}  // namespace

size_t encodeStream(uint8_t* dst, size_t dstCapacity, const uint8_t* src, size_t srcSize) {
    if (src == nullptr || srcSize == 0 || dst == nullptr) {
        return 0;
    }
    std::vector<uint8_t> out;
    out.reserve(std::min(dstCapacity, srcSize + 64));
    for (size_t pos = 0; pos < srcSize;) {
        const size_t n = std::min(srcSize - pos, kSegmentSize);
        if (n < kRawThreshold) {
            rawBlock(out, src + pos, n);
        } else if (n < kLzvnThreshold) {
            lzvnBlock(out, src + pos, n);
        } else {
            lzfseBlocks(out, src + pos, n);
        }
        pos += n;
    }
    put32(out, kMagicEnd);
    if (out.size() > dstCapacity) {
        return 0;
    }
    std::memcpy(dst, out.data(), out.size());
    return out.size();
}

}  // namespace ferrovel::platform::lzfse
