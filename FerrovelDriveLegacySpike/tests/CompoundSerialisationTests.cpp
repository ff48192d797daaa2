#include <gtest/gtest.h>

#include <random>

#include "FerrovelDriveLegacySpike/NFS4/NFS4CompoundSerialisation.h"
#include "FerrovelDriveLegacySpike/tests/LegacySpikeTestSupport.h"

namespace ferrovel {
namespace {

using testing::concat;
using testing::words;
using testing::xdrOpaque;

const Bytes handleH = Bytes(40, 0x11);
const Bytes handleG = Bytes(40, 0x22);

Bytes compound(std::initializer_list<Bytes> ops, uint32_t minor = 0, const Bytes& tag = {'t'}) {
    Bytes body = concat({xdrOpaque(tag), words({minor, static_cast<uint32_t>(ops.size())})});
    for (const auto& op : ops)
        body = concat({body, op});
    return body;
}
Bytes putfh(const Bytes& h) {
    return concat({words({22}), xdrOpaque(h)});
}
Bytes write(size_t bytes = 5) {
    return concat({words({38}), Bytes(28, 0), xdrOpaque(Bytes(bytes, 1))});
}
const Bytes putrootfh = words({24});
const Bytes getattr = words({9, 2, 0x18, 0x3});
const Bytes read = concat({words({25}), Bytes(28, 0)});
const Bytes savefh = words({32});
const Bytes restorefh = words({31});

using Result = std::optional<std::optional<Bytes>>;  // none: Unmodelled
Result classify(const Bytes& body) {
    try {
        return NFS4CompoundSerialisation::writeKey(body);
    } catch (const NFS4CompoundSerialisation::Unmodelled&) {
        return std::nullopt;
    }
}

TEST(CompoundSerialisation, KeysWritesByTheirHandleAndModelsOnlyWhatItKnows) {
    const Result none = std::optional<Bytes>();
    const Result unmodelled = std::nullopt;
    struct Case {
        const char* what;
        Bytes body;
        Result expected;
    };
    const Case cases[] = {
        {"PUTFH + WRITE", compound({putfh(handleH), write()}), std::optional<Bytes>(handleH)},
        {"PUTFH + WRITE + GETATTR", compound({putfh(handleH), write(), getattr}),
         std::optional<Bytes>(handleH)},
        {"PUTFH + READ + GETATTR", compound({putfh(handleH), read, getattr}), none},
        {"no operations", compound({}), none},
        {"restored handle", compound({putfh(handleH), savefh, putfh(handleG), putrootfh, restorefh, write()}),
         std::optional<Bytes>(handleH)},
        {"lookup keeps the directory's handle",
         compound({putfh(handleG), concat({words({15}), xdrOpaque({'f'})}), write()}),
         std::optional<Bytes>(handleG)},
        {"every modelled read-side operation",
         compound({putfh(handleH), words({3, 1}), concat({words({5}), Bytes(12, 0)}), words({10}),
                   words({16}), words({27}), concat({words({26}), Bytes(24, 0), words({1, 0})}),
                   concat({words({30}), Bytes(8, 0)}), words({23})}),
         none},
        {"PUTROOTFH + WRITE", compound({putrootfh, write()}), unmodelled},
        {"WRITE without PUTFH", compound({write()}), unmodelled},
        {"two WRITEs", compound({putfh(handleH), write(), write()}), unmodelled},
        {"OPEN", compound({putfh(handleH), words({18})}), unmodelled},
        {"CLOSE", compound({putfh(handleH), words({4})}), unmodelled},
        {"SETATTR", compound({putfh(handleH), words({34})}), unmodelled},
        {"REMOVE", compound({putfh(handleH), words({28})}), unmodelled},
        {"SETCLIENTID", compound({words({35})}), unmodelled},
        {"tag of 129 bytes", compound({}, 0, Bytes(129, 't')), unmodelled},
        {"minor version 1", compound({}, 1), unmodelled},
        {"65 operations", concat({xdrOpaque({}), words({0, 65}), Bytes(65 * 4, 0)}), unmodelled},
        {"GETATTR of 5 words", compound({words({9, 5, 1, 2, 3, 4, 5})}), unmodelled},
        {"WRITE of 1,048,577 bytes", compound({putfh(handleH), write(1'048'577)}), unmodelled},
        {"truncated",
         [] {
             Bytes b = compound({putfh(handleH), read});
             b.pop_back();
             return b;
         }(),
         unmodelled},
        {"4 bytes after the last operation", concat({compound({putfh(handleH), read}), words({0})}),
         unmodelled},
        {"handle of 129 bytes", compound({putfh(Bytes(129, 1))}), unmodelled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(classify(c.body), c.expected);
    }
}

TEST(CompoundSerialisationFuzz, MutatedCompoundsClassifyWithoutReadingPastTheirEnd) {
    std::mt19937 random(11);
    const Bytes seed = compound({putfh(handleH), savefh, getattr, read, restorefh, write(9)});
    for (int i = 0; i < 5000; ++i) {
        Bytes body = seed;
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
                    body[at & ~size_t{3}] ^= 0x80;
                    break;
            }
            if (body.empty())
                break;
        }
        const Result result = classify(body);
        if (result && *result) {
            EXPECT_LE((*result)->size(), 128u);
        }
    }
}

}  // namespace
}  // namespace ferrovel
