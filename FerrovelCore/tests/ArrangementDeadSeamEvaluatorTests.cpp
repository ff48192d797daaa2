#include <gtest/gtest.h>

#include <fmt/format.h>

#include "FerrovelCore/ArrangementEditor/ArrangementDeadSeamEvaluator.h"
#include "FerrovelCore/tests/ArrangementEditorTestSupport.h"

using namespace arrangement_editor_test;

namespace {

// One display of a desk and the tile the editor shows for it.
struct Spot {
    std::string machine;
    uint32_t display = 1;
    Rect rect;
    bool local = false;
    bool offline = false;
    bool withoutIdentity = false;    // the display has no entry in the screen identities
    std::string rowUUID;             // the tile's screen UUID when it differs from the display's
    std::string fallback = "7:7:7";  // the display's (and the tile's) fallback
    std::optional<Rect> canvas;      // where the tile is drawn when not where the display is placed

    Spot mine() const {
        return with([](Spot& s) { s.local = true; });
    }
    Spot offlineTile() const {
        return with([](Spot& s) { s.offline = true; });
    }
    Spot withoutID() const {
        return with([](Spot& s) { s.withoutIdentity = true; });
    }
    Spot tileUUID(std::string uuid) const {
        return with([&](Spot& s) { s.rowUUID = uuid; });
    }
    Spot fallbackOf(std::string text) const {
        return with([&](Spot& s) { s.fallback = text; });
    }
    Spot drawnAt(Rect r) const {
        return with([&](Spot& s) { s.canvas = r; });
    }

private:
    template <typename F>
    Spot with(F change) const {
        Spot s = *this;
        change(s);
        return s;
    }
};

Spot spot(std::string machine, Rect rect, uint32_t display = 1) {
    Spot s;
    s.machine = std::move(machine);
    s.rect = rect;
    s.display = display;
    return s;
}

struct Desk {
    LayoutPlacement placement;
    std::vector<ArrangementScreenRow> rows;
    std::map<DisplayRef, ScreenID> screenIDs;
};

std::string nameOf(const std::string& machine) {
    return machine == "L" ? "This Mac" : machine == "B" ? "Studio" : "Den";
}

Desk deskOf(const std::vector<Spot>& spots) {
    Desk desk;
    for (const auto& s : spots) {
        const MachineID machine(s.machine);
        auto& mac = desk.placement.machines[machine];
        mac.id = machine;
        mac.displays.push_back(Display{DisplayID(s.display), s.rect, 2.0});
        const std::string uuid = fmt::format("UUID-{}-{}", s.machine, s.display);
        if (!s.withoutIdentity)
            desk.screenIDs[DisplayRef{machine, DisplayID(s.display)}] = ScreenID(machine, uuid, s.fallback);
        ArrangementScreenRow row =
            tile(fmt::format("{}{}", s.machine, s.display), s.machine, s.canvas.value_or(s.rect));
        row.screenID = ScreenID(machine, s.rowUUID.empty() ? uuid : s.rowUUID, s.fallback);
        row.machineName = nameOf(s.machine);
        row.isLocal = s.local;
        row.isOffline = s.offline;
        desk.rows.push_back(row);
    }
    return desk;
}

std::string reasonText(const DeadSeamReason& r) {
    std::string names;
    for (const auto& n : r.names)
        names += n + ";";
    return fmt::format("{}|{}|{}|{}", static_cast<int>(r.kind), names, r.overlap, r.requiredOverlap);
}

DeadSeamReason paused(const std::string& name) {
    return DeadSeamReason{DeadSeamReason::Kind::paused, {name}, 0, 0};
}
DeadSeamReason tooShort(double overlap) {
    return DeadSeamReason{DeadSeamReason::Kind::overlapTooShort, {}, overlap, 100};
}
DeadSeamReason unpaired(const std::string& first, const std::string& second) {
    return DeadSeamReason{DeadSeamReason::Kind::unpaired, {first, second}, 0, 0};
}

struct Expected {
    std::string id;
    DeadSeamReason reason;
    std::optional<std::string> pairWith;
};

MachinePairSet pairSet(std::initializer_list<std::set<MachineID>> list) {
    return MachinePairSet(list);
}
const MachineID idL("L");
const MachineID idB("B");
const MachineID idC("C");

}  // namespace

TEST(ArrangementDeadSeamEvaluator, MarksEachEdgeThePointerCannotCrossWithOneReason) {
    const Rect here{0, 0, 1000, 1000};
    struct Case {
        const char* what;
        std::vector<Spot> spots;
        MachinePairSet paired;
        std::set<MachineID> paused;
        std::vector<Expected> marks;
    };
    const Case cases[] = {
        {"paired, 80 points of overlap",
         {spot("L", here).mine(), spot("B", {1000, 920, 1000, 1000})},
         pairSet({{idL, idB}}),
         {},
         {{"B1|L1", tooShort(80), std::nullopt}}},
        {"unpaired, 120 points: names in screen order",
         {spot("L", here).mine(), spot("B", {1000, 880, 1000, 1000})},
         {},
         {},
         {{"B1|L1", unpaired("Studio", "This Mac"), "B"}}},
        {"a paused peer's short unpaired edge",
         {spot("L", here).mine(), spot("B", {1000, 920, 1000, 1000})},
         {},
         {idB},
         {{"B1|L1", paused("Studio"), std::nullopt}}},
        {"this Mac paused counts for nothing",
         {spot("L", here).mine(), spot("B", {1000, 920, 1000, 1000})},
         pairSet({{idL, idB}}),
         {idL},
         {{"B1|L1", tooShort(80), std::nullopt}}},
        {"a paused Mac's own crossable edge",
         {spot("L", {-5000, 0, 1000, 1000}).mine(), spot("B", here), spot("B", {1000, 0, 1000, 1000}, 2)},
         pairSet({{idL, idB}}),
         {idB},
         {{"B1|B2", paused("Studio"), std::nullopt}}},
        {"two remote Macs unpaired with each other",
         {spot("L", here).mine(), spot("B", {5000, 0, 1000, 1000}), spot("C", {6000, 0, 1000, 1000})},
         pairSet({{idL, idB}, {idL, idC}}),
         {},
         {}},
        {"no local row: unpaired gives nothing, short and paused still mark",
         {spot("L", here), spot("B", {1000, 0, 1000, 1000}), spot("C", {1000, 1000, 1000, 1000}),
          spot("C", {2000, 950, 1000, 1000}, 2)},
         {},
         {idC},
         {{"B1|C1", paused("Den"), std::nullopt},
          {"B1|C2", paused("Den"), std::nullopt},
          {"C1|C2", paused("Den"), std::nullopt}}},
        {"no local row, a short edge",
         {spot("B", here), spot("C", {1000, 920, 1000, 1000})},
         {},
         {},
         {{"B1|C1", tooShort(80), std::nullopt}}},
        {"corner only", {spot("L", here).mine(), spot("B", {1000, 1000, 1000, 1000})}, {}, {}, {}},
        {"apart", {spot("L", here).mine(), spot("B", {1001, 0, 1000, 1000})}, {}, {}, {}},
        {"a display without identity",
         {spot("L", here).mine(), spot("B", {1000, 920, 1000, 1000}).withoutID()},
         {},
         {},
         {}},
        {"an offline row",
         {spot("L", here).mine(), spot("B", {1000, 920, 1000, 1000}).offlineTile()},
         {},
         {},
         {}},
        {"two screens of this Mac stacked with 50",
         {spot("L", here).mine(), spot("L", {950, 1000, 1000, 1000}, 2).mine()},
         {},
         {},
         {{"L1|L2", tooShort(50), std::nullopt}}},
        {"a tile under an older UUID, matched by its fallback",
         {spot("L", here).mine(), spot("B", {1000, 920, 1000, 1000}).tileUUID("OLD")},
         pairSet({{idL, idB}}),
         {},
         {{"B1|L1", tooShort(80), std::nullopt}}},
        {"an older UUID and no identifying fallback",
         {spot("L", here).mine(), spot("B", {1000, 920, 1000, 1000}).tileUUID("OLD").fallbackOf("0:0:0")},
         pairSet({{idL, idB}}),
         {},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Desk desk = deskOf(c.spots);
        const auto marks = ArrangementDeadSeamEvaluator::deadSeams(desk.placement, desk.rows, desk.screenIDs,
                                                                   c.paired, c.paused, reasonText);
        ASSERT_EQ(marks.size(), c.marks.size());
        for (size_t i = 0; i < marks.size(); ++i) {
            EXPECT_EQ(marks[i].id, c.marks[i].id);
            EXPECT_EQ(marks[i].reason, reasonText(c.marks[i].reason));
            EXPECT_EQ(marks[i].pairWithMachineID, c.marks[i].pairWith);
        }
    }
}

TEST(ArrangementDeadSeamEvaluator, JudgesThePlacementButMarksTheCanvas) {
    // The placement has B flush against this Mac with a short edge; the canvas draws B elsewhere.
    const Desk desk = deskOf({spot("L", {0, 0, 100, 100}).mine(),
                              spot("B", {100, 40, 100, 100}).drawnAt(Rect{100, 70, 100, 100})});
    const auto marks =
        ArrangementDeadSeamEvaluator::deadSeams(desk.placement, desk.rows, desk.screenIDs, {}, {});
    ASSERT_EQ(marks.size(), 1u);
    EXPECT_EQ(marks[0].edge, (Rect{98, 70, 4, 30}));
    EXPECT_EQ(
        marks[0].reason,
        "These displays overlap by only 60 pt \u2014 need at least 100 pt for the pointer to find the edge.");
    EXPECT_TRUE(
        ArrangementDeadSeamEvaluator::deadSeams(std::nullopt, desk.rows, desk.screenIDs, {}, {}).empty());
}

TEST(ArrangementDeadSeamEvaluator, WordsReasonsInEnglish) {
    EXPECT_EQ(englishDeadSeamReason(paused("Studio")),
              "Studio has paused sharing \u2014 the pointer can't cross here until it resumes.");
    EXPECT_EQ(
        englishDeadSeamReason(tooShort(79.6)),
        "These displays overlap by only 80 pt \u2014 need at least 100 pt for the pointer to find the edge.");
    EXPECT_EQ(englishDeadSeamReason(unpaired("Studio", "This Mac")),
              "Studio and This Mac aren't paired \u2014 the pointer can't cross here.");
}

TEST(ArrangementDeadSeamEvaluator, MatchesDisplaysExactlyFirstThenLoosely) {
    // Two identical monitors of B share a fallback; its tiles are listed in the other order.
    Desk desk = deskOf(
        {spot("B", {0, 0, 100, 100}, 1), spot("B", {100, 0, 100, 100}, 2), spot("B", {200, 0, 100, 100}, 3)});
    std::swap(desk.rows[0], desk.rows[1]);
    desk.rows[2].screenID.uuid = "CHANGED";
    desk.placement.offsets[idB] = Point{10, 20};
    desk.rows.push_back(offline(tile("spare", "B", {0, 0, 1, 1})));
    desk.rows.back().screenID = desk.screenIDs.begin()->second;

    const auto screens = ArrangementDeadSeamEvaluator::screens(desk.placement, desk.rows, desk.screenIDs);
    ASSERT_EQ(screens.size(), 3u);
    EXPECT_EQ(screens[0], (ArrangementDeadSeamEvaluator::Screen{
                              "B1", idB, "Studio", {10, 20, 100, 100}, {0, 0, 100, 100}}));
    EXPECT_EQ(screens[1].id, "B2");
    EXPECT_EQ(screens[2].id, "B3");
    EXPECT_EQ(screens[2].evalRect, (Rect{210, 20, 100, 100}));

    // One tile answers for one display only.
    desk.rows.erase(desk.rows.begin(), desk.rows.begin() + 2);
    const auto fewer = ArrangementDeadSeamEvaluator::screens(desk.placement, desk.rows, desk.screenIDs);
    ASSERT_EQ(fewer.size(), 1u);
    EXPECT_EQ(fewer[0].id, "B3");
}

TEST(ArrangementDeadSeamEvaluator, PlacesTheMarkOnTheSharedEdge) {
    struct Case {
        const char* what;
        Rect a, b, mark;
    };
    const Case cases[] = {
        {"b to the right", {0, 0, 100, 100}, {100, 40, 100, 100}, {98, 40, 4, 60}},
        {"b to the left", {100, 40, 100, 100}, {0, 0, 100, 100}, {98, 40, 4, 60}},
        {"b below", {0, 0, 100, 100}, {20, 100, 100, 100}, {20, 98, 80, 4}},
        {"b above", {20, 100, 100, 100}, {0, 0, 100, 100}, {20, 98, 80, 4}},
        {"within the tolerance", {0, 0, 100, 100}, {100.4, 0, 100, 100}, {98, 0, 4, 100}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ArrangementDeadSeamEvaluator::seamRect(c.a, c.b, 4), c.mark);
    }
}

TEST(ArrangementDeadSeamEvaluator, FindsMacsWhoseScreensTouchNoOtherMac) {
    struct Case {
        const char* what;
        std::vector<ArrangementScreenRow> rows;
        std::vector<std::string> isolated;
    };
    const Case cases[] = {
        {"one Mac", {tile("a", "m1", {0, 0, 100, 100}), tile("b", "m1", {500, 0, 100, 100})}, {}},
        {"apart", {tile("a", "m2", {0, 0, 100, 100}), tile("b", "m1", {500, 0, 100, 100})}, {"m1", "m2"}},
        {"a 60-point edge",
         {tile("a", "m1", {0, 0, 1000, 1000}), tile("b", "m2", {1000, 940, 1000, 1000})},
         {"m1", "m2"}},
        {"touching, whatever the pairing",
         {tile("a", "m1", {0, 0, 1000, 1000}), tile("b", "m2", {1000, 0, 1000, 1000}),
          tile("c", "m3", {5000, 0, 1000, 1000})},
         {"m3"}},
        {"through any one of a Mac's screens",
         {tile("a", "m1", {-3000, 0, 1000, 1000}), tile("b", "m1", {0, 0, 1000, 1000}),
          tile("c", "m2", {0, 1000, 1000, 1000})},
         {}},
        {"an offline Mac is not considered",
         {tile("a", "m1", {0, 0, 1000, 1000}), tile("b", "m2", {1000, 0, 1000, 1000}),
          offline(tile("c", "m3", {5000, 0, 1000, 1000}))},
         {}},
        {"an offline Mac leaves one online",
         {tile("a", "m1", {0, 0, 100, 100}), offline(tile("b", "m2", {100, 0, 100, 100}))},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ArrangementDeadSeamEvaluator::isolatedMachines(c.rows), c.isolated);
    }
}
