#include <gtest/gtest.h>

#include <algorithm>

#include "FerrovelApp/tests/RemoteControlSinkFixture.h"
#include "FerrovelInput/InputConstants.h"
#include "FerrovelInput/SystemDefinedKeyClassifier.h"
#include "platform/Log/Logger.h"
#include "testsupport/Nanoseconds.h"

using namespace ferrovel;
using namespace ferrovel::sinktest;
namespace InputEventFlags = platform::InputEventFlags;

namespace {

using ferrovel::nanoseconds::ms;

// The types of the entries of one kind, in order.
std::vector<InputEventType> typesOf(const std::vector<Entry>& entries) {
    std::vector<InputEventType> types;
    for (const auto& e : entries)
        types.push_back(e.event.type());
    return types;
}

// One journal entry as "posted 2 k56", "routed 1 b0" and so on: where, which type, which key or button.
std::string describe(const Entry& e) {
    std::string s = e.kind == Entry::Kind::posted   ? "posted "
                    : e.kind == Entry::Kind::routed ? "routed "
                                                    : "reclaim";
    if (e.kind == Entry::Kind::reclaim)
        return s + " " + e.peer;
    s += std::to_string(platform::rawValue(e.event.type()));
    if (InputEvent::isMouseType(e.event.type()))
        s += " b" + std::to_string(e.event.integerField(InputEventField::mouseButtonNumber));
    else
        s += " k" + std::to_string(e.event.integerField(InputEventField::keyboardKeycode));
    return s;
}
std::vector<std::string> describeAll(const std::vector<Entry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries)
        out.push_back(describe(e));
    return out;
}

InputEvent mediaKey(uint16_t keyType, bool down) {
    return *SystemDefinedKeyClassifier::canonicalEvent(SystemDefinedHeldKey(8, keyType, 0, -1), down);
}

TEST(RemoteControlSink, ConstructionFillsTheUnionStartsCaptureAndArmsOnlyTheWatchdog) {
    SinkFixture f({Rect(0, 0, 1920, 1080), Rect(1920, 0, 1280, 800)});
    EXPECT_EQ(f.sink->displayUnion(), DisplayUnion({Rect(0, 0, 1920, 1080), Rect(1920, 0, 1280, 800)}));
    EXPECT_FALSE(f.sink->isInputInert());
    EXPECT_TRUE(f.sink->capture()->isRunningForTest());
    EXPECT_FALSE(f.sink->isParkTimerArmed());
    EXPECT_EQ(f.env.queues->nextDeadlineNanos(), 500 * ms) << "the watchdog's first firing";

    // A new display arrangement replaces the union.
    f.topology->simulate(machineWith({Rect(0, 0, 800, 600)}));
    EXPECT_EQ(f.sink->displayUnion(), DisplayUnion(Rect(0, 0, 800, 600)));
}

TEST(RemoteControlSink, CaptureThatCannotStartLeavesTheSinkInertButUsable) {
    SinkFixture f({Rect(0, 0, 1920, 1080)}, false);
    f.env.events->setListenEventAccess(false);
    platform::LogCapture log;
    int inertCalls = 0;
    auto parts = f.parts();
    parts.onInputInert = [&] { ++inertCalls; };
    f.make(std::move(parts));
    EXPECT_TRUE(f.sink->isInputInert());
    EXPECT_EQ(inertCalls, 1);
    EXPECT_TRUE(log.contains(
        "input capture failed to start (permissions?) — remote control inert until granted + relaunch"));
    f.sink->setActiveTarget(peerB, std::nullopt, std::nullopt, 1);
    EXPECT_EQ(f.sink->activePeer(), peerB) << "driving still works; only nothing is captured";
}

TEST(RemoteControlSink, ActiveTargetCommandsApplyOnlyWithARisingGeneration) {
    SinkFixture f;
    f.sink->setActiveTarget(peerB, std::nullopt, std::nullopt, 5);
    f.sink->setActiveTarget(selfID, std::nullopt, std::nullopt, 4);
    EXPECT_EQ(f.sink->activePeer(), peerB) << "generation 4 came after 5";
    f.sink->setActiveTarget(selfID, std::nullopt, std::nullopt, 5);
    EXPECT_EQ(f.sink->activePeer(), peerB) << "an equal generation is old too";
    f.sink->setActiveTarget(std::nullopt, std::nullopt, std::nullopt, 6);
    EXPECT_EQ(f.sink->activePeer(), peerB) << "no peer changes nothing";
    f.sink->setActiveTarget(selfID, std::nullopt, std::nullopt, 5);
    EXPECT_EQ(f.sink->activePeer(), peerB) << "a peerless command still took generation 6";
    f.sink->setActiveTarget(selfID, std::nullopt, std::nullopt, 7);
    EXPECT_EQ(f.sink->activePeer(), std::nullopt);
}

TEST(RemoteControlSink, DrivingSwallowsDecouplesAndParksTheCursor) {
    SinkFixture f;
    f.env.events->warpCursor({300, 200});
    f.sink->setActiveTarget(peerB, std::nullopt, std::nullopt, 1);
    EXPECT_TRUE(f.sink->isSwallowing());
    EXPECT_TRUE(f.sink->isDecoupled());
    EXPECT_FALSE(f.env.events->isCursorAssociated());
    EXPECT_EQ(f.sink->parkedPoint(), (Point{300, 200}));
    ASSERT_TRUE(f.sink->isParkTimerArmed());

    // Whatever moves the cursor meanwhile, the next 8 ms firing puts it back.
    f.env.events->warpCursor({10, 10});
    f.env.queues->advance(7 * ms);
    EXPECT_EQ(f.cursor(), (platform::InputEventLocation{10, 10}));
    f.env.queues->advance(1 * ms);
    EXPECT_EQ(f.cursor(), (platform::InputEventLocation{300, 200}));
    f.env.events->warpCursor({10, 10});
    f.env.queues->advance(8 * ms);
    EXPECT_EQ(f.cursor(), (platform::InputEventLocation{300, 200}));

    // Local input goes to the peer, in order, and not to this Mac's session.
    f.env.events->clearDelivered();
    f.playAndDrain({keyEvent(InputEventType::keyDown, 0), keyEvent(InputEventType::keyUp, 0),
                    mouseEvent(InputEventType::leftMouseDown, 300, 200),
                    mouseEvent(InputEventType::leftMouseUp, 300, 200)});
    EXPECT_EQ(typesOf(f.journal->of(Entry::Kind::routed)),
              (std::vector<InputEventType>{InputEventType::keyDown, InputEventType::keyUp,
                                           InputEventType::leftMouseDown, InputEventType::leftMouseUp}));
    for (const auto& e : f.journal->of(Entry::Kind::routed))
        EXPECT_EQ(e.peer, peerB);
    EXPECT_TRUE(f.env.events->delivered().empty());
}

TEST(RemoteControlSink, ComingHomeWarpsByReason) {
    struct Case {
        const char* what;
        std::vector<Rect> frames;
        bool drive;  // decoupled before coming home
        std::optional<ExitReason> reason;
        std::optional<Point> point;
        std::optional<Point> expected;  // where the cursor is warped; none: not warped
    };
    const std::vector<Rect> two = {Rect(0, 0, 1000, 800), Rect(1000, 0, 1000, 400)};
    const Case cases[] = {
        {"control lost: back to where control left", two, true, ExitReason::controlLost, Point{5, 6},
         Point{300, 200}},
        {"geometric return with a seam point", two, true, ExitReason::geometricReturn, Point{5, 6},
         Point{5, 6}},
        {"geometric return without a point", two, true, ExitReason::geometricReturn, std::nullopt,
         Point{1000, 400}},
        {"hotkey", two, true, ExitReason::hotkey, Point{5, 6}, Point{1000, 400}},
        {"channel lost", two, true, ExitReason::channelLost, std::nullopt, Point{1000, 400}},
        {"no reason", two, true, std::nullopt, std::nullopt, Point{1000, 400}},
        {"an empty union: not moved", {}, true, ExitReason::hotkey, std::nullopt, std::nullopt},
        {"never decoupled: not moved", two, false, ExitReason::geometricReturn, Point{5, 6}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SinkFixture f(c.frames);
        std::vector<Point> returnedHome;
        f.sink->setOnControlReturnedHome([&](Point p) { returnedHome.push_back(p); });
        f.env.events->warpCursor({300, 200});
        if (c.drive)
            f.sink->setActiveTarget(peerB, std::nullopt, std::nullopt, 1);
        f.env.events->warpCursor({42, 43});
        f.sink->setActiveTarget(selfID, c.reason, c.point, 2);
        EXPECT_TRUE(f.env.events->isCursorAssociated());
        EXPECT_FALSE(f.sink->isSwallowing());
        EXPECT_FALSE(f.sink->isDecoupled());
        EXPECT_FALSE(f.sink->isParkTimerArmed());
        EXPECT_EQ(f.sink->parkedPoint(), std::nullopt);
        if (c.expected) {
            EXPECT_EQ(f.cursor(), (platform::InputEventLocation{c.expected->x, c.expected->y}));
            EXPECT_EQ(returnedHome, std::vector<Point>{*c.expected});
        } else {
            EXPECT_EQ(f.cursor(), (platform::InputEventLocation{42, 43}));
            EXPECT_TRUE(returnedHome.empty());
        }
        // The park timer is gone: time passing moves nothing.
        const auto before = f.cursor();
        f.env.queues->advance(100 * ms);
        EXPECT_EQ(f.cursor(), before);
    }
}

TEST(RemoteControlSink, HeldInputsAreHandedAcrossTheBoundaryInPlanOrder) {
    SinkFixture f;
    f.env.events->warpCursor({300, 200});
    f.env.events->setPhysicalFlags(InputEventFlags::shift);
    f.env.events->setPhysicalButtonDown(0, true);

    f.sink->setActiveTarget(peerB, std::nullopt, std::nullopt, 1);
    // Buttons before modifiers; each released here, then pressed on the peer.
    EXPECT_EQ(describeAll(f.journal->entries()),
              (std::vector<std::string>{"posted 2 b0", "routed 1 b0", "posted 11 k56", "routed 10 k56"}));
    for (const auto& e : f.journal->of(Entry::Kind::posted)) {
        EXPECT_EQ(e.event.integerField(InputEventField::sourceUserData), InputConstants::echoMagic)
            << "the capture must not take our own releases for the user's";
        EXPECT_NE(e.event.timestamp(), 0u);
    }
    for (const auto& e : f.journal->of(Entry::Kind::routed)) {
        EXPECT_EQ(e.peer, peerB);
        EXPECT_TRUE(e.mustDeliver);
    }
    EXPECT_EQ(f.journal->entries()[0].event.location(), (platform::InputEventLocation{300, 200}));

    f.journal->clear();
    f.sink->setActiveTarget(selfID, ExitReason::hotkey, std::nullopt, 2);
    EXPECT_EQ(describeAll(f.journal->entries()),
              (std::vector<std::string>{"routed 2 b0", "posted 1 b0", "routed 11 k56", "posted 10 k56"}));

    // A drag boundary keeps the primary button where it is pressed.
    f.journal->clear();
    f.sink->commitDragAuthority({1, 2}, peerC, 1);
    EXPECT_EQ(describeAll(f.journal->entries()),
              (std::vector<std::string>{"posted 11 k56", "routed 10 k56"}));
    for (const auto& e : f.journal->of(Entry::Kind::routed))
        EXPECT_EQ(e.peer, peerC);
    f.journal->clear();
    f.sink->releaseDragAuthority({1, 2});
    EXPECT_EQ(describeAll(f.journal->entries()),
              (std::vector<std::string>{"routed 11 k56", "posted 10 k56"}));
}

// The tap decides where a key goes when it sees it; the worker forwards it later, when driving may
// have begun or ended. A key typed while control crosses (here while the held inputs are handed over,
// as driving begins or as control comes home) reaches exactly one Mac: this desktop if the tap let it
// through, the peer if the tap swallowed it, even when the worker drains it only after the crossing.
TEST(RemoteControlSink, AKeyTypedWhileControlCrossesReachesExactlyOneMac) {
    struct Case {
        const char* what;
        bool asDrivingBegins;  // otherwise as control comes home
        InputEventType type;
        bool onPeer;  // where it belongs: the peer, or this desktop
    };
    const Case cases[] = {
        {"a press as driving begins", true, InputEventType::keyDown, false},
        {"a release as driving begins", true, InputEventType::keyUp, false},
        {"a press as control comes home", false, InputEventType::keyDown, true},
        {"a release as control comes home", false, InputEventType::keyUp, true},
    };
    constexpr uint16_t typedKey = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SinkFixture f;
        auto routing = std::make_shared<HeldRouting>(f.journal);
        f.sink->setManager(routing);
        // A key is held at every crossing, so the handover runs; the typed key lands in its midst.
        f.sink->setHeldSnapshotProvider([] { return HeldInputSet{HeldInput::key(3)}; });
        bool crossing = false, typed = false;
        f.sink->setReconcileEmitter([&](const SyntheticInput&, const std::string&) {
            if (!crossing || typed)
                return;
            typed = true;
            f.play(keyEvent(c.type, typedKey));
        });
        if (c.asDrivingBegins) {
            routing->release();
        } else {
            f.sink->setActiveTarget(peerB, std::nullopt, std::nullopt, 1);
            // The worker is held forwarding an earlier key, so the typed key waits in the ring until
            // control is home.
            f.env.events->injectHardwareEvent(keyEvent(InputEventType::keyDown, 1));
            ASSERT_TRUE(routing->waitUntilEntered());
        }
        f.env.events->clearDelivered();
        crossing = true;
        f.sink->setActiveTarget(c.asDrivingBegins ? peerB : selfID, ExitReason::hotkey, std::nullopt, 2);
        ASSERT_TRUE(typed);
        EXPECT_EQ(f.sink->activePeer(), c.asDrivingBegins ? std::optional<std::string>(peerB) : std::nullopt);
        routing->release();
        f.sink->capture()->drainForTest();

        const std::string key = std::to_string(platform::rawValue(c.type)) + " k" + std::to_string(typedKey);
        const auto here = keysAndButtons(f.env.events->delivered());
        std::vector<InputEvent> routedEvents;
        for (const auto& e : f.journal->of(Entry::Kind::routed)) {
            routedEvents.push_back(e.event);
            EXPECT_EQ(e.peer, peerB);
        }
        const auto there = keysAndButtons(routedEvents);
        const auto onDesktop = std::count(here.begin(), here.end(), key);
        const auto onPeer = std::count(there.begin(), there.end(), key);
        EXPECT_EQ(onDesktop + onPeer, 1) << onDesktop << " here, " << onPeer << " on the peer";
        EXPECT_EQ(onPeer, c.onPeer ? 1 : 0);
    }
}

// Switching straight to another peer parks anew; what the user holds (Command) goes to the new peer
// only, this desktop having let it go at the first crossing.
TEST(RemoteControlSink, SwitchingPeersParksAnewAndCarriesOnlyToTheNewPeer) {
    SinkFixture f;
    f.env.events->setPhysicalFlags(InputEventFlags::command);
    f.env.events->warpCursor({300, 200});
    f.sink->setActiveTarget(peerB, std::nullopt, std::nullopt, 1);
    f.journal->clear();
    f.sink->setCursorLocationProvider([] { return Point{77, 88}; });
    f.sink->setActiveTarget(peerC, std::nullopt, std::nullopt, 2);
    EXPECT_EQ(describeAll(f.journal->entries()), (std::vector<std::string>{"routed 10 k55"}));
    for (const auto& routed : f.journal->of(Entry::Kind::routed))
        EXPECT_EQ(routed.peer, peerC);
    f.journal->clear();
    EXPECT_EQ(f.sink->activePeer(), peerC);
    EXPECT_EQ(f.sink->parkedPoint(), (Point{77, 88}));
    f.env.queues->advance(8 * ms);
    EXPECT_EQ(f.cursor(), (platform::InputEventLocation{77, 88}));

    f.playAndDrain({keyEvent(InputEventType::keyDown, 1)});
    ASSERT_EQ(f.journal->of(Entry::Kind::routed).size(), 1u);
    EXPECT_EQ(f.journal->of(Entry::Kind::routed)[0].peer, peerC);
}

TEST(RemoteControlSink, SecureInputLetsOnlyReleasesOfWhatWasRoutedThrough) {
    SinkFixture f;
    bool secure = false;
    std::mutex secureLock;
    f.sink->setSecureInputActiveProvider([&] {
        std::lock_guard lock(secureLock);
        return secure;
    });
    auto setSecure = [&](bool on) {
        std::lock_guard lock(secureLock);
        secure = on;
    };
    f.sink->setActiveTarget(peerB, std::nullopt, std::nullopt, 1);
    f.journal->clear();
    f.playAndDrain({keyEvent(InputEventType::keyDown, 0),
                    keyEvent(InputEventType::flagsChanged, 56, InputEventFlags::shift)});
    setSecure(true);
    f.playAndDrain({
        keyEvent(InputEventType::keyDown, 1),  // new key: held back
        keyEvent(InputEventType::keyUp, 1),    // its release: never pressed there
        keyEvent(InputEventType::keyUp, 0),    // pressed before: released there
        keyEvent(InputEventType::keyUp, 0),    // and only once
        keyEvent(InputEventType::flagsChanged, 59,
                 InputEventFlags::shift | InputEventFlags::control),         // adds control
        keyEvent(InputEventType::flagsChanged, 56, 0),                       // releases shift
        keyEvent(InputEventType::flagsChanged, 56, InputEventFlags::shift),  // presses it again
        mediaKey(0, true),                                                   // system keys wait too
        mouseEvent(InputEventType::leftMouseDown, 5, 5),                     // the pointer is not held back
    });
    EXPECT_EQ(describeAll(f.journal->of(Entry::Kind::routed)),
              (std::vector<std::string>{"routed 10 k0", "routed 12 k56", "routed 11 k0", "routed 12 k56",
                                        "routed 1 b0"}));
    const auto routed = f.journal->of(Entry::Kind::routed);
    EXPECT_EQ(routed[3].event.flags() & 0x9E0000, 0u) << "the release of shift";

    // Once it ends every key passes again; a ledger of another peer starts empty.
    setSecure(false);
    f.playAndDrain({keyEvent(InputEventType::keyDown, 5)});
    f.sink->setActiveTarget(peerC, std::nullopt, std::nullopt, 2);
    f.journal->clear();
    f.playAndDrain({keyEvent(InputEventType::keyDown, 2)});
    setSecure(true);
    f.playAndDrain({keyEvent(InputEventType::keyUp, 5), keyEvent(InputEventType::keyUp, 2)});
    EXPECT_EQ(describeAll(f.journal->of(Entry::Kind::routed)),
              (std::vector<std::string>{"routed 10 k2", "routed 11 k2"}));
}

TEST(RemoteControlSink, PowerKeysCrossOnlyWithTheSetting) {
    SinkFixture f;
    const uint16_t power = 6, soundUp = 0;
    f.sink->setActiveTarget(peerB, std::nullopt, std::nullopt, 1);
    f.journal->clear();
    const uint16_t unknownKeyType = 5;
    ASSERT_EQ(SystemDefinedKeyClassifier::classify(mediaKey(unknownKeyType, true)).kind(),
              SystemKeyClass::Kind::unknown);
    f.playAndDrain({mediaKey(power, true), mediaKey(power, false), mediaKey(soundUp, true),
                    mediaKey(soundUp, false), mediaKey(unknownKeyType, true),
                    mediaKey(unknownKeyType, false)});
    EXPECT_EQ(f.journal->of(Entry::Kind::routed).size(), 2u) << "only the sound key";

    // The setting is read afresh for every key.
    f.env.defaults->set(RemoteControlSink::forwardPowerSystemKeysKey, platform::DefaultsValue(true));
    f.journal->clear();
    f.playAndDrain({mediaKey(power, true), mediaKey(power, false)});
    EXPECT_EQ(f.journal->of(Entry::Kind::routed).size(), 2u);

    // Held at a boundary, a power key is handed across only with the setting on.
    f.sink->setActiveTarget(selfID, std::nullopt, std::nullopt, 2);
    const auto powerHeld =
        HeldInput::systemDefined(SystemDefinedHeldKey::fromKeyDown(8, int64_t{power} << 16 | 0x0A00, -1));
    f.sink->setHeldSnapshotProvider([&] { return HeldInputSet{powerHeld, HeldInput::key(3)}; });
    std::vector<SyntheticInput> emitted;
    f.sink->setReconcileEmitter(
        [&](const SyntheticInput& input, const std::string&) { emitted.push_back(input); });
    f.sink->setActiveTarget(peerB, std::nullopt, std::nullopt, 3);
    EXPECT_EQ(emitted.size(), 4u);
    f.env.defaults->remove(RemoteControlSink::forwardPowerSystemKeysKey);
    f.sink->setActiveTarget(selfID, std::nullopt, std::nullopt, 4);
    emitted.clear();
    f.sink->setActiveTarget(peerB, std::nullopt, std::nullopt, 5);
    ASSERT_EQ(emitted.size(), 2u);
    EXPECT_EQ(emitted[0].item, HeldInput::key(3));
}

// A switch straight from one driven Mac to another carries what the user holds to the new one, as a
// crossing from home does: pressed there, and nothing posted on this desktop, which already let it go.
TEST(RemoteControlSink, ADirectSwitchCarriesWhatIsHeldToTheNewMac) {
    SinkFixture f;
    f.sink->setHeldSnapshotProvider([] { return HeldInputSet{HeldInput::key(3), HeldInput::button(0)}; });
    std::vector<std::pair<SyntheticInput, std::string>> emitted;
    f.sink->setReconcileEmitter(
        [&](const SyntheticInput& input, const std::string& peer) { emitted.emplace_back(input, peer); });
    f.sink->setActiveTarget(peerB, std::nullopt, std::nullopt, 1);
    ASSERT_EQ(emitted.size(), 4u) << "the crossing from home hands both over";
    emitted.clear();
    f.sink->setActiveTarget(peerC, std::nullopt, std::nullopt, 2);
    EXPECT_EQ(f.sink->activePeer(), peerC);
    using Kind = SyntheticInput::Kind;
    using Destination = SyntheticInput::Destination;
    const std::vector<std::pair<SyntheticInput, std::string>> carried{
        {{HeldInput::key(3), Kind::down, Destination::remote}, peerC},
        {{HeldInput::button(0), Kind::down, Destination::remote}, peerC},
    };
    EXPECT_EQ(emitted, carried);
}

// Control that comes home without the user crossing back (the peer lost, hung or asleep, or forced
// home) keeps what was held for the peer off this desktop until it is let go: the held key's repeat
// and release reach no window and nothing held is pressed here. Crossing back, the user has it here.
TEST(RemoteControlSink, ComingHomeWithoutTheUserKeepsWhatIsHeldOffThisDesktopUntilLetGo) {
    struct Case {
        const char* what;
        std::optional<ExitReason> reason;  // none: forced home
        bool kept;
    };
    const Case cases[] = {
        {"the link to the peer lost", ExitReason::channelLost, true},
        {"control lost or the peer hung", ExitReason::controlLost, true},
        {"the peer went to sleep", ExitReason::suspend, true},
        {"forced home (no live peer left)", std::nullopt, true},
        {"crossed back", ExitReason::geometricReturn, false},
        {"the return hotkey", ExitReason::hotkey, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SinkFixture f;
        f.sink->setHeldSnapshotProvider([] { return HeldInputSet{HeldInput::button(0)}; });
        std::vector<SyntheticInput> pressedHere;
        f.sink->setReconcileEmitter([&](const SyntheticInput& input, const std::string&) {
            if (input.destination == SyntheticInput::Destination::local && input.kind == SyntheticInput::Kind::down)
                pressedHere.push_back(input);
        });
        f.sink->setActiveTarget(peerB, std::nullopt, std::nullopt, 1);
        f.playAndDrain({keyEvent(InputEventType::keyDown, 0)});
        pressedHere.clear();
        f.env.events->clearDelivered();

        if (c.reason)
            f.sink->setActiveTarget(selfID, c.reason, std::nullopt, 2);
        else
            f.sink->forceRecoupleHome();
        ASSERT_FALSE(f.sink->isSwallowing());
        auto repeat = keyEvent(InputEventType::keyDown, 0);
        repeat.setIntegerField(InputEventField::keyboardAutorepeat, 1);
        for (const auto& event : {repeat, keyEvent(InputEventType::keyUp, 0), keyEvent(InputEventType::keyDown, 1),
                                  keyEvent(InputEventType::keyUp, 1)})
            f.play(event);
        ASSERT_TRUE(f.env.events->waitUntilIdle(5'000 * ms));

        const std::vector<std::string> afterRelease{"10 k1", "11 k1"};
        const std::vector<std::string> all{"10 k0", "11 k0", "10 k1", "11 k1"};
        EXPECT_EQ(keysAndButtons(f.env.events->delivered()), c.kept ? afterRelease : all);
        EXPECT_EQ(pressedHere.size(), c.kept ? 0u : 1u);
    }
}

TEST(RemoteControlSink, DragAuthorityTakesAndGivesBackInput) {
    SinkFixture f;
    const DragSessionID drag{7, 7}, other{8, 8};
    int physicalUps = 0;
    f.sink->setOnDragPhysicalMouseUp([&] { ++physicalUps; });
    // Home, a live gesture's release still reaches the drag stack; nothing is routed.
    f.gate->setBits({.gestureLive = true});
    f.playAndDrain(
        {mouseEvent(InputEventType::leftMouseUp, 1, 1), mouseEvent(InputEventType::rightMouseUp, 1, 1)});
    EXPECT_EQ(physicalUps, 1);
    f.gate->setBits(DragGestureTapState::closed());
    f.playAndDrain({mouseEvent(InputEventType::leftMouseUp, 1, 1)});
    EXPECT_EQ(physicalUps, 1);
    EXPECT_TRUE(f.journal->entries().empty());

    f.env.events->warpCursor({300, 200});
    f.sink->commitDragAuthority(drag, peerB, 3);
    EXPECT_EQ(f.sink->activePeer(), peerB);
    EXPECT_TRUE(f.sink->isSwallowing());
    f.sink->commitDragAuthority(drag, peerC, 3);
    f.sink->commitDragAuthority(other, peerC, 9);
    EXPECT_EQ(f.sink->dragAuthority()->peer, peerB) << "an old generation and another session are ignored";

    // The one physical release goes out once per committed generation.
    f.journal->clear();
    f.sink->routeDragMouseUp(drag, 2);
    f.sink->routeDragMouseUp(drag, 3);
    f.sink->routeDragMouseUp(drag, 3);
    EXPECT_EQ(describeAll(f.journal->entries()), std::vector<std::string>{"routed 2 b0"});
    f.sink->commitDragAuthority(drag, peerB, 4);
    f.sink->routeDragMouseUp(drag, 4);
    EXPECT_EQ(f.journal->entries().size(), 1u)
        << "a later generation of the same session keeps the routed mark";

    // A physical left release calls the drag's handler and goes no further while the token lives.
    f.journal->clear();
    f.playAndDrain({mouseEvent(InputEventType::leftMouseUp, 1, 1), keyEvent(InputEventType::keyDown, 0)});
    EXPECT_EQ(physicalUps, 2);
    EXPECT_EQ(describeAll(f.journal->of(Entry::Kind::routed)), std::vector<std::string>{"routed 10 k0"});

    // The ordinary crossing cannot come home under a live boundary.
    platform::LogCapture log;
    EXPECT_FALSE(f.sink->returnOrdinaryControlHome({1, 1}));
    EXPECT_EQ(f.sink->activePeer(), peerB);
    EXPECT_TRUE(f.sink->isSwallowing());
    EXPECT_TRUE(f.sink->dragAuthority());
    EXPECT_TRUE(log.contains("returnOrdinaryControlHome REFUSED"));

    // Settling on the committed token changes nothing; on another one it drives the token's peer.
    f.sink->settleDragBoundary(drag, 4);
    EXPECT_EQ(f.sink->activePeer(), peerB);
    f.sink->releaseDragAuthority(other);
    EXPECT_TRUE(f.sink->dragAuthority()) << "another session's release";
    f.env.events->warpCursor({9, 9});
    f.sink->releaseDragAuthority(drag);
    EXPECT_FALSE(f.sink->dragAuthority());
    EXPECT_EQ(f.sink->activePeer(), std::nullopt);
    EXPECT_FALSE(f.sink->isSwallowing());
    EXPECT_EQ(f.cursor(), (platform::InputEventLocation{300, 200})) << "back where the drag left";

    // Home already: nothing to return, but the answer is still yes.
    f.env.events->warpCursor({9, 9});
    EXPECT_TRUE(f.sink->returnOrdinaryControlHome({1, 1}));
    EXPECT_EQ(f.cursor(), (platform::InputEventLocation{9, 9}));
    EXPECT_TRUE(log.contains("nothing was engaged; already home"));
    EXPECT_FALSE(f.sink->returnHome(false, ReturnWarp::unionCentre(), true));

    // A self-target commit brings the boundary home.
    f.sink->commitDragAuthority(other, peerC, 1);
    f.sink->commitDragAuthority(other, selfID, 2);
    EXPECT_FALSE(f.sink->dragAuthority());
    EXPECT_EQ(f.sink->activePeer(), std::nullopt);
}

TEST(RemoteControlSink, WithoutAManagerNothingIsRouted) {
    SinkFixture f;
    f.sink->setManager({});
    f.env.events->setPhysicalFlags(InputEventFlags::shift);
    f.sink->setActiveTarget(peerB, std::nullopt, std::nullopt, 1);
    f.playAndDrain({keyEvent(InputEventType::keyDown, 0)});
    EXPECT_TRUE(f.journal->of(Entry::Kind::routed).empty());
    EXPECT_EQ(f.journal->of(Entry::Kind::posted).size(), 1u)
        << "the local half of the handover still happens";
}

TEST(RemoteControlSink, TheWatchdogRepairsASwallowLeftWithNoPeer) {
    SinkFixture f;
    // A home command that overtakes the start of driving (it lands while the held inputs are being
    // handed over) leaves the swallow and the decoupling latched behind it.
    bool overtaken = false;
    f.sink->setHeldSnapshotProvider([&] {
        if (!overtaken) {
            overtaken = true;
            f.sink->setActiveTarget(selfID, std::nullopt, std::nullopt, 2);
        }
        return HeldInputSet{};
    });
    f.sink->setActiveTarget(peerB, std::nullopt, std::nullopt, 1);
    ASSERT_EQ(f.sink->activePeer(), std::nullopt);
    ASSERT_TRUE(f.sink->isSwallowing());
    ASSERT_TRUE(f.sink->isDecoupled());

    platform::LogCapture log;
    f.env.events->clearDelivered();
    f.play(keyEvent(InputEventType::keyDown, 0));
    EXPECT_TRUE(f.env.events->delivered().empty()) << "the latched swallow eats local typing";
    f.env.queues->advance(500 * ms);
    EXPECT_FALSE(f.sink->isSwallowing());
    EXPECT_FALSE(f.sink->isDecoupled());
    EXPECT_FALSE(f.sink->isParkTimerArmed());
    EXPECT_TRUE(f.env.events->isCursorAssociated());
    EXPECT_TRUE(
        log.contains("recouple watchdog — swallow/decouple latched with no active peer; forced home"));
    f.play(keyEvent(InputEventType::keyUp, 0));
    EXPECT_EQ(f.env.events->delivered().size(), 1u);
}

}  // namespace
