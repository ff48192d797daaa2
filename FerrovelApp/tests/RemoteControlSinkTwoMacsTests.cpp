/*
 * Runs one end-to-end test over the two-Mac rig: events sent on A travel through the relay to B's
 * sink, which posts them into a simulated event system that the test reads back. Control is taken
 * first, then moves, keys and clicks are sent, and last the link is cut with a key and a button
 * held. The sink works on live queues, so the test waits for a count of delivered events before it
 * compares them.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "FerrovelApp/tests/RemoteControlSinkFixture.h"
#include "FerrovelApp/tests/RemoteControlSinkTwoMacs.h"
#include "FerrovelInput/InputConstants.h"
#include "platform/CoreGraphics/SimulatedEventSystem.h"
#include "testsupport/Wait.h"

using namespace ferrovel;
using namespace ferrovel::sinktest;

namespace {

// The motion is in the two delta fields alone; the location stays at 0,0.
InputEvent rawMove(int64_t dx, int64_t dy) {
    auto e = mouseEvent(InputEventType::mouseMoved, 0, 0);
    e.setIntegerField(InputEventField::mouseDeltaX, dx);
    e.setIntegerField(InputEventField::mouseDeltaY, dy);
    return e;
}

TEST(RemoteControlSinkTwoMacs, ADrivingMacsInputIsPostedOnTheDrivenMacAndNothingStaysHeldWhenTheLinkIsCut) {
    auto eventsB = platform::SimulatedEventSystem::make();
    auto topologyB = std::make_shared<MockDisplayTopology>(machineWith({Rect(0, 0, 1600, 900)}));
    TwoMacSinkRig rig(eventsB, topologyB);
    ASSERT_TRUE(rig.connect());

    std::atomic<bool> arrived{false};
    rig.sinkB->setOnControlArrived([&](const std::string&, Point) { arrived = true; });
    // x = -5 lies left of B's 1600 by 900 display, so the entry lands at x = 0 while y = 450 is
    // kept.
    rig.cross({-5, 450});
    ASSERT_TRUE(testsupport::waitFor([&] { return arrived.load(); }));
    EXPECT_EQ(rig.sinkB->beingControlled(), rig.harness.a.machineID);
    EXPECT_EQ(eventsB->cursorLocation(), (platform::InputEventLocation{0, 450}))
        << "the entry, clamped onto B";

    for (int i = 0; i < 20; ++i)
        rig.send(rawMove(3, 1));
    rig.send(keyEvent(InputEventType::keyDown, 0));
    rig.send(keyEvent(InputEventType::keyUp, 0));
    rig.send(mouseEvent(InputEventType::leftMouseDown, 0, 0));
    rig.send(mouseEvent(InputEventType::leftMouseUp, 0, 0));
    for (int i = 0; i < 20; ++i)
        rig.send(rawMove(3, -2));
    rig.send(keyEvent(InputEventType::keyDown, 1));
    rig.send(keyEvent(InputEventType::keyUp, 1));
    // A click rides the reliable road with the motion sums of its moment, so it lands where all the
    // motion before it ends even when the last motion datagram is lost on the way.
    rig.send(mouseEvent(InputEventType::leftMouseDown, 0, 0));
    const auto [sumX, sumY] = rig.sums();
    rig.send(mouseEvent(InputEventType::leftMouseUp, 0, 0));
    const std::vector<std::string> expected{"10 k0", "11 k0", "1 b0", "2 b0",
                                            "10 k1", "11 k1", "1 b0", "2 b0"};
    ASSERT_TRUE(
        testsupport::waitFor([&] { return keysAndButtons(eventsB->delivered()).size() >= expected.size(); }));
    EXPECT_EQ(keysAndButtons(eventsB->delivered()), expected) << "each once, in order";
    // The sums count from the entry point: a sumX of 384 would put the pointer at x = 1.5. Casting
    // before the division keeps that fraction.
    const platform::InputEventLocation last{0 + double(sumX) / 256, 450 + double(sumY) / 256};
    EXPECT_EQ(eventsB->cursorLocation(), last)
        << eventsB->cursorLocation().x << "," << eventsB->cursorLocation().y << " not " << last.x << ","
        << last.y;

    // A key and the button are down on B when the link is cut in front of it.
    rig.send(keyEvent(InputEventType::keyDown, 2));
    rig.send(mouseEvent(InputEventType::leftMouseDown, 0, 0));
    // Eight key and button events came before, so the two presses make 10; the cut must add two
    // releases, making 12.
    ASSERT_TRUE(testsupport::waitFor([&] { return keysAndButtons(eventsB->delivered()).size() >= 10; }));
    rig.relay->cutAll();
    ASSERT_TRUE(testsupport::waitFor([&] { return keysAndButtons(eventsB->delivered()).size() >= 12; }));
    std::set<std::string> held;
    for (const auto& e : keysAndButtons(eventsB->delivered())) {
        // The space in the prefix matters: a bare "1" would also match the key events "10 k0" and
        // "11 k0".
        const bool down = e.rfind("10 ", 0) == 0 || e.rfind("1 ", 0) == 0;
        const std::string what = e.substr(e.find(' ') + 1);
        if (down)
            held.insert(what);
        else
            held.erase(what);
    }
    // The message is built only on failure, when the set has a first element to read.
    EXPECT_TRUE(held.empty()) << *held.begin();
    for (const auto& e : eventsB->delivered())
        EXPECT_EQ(e.integerField(InputEventField::sourceUserData), InputConstants::echoMagic);
}

}  // namespace
