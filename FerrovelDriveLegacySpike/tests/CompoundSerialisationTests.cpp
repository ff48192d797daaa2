/*
 * Checks how a COMPOUND body is classified before it is run: by the handle its WRITE goes to, as
 * having no write, or as unmodelled. Small builders encode single operations, compoundOf() joins
 * them behind a header, and classifyBody() turns the classifier's result or its Unmodelled
 * exception into one comparable value. A table covers the expected answers, and a fuzz test then
 * damages a valid body to see that the classifier still ends in one of the three.
 */
#include <gtest/gtest.h>

#include <random>

#include "FerrovelDriveLegacySpike/NFS4/NFS4CompoundSerialisation.h"
#include "FerrovelDriveLegacySpike/tests/LegacySpikeTestSupport.h"

namespace ferrovel {
namespace {

using testing::concat;
using testing::words;
using testing::xdrOpaque;

// The two handles differ in their fill byte, so a key shows which one was picked.
const Bytes handleH = Bytes(40, 0x11);
const Bytes handleG = Bytes(40, 0x22);

// Encodes the tag, minor version, operation count and operations; the count comes from the list,
// so it matches what follows.
Bytes compoundOf(std::initializer_list<Bytes> ops, uint32_t minor = 0, const Bytes& tag = {'t'}) {
    Bytes body = concat({xdrOpaque(tag), words({minor, static_cast<uint32_t>(ops.size())})});
    for (const auto& op : ops)
        body = concat({body, op});
    return body;
}
Bytes opPutfh(const Bytes& h) {
    return concat({words({22}), xdrOpaque(h)});
}
// The 28 zero bytes are the fixed WRITE arguments: a 16-byte stateid, an 8-byte offset and a
// 4-byte stability word. The data follows as an opaque.
Bytes opWrite(size_t bytes = 5) {
    return concat({words({38}), Bytes(28, 0), xdrOpaque(Bytes(bytes, 1))});
}
const Bytes opPutrootfh = words({24});
const Bytes opGetattr = words({9, 2, 0x18, 0x3});
const Bytes opRead = concat({words({25}), Bytes(28, 0)});
const Bytes opSavefh = words({32});
const Bytes opRestorefh = words({31});

using Result = std::optional<std::optional<Bytes>>;  // none: Unmodelled
// Only Unmodelled is turned into an empty result; any other exception escapes and fails the test.
Result classifyBody(const Bytes& body) {
    try {
        return NFS4CompoundSerialisation::writeKey(body);
    } catch (const NFS4CompoundSerialisation::Unmodelled&) {
        return std::nullopt;
    }
}

TEST(CompoundSerialisation, KeysWritesByTheirHandleAndModelsOnlyWhatItKnows) {
    // The outer optional is engaged and the inner one empty, so this does not equal unmodelled,
    // whose outer optional is empty.
    const Result none = std::optional<Bytes>();
    const Result unmodelled = std::nullopt;
    struct Case {
        const char* what;
        Bytes body;
        Result expected;
    };
    // In the restored handle case SAVEFH stores H, PUTFH and PUTROOTFH replace the current handle,
    // and RESTOREFH brings H back, so the WRITE is keyed by H and not by the handle set last.
    const Case cases[] = {
        {"PUTFH + WRITE", compoundOf({opPutfh(handleH), opWrite()}), std::optional<Bytes>(handleH)},
        {"PUTFH + WRITE + GETATTR", compoundOf({opPutfh(handleH), opWrite(), opGetattr}),
         std::optional<Bytes>(handleH)},
        {"PUTFH + READ + GETATTR", compoundOf({opPutfh(handleH), opRead, opGetattr}), none},
        {"no operations", compoundOf({}), none},
        {"restored handle",
         compoundOf({opPutfh(handleH), opSavefh, opPutfh(handleG), opPutrootfh, opRestorefh, opWrite()}),
         std::optional<Bytes>(handleH)},
        {"lookup keeps the directory's handle",
         compoundOf({opPutfh(handleG), concat({words({15}), xdrOpaque({'f'})}), opWrite()}),
         std::optional<Bytes>(handleG)},
        {"every modelled read-side operation",
         compoundOf({opPutfh(handleH), words({3, 1}), concat({words({5}), Bytes(12, 0)}), words({10}),
                     words({16}), words({27}), concat({words({26}), Bytes(24, 0), words({1, 0})}),
                     concat({words({30}), Bytes(8, 0)}), words({23})}),
         none},
        {"PUTROOTFH + WRITE", compoundOf({opPutrootfh, opWrite()}), unmodelled},
        {"WRITE without PUTFH", compoundOf({opWrite()}), unmodelled},
        {"two WRITEs", compoundOf({opPutfh(handleH), opWrite(), opWrite()}), unmodelled},
        {"OPEN", compoundOf({opPutfh(handleH), words({18})}), unmodelled},
        {"CLOSE", compoundOf({opPutfh(handleH), words({4})}), unmodelled},
        {"SETATTR", compoundOf({opPutfh(handleH), words({34})}), unmodelled},
        {"REMOVE", compoundOf({opPutfh(handleH), words({28})}), unmodelled},
        {"SETCLIENTID", compoundOf({words({35})}), unmodelled},
        {"tag of 129 bytes", compoundOf({}, 0, Bytes(129, 't')), unmodelled},
        {"minor version 1", compoundOf({}, 1), unmodelled},
        {"65 operations", concat({xdrOpaque({}), words({0, 65}), Bytes(65 * 4, 0)}), unmodelled},
        {"GETATTR of 5 words", compoundOf({words({9, 5, 1, 2, 3, 4, 5})}), unmodelled},
        {"WRITE of 1,048,577 bytes", compoundOf({opPutfh(handleH), opWrite(1'048'577)}), unmodelled},
        {"truncated",
         [] {
             Bytes b = compoundOf({opPutfh(handleH), opRead});
             // Leaves READ with 27 of its 28 argument bytes.
             b.pop_back();
             return b;
         }(),
         unmodelled},
        {"4 bytes after the last operation", concat({compoundOf({opPutfh(handleH), opRead}), words({0})}),
         unmodelled},
        {"handle of 129 bytes", compoundOf({opPutfh(Bytes(129, 1))}), unmodelled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(classifyBody(c.body), c.expected);
    }
}

TEST(CompoundSerialisationFuzz, MutatedCompoundsClassifyWithoutReadingPastTheirEnd) {
    std::mt19937 random(11);
    const Bytes seed = compoundOf({opPutfh(handleH), opSavefh, opGetattr, opRead, opRestorefh, opWrite(9)});
    for (int i = 0; i < 5000; ++i) {
        Bytes body = seed;
        // The bound is drawn again at each test of the condition: the first edit is certain, a
        // second follows with a chance of two in three, a third with one in three, and there is
        // never a fourth.
        for (int e = 0; e < 1 + static_cast<int>(random() % 3); ++e) {
            const size_t at = random() % body.size();
            switch (random() % 3) {
                case 0:
                    body[at] = static_cast<uint8_t>(random());
                    break;
                case 1:
                    body.resize(at);
                    break;
                default:
                    // Rounds down to the first byte of the word and flips its top bit: offset 10
                    // becomes 8, and a length of 40 there turns into 0x80000028.
                    body[at & ~size_t{3}] ^= 0x80;
                    break;
            }
            // A cut at 0 empties the body, and the next edit would take a remainder by zero.
            if (body.empty())
                break;
        }
        const Result result = classifyBody(body);
        if (result && *result) {
            // 128 bytes is the longest file handle NFSv4 allows.
            EXPECT_LE((*result)->size(), 128u);
        }
    }
}

}  // namespace
}  // namespace ferrovel
