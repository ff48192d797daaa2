// Mutated COMPOUND bodies: whatever arrives, the reply is one well-formed COMPOUND4res.
#include <gtest/gtest.h>

#include <random>

#include "FerrovelDriveLegacySpike/tests/CompoundServiceTestSupport.h"

namespace ferrovel {
namespace {

using namespace testing;

class CompoundServiceFuzz : public CompoundServiceFixture {};

TEST_F(CompoundServiceFuzz, MutatedBodiesAlwaysGetAWellFormedReply) {
    // The handle of the store's root, for the seed that starts from PUTFH instead of walking down
    // from the root.
    const Bytes someHandle = handles->handle(store->root().rawValue, DriveShareID::exportRoot);
    // Five valid starting points: a walk to a file, handle operations (ACCESS, SAVEFH, RESTOREFH),
    // client identity (SETCLIENTID, RENEW), a SETATTR that sets the size to 3, and SECINFO. Damage
    // to a valid body gets further into the service than random bytes would.
    const std::vector<Bytes> seeds = {
        Compound{"walk"}
            .walkToExport(secretHex)
            .lookup("Design")
            .lookup("hello.txt")
            .getFH()
            .getAttributes({0x0010'0012, 0x1A})
            .body(),
        Compound{"fh"}.putFH(someHandle).op(3, words({0x3F})).lookupParent().op(32).op(31).getFH().body(),
        Compound{"id"}
            .op(35, concat({Bytes(8, 1), xdrString("owner"), words({1}), xdrString("tcp"), xdrString("a"),
                            words({1})}))
            .op(30, words({0, 1}))
            .body(),
        Compound{"set"}
            .walkToExport(secretHex)
            .lookup("Client Docs")
            .lookup("notes.txt")
            .op(34, concat({Bytes(16, 0), words({1, 1u << 4}), xdrOpaque(words({0, 3}))}))
            .body(),
        Compound{"sec"}
            .putRoot()
            .op(33, xdrString("ferrovel"))
            .lookup("ferrovel")
            .op(33, xdrString(secretHex))
            .body(),
    };
    std::mt19937 random(20261217);
    for (int round = 0; round < 4'000; ++round) {
        // Each round works on a fresh copy, so damage does not build up from round to round.
        Bytes body = seeds[random() % seeds.size()];
        switch (random() % 4) {
            case 0:  // flip a few bytes
                for (int i = 0, n = 1 + random() % 4; i < n; ++i)
                    body[random() % body.size()] = static_cast<uint8_t>(random());
                break;
            case 1:  // cut the tail
                // Removes at least one byte and possibly all of them.
                body.resize(random() % body.size());
                break;
            case 2:  // a word set to something large
                if (body.size() >= 4) {
                    const size_t at = (random() % (body.size() / 4)) * 4;
                    const uint32_t v = random() % 2 ? 0xFFFF'FFFFu : static_cast<uint32_t>(random());
                    // Stores the word big-endian, high byte first, as XDR reads it.
                    for (int k = 0; k < 4; ++k)
                        body[at + k] = static_cast<uint8_t>(v >> (24 - 8 * k));
                }
                break;
            default:  // random bytes appended
                for (int i = 0, n = random() % 64; i < n; ++i)
                    body.push_back(static_cast<uint8_t>(random()));
                break;
        }
        const RPCReply reply = service->reply(request(body, sys(0)));
        // However bad the body, the RPC layer reports success; the failure belongs in the COMPOUND
        // status.
        ASSERT_EQ(reply.status, RPCReplyStatus::success());
        // The smallest COMPOUND result is three words: status, the length of an empty tag and a
        // result count of zero.
        ASSERT_GE(reply.body.size(), 12u);
        // libnfs has no SECINFO result arm; every other reply it must read to the last byte.
        bool hasSecinfo = false;
        for (size_t i = 0; i + 4 <= body.size(); i += 4)
            hasSecinfo = hasSecinfo || loadUInt32BE(body.data() + i) == 33;
        if (hasSecinfo)
            continue;
        const DecodedCompound d = decodeCompound(reply.wholeBody());
        ASSERT_TRUE(d.decoded) << "round " << round;
        ASSERT_LE(d.count(), 64u);
        const auto outline = d.outline();
        // Writing i + 1 < size() keeps an empty outline from wrapping below zero. A COMPOUND stops
        // at its first failing operation, so any result before the last must be a success.
        for (size_t i = 0; i + 1 < outline.size(); ++i)
            ASSERT_EQ(outline[i].second, 0u) << "only the last result may fail";
        if (!outline.empty() && outline.back().second != 0) {
            // The overall status repeats that of the operation that failed.
            ASSERT_EQ(outline.back().second, d.status());
        } else if (d.status() != 0) {
            // A failure without a failed result is the header's or a missing operation number.
            ASSERT_TRUE(d.status() == NFS4ERR_BADZDR || d.status() == NFS4ERR_RESOURCE ||
                        d.status() == NFS4ERR_MINOR_VERS_MISMATCH)
                << d.status();
        }
    }
}

}  // namespace
}  // namespace ferrovel
