// Mutated inputs against every decoder that reads what a client sends: each decodes or throws its
// own error, and never reads outside its input (the sanitizer build runs these).

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "FerrovelDriveLegacySpike/NFS4/NFS4AppleDouble.h"
#include "FerrovelDriveLegacySpike/NFS4/NFS4Attributes.h"
#include "FerrovelDriveLegacySpike/NFS4/NFS4XDR.h"
#include "FerrovelDriveLegacySpike/RPC/RPCError.h"
#include "FerrovelDriveLegacySpike/RPC/RPCRecordStream.h"
#include "FerrovelDriveLegacySpike/RPC/RPCRequest.h"
#include "FerrovelDriveLegacySpike/tests/LegacySpikeTestSupport.h"

namespace ferrovel {
namespace {

using testing::concat;
using testing::words;
using testing::xdrOpaque;

// Mutated inputs per test; the chunk splitting test runs a quarter of this, 1000 streams. Each
// test seeds its generator with its own constant, so a failing round comes up again when the test
// is rerun.
constexpr int rounds = 4000;

// Flips, overwrites, cuts, grows or splices words that look like lengths.
Bytes mutate(Bytes input, std::mt19937& random) {
    // One to four edits, each applied to the result of the one before, so a later cut can remove
    // an earlier change. Cases that index into the input check its size first, since an earlier
    // cut may have left it empty and a remainder by zero is undefined.
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < edits; ++i) {
        switch (random() % 6) {
            case 0:
                if (!input.empty())
                    input[random() % input.size()] ^= static_cast<uint8_t>(1u << (random() % 8));
                break;
            case 1:
                if (!input.empty())
                    input[random() % input.size()] = static_cast<uint8_t>(random());
                break;
            case 2:
                // The + 1 lets the cut keep anything from no bytes to the whole input.
                input.resize(random() % (input.size() + 1));
                break;
            case 3:
                // One inserted byte moves all that follows off its four-byte boundary, so later
                // words are read from shifted bytes.
                input.insert(input.begin() + static_cast<std::ptrdiff_t>(random() % (input.size() + 1)),
                             static_cast<uint8_t>(random()));
                break;
            case 4:
                if (input.size() >= 4) {
                    // Picks a whole word on a four-byte boundary, where XDR keeps its lengths: 10
                    // bytes hold two such words, so the offset is 0 or 4 and the last two bytes
                    // are left alone.
                    const size_t at = (random() % (input.size() / 4)) * 4;
                    const uint32_t values[] = {0, 1, 16, 17, 255, 256, 400, 401, 0x7FFF'FFFF, 0xFFFF'FFFF};
                    storeBigEndian(values[random() % std::size(values)], input.data() + at);
                }
                break;
            default:
                // Appends zero to seven copies of a single random byte.
                input.resize(input.size() + random() % 8, static_cast<uint8_t>(random()));
                break;
        }
    }
    return input;
}

// A valid ONC RPC call: transaction 9, message type call, RPC version 2, program 100003 (NFS)
// version 4, procedure 1. The AUTH_SYS credential has stamp 5, machine name "host", user and group
// 0 and three further groups; the verifier is empty. The arguments are a COMPOUND with an empty
// tag, minor version 0 and one operation, 24 (PUTROOTFH).
Bytes sampleCall() {
    Bytes auth = concat({words({5}), xdrOpaque(testing::bytesOf("host")), words({0, 0, 3, 1, 2, 3})});
    return concat({words({9, 0, 2, 100003, 4, 1, 1}), xdrOpaque(auth), words({0, 0}), words({0, 0, 1, 24})});
}

TEST(DecodeCallFuzz, DecodesOrThrowsItsOwnErrors) {
    std::mt19937 random(1);
    const Bytes seed = sampleCall();
    int decoded = 0;
    for (int i = 0; i < rounds; ++i) {
        const Bytes input = mutate(seed, random);
        // The same bytes are decoded twice, from a plain buffer and from a held one, and the two
        // paths must agree on success as well as on failure.
        const HeldBytes held = HeldBytes::own(input);
        try {
            const RPCRequest request = RPCRequest::decodeCall(input);
            EXPECT_LE(request.body.size(), input.size());
            if (const RPCAuthSys* sys = request.credentials.authSys()) {
                EXPECT_LE(sys->auxiliaryGIDs.size(), 16u);
            }
            // A held record decodes alike, its arguments a view of its own tail.
            const RPCRequest inPlace = RPCRequest::decodeCall(held);
            EXPECT_EQ(inPlace, request);
            // Equal end pointers show that the body lies in the held storage itself and runs to
            // its last byte; a copy with equal contents would pass the comparison above but fail
            // here.
            EXPECT_EQ(inPlace.body.view.data() + inPlace.body.size(), held.view.data() + held.size());
            ++decoded;
        } catch (const RPCError&) {
            EXPECT_THROW(RPCRequest::decodeCall(held), RPCError);
        } catch (const XDRError& e) {
            // Truncation is the only codec error let through: a length limit or UTF-8 failure that
            // arrives as a bare XDRError fails the test.
            EXPECT_EQ(e.kind(), XDRError::Kind::truncated);
            EXPECT_THROW(RPCRequest::decodeCall(held), XDRError);
        }
    }
    // Without this the test would also pass if the decoder rejected every input.
    EXPECT_GT(decoded, 0);
}

TEST(RecordStreamFuzz, RandomChunkSplitsYieldTheSameRecords) {
    std::mt19937 random(2);
    for (int i = 0; i < rounds / 4; ++i) {
        // A few records of random fragments, cut into random chunks.
        std::vector<Bytes> expected;
        Bytes stream;
        const int records = 1 + static_cast<int>(random() % 5);
        for (int r = 0; r < records; ++r) {
            Bytes record;
            const int fragments = 1 + static_cast<int>(random() % 3);
            for (int f = 0; f < fragments; ++f) {
                // Lengths run from 0 to 39, so empty fragments and empty records occur. The
                // longest record is 3 × 39 = 117 bytes, well under the 256 given to the framer
                // below.
                Bytes data(random() % 40, static_cast<uint8_t>(random()));
                const bool last = f == fragments - 1;
                // The record marking word carries the last-fragment flag in its top bit and the
                // length in the rest: a final fragment of 5 bytes is announced by 0x80000005.
                stream = concat(
                    {stream, words({(last ? 0x8000'0000u : 0u) | static_cast<uint32_t>(data.size())}), data});
                record = concat({record, data});
            }
            expected.push_back(record);
        }
        RPCRecordStream framer(256, 8);
        std::vector<Bytes> got;
        size_t at = 0;
        while (at < stream.size()) {
            // Chunks of 1 to 17 bytes can end inside a four-byte fragment header as well as inside
            // the data.
            const size_t take = std::min<size_t>(stream.size() - at, 1 + random() % 17);
            // Inside a fragment, now and then as a reader that puts bytes straight into the record.
            const std::span<uint8_t> room = framer.fragmentRoom();
            if (!room.empty() && random() % 2 == 0) {
                // Capped at the room left in the current fragment, so a direct fill never runs
                // into the next header; the rest of the chunk is offered again in a later pass.
                const size_t direct = std::min(take, room.size());
                std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(at), direct, room.begin());
                if (auto r = framer.fill(direct))
                    got.push_back(testing::bytesOf(*r));
                at += direct;
                continue;
            }
            for (auto& r : framer.append(ByteView(stream).subspan(at, take)))
                got.push_back(testing::bytesOf(r));
            at += take;
        }
        EXPECT_EQ(got, expected);
        // A stream that ends on a record boundary must leave nothing pending and no fragment open.
        EXPECT_FALSE(framer.hasPartialRecord());
        EXPECT_TRUE(framer.fragmentRoom().empty());
    }
}

TEST(RecordStreamFuzz, MutatedStreamsStayWithinTheirLimit) {
    std::mt19937 random(3);
    // One record in two fragments: three bytes without the last flag, then two with it, joining to
    // 1, 2, 3, 4, 5.
    const Bytes seed = concat({words({0x0000'0003}), Bytes{1, 2, 3}, words({0x8000'0002}), Bytes{4, 5}});
    for (int i = 0; i < rounds; ++i) {
        const Bytes input = mutate(seed, random);
        RPCRecordStream framer(64, 4);
        size_t at = 0;
        try {
            while (at < input.size()) {
                const size_t take = std::min<size_t>(input.size() - at, 1 + random() % 5);
                const std::span<uint8_t> room = framer.fragmentRoom();
                // Checked before any byte is copied: what is already held plus the room offered
                // must fit the limit of 64, however large a length the mutated header declares.
                EXPECT_LE(framer.pendingByteCount() + static_cast<int64_t>(room.size()), 64);
                if (!room.empty() && random() % 2 == 0) {
                    const size_t direct = std::min(take, room.size());
                    std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(at), direct, room.begin());
                    if (auto r = framer.fill(direct)) {
                        EXPECT_LE(r->size(), 64u);
                    }
                    at += direct;
                    continue;
                }
                for (const auto& r : framer.append(ByteView(input).subspan(at, take)))
                    EXPECT_LE(r.size(), 64u);
                EXPECT_LE(framer.pendingByteCount(), 64);
                at += take;
            }
        } catch (const RPCRecordStreamError& e) {
            EXPECT_TRUE(framer.isPoisoned());
            // The loop ends at the first exception, so that one must name the original cause. A
            // streamPoisoned error here would mean that an earlier call had failed without
            // throwing.
            EXPECT_NE(e.kind(), RPCRecordStreamError::Kind::streamPoisoned);
        }
    }
}

TEST(SettableAttributesFuzz, DecodesOrThrowsAStatusOrACodecError) {
    namespace A = NFS4Attribute;
    std::mt19937 random(4);
    const Bytes seed =
        concat({words({3, 0x10, 0x32, 0x4'0000 | 0x40'0000 | 0x1'0000}), words({0, 9}), words({0644}),
                xdrOpaque(testing::bytesOf("o")), xdrOpaque(testing::bytesOf("g")), words({1, 0, 5, 6}),
                words({0, 7, 8}), words({0})});
    for (int i = 0; i < rounds; ++i) {
        const Bytes input = mutate(seed, random);
        try {
            XDRDecoder d(input);
            const NFS4AttributeMask mask(decodeBitmap(d));
            // The mask is read from the front, and all bytes after it become the values; the view
            // points into input, which outlives it here.
            ByteView values = d.remainder();
            const NFS4SettableAttributes decoded = decodeSettableAttributes(mask, values, 0);
            for (uint32_t a : decoded.acknowledged.attributeNumbers())
                EXPECT_TRUE(A::isSettable(a));
        } catch (const NFS4Error& e) {
            const NFS4Status s = e.status();
            // Only these three statuses may come out of a bad mask or bad values. A bitmap cut
            // short can also end in an XDRError, which is accepted below whatever its kind.
            EXPECT_TRUE(s == NFS4Status::attrnotsupp || s == NFS4Status::inval || s == NFS4Status::badxdr)
                << s.rawValue;
        } catch (const XDRError&) {
        }
    }
}

TEST(AppleDoubleFuzz, ParsesOrThrowsItsOwnError) {
    std::mt19937 random(5);
    const Bytes seed = *NFS4AppleDouble::sideFile({{"com.apple.FinderInfo", Bytes(32, 1)},
                                                   {"a", Bytes{1, 2, 3}},
                                                   {"bb", Bytes(9, 4)},
                                                   {"com.apple.ResourceFork", Bytes(20, 6)}});
    int parsed = 0;
    for (int i = 0; i < rounds; ++i) {
        const Bytes input = mutate(seed, random);
        try {
            for (const auto& [name, value] : NFS4AppleDouble::extendedAttributes(input)) {
                // Bounds each value by itself, so that a corrupted entry length cannot yield more
                // bytes than the file has.
                EXPECT_LE(value.size(), input.size());
                EXPECT_FALSE(name.empty());
            }
            ++parsed;
        } catch (const NFS4AppleDoubleError&) {
        }
    }
    // Some mutations must still parse, or the checks inside the loop would never have run.
    EXPECT_GT(parsed, 0);
}

}  // namespace
}  // namespace ferrovel
