/*
 * Checks the drive message codec with random messages, damaged copies of their bytes, and
 * hand-built records that declare far more than they carry. MessageMaker builds a message for a
 * given tag, and its generator then drives mutateDriveBytes, so each run follows from a fixed
 * seed. The replaced allocation operators note the largest request made while a flag is set. A
 * test therefore resets the maximum, sets the flag, decodes, and clears the flag before its next
 * checks.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <random>

#include "FerrovelCore/Drive/DriveMessage.h"
#include "FerrovelCore/tests/DriveMessageTestSupport.h"

using namespace ferrovel;
using namespace ferrovel::drivetest;

// The largest single allocation this thread made while watching; the fuzz suite uses it to show that
// no declared length or count is believed before it is checked.
namespace {
// Both variables are per thread, so another thread that allocates during a watched decode cannot
// change the result.
thread_local bool watchingAllocations = false;
thread_local size_t largestAllocation = 0;
}  // namespace

// The replaced global operators pair malloc with free on purpose; g++ cannot see that they match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
    // The size is noted before malloc is tried, so a huge request counts even when it fails.
    // Nothing here may allocate through new, or the operator would call itself.
    if (watchingAllocations)
        largestAllocation = std::max(largestAllocation, size);
    // malloc may answer a zero-size request with null, which would look like a failure here, while
    // new must return a non-null pointer.
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, size_t) noexcept {
    std::free(p);
}
// Every other plain form goes through the same pair, so no allocation made by one form is released
// by another allocator (the standard library's temporary buffers use the nothrow form).
void* operator new[](size_t size) { return ::operator new(size); }
// Going through the throwing form keeps these requests in the measurement. The function is
// noexcept, so an escaping bad_alloc would end the program; it becomes the null that nothrow
// callers test for.
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    try {
        return ::operator new(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](size_t size, const std::nothrow_t& tag) noexcept { return ::operator new(size, tag); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

// Random messages of every case whose fields pass the decoder's checks.
class MessageMaker {
public:
    // mt19937 gives the same numbers for the same seed everywhere, and below takes a plain
    // remainder because library distributions may differ between implementations.
    explicit MessageMaker(uint32_t seed) : rng_(seed) {}

    // Fields are drawn in the order the braced lists name them, since such lists are evaluated
    // left to right. Adding or moving a draw changes what later messages from the same seed
    // contain. A new tag needs a case here and a wider raw range in the tests.
    DriveMessage make(DriveTag tag) {
        const DriveOperationID op{u64()};
        switch (tag) {
            case DriveTag::manifestRequest:
                return DriveManifestRequest{u64()};
            case DriveTag::manifest: {
                DriveManifest m{u64(), name(), {}};
                const size_t n = below(33);
                for (size_t i = 0; i < n; ++i) {
                    UUID id = uuid();
                    // With at most 32 shares the index fits the byte without wrapping, so no two
                    // IDs match whatever the other bytes are.
                    id.bytes[0] = static_cast<uint8_t>(i);  // distinct
                    m.shares.push_back({id, name(), coin(), capacity()});
                }
                return m;
            }
            case DriveTag::enumerate:
                return DriveEnumerateRequest{op, uuid(), u64(), u64(), u32()};
            case DriveTag::enumerateResult: {
                DriveEnumerateResult e{op, uuid(), coin() ? std::optional(u64()) : std::nullopt, {}};
                // About one result in 40 carries 512 entries, the count that listBound also uses;
                // the others carry 0 to 19.
                const size_t n = below(40) == 0 ? 512 : below(20);
                for (size_t i = 0; i < n; ++i)
                    e.entries.push_back({u64(), name(), attributes()});
                return e;
            }
            case DriveTag::stat:
                return DriveStatRequest{op, uuid(), u64()};
            case DriveTag::statResult:
                return DriveStatResult{op, uuid(), attributes()};
            case DriveTag::open:
                return DriveOpenRequest{op, uuid(), u64(), static_cast<uint8_t>(rng_())};
            case DriveTag::openResult:
                return DriveOpenResult{op, uuid(), u64(), u64()};
            case DriveTag::close:
                return DriveCloseRequest{op, uuid(), u64(), u64()};
            case DriveTag::closeResult:
                return DriveCloseResult{op};
            case DriveTag::read:
                return DriveReadRequest{op, uuid(), u64(), u64(), u64(), u32()};
            case DriveTag::readResult:
                return DriveReadResult{op, bytes(DriveWireLimits::maximumReadBytes)};
            case DriveTag::error:
                return DriveError{op, DriveRPCErrorCodeAllCases[below(20)], text(200)};
            case DriveTag::write:
                return DriveWriteRequest{op,    uuid(), u64(),
                                         u64(), u64(),  bytes(DriveWireLimits::maximumWriteBytes)};
            case DriveTag::writeResult:
                // below excludes its argument, so 1'048'577 lets the count reach 1'048'576 itself.
                return DriveWriteResult{op, static_cast<uint32_t>(below(1'048'577)),
                                        coin() ? std::optional(attributes()) : std::nullopt};
            case DriveTag::createFile:
                return DriveCreateFileRequest{op, uuid(), u64(), name()};
            case DriveTag::createFileResult:
                return DriveCreateFileResult{op, uuid(), {u64(), name(), attributes()}};
            case DriveTag::createDirectory:
                return DriveCreateDirectoryRequest{op, uuid(), u64(), name()};
            case DriveTag::createDirectoryResult:
                return DriveCreateDirectoryResult{op, uuid(), {u64(), name(), attributes()}};
            case DriveTag::remove:
                return DriveRemoveRequest{op, uuid(), u64(), name()};
            case DriveTag::removeResult:
                return DriveRemoveResult{op};
            case DriveTag::rename:
                return DriveRenameRequest{op, uuid(), u64(), name(), u64(), name()};
            case DriveTag::renameResult:
                return DriveRenameResult{op};
            case DriveTag::setAttributes:
                return DriveSetAttributesRequest{op,
                                                 uuid(),
                                                 u64(),
                                                 coin() ? std::optional(u64()) : std::nullopt,
                                                 coin() ? std::optional(date()) : std::nullopt,
                                                 coin() ? std::optional(date()) : std::nullopt,
                                                 coin() ? std::optional(u32()) : std::nullopt};
            case DriveTag::setAttributesResult:
                return DriveSetAttributesResult{op, uuid(), attributes()};
            case DriveTag::listXattr:
                return DriveListXattrRequest{op, uuid(), u64()};
            case DriveTag::listXattrResult: {
                DriveListXattrResult l{op, {}};
                const size_t n = below(30) == 0 ? 512 : below(10);
                for (size_t i = 0; i < n; ++i)
                    l.names.push_back(xattrName());
                return l;
            }
            case DriveTag::readXattr:
                return DriveReadXattrRequest{op, uuid(), u64(), xattrName()};
            case DriveTag::readXattrResult:
                return DriveReadXattrResult{op, bytes(DriveWireLimits::maxXattrValueBytes)};
            case DriveTag::setXattr:
                return DriveSetXattrRequest{op, uuid(), u64(), xattrName(),
                                            bytes(DriveWireLimits::maxXattrValueBytes)};
            case DriveTag::setXattrResult:
                return DriveSetXattrResult{op};
            case DriveTag::removeXattr:
                return DriveRemoveXattrRequest{op, uuid(), u64(), xattrName()};
            case DriveTag::removeXattrResult:
                return DriveRemoveXattrResult{op};
        }
        // Reached only by a tag with no case above. The round-trip test then stops at its tag
        // comparison, because a manifest request carries a different tag.
        return DriveManifestRequest{};
    }

    std::mt19937& rng() { return rng_; }

private:
    // Joins two 32-bit draws. C++ leaves open which operand of | is evaluated first, so compilers
    // may differ in which draw becomes the high half.
    uint64_t u64() { return (uint64_t{rng_()} << 32) | rng_(); }
    uint32_t u32() { return rng_(); }
    // Gives 0 to n - 1, and n must not be zero.
    size_t below(size_t n) { return rng_() % n; }
    bool coin() { return rng_() % 2 == 0; }
    UUID uuid() {
        UUID id;
        for (auto& b : id.bytes)
            b = static_cast<uint8_t>(rng_());
        return id;
    }
    double date() {
        // Finite only: the decoder refuses NaN and infinite dates.
        const double choices[] = {0.0, -0.0, 1e-6, 8e8, -1.5, std::numeric_limits<double>::max()};
        // The mask clears the sign bit and the lowest exponent bit. The exponent field then stays
        // at or below 0x7FE, while NaN and infinity need 0x7FF, so any random bits give a finite
        // double.
        return coin() ? choices[below(6)] : std::bit_cast<double>(u64() & 0x7FEF'FFFF'FFFF'FFFF);
    }
    DriveNodeAttributesWire attributes() {
        return {static_cast<uint8_t>(1 + below(2)), u64(), date(), date(), u32(), u32()};
    }
    DriveCapacityWire capacity() { return {u64(), u64(), u64(), u64(), u32(), u32()}; }
    // Text of ASCII, two-, three- and four-byte scalars within a byte budget; slashes and NULs only
    // where the field is not a name.
    std::string text(size_t maxBytes, bool allowSlashAndNUL = true) {
        // The slash and the NUL stay last so that names can drop both by shortening the index
        // range; a new piece belongs before them. The NUL needs the count constructor, because a
        // literal would end at it and give an empty string.
        static const std::vector<std::string> pieces = {"a",
                                                        "Z",
                                                        " ",
                                                        ".",
                                                        "-",
                                                        "\xC3\xA9",
                                                        "e\xCC\x81",
                                                        "\xE2\x82\xAC",
                                                        "\xF0\x9F\x98\x80",
                                                        "/",
                                                        std::string(1, '\0')};
        const size_t pieceCount = allowSlashAndNUL ? pieces.size() : pieces.size() - 2;
        std::string s;
        // One text in eight aims for the full byte budget, the rest for 0 to 24 bytes, or up to
        // maxBytes if that is smaller.
        const size_t target = below(8) == 0 ? maxBytes : below(std::min<size_t>(maxBytes, 24) + 1);
        while (s.size() < target) {
            const std::string& piece = pieces[below(pieceCount)];
            // A piece that would overshoot is replaced by a single x, so the result has exactly
            // target bytes and no scalar is cut. With target 24 and 22 bytes written, the
            // three-byte euro sign gives way to an x and the loop goes on at 23.
            s += s.size() + piece.size() > target ? std::string("x") : piece;
        }
        return s;
    }
    std::string name() {
        std::string s = text(255, false);
        // An empty text, a single dot and a double dot do not serve as entry names, so they become
        // n, .n and ..n.
        if (s.empty() || s == "." || s == "..")
            s += "n";
        if (s.size() > 255)
            s.resize(254);
        return s;
    }
    std::string xattrName() {
        std::string s = text(127, false);
        if (s.empty())
            s = "x";
        return s;
    }
    Bytes bytes(int64_t max) {
        // One buffer in 16 is filled to the field's maximum; the others hold 0 to 63 bytes.
        const size_t n = below(16) == 0 ? static_cast<size_t>(max) : below(64);
        Bytes b(n);
        for (auto& x : b)
            x = static_cast<uint8_t>(rng_());
        return b;
    }

    std::mt19937 rng_;
};

bool hasNaNDate(const DriveMessage& m) {
    const Bytes a = m.encode();
    return !(DriveMessage::decode(a) == m);
}

// Applies one to four random edits to a copy, each working on the result of the one before. Edits
// can cancel out, so the result may equal the seed. It may also become empty, which is why the
// edits that touch an existing byte test for that first.
Bytes mutateDriveBytes(const Bytes& seed, std::mt19937& rng) {
    Bytes b = seed;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
        const size_t at = b.empty() ? 0 : rng() % b.size();
        switch (rng() % 7) {
            case 0:
                if (!b.empty())
                    b[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
                break;
            case 1:
                if (!b.empty())
                    b[at] = static_cast<uint8_t>(rng());
                break;
            case 2:
                b.insert(b.begin() + static_cast<long>(at), static_cast<uint8_t>(rng()));
                break;
            case 3:
                if (!b.empty())
                    b.erase(b.begin() + static_cast<long>(at));
                break;
            case 4:
                // Cuts the buffer at a random point, which always shortens a non-empty one.
                b.resize(at);
                break;
            case 5:
                // Extreme lengths and counts where a 32-bit field might sit.
                if (b.size() >= at + 4) {
                    // Read with the high byte first, the last two are 1,048,577 and 513, one above
                    // the 1,048,576 and 512 that the tests use as sizes and counts.
                    const uint8_t extreme[][4] = {{0xFF, 0xFF, 0xFF, 0xFF},
                                                  {0x7F, 0xFF, 0xFF, 0xFF},
                                                  {0, 0x10, 0, 1},
                                                  {0, 0, 0x02, 0x01}};
                    const auto& v = extreme[rng() % 4];
                    std::copy(v, v + 4, b.begin() + static_cast<long>(at));
                }
                break;
            case 6:
                if (!b.empty())
                    b[at] = static_cast<uint8_t>(rng() % 3);  // presence bytes and kinds
                break;
        }
    }
    return b;
}

}  // namespace

TEST(DriveMessageCodec, RandomMessagesOfEveryCaseRoundTrip) {
    MessageMaker maker(0xD21E);
    for (int round = 0; round < 12; ++round) {
        for (uint8_t raw = 1; raw <= 33; ++raw) {
            const DriveTag tag = *DriveTagFromRaw(raw);
            const DriveMessage m = maker.make(tag);
            SCOPED_TRACE(::testing::Message() << "round " << round << " tag " << int(raw));
            ASSERT_EQ(m.tag(), tag);
            const Bytes bytes = m.encode();
            const DriveMessage back = DriveMessage::decode(bytes);
            EXPECT_EQ(back, m);
            // Comparing bytes as well catches what value equality can hide: 0.0 and -0.0 compare
            // equal as doubles but differ in their sign bit.
            EXPECT_EQ(back.encode(), bytes);
        }
    }
}

TEST(DriveMessageFuzz, MutatedRecordsDecodeOrThrowWireErrorWithinTheirLimits) {
    MessageMaker maker(0xF022);
    std::vector<Bytes> seeds;
    for (int round = 0; round < 3; ++round) {
        for (uint8_t raw = 1; raw <= 33; ++raw) {
            const DriveMessage m = maker.make(*DriveTagFromRaw(raw));
            const Bytes b = m.encode();
            if (b.size() <= 8192)
                seeds.push_back(b);  // mutations of megabytes would only slow the run
        }
    }
    // What the largest honest allocation may be: the record's own size, or one list reserved to its limit.
    const size_t listBound = std::max(
        {512 * sizeof(DriveDirectoryEntryWire), 512 * sizeof(std::string), 32 * sizeof(DriveManifestShare)});
    std::mt19937& rng = maker.rng();
    int accepted = 0, refused = 0;
    for (const Bytes& seed : seeds) {
        for (int i = 0; i < 250; ++i) {
            const Bytes input = mutateDriveBytes(seed, rng);
            // Reset for each input, or one large request would be charged to all the later ones.
            largestAllocation = 0;
            watchingAllocations = true;
            try {
                const DriveMessage decoded = DriveMessage::decode(input);
                // Must come before encode and the comparisons, whose allocations are not part of
                // the measured decode.
                watchingAllocations = false;
                ++accepted;
                // What decodes is valid, so it re-encodes to the same bytes (a 0 attributes marker of a
                // write result aside) and decodes again.
                const Bytes again = decoded.encode();
                if (!hasNaNDate(decoded)) {
                    EXPECT_EQ(DriveMessage::decode(again), decoded);
                }
                if (decoded.tag() != DriveTag::writeResult) {
                    EXPECT_EQ(again, input);
                }
            } catch (const WireError&) {
                // A throwing decode skips the line that clears the flag, so each handler clears
                // it.
                watchingAllocations = false;
                ++refused;
            } catch (...) {
                watchingAllocations = false;
                ADD_FAILURE() << "an error other than WireError";
            }
            watchingAllocations = false;
            // An edit adds at most one byte, so an input has at most 8,192 + 4 bytes and the first
            // bound reaches 8,260. Where a std::string takes 32 bytes, 512 of them come to 16,384,
            // so the list bound is the one that applies.
            ASSERT_LE(largestAllocation, std::max(input.size() + 64, listBound))
                << "record of " << input.size();
        }
    }
    // Both outcomes must be well represented among the at most 24,750 inputs (99 seeds times 250).
    // Without these floors the test would also pass if the decoder refused everything.
    EXPECT_GT(accepted, 100);
    EXPECT_GT(refused, 1000);
}

TEST(DriveMessageFuzz, HugeDeclaredLengthsAllocateNothingLarge) {
    // Each record declares the most its field allows (or more) but carries only a few bytes.
    const std::vector<Bytes> records = {
        record(12,
               [](BinaryWriter& w) {
                   w.writeUInt64(1);
                   w.writeUInt32(1'048'576);
                   w.writeUInt8(0);
               }),
        record(14,
               [](BinaryWriter& w) {
                   w.writeUInt64(1);
                   writeShareID(w);
                   // Fills three 64-bit fields, so that the decoder gets as far as the declared
                   // length.
                   w.writeRawBytes(Bytes(24, 0));
                   w.writeUInt32(0xFFFFFFFF);
               }),
        record(29,
               [](BinaryWriter& w) {
                   w.writeUInt64(1);
                   w.writeUInt32(131'072);
               }),
        record(4,
               [](BinaryWriter& w) {
                   w.writeUInt64(1);
                   writeShareID(w);
                   w.writeUInt8(0);
                   w.writeUInt32(512);
               }),
        record(27,
               [](BinaryWriter& w) {
                   w.writeUInt64(1);
                   w.writeUInt32(512);
               }),
        record(2,
               [](BinaryWriter& w) {
                   w.writeUInt64(1);
                   w.writeString("M");
                   w.writeUInt32(32);
               }),
    };
    for (const Bytes& r : records) {
        // The tag sits at index 6, after the four-byte and two-byte fields that record writes
        // first.
        SCOPED_TRACE(static_cast<int>(r.at(6)));
        largestAllocation = 0;
        watchingAllocations = true;
        EXPECT_THROW(DriveMessage::decode(r), WireError);
        watchingAllocations = false;
        // A buffer of the declared 131,072 bytes would already break this limit, while room for
        // 512 strings of 32 bytes, 16,384 in all, stays under it.
        EXPECT_LT(largestAllocation, size_t{64 * 1024});
    }
}
