#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "FerrovelCore/Mesh/MeshScreenSet.h"
#include "FerrovelCore/tests/MeshTestSupport.h"

using namespace mesh_test;

// Expected keys come from mesh_hash_fixtures.py beside this file (hashlib), not from our own code.
TEST(MeshScreenSet, KeysMatchTheIndependentOracleWhateverTheInputOrder) {
    EXPECT_EQ(MeshScreenSet().key(), "e3b0c44298fc1c14");
    const ScreenID a = builtin("A"), b = sid("B", "UUID-1", "0:0:0");
    const std::vector<ScreenID> orders[] = {{a, b}, {b, a}, {b, a, b, a, a}};
    for (const auto& order : orders) {
        SCOPED_TRACE(order.size());
        const MeshScreenSet set(order);
        EXPECT_EQ(set.key(), "56169cf3e42c0cfd");
        EXPECT_EQ(set, MeshScreenSet({a, b}));
        EXPECT_EQ(set.screens(), (std::vector<ScreenID>{a, b}));
    }
}

TEST(MeshScreenSet, GroupsByMacAndKeepsScreensThatAreOnlyTheSame) {
    const ScreenID a1 = sid("A", "U1", "builtin"), a2 = sid("A", "U2", "builtin"), c = builtin("C");
    const MeshScreenSet set({c, a2, a1, a2});
    EXPECT_EQ(set[MachineID("A")], (std::vector<ScreenID>{a1, a2}));
    EXPECT_EQ(set.machines(), (std::set<MachineID>{MachineID("A"), MachineID("C")}));
    EXPECT_TRUE(set[MachineID("B")].empty());
    EXPECT_FALSE(set.machines().count(MachineID("B")));
    EXPECT_FALSE(set.isEmpty());
    EXPECT_TRUE(MeshScreenSet(std::vector<ScreenID>{}).isEmpty());
    EXPECT_NE(MeshScreenSet({a1}).key(), MeshScreenSet({a1, a2}).key());
}

TEST(MeshScreenSet, ChangedMachinesAreThoseOnBothSidesWhoseScreensDiffer) {
    const ScreenID a1 = sid("A", "U1", "1:1:1"), a2 = sid("A", "U2", "1:1:2"), b = builtin("B"),
                   c = builtin("C");
    const MeshScreenSet before({a1, a2, b, c});
    struct Case {
        const char* what;
        MeshScreenSet after;
        std::set<MachineID> changed;
    };
    const Case cases[] = {
        {"nothing changed", MeshScreenSet({c, b, a2, a1}), {}},
        {"A lost a screen", MeshScreenSet({a1, b, c}), {MachineID("A")}},
        {"A gone altogether", MeshScreenSet({b, c}), {}},
        {"D new", MeshScreenSet({a1, a2, b, c, builtin("D")}), {}},
        {"B's UUID changed", MeshScreenSet({a1, a2, sid("B", "X", "builtin"), c}), {MachineID("B")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.after.changedMachines(before), c.changed);
        EXPECT_EQ(before.changedMachines(c.after), c.changed);
    }
}

TEST(MeshScreenSetDecoder, CodedFormIsABareArrayRebuiltThroughTheConstructor) {
    const MeshScreenSet set({builtin("B"), sid("A", "U", "0:0:0")});
    const nlohmann::json encoded = set;
    ASSERT_TRUE(encoded.is_array());
    EXPECT_EQ(encoded.at(0).at("machine"), "A");
    EXPECT_EQ(nlohmann::json::parse(encoded.dump()).get<MeshScreenSet>(), set);
    nlohmann::json messy = encoded;
    messy.push_back(encoded.at(0));
    std::swap(messy[0], messy[1]);
    EXPECT_EQ(messy.get<MeshScreenSet>(), set);
    EXPECT_THROW((void)nlohmann::json::parse(R"({"screens":[]})").get<MeshScreenSet>(),
                 nlohmann::json::exception);
    EXPECT_THROW((void)nlohmann::json::parse(R"([{"machine":"A"}])").get<MeshScreenSet>(),
                 nlohmann::json::exception);
}
