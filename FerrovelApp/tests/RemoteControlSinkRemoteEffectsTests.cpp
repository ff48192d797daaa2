/*
 * Checks what happens on a Mac that a peer drives, by feeding encoded events and peer requests
 * into the sink and watching what comes out. An injected event is decoded and shows up as the
 * returned held transition plus either a posted event in the journal or a scroll handed to the
 * smoother. The sink's callbacks are written as short strings into one list, so a test compares
 * their order as well as their content. Rate limits, timestamps and scroll pacing run on the
 * simulated queues, which a test moves forward itself. The last test drops the recording smoother
 * and uses the sink's own.
 */
#include <gtest/gtest.h>

#include "FerrovelApp/tests/RemoteControlSinkFixture.h"
#include "FerrovelCore/Input/EventCodec.h"
#include "FerrovelInput/InputConstants.h"
#include "FerrovelInput/SystemDefinedKeyClassifier.h"
#include "platform/Log/Logger.h"
#include "testsupport/Nanoseconds.h"

using namespace ferrovel;
using namespace ferrovel::sinktest;
namespace InputEventFlags = platform::InputEventFlags;

namespace {

using ferrovel::nanoseconds::ms;

// Keeps what it is given instead of pacing it.
class RecordingSmoother final : public ScrollSmoothing {
public:
    void ingest(const InputEvent& event) override {
        std::lock_guard lock(mutex);
        ingested.push_back(event);
    }
    void reset() override {
        std::lock_guard lock(mutex);
        ++resets;
    }
    std::mutex mutex;
    std::vector<InputEvent> ingested;
    int resets = 0;
};

// The phase decides what the sink reports: in these tests 1 begins a scroll, 2 changes it, and
// both 4 and 8 end it. The line delta defaults to a non-zero value, while the point delta stays
// unset unless a test fills it in.
InputEvent scroll(int64_t phase, int64_t delta = 3) {
    InputEvent e(InputEventType::scrollWheel);
    e.setIntegerField(InputEventField::scrollWheelDeltaAxis1, delta);
    e.setIntegerField(InputEventField::scrollWheelScrollPhase, phase);
    return e;
}

// The motion tests leave the location at the origin on purpose: they expect the posted position to
// come from the cumulative sums, so a sink that used the event's own location would land at 0,0.
InputEvent movedEvent(double x = 0, double y = 0) {
    return mouseEvent(InputEventType::mouseMoved, x, y);
}

// A driven Mac: the sink with a recording smoother and an interlock the test holds.
struct DrivenFixture : SinkFixture {
    std::shared_ptr<RecordingSmoother> smoother = std::make_shared<RecordingSmoother>();
    // The sink is given this same object, so a token acquired by a test is what the sink sees as a
    // capture in progress.
    std::shared_ptr<NativeDragCaptureInterlock> interlock = NativeDragCaptureInterlock::make();
    std::vector<std::string> calls;

    // The base is told not to start, which leaves room to change the parts before make builds the
    // sink. The callbacks set here capture this, so a fixture must stay where it was built and not
    // be copied or moved.
    explicit DrivenFixture(std::vector<Rect> frames = {Rect(0, 0, 1000, 800)}) : SinkFixture(frames, false) {
        auto p = parts();
        // The emit and live-location arguments are ignored, so a scroll that reaches this smoother
        // ends there and posts nothing. Returning the shared member lets a test read what was
        // ingested and how often it was reset.
        p.makeScrollSmoother = [this](ScrollSmoothing::Emit, ScrollSmoothing::LiveLocation) {
            return smoother;
        };
        p.captureInterlock = interlock;
        make(std::move(p));
        sink->setOnGrantorStateChanged([this] { calls.push_back("grantorStateChanged"); });
        // Casting to int truncates, so an arrival clamped to just under 1000 is recorded as 999.
        sink->setOnControlArrived([this](const std::string& peer, Point p) {
            calls.push_back("controlArrived " + peer + " " + std::to_string(int(p.x)) + "," +
                            std::to_string(int(p.y)));
        });
        sink->setOnGrantorControlLost(
            [this](const std::string& peer) { calls.push_back("controlLost " + peer); });
        // The point is left out of the string; a test that cares about it has to check it some
        // other way. The edge is a uint8_t, and to_string prints it as a number, not a character.
        sink->setOnReturnGlow([this](bool active, uint8_t edge, Point, const std::string& peer) {
            calls.push_back(std::string("glow ") + (active ? "on " : "off ") + std::to_string(edge) + " " +
                            peer);
        });
        sink->setOnPointerLockHeld([this](bool held, const std::string& by, bool isController) {
            calls.push_back(std::string("lock ") + (held ? "held " : "released ") + by +
                            (isController ? " controller" : " other"));
        });
        sink->setOnRemoteJumpSwitcherToggle([this](const std::string& hotkey, const std::string& from) {
            calls.push_back("switcher " + hotkey + " " + from);
        });
        sink->setOnJumpSwitcherSelection([this](const std::string& target, const std::string& from) {
            calls.push_back("selection " + target + " " + from);
        });
    }
    // Goes through the codec as a peer's event would, so a field the encoding does not carry is
    // lost here too. Leaving out the epoch and sums sends zeros, which suits events whose position
    // does not matter.
    std::optional<HeldTransition> inject(const InputEvent& event, uint32_t epoch = 0, int64_t cumX = 0,
                                         int64_t cumY = 0) {
        return sink->injectRemote(EventCodec::encode(event), epoch, cumX, cumY);
    }
    std::vector<InputEvent> posted() {
        std::vector<InputEvent> out;
        for (auto& e : journal->of(Entry::Kind::posted))
            out.push_back(e.event);
        return out;
    }
    // Needs at least one posted event, since back() on an empty vector is undefined. Inject
    // something that is posted before calling it.
    Point lastPostedAt() {
        const auto at = posted().back().location();
        return {at.x, at.y};
    }
};

TEST(RemoteControlSinkDriven, HeldTransitionsByEventType) {
    // The key type sits above the low 16 bits of the second argument, the way the power key is
    // built in RemoteControlSinkTests.cpp with a shift by 16. Here those bits are zero, so this is
    // key type 0.
    const auto media = SystemDefinedHeldKey::fromKeyDown(8, 0x000A00, -1);
    struct Case {
        const char* what;
        InputEvent event;
        std::optional<HeldTransition> expected;
    };
    // A flagsChanged event does not say whether its key went down or up, so the direction comes
    // from the flags: keycode 54 with the command flag set is a press, keycode 60 with no flags is
    // a release of shift. Caps lock gives no transition even with its flag set, and neither does a
    // scroll change or plain motion, because none of them leaves something to release later.
    const Case cases[] = {
        {"left down", mouseEvent(InputEventType::leftMouseDown, 1, 1, 0),
         HeldTransition::down(HeldItem::button(0))},
        {"right up", mouseEvent(InputEventType::rightMouseUp, 1, 1, 1),
         HeldTransition::up(HeldItem::button(1))},
        {"other down", mouseEvent(InputEventType::otherMouseDown, 1, 1, 4),
         HeldTransition::down(HeldItem::button(4))},
        {"key down", keyEvent(InputEventType::keyDown, 12), HeldTransition::down(HeldItem::key(12))},
        {"key up", keyEvent(InputEventType::keyUp, 12), HeldTransition::up(HeldItem::key(12))},
        {"right command set", keyEvent(InputEventType::flagsChanged, 54, InputEventFlags::command),
         HeldTransition::down(HeldItem::modifier(InputEventFlags::command))},
        {"right shift released", keyEvent(InputEventType::flagsChanged, 60, 0),
         HeldTransition::up(HeldItem::modifier(InputEventFlags::shift))},
        {"option", keyEvent(InputEventType::flagsChanged, 61, InputEventFlags::alternate),
         HeldTransition::down(HeldItem::modifier(InputEventFlags::alternate))},
        {"control", keyEvent(InputEventType::flagsChanged, 62, 0),
         HeldTransition::up(HeldItem::modifier(InputEventFlags::control))},
        {"function", keyEvent(InputEventType::flagsChanged, 63, InputEventFlags::secondaryFn),
         HeldTransition::down(HeldItem::modifier(InputEventFlags::secondaryFn))},
        {"caps lock", keyEvent(InputEventType::flagsChanged, 57, 0x10000), std::nullopt},
        {"scroll began", scroll(1), HeldTransition::scrollBegan()},
        {"scroll changed", scroll(2), std::nullopt},
        {"scroll ended", scroll(4), HeldTransition::scrollEnded()},
        {"scroll cancelled", scroll(8), HeldTransition::scrollEnded()},
        {"media key down", *SystemDefinedKeyClassifier::canonicalEvent(media, true),
         HeldTransition::down(HeldItem::systemDefined(media))},
        {"media key up", *SystemDefinedKeyClassifier::canonicalEvent(media, false),
         HeldTransition::up(HeldItem::systemDefined(media))},
        {"moved", movedEvent(1, 1), std::nullopt},
    };
    // One sink serves all the cases, so a transition must depend on the event alone and not on
    // those injected before it. The second check repeats the first after an encode and decode,
    // which shows that the codec keeps the fields the classification needs.
    DrivenFixture f;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(RemoteControlSink::heldTransition(c.event), c.expected);
        EXPECT_EQ(f.inject(c.event), c.expected) << "what injection reports";
    }
}

TEST(RemoteControlSinkDriven, UndecodableInputIsDroppedWithOneLineASecond) {
    DrivenFixture f;
    platform::LogCapture log;
    const Bytes garbage{0x07, 0, 0};
    auto lines = [&] {
        size_t n = 0;
        for (const auto& line : log.lines())
            n += line.find("injectRemote: decode failed") != std::string::npos;
        return n;
    };
    // The attempts fall at 0, 100 and 200 ms. The first is logged at once with a count of 0, and
    // the other two are counted silently.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(f.sink->injectRemote(garbage, 1, 0, 0), std::nullopt);
        f.env.queues->advance(100 * ms);
    }
    EXPECT_EQ(lines(), 1u);
    EXPECT_TRUE(log.contains("(0 more since the last line)"));
    // The clock stood at 300 ms, so this makes it 1100 ms after the first line and a new one is
    // due, carrying the two suppressed attempts. It is triggered through injectReliable, which
    // shows that both entry points share one limiter and one message.
    f.env.queues->advance(800 * ms);
    EXPECT_EQ(f.sink->injectReliable(garbage), std::nullopt);
    EXPECT_EQ(lines(), 2u);
    EXPECT_TRUE(log.contains("(2 more since the last line)"));
    EXPECT_TRUE(f.posted().empty());
}

TEST(LogLineRateLimiter, ADueLineCarriesTheSuppressedCount) {
    // The interval is 1000, and the first take is due whatever the time. A due take returns how
    // many were suppressed since the last one and starts that count again; a take that is not due
    // returns nullopt.
    platform::LogLineRateLimiter limiter{1000, {}, 0};
    EXPECT_EQ(limiter.take(5000), 0u) << "the first line";
    EXPECT_EQ(limiter.take(5500), std::nullopt);
    EXPECT_EQ(limiter.take(5999), std::nullopt);
    // This take also moves the reference back to 4000. That is why 4999, 999 later, is suppressed,
    // while 5000, exactly 1000 later, is due and reports that single suppressed take.
    EXPECT_EQ(limiter.take(4000), 2u) << "a clock running backwards makes a line due";
    EXPECT_EQ(limiter.take(4999), std::nullopt);
    EXPECT_EQ(limiter.take(5000), 1u) << "a full interval later";
}

TEST(RemoteControlSinkDriven, ScrollingGoesToTheSmootherAndSystemKeysToTheOrigin) {
    DrivenFixture f;
    // A change with no begin before it still goes to the smoother; it just reports no transition.
    EXPECT_EQ(f.inject(scroll(2)), std::nullopt);
    EXPECT_EQ(f.inject(scroll(1)), HeldTransition::scrollBegan());
    EXPECT_TRUE(f.posted().empty()) << "scrolls are smoothed, not posted directly";
    EXPECT_EQ(f.smoother->ingested.size(), 2u);

    // Moves the cursor away from the origin, so a system key posted at the cursor would fail the
    // location check below.
    f.env.events->warpCursor({500, 400});
    const auto media = SystemDefinedHeldKey::fromKeyDown(8, 0x000A00, -1);
    f.inject(*SystemDefinedKeyClassifier::canonicalEvent(media, true));
    ASSERT_EQ(f.posted().size(), 1u);
    EXPECT_EQ(f.posted()[0].location(), (platform::InputEventLocation{0, 0}));
    // This mark is how the capture tells the sink's own events from the user's. Without it an
    // injected key could be taken for local input.
    EXPECT_EQ(f.posted()[0].integerField(InputEventField::sourceUserData), InputConstants::echoMagic);
}

TEST(RemoteControlSinkDriven, CumulativeMotionLandsWhereTheSumsSay) {
    DrivenFixture f;
    // Anchors the motion at 100,100; the steps below are measured from there.
    f.sink->setBeingControlled(peerB, {100, 100});
    const int64_t px = 256;  // one point in the sums' unit
    struct Step {
        const char* what;
        uint32_t epoch;
        int64_t cumX, cumY;
        Point expected;
    };
    // The sums count from the start of their epoch, so a lost datagram costs nothing: going from
    // 10 to 30 points moves 20, from 110 to 130. A new epoch counts from zero at the current
    // pointer, so its sum of 1 gives 131, not a jump back by 29. Movement beyond an edge is thrown
    // away: after -10000 the pointer rests at 0, and -9990 is 10 points to the right of that, so
    // it lands on 10 at once.
    const Step steps[] = {
        {"first datagram", 1, 10 * px, 0, {110, 100}},
        {"one lost; the next still ends at its sum", 1, 30 * px, 5 * px, {130, 105}},
        {"a repeated sum moves nothing", 1, 30 * px, 5 * px, {130, 105}},
        {"a new epoch re-anchors where the pointer is", 2, 1 * px, 0, {131, 105}},
        {"pushed far past the left edge", 2, -10000 * px, 0, {0, 105}},
        {"and back: it moves back at once", 2, -9990 * px, 0, {10, 105}},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        f.inject(movedEvent(), s.epoch, s.cumX, s.cumY);
        EXPECT_EQ(f.lastPostedAt(), s.expected);
    }
    // A click sits where the motion ended, catching up with a sum it carries.
    f.inject(mouseEvent(InputEventType::leftMouseDown, 0, 0), 2, -9985 * px, 0);
    // The click's sum of -9985 is 5 points beyond the last -9990, which takes x from 10 to 15. Its
    // own location of 0,0 plays no part.
    EXPECT_EQ(f.lastPostedAt(), (Point{15, 105}));
    // Anything else is held at the current point.
    f.inject(keyEvent(InputEventType::keyDown, 0));
    EXPECT_EQ(f.lastPostedAt(), (Point{15, 105}));
}

TEST(RemoteControlSinkDriven, DragsCarryTheNumberOfTheirPress) {
    DrivenFixture f;
    auto down = mouseEvent(InputEventType::leftMouseDown, 10, 10);
    // Field 0 holds the number that ties a drag to its press. Both drags below are given a
    // different one, 7, to show that it is not what gets posted.
    down.setIntegerField(0, 42);
    f.inject(down, 1, 0, 0);
    auto drag = mouseEvent(InputEventType::leftMouseDragged, 10, 10);
    drag.setIntegerField(0, 7);
    f.inject(drag, 1, 256, 0);
    auto otherDrag = mouseEvent(InputEventType::rightMouseDragged, 10, 10, 1);
    otherDrag.setIntegerField(0, 7);
    f.inject(otherDrag, 1, 512, 0);
    const auto posted = f.posted();
    ASSERT_EQ(posted.size(), 3u);
    EXPECT_EQ(posted[1].integerField(0), 42);
    EXPECT_EQ(posted[2].integerField(0), 0) << "no press of the right button was seen: left as it arrived";
    // No delta was set on the drag here; the 1 comes from the sums, which went from 0 at the press
    // to 256, one point.
    EXPECT_EQ(posted[1].integerField(InputEventField::mouseDeltaX), 1);
}

TEST(RemoteControlSinkDriven, ASeamCaptureDropsMotionButNotClicks) {
    DrivenFixture f;
    f.sink->setBeingControlled(peerB, {100, 100});
    // While a token is held, the move and the drag are dropped but the button release is still
    // posted and reported. Dropping the release would leave the button held down on this Mac.
    auto token = f.interlock->acquire();
    f.inject(movedEvent(), 1, 256 * 5, 0);
    f.inject(mouseEvent(InputEventType::leftMouseDragged, 0, 0), 1, 256 * 6, 0);
    EXPECT_EQ(f.inject(mouseEvent(InputEventType::leftMouseUp, 0, 0), 1, 256 * 6, 0),
              HeldTransition::up(HeldItem::button(0)));
    ASSERT_EQ(f.posted().size(), 1u);
    EXPECT_EQ(f.posted()[0].type(), InputEventType::leftMouseUp);
    token->release();
    // The second release is deliberate: a token counts once, so the count must end at 0 and not go
    // below it. Motion is posted again afterwards.
    token->release();
    EXPECT_EQ(f.interlock->activeCount(), 0);
    f.inject(movedEvent(), 1, 256 * 7, 0);
    EXPECT_EQ(f.posted().size(), 2u);
}

TEST(RemoteControlSinkDriven, ReleasesArePostedInOrderAndMarkedAsOurs) {
    DrivenFixture f;
    // Puts the cursor outside the 1000 by 800 display, so the button releases have to be clamped
    // to land on it.
    f.env.events->warpCursor({2000, 30});
    const auto media = SystemDefinedHeldKey::fromKeyDown(8, 0x000A00, -1);
    // Eight releases give seven events, because 0x200 matches no known modifier. The indexes below
    // therefore skip it: posted[4] is the command key, sent as a plain key up with keycode 55, and
    // posted[6] is the end of the scroll.
    f.sink->applyReleases({ReleaseAction::keyUp(4), ReleaseAction::buttonUp(0), ReleaseAction::buttonUp(1),
                           ReleaseAction::buttonUp(3), ReleaseAction::clearModifier(0x200),
                           ReleaseAction::clearModifier(InputEventFlags::command),
                           ReleaseAction::systemDefinedKeyUp(media), ReleaseAction::scrollPhaseEnd()});
    const auto posted = f.posted();
    std::vector<InputEventType> types;
    for (const auto& e : posted)
        types.push_back(e.type());
    EXPECT_EQ(types, (std::vector<InputEventType>{InputEventType::keyUp, InputEventType::leftMouseUp,
                                                  InputEventType::rightMouseUp, InputEventType::otherMouseUp,
                                                  InputEventType::keyUp, InputEventType::systemDefined,
                                                  InputEventType::scrollWheel}))
        << "an unknown modifier posts nothing";
    EXPECT_EQ(posted[3].integerField(InputEventField::mouseButtonNumber), 3);
    EXPECT_EQ(posted[4].integerField(InputEventField::keyboardKeycode), 55);
    // The right edge does not belong to the display, so x becomes the largest double below 1000.
    // The y of 30 is inside and stays.
    EXPECT_EQ(posted[1].location(), (platform::InputEventLocation{std::nextafter(1000.0, 0.0), 30}))
        << "clamped into the union";
    // Phase 4 closes the gesture, and the zero delta means that closing it scrolls nothing.
    EXPECT_EQ(posted[6].integerField(InputEventField::scrollWheelScrollPhase), 4);
    EXPECT_EQ(posted[6].integerField(InputEventField::scrollWheelMomentumPhase), 3);
    EXPECT_EQ(posted[6].integerField(InputEventField::scrollWheelDeltaAxis1), 0);
    for (const auto& e : posted)
        EXPECT_EQ(e.integerField(InputEventField::sourceUserData), InputConstants::echoMagic);
    EXPECT_EQ(f.smoother->resets, 1);
}

TEST(RemoteControlSinkDriven, AControllerArrivesAndLeaves) {
    DrivenFixture f;
    platform::LogCapture log;
    // Driving one peer while being driven by another breaks a rule the sink watches. It logs the
    // breach once and still accepts the controller.
    f.sink->setActiveTarget(peerC, std::nullopt, std::nullopt, 1);
    f.sink->setBeingControlled(peerB, {5000, -20});
    EXPECT_EQ(f.sink->beingControlled(), peerB) << "the violation is only logged";
    size_t violations = 0;
    for (const auto& line : log.lines())
        violations +=
            line.find("A2 VIOLATED — became mac-b's grantee while still driving mac-c") != std::string::npos;
    EXPECT_EQ(violations, 1u);
    // The requested 5000,-20 lies off the display on both axes: x is pulled in to just under 1000
    // and y up to 0. The cursor, the motion anchor and the arrival callback must all agree on this
    // point, or the first motion would start from somewhere else.
    const Point clamped{std::nextafter(1000.0, 0.0), 0};
    EXPECT_EQ(f.cursor(), (platform::InputEventLocation{clamped.x, clamped.y}));
    EXPECT_EQ(f.sink->motionAnchor().current(), clamped);
    EXPECT_EQ(f.calls, (std::vector<std::string>{"grantorStateChanged", "controlArrived mac-b 999,0"}));
    // The generation has to rise from 1 to 2, as a command with an equal or older one is ignored.
    f.sink->setActiveTarget(selfID, std::nullopt, std::nullopt, 2);

    f.sink->setBeingControlled(peerC, {1, 1});
    EXPECT_TRUE(log.contains("being-controlled replaced without a clear: mac-b → mac-c"));

    f.calls.clear();
    // A clear names its peer and works only for the current controller. mac-b has already been
    // replaced, so its late clear must not end mac-c's control, fire callbacks or reset the
    // smoother.
    f.sink->clearBeingControlled(peerB);
    EXPECT_EQ(f.sink->beingControlled(), peerC);
    EXPECT_TRUE(f.calls.empty()) << "another peer's clear";
    EXPECT_EQ(f.smoother->resets, 0);
    f.sink->clearBeingControlled(peerC);
    EXPECT_EQ(f.sink->beingControlled(), std::nullopt);
    // The glow goes off first, then the loss is reported, then the state change. The glow off is
    // sent even though no glow was ever turned on here.
    EXPECT_EQ(f.calls,
              (std::vector<std::string>{"glow off 0 mac-c", "controlLost mac-c", "grantorStateChanged"}));
    EXPECT_EQ(f.sink->motionAnchor(), MotionAnchor{});
    EXPECT_EQ(f.smoother->resets, 1);
}

TEST(RemoteControlSinkDriven, RequestsAreMatchedAgainstTheControllerOrTheDrivenPeer) {
    DrivenFixture f;
    f.sink->setBeingControlled(peerB, {1, 1});
    f.sink->setActiveTarget(peerC, std::nullopt, std::nullopt, 1);
    f.calls.clear();
    // mac-b drives this Mac and this Mac drives mac-c, so each request has one peer it is accepted
    // from. Glow and switcher requests count from the controller, and a switcher selection counts
    // from the driven peer. Pointer lock differs by direction: a hold from mac-c is dropped, but
    // its release goes through, marked as coming from another peer than the controller. Nine
    // requests therefore leave five calls.
    f.sink->setReturnGlow(true, 2, {3, 4}, peerC);
    f.sink->setReturnGlow(true, 2, {3, 4}, peerB);
    f.sink->showRemoteJumpSwitcher("⌃J", peerC);
    f.sink->showRemoteJumpSwitcher("⌃J", peerB);
    f.sink->jumpSwitcherSelected("mac-d", peerB);
    f.sink->jumpSwitcherSelected("mac-d", peerC);
    f.sink->setPointerLockHeld(true, peerC);
    f.sink->setPointerLockHeld(false, peerC);
    f.sink->setPointerLockHeld(true, peerB);
    EXPECT_EQ(f.calls,
              (std::vector<std::string>{"glow on 2 mac-b", "switcher ⌃J mac-b", "selection mac-d mac-c",
                                        "lock released mac-c other", "lock held mac-b controller"}));

    std::vector<std::string> effects;
    f.sink->setOnEffectObserver([&](const ControlEffect& effect, const std::string& peer) {
        effects.push_back(effect.traceLabel() + " " + peer);
    });
    f.sink->apply(ControlEffect::enterRemote(), peerB);
    EXPECT_EQ(effects.size(), 1u);
    // With no provider set there is no resume entry; once one is set, its answer is passed through
    // unchanged.
    EXPECT_EQ(f.sink->heldControlResumeEntry(peerB), std::nullopt);
    f.sink->setOnHeldControlResumeEntry([](const std::string&) { return Point{7, 8}; });
    EXPECT_EQ(f.sink->heldControlResumeEntry(peerB), (Point{7, 8}));
}

TEST(RemoteControlSinkDriven, WakeLockAndSleepRequests) {
    DrivenFixture f;
    platform::LogCapture log;
    std::vector<uint64_t> activity;
    f.sink->setOnHumanActivity([&](uint64_t at) { activity.push_back(at); });
    // Moves the clock off zero, so the activity stamp below can be seen to come from the simulated
    // clock and not from a default.
    f.env.queues->advance(123 * ms);
    f.sink->wakeLocalDisplay();
    EXPECT_EQ(activity, std::vector<uint64_t>{123 * ms});
    EXPECT_TRUE(log.contains("wakeLocalDisplay — remote claim while suspended"));
    // Both requests arrive before any handler is set, and must be logged and ignored. The same
    // calls are made again once the handlers exist, and then each handler runs once.
    f.sink->lockLocalScreen();
    f.sink->sleepLocalMac();
    EXPECT_TRUE(log.contains("lockLocalScreen — no locker wired; ignoring"));
    EXPECT_TRUE(log.contains("sleepLocalMac — no sleeper wired; ignoring"));
    int locks = 0, sleeps = 0;
    f.sink->setOnLockLocalScreen([&] { ++locks; });
    f.sink->setOnSleepLocalMac([&] { ++sleeps; });
    f.sink->lockLocalScreen();
    f.sink->sleepLocalMac();
    EXPECT_EQ(locks, 1);
    EXPECT_EQ(sleeps, 1);
    EXPECT_TRUE(log.contains("sleepLocalMac — a peer's Sleep Sync request was admitted; sleeping"));
}

TEST(RemoteControlSinkDriven, LocalIntentWhileDrivenReclaimsThisMac) {
    DrivenFixture f;
    platform::LogCapture log;
    std::vector<uint64_t> activity;
    f.sink->setOnHumanActivity([&](uint64_t at) { activity.push_back(at); });
    f.sink->setBeingControlled(peerB, {1, 1});

    // A nudge of 2 by 1 is too small to count as the user's intent. It neither takes control back
    // nor registers as activity.
    auto tremor = mouseEvent(InputEventType::mouseMoved, 1, 1);
    tremor.setIntegerField(InputEventField::mouseDeltaX, 2);
    tremor.setIntegerField(InputEventField::mouseDeltaY, 1);
    f.play(tremor);
    EXPECT_EQ(f.sink->beingControlled(), peerB) << "a tremor is no intent";
    EXPECT_TRUE(activity.empty());

    // An open switcher separates two things that otherwise go together: the key counts as human
    // activity, but control stays with the peer.
    f.sink->setJumpSwitcherOpen(true);
    f.play(keyEvent(InputEventType::keyDown, 0));
    EXPECT_EQ(f.sink->beingControlled(), peerB) << "typing into the switcher";
    EXPECT_EQ(activity.size(), 1u) << "still the user's activity";

    f.sink->setJumpSwitcherOpen(false);
    f.play(keyEvent(InputEventType::keyUp, 0));
    f.play(mouseEvent(InputEventType::leftMouseDown, 1, 1));
    EXPECT_EQ(f.sink->beingControlled(), std::nullopt);
    // The peer is told of the reclaim exactly once, although both a key release and a click were
    // played after the switcher closed.
    const auto reclaims = f.journal->of(Entry::Kind::reclaim);
    ASSERT_EQ(reclaims.size(), 1u);
    EXPECT_EQ(reclaims[0].peer, peerB);
    EXPECT_TRUE(log.contains("local input while being driven — reclaiming control"));
}

}  // namespace

TEST(RemoteControlSinkDriven, WithoutAGivenSmootherScrollingIsPacedByTheScrollSmoother) {
    SinkFixture f({Rect(0, 0, 1000, 800)}, false);
    f.make();  // no smoother factory and no display links: the smoother's interval timer paces it
    // Keeps the scroll events and reads their point deltas, the field that carries a trackpad's
    // movement.
    auto pointDeltas = [&] {
        std::vector<int64_t> deltas;
        for (auto& e : f.journal->of(Entry::Kind::posted))
            if (e.event.type() == InputEventType::scrollWheel)
                deltas.push_back(e.event.integerField(InputEventField::scrollWheelPointDeltaAxis1));
        return deltas;
    };
    f.sink->injectRemote(EventCodec::encode(scroll(1)), 0, 0, 0);
    auto change = scroll(2, 1);  // a trackpad's change, in points
    change.setIntegerField(InputEventField::scrollWheelIsContinuous, 1);
    change.setIntegerField(InputEventField::scrollWheelPointDeltaAxis1, 24);
    f.sink->injectRemote(EventCodec::encode(change), 0, 0, 0);
    // Runs the work that is already due, then gives the interval timer 100 ms in which to release
    // the change frame by frame.
    f.env.queues->runUntilIdle();
    f.env.queues->advance(100 * ms);
    const auto deltas = pointDeltas();
    ASSERT_FALSE(deltas.empty());
    // The begin was built with a line delta but no point delta, so it reads as 0 here. It has to
    // come before any movement, or the scrolling would start outside a gesture.
    EXPECT_EQ(deltas.front(), 0) << "the gesture's begin passes straight through first";
    const auto moving = std::count_if(deltas.begin(), deltas.end(), [](int64_t d) { return d != 0; });
    // Asks just for more than one moving frame, so the check does not depend on how the smoother
    // divides the 24 points.
    EXPECT_GT(moving, 1) << "the change is released over several frames, not posted as it came";
}
