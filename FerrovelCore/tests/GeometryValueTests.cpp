#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>

#include <nlohmann/json.hpp>

#include "FerrovelCore/Geometry/DisplayID.h"
#include "FerrovelCore/Geometry/DisplayUnion.h"
#include "FerrovelCore/Geometry/Machine.h"
#include "FerrovelCore/Geometry/MachineID.h"
#include "FerrovelCore/Geometry/Rect.h"

namespace ferrovel {
static void PrintTo(const Point& p, std::ostream* os) {
    *os << "(" << p.x << ", " << p.y << ")";
}
static void PrintTo(const Rect& r, std::ostream* os) {
    *os << "(" << r.minX() << ", " << r.minY() << ", " << r.width << ", " << r.height << ")";
}
}  // namespace ferrovel

using namespace ferrovel;

namespace {

constexpr double kGeometryInf = std::numeric_limits<double>::infinity();

}  // namespace

TEST(GeometryRect, ContainsIsHalfOpen) {
    const Rect r{0, 0, 100, 50};
    struct Case {
        Point p;
        bool inside;
    };
    const Case cases[] = {
        {{0, 0}, true},  // left and top edges belong to the rectangle
        {{99.9, 49.9}, true},  {{nextBelow(100), nextBelow(50)}, true},
        {{100, 10}, false},  // right edge does not
        {{10, 50}, false},   // bottom edge does not
        {{-0.001, 10}, false}, {{NAN, 10}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.p));
        EXPECT_EQ(r.contains(c.p), c.inside);
    }
    // A point on the edge shared by two side-by-side rectangles belongs to exactly the right one.
    const Rect right{100, 0, 100, 50};
    EXPECT_FALSE(r.contains({100, 25}));
    EXPECT_TRUE(right.contains({100, 25}));
}

TEST(GeometryRect, ClampingStopsJustInsideTheExclusiveEdges) {
    const Rect r{0, 0, 100, 50};
    struct Case {
        Rect rect;
        Point p;
        Point expected;
    };
    const Case cases[] = {
        {r, {150, 80}, {nextBelow(100), nextBelow(50)}},
        {r, {-5, -5}, {0, 0}},
        {r, {42.5, 7}, {42.5, 7}},                        // inside: unchanged
        {r, {100, 50}, {nextBelow(100), nextBelow(50)}},  // on the far corner: pulled inside
        {r, {-kGeometryInf, kGeometryInf}, {0, nextBelow(50)}},
        {Rect{0, 0, kGeometryInf, kGeometryInf},
         {kGeometryInf, kGeometryInf},
         {std::numeric_limits<double>::max(), std::numeric_limits<double>::max()}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.p));
        const Point clamped = c.rect.clamping(c.p);
        EXPECT_EQ(clamped, c.expected);
        EXPECT_TRUE(c.rect.contains(clamped));
    }
    EXPECT_LT(nextBelow(100), 100.0);
    EXPECT_EQ(std::nextafter(nextBelow(100), kGeometryInf), 100.0);
}

TEST(GeometryRect, IntersectionIsStrictAndUnionHasNoEmptyCase) {
    const Rect a{0, 0, 100, 50};
    const Rect besideA{100, 0, 100, 50};
    const Rect cornerOfA{100, 50, 10, 10};
    const Rect overlapping{99, 49, 10, 10};
    EXPECT_FALSE(a.intersects(besideA));
    EXPECT_FALSE(a.intersects(cornerOfA));
    EXPECT_TRUE(a.intersects(overlapping));
    EXPECT_TRUE(overlapping.intersects(a));

    EXPECT_EQ(a.unionWith(besideA), (Rect{0, 0, 200, 50}));
    // A zero rectangle at the origin still pulls the union there.
    EXPECT_EQ(Rect{}.unionWith(Rect{10, 10, 5, 5}), (Rect{0, 0, 15, 15}));
    EXPECT_EQ((Rect{10, 10, 5, 5}).unionWith(Rect{}), (Rect{0, 0, 15, 15}));
}

TEST(GeometryDisplayUnion, OneRectangleBehavesLikeBounds) {
    const Rect screen{0, 0, 1440, 900};
    const DisplayUnion fromBounds(screen);
    const DisplayUnion fromArray(std::vector<Rect>{screen});
    EXPECT_EQ(fromBounds, fromArray);
    ASSERT_TRUE(fromArray.single.has_value());
    for (const Point p : {Point{-10, 5}, Point{2000, 2000}, Point{700, 450}, Point{1440, 0}}) {
        SCOPED_TRACE(::testing::PrintToString(p));
        EXPECT_EQ(fromBounds.clamping(p), fromArray.clamping(p));
        EXPECT_EQ(fromBounds.clamping(p), screen.clamping(p));
    }
    EXPECT_FALSE(DisplayUnion(std::vector<Rect>{screen, screen}).single.has_value());
    EXPECT_TRUE(DisplayUnion().isEmpty());
    EXPECT_FALSE(fromBounds.isEmpty());
}

TEST(GeometryDisplayUnion, DegenerateUnionsLeavePointsAlone) {
    const Point far{5000, -300};
    EXPECT_EQ(DisplayUnion().clamping(far), far);
    EXPECT_EQ(DisplayUnion(Rect{0, 0, 0, 900}).clamping(far), far);
    EXPECT_EQ(DisplayUnion(Rect{0, 0, 1440, -1}).clamping(far), far);
    EXPECT_EQ(DisplayUnion(std::vector<Rect>{Rect{0, 0, NAN, 900}}).clamping(far), far);
}

TEST(GeometryDisplayUnion, ClampsToTheNearestRectangleFirstOnTies) {
    // Two displays side by side, the right one shorter, leaving a gap below it.
    const Rect tall{0, 0, 100, 100};
    const Rect shortRight{100, 0, 100, 50};
    const DisplayUnion sideBySide(std::vector<Rect>{tall, shortRight});
    // Both displays at an exactly equal distance from the point (their inclusive edges face it).
    const Rect rightOfOrigin{10, 0, 50, 50};
    const Rect belowOrigin{0, 10, 50, 50};

    struct Case {
        const char* what;
        DisplayUnion u;
        Point p;
        Point expected;
    };
    const Case cases[] = {
        {"on the first display", sideBySide, {50, 99}, {50, 99}},
        {"on the second display", sideBySide, {150, 10}, {150, 10}},
        {"in the gap, nearer the short display", sideBySide, {150, 80}, {150, nextBelow(50)}},
        {"in the gap, nearer the tall display", sideBySide, {110, 95}, {nextBelow(100), 95}},
        {"tie goes to the display listed first",
         DisplayUnion(std::vector<Rect>{rightOfOrigin, belowOrigin}),
         {0, 0},
         {10, 0}},
        {"tie, other listing order",
         DisplayUnion(std::vector<Rect>{belowOrigin, rightOfOrigin}),
         {0, 0},
         {0, 10}},
        // Size is not checked on the scan: a zero rectangle at the origin still attracts points.
        {"zero rectangle takes part",
         DisplayUnion(std::vector<Rect>{Rect{}, Rect{100, 0, 10, 10}}),
         {1, 1},
         {nextBelow(0), nextBelow(0)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.u.clamping(c.p), c.expected);
    }
}

TEST(GeometryMachine, LocalUnionBoundsAllDisplays) {
    EXPECT_EQ((Machine{MachineID("m"), {}}).localUnion(), Rect{});
    const Machine twoScreens{MachineID("m"),
                             {Display{DisplayID(1), Rect{0, 0, 1920, 1080}, 2.0},
                              Display{DisplayID(2), Rect{-1440, 100, 1440, 900}, 1.0}}};
    EXPECT_EQ(twoScreens.localUnion(), (Rect{-1440, 0, 3360, 1080}));
    // Unlike a union of rectangles, it is not pulled to the origin.
    const Machine offOrigin{MachineID("m"), {Display{DisplayID(1), Rect{100, 200, 10, 20}, 1.0}}};
    EXPECT_EQ(offOrigin.localUnion(), (Rect{100, 200, 10, 20}));
}

TEST(GeometryMachineID, DisallowedCharacters) {
    struct Case {
        std::string text;
        bool disallowed;
    };
    const Case cases[] = {
        {"AZaz09-._", false}, {"", false},           {"Mac-Studio.local_2", false},  {"a b", true},
        {"a/b", true},        {"caf\xc3\xa9", true}, {std::string("a\0b", 3), true}, {"a:b", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(machineIDHasDisallowedCharacter(c.text), c.disallowed);
    }
}

TEST(GeometryIdentityCodec, IdentitiesAreBareJSONValues) {
    EXPECT_EQ(nlohmann::json(MachineID("mac-1")).dump(), "\"mac-1\"");
    EXPECT_EQ(nlohmann::json(DisplayID(1)).dump(), "1");
    EXPECT_EQ(nlohmann::json::parse("\"x y\"").get<MachineID>(), MachineID("x y"));  // any text decodes
    EXPECT_EQ(nlohmann::json::parse("4294967295").get<DisplayID>(), DisplayID(4294967295u));
    EXPECT_THROW(nlohmann::json::parse("{\"raw\":\"a\"}").get<MachineID>(), nlohmann::json::exception);
}

TEST(GeometryIdentityCodec, DisplayIDRefusesWhatIsNotUnsigned32Bit) {
    for (const char* text : {"4294967296", "-1", "1.5", "\"1\"", "null", "[1]"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(nlohmann::json::parse(text).get<DisplayID>(), nlohmann::json::exception);
    }
}
