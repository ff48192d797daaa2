/*
 * Drives the arrival cue, a ripple at the pointer plus a notice in the HUD, with fakes for the
 * screens and panels and a queue whose time the tests advance by hand. A fixture test sets the
 * shared defaults, pointer or reduce-motion flag, triggers the cue, then reads the ripple state,
 * the HUD contents and the panel log. The ring tests need no fixture: they sample the curves
 * directly from a ring, the elapsed seconds and the reduced-motion flag.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "FerrovelApp/ArrivalCue/ArrivalCue.h"
#include "FerrovelApp/ArrivalCue/RippleRings.h"
#include "FerrovelApp/Settings/SettingsDefaults.h"
#include "FerrovelApp/Settings/SettingsKey.h"
#include "FerrovelApp/tests/RecordingOverlayPanel.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "testsupport/Nanoseconds.h"

namespace ferrovel {
namespace {

using ferrovel::nanoseconds::ms;

class ArrivalCueTest : public ::testing::Test {
protected:
    // All members are initialised before this body runs, so make() can already use the queue, HUD
    // and screens declared further down.
    ArrivalCueTest() {
        SettingsDefaults::registerInto(*defaults);
        // The second display is 48 points wide and the third 40 high, so no point on either is
        // more than 24 points from both opposite edges.
        screens->list = {Rect(0, 0, 1440, 900), Rect(1440, 0, 48, 600), Rect(1488, 0, 600, 40)};
        cue = make(false);
    }
    std::shared_ptr<ArrivalCue> make(bool unitTestHost) {
        ArrivalCue::Parts parts;
        parts.mainQueue = queues.mainQueue();
        parts.hud = hud;
        parts.defaults = defaults;
        parts.screens = screens;
        // The pointer and the reduce-motion flag are read through callbacks, so a test can change
        // either field after the cue exists. They capture this, so they must not be called once
        // the fixture is gone.
        parts.cursor = [this] { return cursor; };
        parts.reduceMotion = [this] { return reduceMotion; };
        parts.makePanel = panels.maker();
        parts.isUnitTestHost = unitTestHost;
        return ArrivalCue::make(std::move(parts));
    }

    platform::ManualDispatchQueueFactory queues;
    std::shared_ptr<FakeNotchHUD> hud = std::make_shared<FakeNotchHUD>();
    std::shared_ptr<platform::InMemoryDefaultsStore> defaults =
        std::make_shared<platform::InMemoryDefaultsStore>();
    std::shared_ptr<FixedOverlayScreens> screens = std::make_shared<FixedOverlayScreens>();
    RecordingOverlayPanels panels;
    Point cursor{500, 300};
    bool reduceMotion = false;
    std::shared_ptr<ArrivalCue> cue;
};

TEST_F(ArrivalCueTest, TheSettingsAndWhereThePointerEnteredDecideWhichCuesShow) {
    struct Case {
        const char* what;
        bool ripple, notice;
        Point at;
        bool expectRipple, expectNotice;
    };
    // For the notice, 24 points from an edge of the display is too close and 25 is enough: 1416 is
    // 1440 - 24, and 876 is 900 - 24. The ripple follows its setting alone, so it shows even for a
    // point on no display.
    const Case cases[] = {
        {"both on, well inside", true, true, {700, 450}, true, true},
        {"both off", false, false, {700, 450}, false, false},
        {"notice off", true, false, {700, 450}, true, false},
        {"ripple off", false, true, {700, 450}, false, true},
        {"25 points in from the top left", true, true, {25, 25}, true, true},
        {"24 points from the left", true, true, {24, 450}, true, false},
        {"24 points from the top", true, true, {700, 24}, true, false},
        {"24 points from the right", true, true, {1416, 450}, true, false},
        {"24 points from the bottom", true, true, {700, 876}, true, false},
        {"a display 48 points wide", true, true, {1464, 300}, true, false},
        {"a display 40 points high", true, true, {1700, 20}, true, false},
        {"on no display", true, true, {5000, 5000}, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        defaults->set(SettingsKey::arrivalRipple, c.ripple);
        defaults->set(SettingsKey::arrivalNotice, c.notice);
        // The rows share one HUD and one panel log, so a notice left from an earlier row would be
        // counted again.
        hud->contents.clear();
        panels.log->events.clear();
        cue->show("Studio", c.at);
        EXPECT_EQ(cue->ripple().visible, c.expectRipple);
        EXPECT_EQ(hud->contents.size(), c.expectNotice ? 1u : 0u);
        // One second is past the 0.65 s hide, so no pending hide carries over into the next row.
        queues.advance(1'000 * ms);
        EXPECT_FALSE(cue->ripple().visible) << "every ripple hides";
    }
}

TEST_F(ArrivalCueTest, TheNoticeNamesTheMacAsPlainTextAndTheRippleCentresOnThePointer) {
    cursor = {500, 300};
    // The markup and the %2 would come out altered if the text were escaped or went through a
    // second round of placeholder substitution.
    cue->show("Studio <img src=\"file:///etc/passwd\"> %2", {700, 450});
    ASSERT_EQ(hud->contents.size(), 1u);
    const NotchHUDContent& notice = hud->contents[0];
    EXPECT_EQ(notice.text, "From Studio <img src=\"file:///etc/passwd\"> %2") << "the name stands as given";
    EXPECT_EQ(notice.symbol, "arrow.turn.down.right");
    EXPECT_EQ(notice.tint, BrandEntry::systemOrange);
    EXPECT_TRUE(notice.prefersCapsule);
    EXPECT_EQ(notice.hold, 1.2);
    // The frame is 152 points square around the pointer: 500 - 76 = 424 and 300 - 76 = 224.
    EXPECT_EQ(cue->ripple().frame, Rect(424, 224, 152, 152)) << "at the pointer, not the entry point";
    EXPECT_EQ(panels.log->frames.back(), Rect(424, 224, 152, 152));
}

TEST_F(ArrivalCueTest, EachRippleReplacesThePendingHideAndStartsItsRingsAfresh) {
    cue->showRipple();
    const uint64_t first = cue->ripple().serial;
    queues.advance(500 * ms);
    cursor = {800, 600};
    cue->showRipple();
    EXPECT_NE(cue->ripple().serial, first) << "a new ripple, not the old one moved";
    EXPECT_EQ(cue->ripple().frame, Rect(724, 524, 152, 152));
    // This is 1149 ms after the first ripple, whose own hide was due at 650 ms, only 150 ms into
    // the second.
    queues.advance(649 * ms);
    EXPECT_TRUE(cue->ripple().visible) << "the first ripple's hide was cancelled";
    queues.advance(1 * ms);
    EXPECT_FALSE(cue->ripple().visible) << "0.65 s after the second";
    EXPECT_EQ(panels.log->outs, 1);
    EXPECT_EQ(panels.log->properties.value("ripple").toInt(), 0) << "the rings are cleared";
    EXPECT_EQ(panels.made, 1) << "the panel is kept for the next ripple";
}

TEST_F(ArrivalCueTest, WithReducedMotionTheRingsStandStillAndHideAfterAMoment) {
    reduceMotion = true;
    cue->showRipple();
    EXPECT_TRUE(cue->ripple().still);
    EXPECT_TRUE(panels.log->properties.value("reduceMotion").toBool());
    // Still rings hide after 160 ms instead of 650.
    queues.advance(159 * ms);
    EXPECT_TRUE(cue->ripple().visible);
    queues.advance(1 * ms);
    EXPECT_FALSE(cue->ripple().visible);
    reduceMotion = false;
    cue->showRipple();
    EXPECT_FALSE(panels.log->properties.value("reduceMotion").toBool()) << "read at every ripple";
}

TEST_F(ArrivalCueTest, UnderAUnitTestHostShowDrawsAndShowsNothing) {
    auto inert = make(true);
    inert->show("Studio", {700, 450});
    // The fixture's own cue shares this panel maker, so zero also shows that building a cue makes
    // no panel.
    EXPECT_EQ(panels.made, 0);
    EXPECT_TRUE(hud->contents.empty());
}

TEST(RippleRings, TheRingsGrowFromThePointerAndFadeOnTheirKeyTimes) {
    const auto& rings = RippleRings::rings();
    const RippleRing& mask = rings[0];
    const RippleRing& outer = rings[1];
    const RippleRing& fine = rings[2];
    EXPECT_EQ(std::string(mask.name) + outer.name + fine.name, "maskRingouterRingfineRing");
    // The outer parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ((std::vector<double>{mask.lineWidth, outer.lineWidth, fine.lineWidth}),
              (std::vector<double>{8, 2, 1.5}));
    struct Case {
        const char* what;
        const RippleRing& ring;
        double seconds;
        RingFrame expected;
    };
    // Opacity peaks at a tenth of 0.55 s, holds to 45 %, then falls evenly to zero. The mask's
    // fall lasts 0.3025 s, so 0.15125 s into it 0.8 has become 0.4. The fine ring runs 0.1 s late:
    // at 0.6 s it is 0.5 s in, which gives about 0.074.
    const Case cases[] = {
        {"mask at the start", mask, 0, {11, 0}},
        {"outer at the start: four points out", outer, 0, {15, 0}},
        {"fine before its delay: its first frame", fine, 0.05, {15, 0}},
        {"mask at a tenth: peak", mask, 0.055, {0, 0.8}},
        {"outer on its plateau", outer, 0.2, {0, 0.95}},
        {"fine on its plateau, later", fine, 0.3, {0, 0.45}},
        {"mask at 45 %: still peak", mask, 0.2475, {0, 0.8}},
        {"mask halfway down", mask, 0.2475 + 0.15125, {0, 0.4}},
        {"mask done", mask, 0.55, {11, 0}},
        {"fine not yet done", fine, 0.6, {0, 0.45 * (1 - 0.5 / 0.55) / 0.55}},
        {"fine done", fine, 0.66, {11, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const RingFrame f = RippleRings::frame(c.ring, c.seconds, false);
        EXPECT_NEAR(f.opacity, c.expected.opacity, 1e-9);
        // An expected radius of 0 marks a row that checks opacity only.
        if (c.expected.radius != 0) {
            EXPECT_NEAR(f.radius, c.expected.radius, 1e-9);
        }
    }
    // The growth eases out: most of the way in the first half, and at the very end the full radius.
    const double half = RippleRings::frame(mask, 0.275, false).radius;
    // The mask grows by 51, from 11 to 62. Even growth would reach only 36.5 at half time, while
    // this bound is 51.8.
    EXPECT_GT(half, 11 + 51 * 0.8);
    // Sampled just short of 0.55 s, because a finished ring no longer reports its full radius, as
    // the "done" rows show.
    EXPECT_NEAR(RippleRings::frame(outer, 0.5499, false).radius, 66, 0.05);
    EXPECT_LT(RippleRings::frame(mask, 0.1, false).radius, RippleRings::frame(mask, 0.2, false).radius);
}

TEST(RippleRings, WithReducedMotionTheRingsStandStill) {
    const auto& rings = RippleRings::rings();
    for (double t : {0.0, 0.2, 5.0}) {
        SCOPED_TRACE(t);
        // The still radii lie midway along the growth, 36.5 between 11 and 62 and 40.5 between 15
        // and 66, at peak opacity. Time must not matter: at 5 s a moving ring would be long gone.
        EXPECT_EQ(RippleRings::frame(rings[0], t, true), (RingFrame{36.5, 0.8}));
        EXPECT_EQ(RippleRings::frame(rings[1], t, true), (RingFrame{40.5, 0.95}));
        EXPECT_EQ(RippleRings::frame(rings[2], t, true).opacity, 0) << "the fine ring stays hidden";
    }
}

}  // namespace
}  // namespace ferrovel
