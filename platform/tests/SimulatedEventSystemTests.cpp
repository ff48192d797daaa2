/*
 * Runs the shared behaviour suite against the simulated event system through a small harness, then
 * tests display differences, concurrent use, the last-input time and held input directly. Events
 * enter by post or injectHardwareEvent, pass the taps and end in the delivered list. That list may
 * lag behind the calls, so the tests wait for the system to go idle before they read it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "platform/CoreGraphics/DisplayConfiguration.h"
#include "platform/CoreGraphics/SimulatedEventSystem.h"
#include "platform/tests/EventSystemBehaviour.h"

using namespace ferrovel::platform;
using namespace eventsystemtest;

namespace {

// Limit handed to waitUntilIdle. A false result becomes an empty optional or a failed expectation,
// so a system that stays busy is not mistaken for one with nothing to report.
constexpr uint64_t kIdle = 5'000'000'000;

// Adapts the simulation to the interface the typed suite drives. Each harness owns a system of its
// own, so taps, displays and access settings do not carry over from one harness to another.
class SimulatedHarness final : public EventSystemHarness {
public:
    static std::unique_ptr<EventSystemHarness> make() { return std::make_unique<SimulatedHarness>(); }
    EventSystem& system() override { return *system_; }
    void playHardware(const InputEvent& event) override { system_->injectHardwareEvent(event); }
    void setDisplays(std::vector<EventSystem::DisplayInfo> displays) override {
        system_->setDisplays(std::move(displays));
    }
    bool denyListenAccess() override {
        system_->setListenEventAccess(false);
        return true;
    }
    // The count is read only once the system is idle, as work still in progress could change it.
    // An empty result means it did not settle in time, which differs from a count of zero.
    std::optional<size_t> unreservedRemovals() override {
        if (!system_->waitUntilIdle(kIdle))
            return std::nullopt;
        return system_->unreservedRemovalCount();
    }

private:
    std::shared_ptr<SimulatedEventSystem> system_ = SimulatedEventSystem::make();
};

}  // namespace

INSTANTIATE_TYPED_TEST_SUITE_P(Simulated, EventSystemBehaviour, SimulatedHarness);

TEST(DisplayChanges, NameEachTouchedDisplayWithWhatChanged) {
    using Info = EventSystem::DisplayInfo;
    using Mode = EventSystem::DisplayMode;
    using namespace DisplayChangeFlags;
    const Info a{1, 0, 0, 1440, 900, Mode{2880, 1440}, 0, true};
    const Info b{2, 1440, 0, 1920, 1080, std::nullopt, 0, true};
    Info aMoved = a;
    aMoved.y = -900;
    Info aMovedAndScaled = aMoved;
    // Differs from a in position and in mode, which must give one entry with both flags joined and
    // not two entries.
    aMovedAndScaled.mode = Mode{1440, 1440};
    Info bMirroring = b;
    bMirroring.mirrorsDisplay = 1;
    struct Case {
        const char* what;
        std::vector<Info> before, after;
        std::vector<DisplayChange> expected;
    };
    // Displays are matched by identity, not by place in the list, so {a, b} against {b, a} gives
    // nothing. A change that has no flag of its own is still listed: setting mirrorsDisplay on b
    // gives {2, 0}, so zero flags do not mean that nothing changed.
    const Case cases[] = {
        {"nothing changed", {a, b}, {b, a}, {}},
        {"added in the new list's order, removed last", {b}, {a}, {{1, added}, {2, removed}}},
        {"moved", {a}, {aMoved}, {{1, moved}}},
        {"moved and a new mode", {a}, {aMovedAndScaled}, {{1, moved | setMode}}},
        {"another field only: an end without flags", {b}, {bMirroring}, {{2, 0}}},
        {"from nothing", {}, {a, b}, {{1, added}, {2, added}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(displayChanges(c.before, c.after), c.expected);
    }
}

// Posts, hardware events and exclusive switches from three threads while a tap runs: the system's
// own state must stay consistent (and race-free under ThreadSanitizer).
TEST(SimulatedEventSystemConcurrency, PostsHardwareAndExclusiveSwitchesFromThreeThreads) {
    auto system = SimulatedEventSystem::make();
    // Creation order matters: the tap made second sees events first, so what it holds back while
    // exclusive does not reach the first one.
    RecordingTap below(*system, EventTapOptions::listenOnly, keyMask);
    RecordingTap above(*system, EventTapOptions::defaultTap, keyMask);
    ASSERT_TRUE(below.port && above.port);
    constexpr int rounds = 300;
    std::atomic<bool> switching{true};
    // Posted events use key 7 and hardware events key 8, which lets the counts at the end tell the
    // two sources apart.
    std::thread poster([&] {
        for (int i = 0; i < rounds; ++i)
            system->post(EventTapLocation::hid, keyEvent(InputEventType::keyDown, 7));
    });
    std::thread hardware([&] {
        // Even rounds press and odd rounds release. With 300 rounds the last one is i = 299, a
        // release, so key 8 must end up even if the exclusive tap withheld some of its events.
        for (int i = 0; i < rounds; ++i)
            system->injectHardwareEvent(keyEvent(i % 2 ? InputEventType::keyUp : InputEventType::keyDown, 8));
    });
    std::thread switcher([&] {
        bool on = false;
        while (switching.load())
            above.port->setExclusive(on = !on);
        // The loop may stop after either setting, so the tap is put back to not exclusive whatever
        // the last toggle was.
        above.port->setExclusive(false);
    });
    poster.join();
    hardware.join();
    ASSERT_TRUE(above.seen.waitForCount(2 * rounds));
    // Switching goes on until all 600 events (2 * 300) have reached the tap above, so the
    // exclusive changes overlap the whole stream.
    switching = false;
    switcher.join();
    ASSERT_TRUE(system->waitUntilIdle(kIdle));

    // Every event passed the tap above; posted ones always went on, hardware ones only while the
    // tap was not exclusive.
    size_t postedBelow = 0, hardwareBelow = 0;
    for (auto code : below.keycodes())
        (code == 7 ? postedBelow : hardwareBelow)++;
    EXPECT_EQ(postedBelow, size_t{rounds});
    // Only an upper bound can be checked, as the number of hardware events withheld depends on
    // thread timing.
    EXPECT_LE(hardwareBelow, size_t{rounds});
    // The lower tap only listens and cannot drop anything, so what it saw and what was delivered
    // must be equal in number.
    EXPECT_EQ(system->delivered().size(), postedBelow + hardwareBelow);
    EXPECT_EQ(system->unreservedRemovalCount(), 0u);
    EXPECT_FALSE(system->keyIsDown(8));
}

TEST(SimulatedEventSystem, SecondsSinceLastInputIsNeverRecentUntilSet) {
    auto system = ferrovel::platform::SimulatedEventSystem::make();
    // Infinity stands for no known input: a test such as "less than N seconds ago" is then false
    // for any finite N.
    EXPECT_TRUE(std::isinf(system->secondsSinceLastInput()));
    system->setSecondsSinceLastInput(2.5);
    EXPECT_EQ(system->secondsSinceLastInput(), 2.5);
}

// What is down when the hold is asked (a key, a modifier, a button) keeps every event from the
// session until the last of it is up, that event included; asked with nothing down it holds nothing.
TEST(SimulatedEventSystem, WhatIsHeldWhenAskedIsKeptFromTheSessionUntilTheLastOfItIsUp) {
    auto system = SimulatedEventSystem::make();
    // A modifier change carries the whole new flag state, so flags(0) is what releases shift
    // further down.
    auto flags = [](uint64_t value) {
        InputEvent e(InputEventType::flagsChanged);
        e.setFlags(value);
        return e;
    };
    auto mouse = [](InputEventType type) { return *InputEvent::makeMouseEvent(type, {10, 10}, 0); };
    // Waits for idle, returns the delivered events as "type:keycode" and empties the list, so each
    // phase starts fresh. It uses EXPECT because the ASSERT macros need a function that returns
    // void.
    auto deliveredKeys = [&] {
        EXPECT_TRUE(system->waitUntilIdle(kIdle));
        std::vector<std::string> seen;
        for (const auto& e : system->delivered())
            seen.push_back(std::to_string(rawValue(e.type())) + ":" +
                           std::to_string(e.integerField(InputEventField::keyboardKeycode)));
        system->clearDelivered();
        return seen;
    };
    auto key = [](InputEventType type, uint16_t code) { return eventsystemtest::keyEvent(type, code); };
    const std::string down = std::to_string(rawValue(InputEventType::keyDown)) + ":";
    const std::string up = std::to_string(rawValue(InputEventType::keyUp)) + ":";

    // Nothing is down at this point, so the request has no effect and key 5 goes through in both
    // directions.
    system->keepHeldInputUntilReleased();
    system->injectHardwareEvent(key(InputEventType::keyDown, 5));
    system->injectHardwareEvent(key(InputEventType::keyUp, 5));
    EXPECT_EQ(deliveredKeys(), (std::vector<std::string>{down + "5", up + "5"}));

    system->injectHardwareEvent(key(InputEventType::keyDown, 0));
    system->injectHardwareEvent(flags(InputEventFlags::shift));
    system->injectHardwareEvent(mouse(InputEventType::leftMouseDown));
    // Called for its clearing only: the three presses were delivered before the hold and must not
    // show up in the last comparison.
    deliveredKeys();
    system->keepHeldInputUntilReleased();
    auto repeat = key(InputEventType::keyDown, 0);
    // An autorepeat of key 0 is neither a new press nor a release, so it must be withheld and
    // leave the hold in place.
    repeat.setIntegerField(InputEventField::keyboardAutorepeat, 1);
    // Key 0, the button and shift are down when the hold starts. They go up in the fourth, fifth
    // and sixth events, so the hold ends with flags(0), which is itself withheld. Key 1, pressed
    // and released in between, is lost as well; key 2 comes after the end and is the only one
    // delivered.
    for (auto event : {repeat, key(InputEventType::keyDown, 1), key(InputEventType::keyUp, 1),
                       key(InputEventType::keyUp, 0), mouse(InputEventType::leftMouseUp), flags(0),
                       key(InputEventType::keyDown, 2), key(InputEventType::keyUp, 2)})
        system->injectHardwareEvent(event);
    EXPECT_EQ(deliveredKeys(), (std::vector<std::string>{down + "2", up + "2"}));
}
