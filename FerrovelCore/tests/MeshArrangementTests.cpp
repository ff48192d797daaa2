#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "FerrovelCore/Mesh/MeshArrangement.h"
#include "FerrovelCore/Wire/MeshArrangementWire.h"
#include "FerrovelCore/tests/MeshTestSupport.h"

using namespace ferrovel;
using nlohmann::json;

using namespace mesh_test;

TEST(ScreenID, SameScreenFollowsMachineThenUUIDThenFallback) {
    struct Case {
        const char* what;
        ScreenID a, b;
        bool same;
    };
    const Case cases[] = {
        {"same UUID, different fallbacks", sid("A", "U1", "1:2:3"), sid("A", "U1", "builtin"), true},
        {"different UUIDs, both builtin", sid("A", "U1", "builtin"), sid("A", "U2", "builtin"), true},
        {"empty UUIDs, both ambiguous", sid("A", "", "0:0:0"), sid("A", "", "0:0:0"), false},
        {"different UUIDs, both ambiguous", sid("A", "U1", "0:0:0"), sid("A", "U2", "0:0:0"), false},
        {"same UUID, both ambiguous", sid("A", "U1", "0:0:0"), sid("A", "U1", "0:0:0"), true},
        {"other machine, identical rest", sid("A", "U1", "builtin"), sid("B", "U1", "builtin"), false},
        {"one UUID empty, fallbacks equal", sid("A", "", "4:5:6"), sid("A", "U9", "4:5:6"), true},
        {"different UUIDs and fallbacks", sid("A", "U1", "4:5:6"), sid("A", "U2", "4:5:7"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.a.isSameScreen(c.b), c.same);
        EXPECT_EQ(c.b.isSameScreen(c.a), c.same);
    }
    // Exact equality still holds for the ambiguous pair that is no same screen.
    EXPECT_EQ(sid("A", "", "0:0:0"), sid("A", "", "0:0:0"));
    EXPECT_EQ(std::string(ScreenID::ambiguousFallback), "0:0:0");
}

TEST(ScreenID, SortKeyJoinsWithUnitSeparatorsAndPutsAPrefixMachineFirst) {
    EXPECT_EQ(sid("A", "", "builtin").sortKey(), std::string("A\x1F\x1F"
                                                             "builtin"));
    const std::string shorter = sid("A", "ZZZ", "zzz").sortKey();
    for (const ScreenID& longer : {sid("AB", "", ""), sid("A0", "", ""), sid("A ", "", "")}) {
        SCOPED_TRACE(longer.machine.raw);
        EXPECT_LT(shorter, longer.sortKey());
    }
    // Byte order is scalar order: a non-ASCII machine sorts after every ASCII one.
    EXPECT_LT(sid("z", "", "").sortKey(), sid("\xC3\xA9", "", "").sortKey());
}

TEST(ScreenID, HashAndEqualityAreExact) {
    std::unordered_map<ScreenID, int> map{{sid("A", "U", "f"), 1}};
    EXPECT_EQ(map.count(sid("A", "U", "f")), 1u);
    EXPECT_EQ(map.count(sid("A", "U", "g")), 0u);
    EXPECT_EQ(map.count(sid("A", "", "f")), 0u);
    EXPECT_NE(std::hash<ScreenID>{}(sid("A", "B", "")), std::hash<ScreenID>{}(sid("A", "", "B")));
}

TEST(ScreenIDDecoder, JSONFormsAreStrict) {
    const json encoded = sid("A", "U1", "builtin");
    EXPECT_EQ(encoded, json::parse(R"({"machine":"A","uuid":"U1","fallback":"builtin"})"));
    EXPECT_TRUE(encoded.at("machine").is_string());
    EXPECT_EQ(encoded.get<ScreenID>(), sid("A", "U1", "builtin"));
    EXPECT_EQ(json("").get<MachineID>(), MachineID(""));
    EXPECT_EQ(json("any text at all ✓").get<MachineID>(), MachineID("any text at all ✓"));

    const char* refused[] = {
        R"({"machine":"A","uuid":"U1"})",
        R"({"machine":{"raw":"A"},"uuid":"U1","fallback":"f"})",
        R"({"machine":"A","uuid":7,"fallback":"f"})",
        R"({"machine":"A","uuid":"U","fallback":null})",
        R"(["A","U","f"])",
    };
    for (const char* text : refused) {
        SCOPED_TRACE(text);
        EXPECT_THROW((void)json::parse(text).get<ScreenID>(), json::exception);
    }

    EXPECT_EQ(json(ScreenSize{1440, 900.5}), json::parse(R"({"width":1440.0,"height":900.5})"));
    EXPECT_EQ(json::parse(R"({"width":1,"height":2})").get<ScreenSize>(), (ScreenSize{1, 2}));
    for (const char* text :
         {R"({"width":1})", R"({"width":"1","height":2})", R"({"width":true,"height":2})"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW((void)json::parse(text).get<ScreenSize>(), json::exception);
    }
    EXPECT_THROW(json{} = (ScreenSize{kNaN, 1}), json::exception);
}

// Expected hashes come from mesh_hash_fixtures.py beside this file (hashlib over the UTF-8 canonical
// text, first 16 bytes in hex), not from our own code.
TEST(MeshHash, DocumentHashesMatchTheIndependentOracle) {
    struct Case {
        const char* what;
        MeshArrangement document;
        const char* expected;
    };
    const Case cases[] = {
        {"the example", document({seatAt(sid("M1", "", "builtin"), 0.4, -1.5)}, 7, "M1"),
         "ecafa94dcc4ce7c2637427c5c1f65a35"},
        {"nothing", document({}, 0, ""), "e81feb71708c901bc9b09f000af989ec"},
        {"negative and halves",
         document(
             {seatAt(sid("B", "UUID-1", "1:2:3"), -1920.0, -0.5), seatAt(sid("A", "", "builtin"), 2.5, -2.5)},
             3, "B"),
         "0b2663baa2909cf676c77997b2323394"},
        {"huge",
         document({seatAt(sid("A", "U1", "0:0:0"), -9223372036854775808.0, 9.2e18),
                   seatAt(sid("A", "U2", "0:0:0"), 9223372036854775808.0, -1e300)},
                  12, "A"),
         "2601c74af2e25b6e1292e25c5517afea"},
        {"not finite",
         document({seatAt(sid("A", "", "builtin"), kNaN, kInf), seatAt(sid("B", "", "builtin"), -kInf, 0.0)},
                  1, "A"),
         "9983a1a5e094de8986113a81887238a3"},
        {"non-ASCII",
         document({seatAt(sid("Zo\xC3\xAB", "", "7:8:9"), 0, 0), seatAt(sid("M\xC3\xA4"
                                                                            "c-\xC3\xA9",
                                                                            "", "builtin"),
                                                                        1440, 0)},
                  42,
                  "M\xC3\xA4"
                  "c-\xC3\xA9"),
         "ca49e583290dfaea760d5d8c02bd2a5c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.document.computedContentHash(), c.expected);
    }
    EXPECT_EQ(document({seatAt(sid("M1", "", "builtin"), 0.4, -1.5)}, 7, "M1").canonicalForm(),
              std::string("r=7\x1E"
                          "e=M1\x1EM1\x1F\x1F"
                          "builtin=0,-2"));
    EXPECT_EQ(document({}, 0, "").canonicalForm(), std::string("r=0\x1E"
                                                               "e="));
}

TEST(MeshHash, CanonicalCoordinatesRoundHalfAwayFromZeroAndRefuseWhatHasNoInteger) {
    struct Case {
        double value;
        const char* text;
    };
    const Case cases[] = {
        {0.5, "1"},
        {-0.5, "-1"},
        {-1.5, "-2"},
        {2.5, "3"},
        {-0.4, "0"},
        {10.49, "10"},
        {0.0, "0"},
        {-9223372036854775808.0, "-9223372036854775808"},
        {9.2e18, "9200000000000000000"},
        {9223372036854775808.0, "\xE2\x88\x85"},
        {-1e300, "\xE2\x88\x85"},
        {kNaN, "\xE2\x88\x85"},
        {kInf, "\xE2\x88\x85"},
        {-kInf, "\xE2\x88\x85"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(meshCanonicalCoordinate(c.value), c.text);
    }
}

TEST(MeshArrangement, SortsSeatsStablyAndHashesOnRoundedPositions) {
    const MeshSeat a = seatAt(sid("A", "", "builtin"), 0, 0);
    const MeshSeat b = seatAt(sid("B", "", "builtin"), 1440, 0);
    const MeshSeat b2 = seatAt(sid("B", "", "builtin"), 3000, 0);
    EXPECT_EQ(document({b, a}, 1, "A"), document({a, b}, 1, "A"));
    EXPECT_EQ(document({b, a}, 1, "A").canonicalForm(), document({a, b}, 1, "A").canonicalForm());
    // Equal screens keep their given order.
    EXPECT_EQ(document({b2, a, b}, 1, "A").seats(), (std::vector<MeshSeat>{a, b2, b}));

    const auto at = [&](double x) { return document({seatAt(sid("A", "", "builtin"), x, 0)}, 1, "A"); };
    EXPECT_EQ(at(10.1).computedContentHash(), at(10.4).computedContentHash());
    EXPECT_NE(at(10.4).computedContentHash(), at(10.5).computedContentHash());
}

TEST(MeshArrangement, StampingRaisesTheRevisionAndMatchesTheHash) {
    struct Case {
        uint64_t revision, highestSeen, expected;
    };
    const uint64_t top = std::numeric_limits<uint64_t>::max();
    const Case cases[] = {{5, 9, 10}, {5, 2, 6}, {0, 0, 1}, {top, 0, top}, {3, top, top}, {top - 1, 0, top}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.revision);
        const MeshArrangement original = document({seatAt(sid("A", "", "builtin"), 0, 0)}, c.revision, "old");
        const MeshArrangement stamped = original.stamped("A", c.highestSeen);
        EXPECT_EQ(stamped.stamp.revision, c.expected);
        EXPECT_EQ(stamped.stamp.editor, "A");
        EXPECT_TRUE(stamped.contentHashMatches());
        EXPECT_EQ(stamped.seats(), original.seats());
        EXPECT_EQ(original.stamp, (MeshStamp{c.revision, "old", ""}));
        MeshArrangement edited = stamped;
        edited.stamp.editor = "B";
        EXPECT_FALSE(edited.contentHashMatches());
    }
    EXPECT_EQ(MeshStamp::zero(), (MeshStamp{0, "", ""}));
    EXPECT_EQ(MeshStamp::revisionCeiling, 1'099'511'627'776u);
}

TEST(MeshStamp, OrdersByRevisionThenEditorThenHash) {
    const MeshStamp stamps[] = {{1, "B", "z"}, {2, "A", "a"}, {2, "A", "b"}, {2, "B", "a"}, {10, "", ""}};
    for (size_t i = 0; i + 1 < std::size(stamps); ++i) {
        SCOPED_TRACE(i);
        EXPECT_LT(stamps[i], stamps[i + 1]);
        EXPECT_FALSE(stamps[i + 1] < stamps[i]);
    }
    EXPECT_LT((MeshStamp{2, "z", ""}), (MeshStamp{2, "\xC3\xA9", ""}));
}

TEST(MeshArrangement, ValidityFollowsPositionsSizesAndOverlaps) {
    const ScreenID a = sid("A", "", "builtin"), b = sid("B", "", "builtin"), c = sid("C", "", "builtin");
    const ScreenSizeMap sized{{a, {100, 100}}, {b, {100, 100}}};
    struct Case {
        const char* what;
        std::vector<MeshSeat> seats;
        ScreenSizeMap sizes;
        double maxDimension;
        bool valid;
    };
    const Case cases[] = {
        {"no seats", {}, sized, 100000, false},
        {"touching edges", {seatAt(a, 0, 0), seatAt(b, 100, 0)}, sized, 100000, true},
        {"touching corners", {seatAt(a, 0, 0), seatAt(b, 100, 100)}, sized, 100000, true},
        {"one point into each other", {seatAt(a, 0, 0), seatAt(b, 99, 0)}, sized, 100000, false},
        {"x at the maximum", {seatAt(a, 100000, 0)}, sized, 100000, true},
        {"x half a point beyond", {seatAt(a, 100000.5, 0)}, sized, 100000, false},
        {"y beyond negative", {seatAt(a, 0, -100001)}, sized, 100000, false},
        {"NaN coordinate", {seatAt(a, kNaN, 0)}, {}, 100000, false},
        {"infinite coordinate", {seatAt(a, 0, kInf)}, {}, 100000, false},
        {"NaN maximum", {seatAt(a, 0, 0)}, {}, kNaN, false},
        {"width 0", {seatAt(a, 0, 0)}, {{a, {0, 100}}}, 100000, false},
        {"NaN height", {seatAt(a, 0, 0)}, {{a, {100, kNaN}}}, 100000, false},
        {"size beyond the maximum", {seatAt(a, 0, 0)}, {{a, {100000.5, 10}}}, 100000, false},
        {"unsized seat on top of a sized one", {seatAt(a, 0, 0), seatAt(c, 10, 10)}, sized, 100000, true},
        {"empty sizes, everything on one spot", {seatAt(a, 0, 0), seatAt(b, 0, 0)}, {}, 100000, true},
        {"size of the same screen under another UUID does not count",
         {seatAt(sid("A", "U2", "builtin"), 0, 0), seatAt(b, 0, 0)},
         sized,
         100000,
         true},
        {"one screen seated twice, overlapping", {seatAt(a, 0, 0), seatAt(a, 50, 0)}, sized, 100000, false},
        {"one screen seated twice, apart", {seatAt(a, 0, 0), seatAt(a, 500, 0)}, sized, 100000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(document(c.seats, 1, "A").validated(c.sizes, c.maxDimension), c.valid);
    }
}

TEST(MeshArrangement, SeatLookupPrefersTheExactScreen) {
    struct Case {
        const char* what;
        std::vector<MeshSeat> seats;
        ScreenID asked;
        std::optional<Point> expected;
    };
    const Case cases[] = {
        {"no seats", {}, sid("A", "U1", "builtin"), std::nullopt},
        {"exact after a same-screen seat",
         {seatAt(sid("A", "U0", "builtin"), 1, 1), seatAt(sid("A", "U1", "builtin"), 2, 2)},
         sid("A", "U1", "builtin"),
         Point{2, 2}},
        {"same screen only",
         {seatAt(sid("A", "U0", "builtin"), 1, 1)},
         sid("A", "U1", "builtin"),
         Point{1, 1}},
        {"ambiguous fallback matches nothing loosely",
         {seatAt(sid("A", "U0", "0:0:0"), 1, 1)},
         sid("A", "U1", "0:0:0"),
         std::nullopt},
        {"other machine", {seatAt(sid("B", "U1", "builtin"), 1, 1)}, sid("A", "U1", "builtin"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(document(c.seats, 1, "A").seat(c.asked), c.expected);
    }
}

TEST(MeshArrangementDecoder, JSONFormRoundTripsAndSortsOnDecoding) {
    const MeshArrangement original =
        document({seatAt(sid("B", "U", "1:2:3"), -10.25, 3), seatAt(sid("A", "", "builtin"), 0, 0)}, 9, "B")
            .stamped("B", 0);
    const json encoded = original;
    EXPECT_EQ(encoded.at("stamp"), json::parse(R"({"revision":10,"editor":"B","contentHash":")" +
                                               original.stamp.contentHash + "\"}"));
    EXPECT_EQ(encoded.at("seats").at(0).at("screen").at("machine"), "A");
    EXPECT_EQ(json::parse(encoded.dump()).get<MeshArrangement>(), original);

    json reversed = encoded;
    std::swap(reversed["seats"][0], reversed["seats"][1]);
    EXPECT_EQ(reversed.get<MeshArrangement>(), original);

    const char* refused[] = {
        R"({"seats":[]})",
        R"({"stamp":{"revision":1,"editor":"","contentHash":""}})",
        R"({"seats":[],"stamp":{"revision":-1,"editor":"","contentHash":""}})",
        R"({"seats":[],"stamp":{"revision":1.5,"editor":"","contentHash":""}})",
        R"({"seats":[],"stamp":{"revision":1,"contentHash":""}})",
        R"({"seats":{},"stamp":{"revision":1,"editor":"","contentHash":""}})",
        R"({"seats":[{"screen":{"machine":"A","uuid":"","fallback":""},"x":1}],)"
        R"("stamp":{"revision":1,"editor":"","contentHash":""}})",
        R"({"seats":[{"screen":{"machine":"A","uuid":"","fallback":""},"x":1,"y":"2"}],)"
        R"("stamp":{"revision":1,"editor":"","contentHash":""}})",
    };
    for (const char* text : refused) {
        SCOPED_TRACE(text);
        EXPECT_THROW((void)json::parse(text).get<MeshArrangement>(), json::exception);
    }
    EXPECT_THROW(json{} = document({seatAt(sid("A", "", ""), kNaN, 0)}, 1, "A"), json::exception);
}

TEST(MeshArrangementWire, RoundsClampsAndCopiesTheStamp) {
    const MeshArrangement doc(
        {seatAt(sid("A", "U", "f"), 10.5, -10.5), seatAt(sid("B", "", "builtin"), 3e9, -3e9),
         seatAt(sid("C", "", "builtin"), 2147483647.4, -2147483648.0)},
        MeshStamp{5, "A", "not the hash"});
    const ControlMessage message = MeshArrangementWire::toWire(doc);
    const auto* payload = message.as<control::MeshArrangement>();
    ASSERT_NE(payload, nullptr);
    EXPECT_EQ(payload->seats, (std::vector<WireMeshSeat>{{"A", "U", "f", 11, -11},
                                                         {"B", "", "builtin", 2147483647, -2147483648},
                                                         {"C", "", "builtin", 2147483647, -2147483648}}));
    EXPECT_EQ(payload->revision, 5u);
    EXPECT_EQ(payload->editor, "A");
    EXPECT_EQ(payload->contentHash, "not the hash");
    // A non-finite coordinate still goes out as some number; the hash check fails it at the receiver.
    EXPECT_NO_THROW(
        (void)MeshArrangementWire::toWire(document({seatAt(sid("A", "", ""), kNaN, kInf)}, 1, "A")));
}

TEST(MeshArrangementWire, DocumentsSurviveTheControlMessageWithTheirHash) {
    struct Case {
        const char* what;
        std::vector<MeshSeat> seats;
    };
    const Case cases[] = {
        {"whole points",
         {seatAt(sid("A", "", "builtin"), 0, 0), seatAt(sid("B", "U-1", "1:2:3"), 1440, -900)}},
        {"fractions",
         {seatAt(sid("A", "", "builtin"), 0.4, -1.5), seatAt(sid("B", "U-1", "1:2:3"), 1439.6, 2.5)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const MeshArrangement sent = document(c.seats, 6, "A").stamped("A", 40);
        const ControlMessage decoded =
            ControlMessage::decode(MeshArrangementWire::toWire(sent).encodeChecked());
        const auto* payload = decoded.as<control::MeshArrangement>();
        ASSERT_NE(payload, nullptr);
        const MeshArrangement received = MeshArrangementWire::fromWire(*payload);
        EXPECT_TRUE(received.contentHashMatches());
        EXPECT_EQ(received.stamp, sent.stamp);
        EXPECT_EQ(received.canonicalForm(), sent.canonicalForm());
        if (std::string(c.what) == "whole points") {
            EXPECT_EQ(received, sent);
        }
    }
    // A copy clamped on the way no longer matches its hash.
    const MeshArrangement far = document({seatAt(sid("A", "", "builtin"), 3e9, 0)}, 1, "A").stamped("A", 0);
    EXPECT_FALSE(
        MeshArrangementWire::fromWire(*MeshArrangementWire::toWire(far).as<control::MeshArrangement>())
            .contentHashMatches());
}

TEST(MeshArrangementWire, FromWireSortsStablyAndKeepsEverythingElse) {
    const std::vector<WireMeshSeat> wire = {{"C", "", "builtin", 3, 0},
                                            {"B", "", "builtin", 2, 0},
                                            {"B", "", "builtin", 9, 0},
                                            {"A", "", "x", 1, 0}};
    const MeshArrangement doc =
        MeshArrangementWire::fromWire(wire, MeshStamp::revisionCeiling + 7, "", "short");
    std::vector<double> xs;
    for (const MeshSeat& s : doc.seats())
        xs.push_back(s.x);
    EXPECT_EQ(xs, (std::vector<double>{1, 2, 9, 3}));
    EXPECT_EQ(doc.stamp, (MeshStamp{MeshStamp::revisionCeiling + 7, "", "short"}));
    EXPECT_TRUE(MeshArrangementWire::fromWire({}, 0, "", "").seats().empty());
}
