// The live output and the self-test's poster on a private Xvfb server standing in for the greeter's
// display, which admits only clients with its authority file's cookie.
#include <gtest/gtest.h>
#include <xcb/screensaver.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelInput/Injection/EventPoster.h"
#include "FerrovelInput/InputConstants.h"
#include "FerrovelPreLogin/Agent/LoginWindowOutput.h"
#include "FerrovelPreLogin/Agent/PreLoginSelfTest.h"
#include "platform/CoreGraphics/X11/X11EventSystem.h"
#include "platform/CoreGraphics/X11/tests/X11Hardware.h"
#include "platform/CoreGraphics/X11/tests/X11Observers.h"
#include "platform/CoreGraphics/X11/tests/XvfbDisplay.h"
#include "platform/IOKit/PowerManager.h"
#include "testsupport/TemporaryFolder.h"
#include "testsupport/Wait.h"
#include "testsupport/XAuthorityFile.h"

namespace ferrovel {
namespace {

using namespace std::chrono_literals;
using platform::InputEvent;
using platform::InputEventField;
using platform::InputEventType;

// An outside client of the display: the pointer, the lock modifier and the idle time as the server
// reports them.
class Observer {
public:
    explicit Observer(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {}
    ~Observer() { xcb_disconnect(c_); }
    bool ready() const { return xcb_connection_has_error(c_) == 0; }
    xcb_connection_t* connection() const { return c_; }
    xcb_window_t root() const { return xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root; }
    std::optional<std::pair<int, int>> pointer() const {
        auto* reply = xcb_query_pointer_reply(c_, xcb_query_pointer(c_, root()), nullptr);
        if (!reply)
            return std::nullopt;
        const std::pair<int, int> at{reply->root_x, reply->root_y};
        std::free(reply);
        return at;
    }
    bool capsLocked() const {
        auto* reply = xcb_query_pointer_reply(c_, xcb_query_pointer(c_, root()), nullptr);
        const bool locked = reply && (reply->mask & XCB_MOD_MASK_LOCK) != 0;
        std::free(reply);
        return locked;
    }
    // The XScreenSaver extension's time since the last user input, as xprintidle reads it.
    std::optional<uint32_t> idleMs() const {
        auto* reply = xcb_screensaver_query_info_reply(c_, xcb_screensaver_query_info(c_, root()), nullptr);
        if (!reply)
            return std::nullopt;
        const uint32_t idle = reply->ms_since_user_input;
        std::free(reply);
        return idle;
    }

private:
    xcb_connection_t* c_;
};

struct Greeter {
    testsupport::TemporaryFolder folder{"ferrovel-greeter"};
    testsupport::XAuthorityFile authority{folder.path() / "Xauthority"};
    std::optional<x11test::XvfbDisplay> server =
        x11test::XvfbDisplay::startWithAuthority(authority.path().string(), "1280x800x24");
    std::shared_ptr<platform::PowerManager> power = platform::PowerManager::make();

    Greeter() { authority.use(); }
    std::shared_ptr<LoginWindowLiveOutput> open(PreLoginKeyMethod keys, PreLoginMouseMethod mouse,
                                                std::string* failure = nullptr) {
        return LoginWindowLiveOutput::open(server->name(), keys, mouse,
                                           std::make_shared<IOPMUserActivityDeclarer>(power), failure);
    }
};

#define REQUIRE_GREETER(greeter)                 \
    if (!x11test::XvfbDisplay::available())      \
        GTEST_SKIP() << "Xvfb is not installed"; \
    ASSERT_TRUE(greeter.server) << "Xvfb did not come up";

// An event as the sink hands it on: marked with the echo tag.
InputEvent marked(InputEvent event) {
    event.setIntegerField(InputEventField::sourceUserData, InputConstants::echoMagic);
    return event;
}
InputEvent keyEvent(InputEventType type, uint16_t code, uint64_t flags = 0) {
    InputEvent event(type);
    event.setIntegerField(InputEventField::keyboardKeycode, code);
    event.setFlags(flags);
    return marked(event);
}
InputEvent mouseEvent(InputEventType type, double x, double y, uint32_t button = 0) {
    return marked(*InputEvent::makeMouseEvent(type, {x, y}, button));
}

TEST(LoginWindowLiveOutputX11, WithoutTheCookieTheOutputDoesNotOpenAndSaysWhy) {
    Greeter greeter;
    REQUIRE_GREETER(greeter);
    std::string failure;
    greeter.authority.use(greeter.folder.path() / "none");
    EXPECT_EQ(
        greeter.open(PreLoginKeyMethod::postKeyboardEvent, PreLoginMouseMethod::postMouseEvent, &failure),
        nullptr);
    EXPECT_NE(failure.find("login-window display " + greeter.server->name() + " did not open"),
              std::string::npos)
        << failure;
    greeter.authority.unset();
    failure.clear();
    EXPECT_EQ(
        greeter.open(PreLoginKeyMethod::postKeyboardEvent, PreLoginMouseMethod::postMouseEvent, &failure),
        nullptr);
    EXPECT_FALSE(failure.empty());
    EXPECT_EQ(LoginWindowLiveOutput::open("", PreLoginKeyMethod::hidTap, PreLoginMouseMethod::cgEventPost,
                                          nullptr, &failure),
              nullptr);
    EXPECT_EQ(failure, "no login-window display: DISPLAY is not set");

    greeter.authority.use();
    auto output =
        greeter.open(PreLoginKeyMethod::postKeyboardEvent, PreLoginMouseMethod::postMouseEvent, &failure);
    ASSERT_TRUE(output) << failure;
    const auto rects = output->displayRects();
    ASSERT_EQ(rects.size(), 1u);
    EXPECT_EQ(rects[0].width, 1280);
    EXPECT_EQ(rects[0].height, 800);
}

TEST(LoginWindowLiveOutputX11, EachMethodPointsClicksAndTypesIntoAWindow) {
    Greeter greeter;
    REQUIRE_GREETER(greeter);
    struct Case {
        PreLoginKeyMethod keys;
        PreLoginMouseMethod mouse;
    };
    const std::vector<Case> cases{
        {PreLoginKeyMethod::postKeyboardEvent, PreLoginMouseMethod::postMouseEvent},
        {PreLoginKeyMethod::hidTap, PreLoginMouseMethod::cgEventPost},
        {PreLoginKeyMethod::hidTapPrivateSource, PreLoginMouseMethod::cgEventPost},
    };
    Observer observer(greeter.server->name());
    ASSERT_TRUE(observer.ready());
    int target = 0;
    for (const auto& c : cases) {
        const std::string what = std::string(rawValue(c.keys)) + "/" + std::string(rawValue(c.mouse));
        auto output = greeter.open(c.keys, c.mouse);
        ASSERT_TRUE(output) << what;
        x11test::AppWindow window(greeter.server->name());
        ++target;
        const double x = 100.0 * target + 0.5, y = 50.0 * target;
        EXPECT_TRUE(output->post(mouseEvent(InputEventType::mouseMoved, x, y), LoginWindowRoute::mouse))
            << what;
        EXPECT_TRUE(
            testsupport::waitFor([&] { return observer.pointer() == std::make_pair(int(x), int(y)); }, 5s))
            << what;
        const auto cursor = output->cursorLocation();
        ASSERT_TRUE(cursor) << what;
        EXPECT_EQ(*cursor, (Point{std::floor(x), y})) << what;

        EXPECT_TRUE(output->post(mouseEvent(InputEventType::leftMouseDown, x, y), LoginWindowRoute::mouse))
            << what;
        EXPECT_TRUE(output->post(mouseEvent(InputEventType::leftMouseUp, x, y), LoginWindowRoute::mouse))
            << what;
        EXPECT_TRUE(window.waitFor([](auto& counts) { return counts[XCB_BUTTON_RELEASE] >= 1; })) << what;
        EXPECT_EQ(window.pressedButtons(), std::vector<uint8_t>{1}) << what;

        for (const uint16_t code : {uint16_t(0), uint16_t(11)}) {  // a, b
            EXPECT_TRUE(output->post(keyEvent(InputEventType::keyDown, code), LoginWindowRoute::key)) << what;
            EXPECT_TRUE(output->post(keyEvent(InputEventType::keyUp, code), LoginWindowRoute::key)) << what;
        }
        EXPECT_TRUE(window.waitFor([](auto& counts) { return counts[XCB_KEY_RELEASE] >= 2; })) << what;
        EXPECT_EQ(x11test::keysyms(observer.connection(), window.pressedKeycodes()),
                  (std::vector<uint32_t>{'a', 'b'}))
            << what;
    }
}

TEST(LoginWindowLiveOutputX11, CapsLockTogglesOncePerFlagsEvent) {
    Greeter greeter;
    REQUIRE_GREETER(greeter);
    Observer observer(greeter.server->name());
    ASSERT_TRUE(observer.ready());
    for (const auto keys : {PreLoginKeyMethod::postKeyboardEvent, PreLoginKeyMethod::hidTap}) {
        auto output = greeter.open(keys, PreLoginMouseMethod::postMouseEvent);
        ASSERT_TRUE(output);
        const bool before = observer.capsLocked();
        for (int i = 1; i <= 3; ++i) {
            // The flags say nothing of the lock's state: each event is one press and release.
            EXPECT_TRUE(output->post(keyEvent(InputEventType::flagsChanged, 57, 0), LoginWindowRoute::key));
            const bool expected = before != (i % 2 == 1);
            EXPECT_TRUE(testsupport::waitFor([&] { return observer.capsLocked() == expected; }, 5s))
                << rawValue(keys) << " event " << i;
        }
        // A modifier outside the table posts nothing and succeeds.
        EXPECT_TRUE(output->post(keyEvent(InputEventType::flagsChanged, 200, 0), LoginWindowRoute::key));
    }
}

TEST(LoginWindowLiveOutputX11, DeclaringActivityResetsTheDisplaysIdleTime) {
    Greeter greeter;
    REQUIRE_GREETER(greeter);
    Observer observer(greeter.server->name());
    ASSERT_TRUE(observer.ready());
    auto output = greeter.open(PreLoginKeyMethod::postKeyboardEvent, PreLoginMouseMethod::postMouseEvent);
    ASSERT_TRUE(output);
    ASSERT_TRUE(observer.idleMs()) << "the server has no screen saver extension";
    ASSERT_TRUE(testsupport::waitFor([&] { return observer.idleMs().value_or(0) >= 1500; }, 20s));
    output->declareUserActivity();
    EXPECT_TRUE(testsupport::waitFor([&] { return observer.idleMs().value_or(99'999) < 1000; }, 5s))
        << "idle " << observer.idleMs().value_or(0) << " ms";
    const auto declarations = greeter.power->declarations();
    ASSERT_EQ(declarations.size(), 1u);
    EXPECT_EQ(declarations[0].assertionName, "Ferrovel remote input");
}

TEST(LoginWindowLiveOutputX11, PostsReportFalseOnceTheDisplayIsGone) {
    Greeter greeter;
    REQUIRE_GREETER(greeter);
    auto output = greeter.open(PreLoginKeyMethod::postKeyboardEvent, PreLoginMouseMethod::postMouseEvent);
    ASSERT_TRUE(output);
    PreLoginCGPoster poster(output->events());
    EXPECT_TRUE(poster.moveMouse({10, 10}, PreLoginMouseMethod::postMouseEvent));
    EXPECT_TRUE(poster.postKey(7, true, PreLoginKeyMethod::postKeyboardEvent));
    EXPECT_TRUE(poster.postKey(7, false, PreLoginKeyMethod::sessionTap));
    greeter.server->stop();
    EXPECT_TRUE(testsupport::waitFor(
        [&] { return !output->post(keyEvent(InputEventType::keyDown, 0), LoginWindowRoute::key); }, 10s));
    EXPECT_FALSE(output->post(mouseEvent(InputEventType::mouseMoved, 1, 1), LoginWindowRoute::mouse));
    EXPECT_FALSE(output->post(keyEvent(InputEventType::keyUp, 0), LoginWindowRoute::key));
    EXPECT_FALSE(poster.postKey(7, true, PreLoginKeyMethod::hidTap));
    EXPECT_FALSE(poster.moveMouse({1, 1}, PreLoginMouseMethod::cgEventPost));
    EXPECT_EQ(output->cursorLocation(), std::nullopt);
}

TEST(LoginWindowLiveOutputX11, ASelfTestRoundPostsWithEveryMethod) {
    Greeter greeter;
    REQUIRE_GREETER(greeter);
    auto output = greeter.open(PreLoginKeyMethod::postKeyboardEvent, PreLoginMouseMethod::postMouseEvent);
    ASSERT_TRUE(output);
    Observer observer(greeter.server->name());
    ASSERT_TRUE(observer.ready());
    x11test::AppWindow window(greeter.server->name());
    std::vector<std::string> lines;
    // In place of the pauses, each waits until the server has handled what was posted so far.
    PreLoginSelfTestRunner runner(
        std::make_shared<PreLoginCGPoster>(output->events()), Rect(0, 0, 1280, 800),
        [&](std::string_view category, std::string_view message) {
            lines.push_back(std::string(category) + ":" + std::string(message));
        },
        [&](double) { output->events()->sync(); });
    runner.run(1);
    const std::vector<std::string> expected{
        "selftest:round 1 start screen=1280x800",
        "selftest:mouse method=cgEventPost posted=5/5 cursor=(0,0)→(240,320) expected=(240,320)",
        "selftest:mouse method=postMouseEvent posted=5/5 cursor=(240,320)→(880,320) expected=(880,320)",
        "selftest:keys method=sessionTap presses=1 posted=2/2",
        "selftest:keys method=hidTap presses=2 posted=4/4",
        "selftest:keys method=hidTapPrivateSource presses=4 posted=8/8",
        "selftest:keys method=postKeyboardEvent presses=8 posted=16/16",
        "selftest:round 1 done",
    };
    ASSERT_EQ(lines.size(), expected.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i == 1) {
            // Where the pointer starts is the server's choice.
            EXPECT_NE(lines[i].find("posted=5/5 cursor="), std::string::npos) << lines[i];
            EXPECT_NE(lines[i].find("→(240,320) expected=(240,320)"), std::string::npos) << lines[i];
        } else {
            EXPECT_EQ(lines[i], expected[i]);
        }
    }
    EXPECT_TRUE(window.waitFor([](auto& counts) { return counts[XCB_KEY_RELEASE] >= 15; }));
    const auto syms = x11test::keysyms(observer.connection(), window.pressedKeycodes());
    EXPECT_EQ(syms, std::vector<uint32_t>(15, 'x'));
}

}  // namespace
}  // namespace ferrovel
