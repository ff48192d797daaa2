// The app model on a real X server: a paired Mac that drives it over loopback TLS types into an
// ordinary application's window there, through the model's own remote control sink.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include "FerrovelApp/tests/ModelOverLoopback.h"
#include "FerrovelApp/tests/RemoteControlSinkFixture.h"
#include "FerrovelCore/Input/EventCodec.h"
#include "platform/CoreGraphics/X11/X11EventSystem.h"
#include "platform/CoreGraphics/X11/tests/X11Hardware.h"
#include "platform/CoreGraphics/X11/tests/XvfbDisplay.h"

using namespace ferrovel;
using ferrovel::x11test::AppWindow;
using ferrovel::x11test::XvfbDisplay;

namespace {

class PairingViewModelX11 : public modeltest::ModelOverLoopback {
protected:
    void SetUp() override {
        if (!XvfbDisplay::available())
            GTEST_SKIP() << "Xvfb is not installed";
        // When the server does not start, the optional stays empty and the assertion below ends
        // the set-up before anything dereferences it.
        if (auto started = XvfbDisplay::start(1600, 900))
            server.emplace(std::move(*started));
        ASSERT_TRUE(server);
        std::string failure;
        system = platform::X11EventSystem::open({server->name(), nullptr}, &failure);
        ASSERT_TRUE(system) << failure;
        // The inherited fixture's event system becomes the X one here, before the test body calls
        // makeModel.
        events = system;
        app = std::make_unique<AppWindow>(server->name());
    }
    // The model and its sink let go of the X server before it ends.
    void TearDown() override { shutDown(); }

    // Declared ahead of the window so that it is destroyed after it: members go in reverse order.
    std::optional<XvfbDisplay> server;
    std::shared_ptr<platform::X11EventSystem> system;
    std::unique_ptr<AppWindow> app;
};

TEST_F(PairingViewModelX11, KeysTypedOnTheDrivingMacArriveInAWindowOfThisDisplay) {
    makeModel();
    ASSERT_FALSE(model->inputCaptureInert());
    auto& mac = addMac("machine-b", true);
    model->refreshPairedPeers();
    mac.manager->connect("m-model", modelEndpoint(), std::nullopt);
    ASSERT_TRUE(linked(mac));
    // The crossing comes first and the test waits until the model names machine-b as its driver,
    // so the keys are sent only once that Mac is in control.
    mac.manager->edge("m-model", ControlInput::edgeCross(Point{40, 30}));
    ASSERT_TRUE(pumpUntil(
        [&] { return model->beingDrivenByMachineID() == std::optional<std::string>("machine-b"); }));

    using platform::InputEventType;
    // These are Mac virtual key codes, which number keys by position: 0 is A and 1 is S on an ANSI
    // keyboard.
    const uint16_t keyA = 0, keyS = 1;
    const auto session = mac.manager->session("m-model");
    ASSERT_TRUE(session);
    for (uint16_t key : {keyA, keyS}) {
        session->sendOutgoingInput(EventCodec::encode(sinktest::keyEvent(InputEventType::keyDown, key)),
                                   false);
        session->sendOutgoingInput(EventCodec::encode(sinktest::keyEvent(InputEventType::keyUp, key)), false);
    }
    // Two releases mean both keys have gone down and up, as each key's down is sent before its up
    // and A's pair before S's. Only then is the list of presses complete enough to compare.
    ASSERT_TRUE(app->waitFor([](auto& counts) { return counts[XCB_KEY_RELEASE] >= 2; }));
    const auto keycodes = app->pressedKeycodes();
    ASSERT_EQ(keycodes.size(), 2u) << "each key once";
    // A is 30 in Linux's evdev codes and X keycodes lie 8 higher, so key 0 should arrive as 38,
    // and S, evdev 31, as 39.
    EXPECT_EQ(platform::KeyCodeMap::xKeycodeForEvdev(*platform::KeyCodeMap::evdevForVirtualKey(keyA)),
              keycodes[0]);
    EXPECT_EQ(platform::KeyCodeMap::xKeycodeForEvdev(*platform::KeyCodeMap::evdevForVirtualKey(keyS)),
              keycodes[1]);
}

}  // namespace
