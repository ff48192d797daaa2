#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FerrovelCore/Input/EventCodec.h"
#include "FerrovelInput/InputConstants.h"
#include "FerrovelPreLogin/Agent/LoginWindowSink.h"
#include "LoginWindowOutputRecorder.h"
#include "PreLoginTestSupport.h"
#include "platform/Foundation/Clock.h"

namespace ferrovel {
namespace {

using namespace preloginTest;
using platform::InputEvent;
using platform::InputEventField;
using platform::InputEventType;
namespace Flags = platform::InputEventFlags;

constexpr uint64_t kMsNanos = 1'000'000;

struct SinkFixture {
    testsupport::TemporaryFolder folder{"ferrovel-sink"};
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>(1'000 * kMsNanos);
    std::shared_ptr<RecordingLoginWindowOutput> output = std::make_shared<RecordingLoginWindowOutput>();
    std::shared_ptr<PreLoginLogger> logger = std::make_shared<PreLoginLogger>(
        PreLoginLogger::Role::agent, folder.path(), PreLoginLogger::standardMaxBytes, true, clock);
    LoginWindowSink sink{output, logger, clock};

    // The messages logged so far, with the time, role and category left off.
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        std::istringstream in(readText(logger->currentFile()));
        for (std::string line; std::getline(in, line);) {
            // "HH:MM:SS.mmm agent  category message"
            std::istringstream fields(line);
            std::string time, role, category;
            fields >> time >> role >> category;
            std::string rest;
            std::getline(fields, rest);
            out.push_back(category + ":" + rest.substr(rest.find_first_not_of(' ')));
        }
        return out;
    }
    void advance(uint64_t nanos) { clock->advance(nanos); }
};

InputEvent keyEvent(InputEventType type, uint16_t code, uint64_t flags = 0) {
    InputEvent event(type);
    event.setIntegerField(InputEventField::keyboardKeycode, code);
    event.setFlags(flags);
    return event;
}

InputEvent mouse(InputEventType type, double x, double y, uint32_t button = 0, int64_t dx = 0,
                 int64_t dy = 0) {
    auto event = *InputEvent::makeMouseEvent(type, {x, y}, button);
    event.setIntegerField(InputEventField::mouseDeltaX, dx);
    event.setIntegerField(InputEventField::mouseDeltaY, dy);
    return event;
}

Bytes encodedEvent(const InputEvent& event) {
    return EventCodec::encode(event);
}

TEST(LoginWindowSink, AfterStoppingEverythingIsDroppedAndASecondStopIsSilent) {
    SinkFixture f;
    f.sink.setBeingControlled("peer-A", {10, 10});
    f.output->takePosts();
    f.sink.stopInjecting("user logged in");
    EXPECT_EQ(f.sink.controller(), std::nullopt);
    const auto logged = f.messages().size();
    f.sink.stopInjecting("again");
    EXPECT_EQ(f.messages().size(), logged) << "a second stop logs nothing";

    for (const auto& event : {keyEvent(InputEventType::keyDown, 0), mouse(InputEventType::mouseMoved, 5, 5),
                              keyEvent(InputEventType::flagsChanged, 56, Flags::shift)})
        EXPECT_EQ(f.sink.injectRemote(encodedEvent(event), 1, 256, 256), std::nullopt);
    f.sink.applyReleases({ReleaseAction::keyUp(0), ReleaseAction::buttonUp(0)});
    f.sink.setBeingControlled("peer-B", {1, 1});
    EXPECT_TRUE(f.output->posts().empty());
    EXPECT_EQ(f.sink.stats().dropped, 3);
    EXPECT_EQ(f.sink.controller(), std::nullopt);
    const auto lines = f.messages();
    EXPECT_EQ(lines[logged - 1], "control:injection stopped: user logged in");
    EXPECT_EQ(lines[lines.size() - 2], "inject:releases n=2 posted=0");
    EXPECT_EQ(lines.back(), "control:ignored control by peer-B: handing over to the logged-in user");
}

TEST(LoginWindowSink, UnsupportedAndUndecodableEventsAreCountedNotPosted) {
    SinkFixture f;
    InputEvent media(InputEventType::systemDefined);
    media.setIntegerField(InputEventField::systemDefinedSubtype, 8);
    media.setIntegerField(InputEventField::systemDefinedData1, (16 << 16) | 0xA00);  // play, down
    EXPECT_EQ(f.sink.injectReliable(encodedEvent(media)), std::nullopt);
    EXPECT_EQ(f.sink.injectReliable(encodedEvent(InputEvent(InputEventType::gesture))), std::nullopt);
    const Bytes garbage{0xEE, 0x01, 0x02};
    EXPECT_EQ(f.sink.injectReliable(garbage), std::nullopt);
    EXPECT_TRUE(f.output->posts().empty());
    EXPECT_EQ(f.sink.stats().dropped, 2);
    EXPECT_EQ(f.sink.stats().undecodable, 1);
}

TEST(LoginWindowSink, ModifierKeysAreTrackedPerFlag) {
    SinkFixture f;
    const auto shift = static_cast<uint32_t>(Flags::shift);
    struct Step {
        uint16_t code;
        uint64_t flags;
        std::optional<HeldTransition> transition;
        std::set<uint16_t> held;  // empty: no entry for shift
    };
    const std::vector<Step> steps{
        {56, Flags::shift, HeldTransition::down(HeldItem::modifier(shift)), {56}},
        {60, Flags::shift, HeldTransition::down(HeldItem::modifier(shift)), {56, 60}},
        {56, Flags::shift, HeldTransition::down(HeldItem::modifier(shift)), {60}},  // shift still set
        {60, 0, HeldTransition::up(HeldItem::modifier(shift)), {}},
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        const auto& step = steps[i];
        EXPECT_EQ(f.sink.injectReliable(
                      encodedEvent(keyEvent(InputEventType::flagsChanged, step.code, step.flags))),
                  step.transition)
            << "step " << i;
        const auto held = f.sink.heldModifierKeys();
        if (step.held.empty()) {
            EXPECT_EQ(held.count(shift), 0u) << "step " << i;
        } else {
            ASSERT_EQ(held.count(shift), 1u) << "step " << i;
            EXPECT_EQ(held.at(shift), step.held) << "step " << i;
        }
    }
    // Caps lock and codes outside the table are posted but change nothing held.
    EXPECT_EQ(f.sink.injectReliable(encodedEvent(keyEvent(InputEventType::flagsChanged, 57, 0x10000))),
              std::nullopt);
    EXPECT_EQ(f.sink.stats().modifiers, 5);
    const auto posts = f.output->posts();
    ASSERT_EQ(posts.size(), 5u);
    for (const auto& post : posts) {
        EXPECT_EQ(post.route, LoginWindowRoute::key);
        EXPECT_EQ(post.event.integerField(InputEventField::sourceUserData), InputConstants::echoMagic);
        EXPECT_EQ(post.event.timestamp(), f.clock->uptimeNanos());
    }

    // A modifier whose post failed is not recorded; its transition still comes back.
    f.output->setAccept(false);
    EXPECT_EQ(f.sink.injectReliable(encodedEvent(keyEvent(InputEventType::flagsChanged, 55, Flags::command))),
              HeldTransition::down(HeldItem::modifier(static_cast<uint32_t>(Flags::command))));
    EXPECT_TRUE(f.sink.heldModifierKeys().empty());
    EXPECT_EQ(f.sink.stats().failed, 1);
}

TEST(LoginWindowSink, KeysReturnTheirTransitionsWhetherOrNotPosted) {
    SinkFixture f;
    f.output->setCursor(Point{33, 44});
    EXPECT_EQ(f.sink.injectReliable(encodedEvent(keyEvent(InputEventType::keyDown, 12))),
              HeldTransition::down(HeldItem::key(12)));
    f.output->setAccept(false);
    EXPECT_EQ(f.sink.injectReliable(encodedEvent(keyEvent(InputEventType::keyUp, 12))),
              HeldTransition::up(HeldItem::key(12)));
    const auto posts = f.output->posts();
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[0].event.location(), (platform::InputEventLocation{33, 44}));
    EXPECT_EQ(f.sink.stats().keys, 2);
    EXPECT_EQ(f.sink.stats().failed, 1);
}

TEST(LoginWindowSink, ReleasesPostTheEventsThatUndoEachAction) {
    const auto command = static_cast<uint32_t>(Flags::command);
    const auto shift = static_cast<uint32_t>(Flags::shift);
    struct Expected {
        InputEventType type;
        int64_t code;  // key code, or button number for mouse events
        LoginWindowRoute route;
    };
    struct Case {
        const char* what;
        std::vector<uint16_t> shiftKeysDown;
        ReleaseAction action;
        std::vector<Expected> events;
    };
    const std::vector<Case> cases{
        {"command with nothing held: its default key",
         {},
         ReleaseAction::clearModifier(command),
         {{InputEventType::keyUp, 55, LoginWindowRoute::key}}},
        {"shift with both keys held: both, ascending",
         {60, 56},
         ReleaseAction::clearModifier(shift),
         {{InputEventType::keyUp, 56, LoginWindowRoute::key},
          {InputEventType::keyUp, 60, LoginWindowRoute::key}}},
        {"a flag of no modifier key", {}, ReleaseAction::clearModifier(0x10000), {}},
        {"a key", {}, ReleaseAction::keyUp(12), {{InputEventType::keyUp, 12, LoginWindowRoute::key}}},
        {"button 0",
         {},
         ReleaseAction::buttonUp(0),
         {{InputEventType::leftMouseUp, 0, LoginWindowRoute::mouse}}},
        {"button 1",
         {},
         ReleaseAction::buttonUp(1),
         {{InputEventType::rightMouseUp, 1, LoginWindowRoute::mouse}}},
        {"button 3",
         {},
         ReleaseAction::buttonUp(3),
         {{InputEventType::otherMouseUp, 2, LoginWindowRoute::mouse}}},
        {"scroll phase", {}, ReleaseAction::scrollPhaseEnd(), {}},
    };
    for (const auto& c : cases) {
        SinkFixture f;
        f.output->setCursor(Point{7, 9});
        for (const uint16_t code : c.shiftKeysDown)
            f.sink.injectReliable(encodedEvent(keyEvent(InputEventType::flagsChanged, code, Flags::shift)));
        f.output->takePosts();
        f.sink.applyReleases({c.action});
        const auto posts = f.output->posts();
        ASSERT_EQ(posts.size(), c.events.size()) << c.what;
        for (size_t i = 0; i < posts.size(); ++i) {
            const auto& event = posts[i].event;
            EXPECT_EQ(event.type(), c.events[i].type) << c.what;
            EXPECT_EQ(posts[i].route, c.events[i].route) << c.what;
            const auto field = c.events[i].type == InputEventType::keyUp ? InputEventField::keyboardKeycode
                                                                         : InputEventField::mouseButtonNumber;
            EXPECT_EQ(event.integerField(field), c.events[i].code) << c.what;
            EXPECT_EQ(event.flags(), 0u) << c.what;
            EXPECT_EQ(event.location(), (platform::InputEventLocation{7, 9})) << c.what;
            EXPECT_EQ(event.integerField(InputEventField::sourceUserData), InputConstants::echoMagic)
                << c.what;
        }
        EXPECT_EQ(f.messages().back(), "inject:releases n=1 posted=" + std::to_string(c.events.size()))
            << c.what;
        EXPECT_TRUE(f.sink.heldModifierKeys().empty()) << c.what;
    }

    SinkFixture empty;
    empty.sink.applyReleases({});
    EXPECT_TRUE(empty.output->posts().empty());
    EXPECT_TRUE(empty.messages().empty());
}

TEST(LoginWindowSink, ControlIsSetClampedAndClearedOnlyByItsHolder) {
    SinkFixture f;
    f.sink.setBeingControlled("peer-A", {1500.7, -20});
    EXPECT_EQ(f.sink.controller(), "peer-A");
    ASSERT_EQ(f.output->warps().size(), 1u);
    const Point clamped = f.output->warps()[0];
    EXPECT_LE(clamped.x, 1000);
    EXPECT_GE(clamped.x, 999);
    EXPECT_EQ(clamped.y, 0);
    EXPECT_EQ(f.output->activityDeclarations(), 1);
    EXPECT_EQ(f.messages().back(), "control:controlled by peer-A entry=(999,0) cursor=(999,0)");

    // The anchor starts at the entry: the first motion of an epoch moves from there.
    f.sink.injectRemote(encodedEvent(mouse(InputEventType::mouseMoved, 0, 0)), 4, -256 * 100, 256 * 50);
    const auto moved = f.output->takePosts();
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_NEAR(moved[0].event.location().x, clamped.x - 100, 1e-9);
    EXPECT_EQ(moved[0].event.location().y, 50);
    EXPECT_EQ(moved[0].event.integerField(InputEventField::mouseDeltaX), -100);
    EXPECT_EQ(moved[0].event.integerField(InputEventField::mouseDeltaY), 50);
    EXPECT_EQ(moved[0].route, LoginWindowRoute::mouse);

    f.sink.clearBeingControlled("peer-B");
    EXPECT_EQ(f.sink.controller(), "peer-A");
    EXPECT_EQ(f.messages().back(), "control:released by peer-B (was not the holder)");
    f.sink.clearBeingControlled("peer-A");
    EXPECT_EQ(f.sink.controller(), std::nullopt);
    EXPECT_EQ(f.messages().back(), "control:released by peer-A");

    f.sink.apply(ControlEffect::cursorDecouple(true), "peer-A");
    EXPECT_EQ(f.messages().back(), "control:effect cursorDecouple(true) peer=peer-A");
    f.sink.wakeLocalDisplay();
    EXPECT_EQ(f.messages().back(), "control:wake display");
    EXPECT_EQ(f.output->activityDeclarations(), 3) << "the control change, the motion and the wake";
}

TEST(LoginWindowSink, PointerEventsArePlacedAndClicksReportTheirButtons) {
    SinkFixture f;
    f.output->setCursor(Point{200, 200});
    // Unseeded: the anchor starts at the cursor; a click with no motion of its epoch stays there.
    EXPECT_EQ(
        f.sink.injectRemote(encodedEvent(mouse(InputEventType::otherMouseDown, 900, 900, 0x105)), 0, 0, 0),
        HeldTransition::down(HeldItem::button(5)));
    EXPECT_EQ(f.sink.injectRemote(encodedEvent(mouse(InputEventType::rightMouseUp, 900, 900, 1)), 0, 0, 0),
              HeldTransition::up(HeldItem::button(1)));
    // Motion far past the edge is clamped into the displays.
    EXPECT_EQ(
        f.sink.injectRemote(encodedEvent(mouse(InputEventType::leftMouseDragged, 0, 0)), 9, 256 * 5000, 0),
        std::nullopt);
    const auto posts = f.output->posts();
    ASSERT_EQ(posts.size(), 3u);
    EXPECT_EQ(posts[0].event.location(), (platform::InputEventLocation{200, 200}));
    EXPECT_EQ(posts[1].event.location(), (platform::InputEventLocation{200, 200}));
    EXPECT_LT(posts[2].event.location().x, 1000);
    EXPECT_GE(posts[2].event.location().x, 999);
    const auto stats = f.sink.stats();
    EXPECT_EQ(stats.buttons, 2);
    EXPECT_EQ(stats.moves, 1);
    ASSERT_TRUE(stats.lastResolved);
    EXPECT_EQ(stats.lastResolved->y, 200);

    // Activity is declared once a second however many events come; the displays are read once a second.
    EXPECT_EQ(f.output->activityDeclarations(), 1);
    EXPECT_EQ(f.output->displayReads(), 1);
    f.advance(999 * kMsNanos);
    f.sink.injectRemote(encodedEvent(mouse(InputEventType::mouseMoved, 0, 0)), 9, 256 * 4000, 0);
    EXPECT_EQ(f.output->activityDeclarations(), 1);
    EXPECT_EQ(f.output->displayReads(), 1);
    f.advance(2 * kMsNanos);
    f.sink.injectRemote(encodedEvent(mouse(InputEventType::mouseMoved, 0, 0)), 9, 256 * 3000, 0);
    EXPECT_EQ(f.output->activityDeclarations(), 2);
    EXPECT_EQ(f.output->displayReads(), 2);
}

TEST(LoginWindowSink, HostInputTakesControlBackOnlyOnRealLocalIntent) {
    struct Case {
        const char* what;
        InputEvent event;
        uint64_t sinceOurMove;  // how long after the sink's last pointer post
        bool reclaims;
        int64_t tapOurs, tapHost;
        const char* kind;
    };
    InputEvent ours = keyEvent(InputEventType::keyDown, 0);
    ours.setIntegerField(InputEventField::sourceUserData, InputConstants::echoMagic);
    InputEvent ownProcess = mouse(InputEventType::mouseMoved, 0, 0, 0, 40, 0);
    ownProcess.setIntegerField(InputEventField::sourceUnixProcessID, ::getpid());
    const std::vector<Case> cases{
        {"a tremor of 3 points", mouse(InputEventType::mouseMoved, 0, 0, 0, 2, -1), 1000 * kMsNanos, false, 0,
         0, ""},
        {"a move 100 ms after ours", mouse(InputEventType::mouseMoved, 0, 0, 0, 3, 1), 100 * kMsNanos, false,
         1, 0, ""},
        {"a move 200 ms after ours", mouse(InputEventType::mouseMoved, 0, 0, 0, 3, 1), 200 * kMsNanos, true,
         0, 1, "move"},
        {"a key 10 ms after our move", keyEvent(InputEventType::keyDown, 3), 10 * kMsNanos, true, 0, 1,
         "key"},
        {"a click", mouse(InputEventType::leftMouseDown, 0, 0), 10 * kMsNanos, true, 0, 1, "click"},
        {"a key up", keyEvent(InputEventType::keyUp, 3), 1000 * kMsNanos, false, 0, 0, ""},
        {"an event with our echo tag", ours, 1000 * kMsNanos, false, 1, 0, ""},
        {"an event of this process", ownProcess, 1000 * kMsNanos, false, 1, 0, ""},
    };
    for (const auto& c : cases) {
        SinkFixture f;
        f.sink.setBeingControlled("peer-A", {10, 10});
        f.sink.injectRemote(encodedEvent(mouse(InputEventType::mouseMoved, 0, 0)), 1, 256, 0);
        f.sink.flushStats();
        f.advance(c.sinceOurMove);
        const auto lines = f.messages().size();
        const auto peer = f.sink.hostInputReclaim(c.event);
        EXPECT_EQ(peer, c.reclaims ? std::optional<std::string>("peer-A") : std::nullopt) << c.what;
        EXPECT_EQ(f.sink.controller().has_value(), !c.reclaims) << c.what;
        EXPECT_EQ(f.sink.stats().tapOurs, c.tapOurs) << c.what;
        EXPECT_EQ(f.sink.stats().tapHost, c.tapHost) << c.what;
        if (c.reclaims) {
            EXPECT_EQ(f.messages().back(), std::string("control:host input kind=") + c.kind +
                                               " while driven by peer-A → taking control back")
                << c.what;
        } else {
            EXPECT_EQ(f.messages().size(), lines) << c.what;
        }
    }

    SinkFixture idle;
    EXPECT_EQ(idle.sink.hostInputReclaim(keyEvent(InputEventType::keyDown, 3)), std::nullopt);
    EXPECT_EQ(idle.sink.stats().tapHost, 1) << "counted even with nobody driving";
}

TEST(LoginWindowSink, TheCursorMovedAwayTakesControlBackFromEightPoints) {
    struct Case {
        Point cursor;
        uint64_t sincePost;
        bool reclaims;
        const char* moved = "8";
    };
    const std::vector<Case> cases{
        {{507.9, 250}, 100 * kMsNanos, false},
        {{508, 250}, 100 * kMsNanos, true},
        {{500, 258.5}, 100 * kMsNanos, true},
        {{600, 250}, 49 * kMsNanos, false},  // too soon after our own post
        {{600, 250}, 50 * kMsNanos, true, "100"},
    };
    for (const auto& c : cases) {
        SinkFixture f;
        f.sink.setBeingControlled("peer-A", {500, 250});
        f.sink.injectRemote(encodedEvent(mouse(InputEventType::mouseMoved, 0, 0)), 1, 0, 0);
        const uint64_t postedAt = f.clock->uptimeNanos();
        f.output->setCursor(c.cursor);
        const auto peer = f.sink.hostCursorReclaim(postedAt + c.sincePost);
        EXPECT_EQ(peer.has_value(), c.reclaims) << c.cursor.x << "," << c.cursor.y;
        if (c.reclaims) {
            EXPECT_EQ(f.messages().back(),
                      std::string("control:host input kind=cursor (moved ") + c.moved +
                          "pt from where the agent put it) while driven by peer-A → taking "
                          "control back");
        }
    }
}

TEST(LoginWindowSink, StatisticsLinesComeEveryTwoSecondsOnlyWhenSomethingHappened) {
    SinkFixture f;
    f.advance(2500 * kMsNanos);
    f.sink.flushStats();
    EXPECT_TRUE(f.messages().empty()) << "an idle period writes nothing";

    f.output->setCursor(Point{12.9, 34.2});
    f.sink.injectReliable(encodedEvent(keyEvent(InputEventType::keyDown, 1)));
    f.advance(1900 * kMsNanos);
    f.sink.injectReliable(encodedEvent(mouse(InputEventType::leftMouseDown, 0, 0)));
    EXPECT_TRUE(f.messages().empty());
    f.advance(100 * kMsNanos);
    f.sink.injectReliable(encodedEvent(InputEvent(InputEventType::tabletPointer)));
    const auto lines = f.messages();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              "inject:2.0s keys=1 modifiers=0 moves=0 buttons=1 scrolls=0 dropped=1 undecodable=0 "
              "failed=0 tapOurs=0 tapHost=0 sent=(12,34) cursor=(12,34)");
    EXPECT_TRUE(f.sink.stats().isEmpty());
    EXPECT_EQ(f.sink.stats().lastResolved, std::nullopt);
}

}  // namespace
}  // namespace ferrovel

namespace ferrovel {
namespace {

// The sink is called at once from the sessions' queues, the host tap, the cursor watch and the
// statistics timer; under ThreadSanitizer this shows that every field is guarded.
TEST(LoginWindowSinkThreads, SessionsTapWatchAndStopRunTogether) {
    SinkFixture f;
    f.sink.setBeingControlled("peer-A", {10, 10});
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&, t] {
            while (!go)
                std::this_thread::yield();
            for (int i = 0; i < 300; ++i) {
                f.sink.injectRemote(encodedEvent(mouse(InputEventType::mouseMoved, 0, 0)), 1,
                                    256 * i * (t + 1), 0);
                f.sink.injectReliable(
                    encodedEvent(keyEvent(i % 2 ? InputEventType::keyUp : InputEventType::keyDown, 4)));
                f.sink.injectReliable(
                    encodedEvent(keyEvent(InputEventType::flagsChanged, 56, i % 2 ? 0 : Flags::shift)));
            }
        });
    threads.emplace_back([&] {
        while (!go)
            std::this_thread::yield();
        for (int i = 0; i < 300; ++i) {
            f.sink.hostInputReclaim(mouse(InputEventType::mouseMoved, 0, 0, 0, 10, 0));
            f.sink.hostCursorReclaim(f.clock->uptimeNanos());
            f.sink.setBeingControlled("peer-B", {20, 20});
            f.sink.applyReleases({ReleaseAction::clearModifier(static_cast<uint32_t>(Flags::shift))});
            f.advance(kMsNanos);
        }
    });
    threads.emplace_back([&] {
        while (!go)
            std::this_thread::yield();
        for (int i = 0; i < 300; ++i) {
            f.sink.flushStats();
            f.sink.clearBeingControlled("peer-B");
            if (i == 200)
                f.sink.stopInjecting("user logged in");
        }
    });
    go = true;
    for (auto& thread : threads)
        thread.join();

    f.output->takePosts();
    f.sink.injectReliable(encodedEvent(keyEvent(InputEventType::keyDown, 4)));
    f.sink.setBeingControlled("peer-C", {1, 1});
    EXPECT_TRUE(f.output->posts().empty());
    EXPECT_EQ(f.sink.controller(), std::nullopt);
}

}  // namespace
}  // namespace ferrovel
