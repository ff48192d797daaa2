/*
 * Posts one brightness step down and one up through an X server started for the test, and checks
 * the system keys that a recorder on the same event system sees.
 */
#include <gtest/gtest.h>

#include <vector>

#include "FerrovelApp/Shell/DisplayDimController.h"
#include "FerrovelApp/tests/X11/SystemKeyRecorder.h"
#include "platform/CoreGraphics/X11/X11EventSystem.h"
#include "platform/CoreGraphics/X11/tests/XvfbDisplay.h"

using namespace ferrovel;
using namespace ferrovel::platform;
using x11test::SystemKeyRecorder;

namespace {

TEST(BrightnessKeysX11, APostedStepArrivesAsTheBrightnessKey) {
    // A machine without Xvfb skips the test, while an installed Xvfb that does not start fails it.
    if (!x11test::XvfbDisplay::available())
        GTEST_SKIP() << "Xvfb is not installed";
    auto server = x11test::XvfbDisplay::start();
    ASSERT_TRUE(server) << "Xvfb did not come up";
    std::string failure;
    std::shared_ptr<X11EventSystem> system = X11EventSystem::open({server->name(), nullptr}, &failure);
    ASSERT_TRUE(system) << failure;
    // Listens before the first step, since a press posted earlier could go unrecorded.
    SystemKeyRecorder recorder(*system);
    ASSERT_TRUE(recorder.listening());
    ASSERT_TRUE(system->sync());

    SystemBrightnessKeys keys(system, true);
    keys.stepDown();
    keys.stepUp();
    // Each step is a press and a release, so two steps make 2 x 2 = 4 events.
    ASSERT_TRUE(recorder.waitForCount(4));
    const std::vector<KeyCodeMap::SystemKey> expected = {
        {SystemBrightnessKeys::brightnessDownKeyType, true},
        {SystemBrightnessKeys::brightnessDownKeyType, false},
        {SystemBrightnessKeys::brightnessUpKeyType, true},
        {SystemBrightnessKeys::brightnessUpKeyType, false},
    };
    EXPECT_EQ(recorder.keys(), expected);
}

}  // namespace
