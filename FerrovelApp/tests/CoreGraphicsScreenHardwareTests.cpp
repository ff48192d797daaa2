/*
 * Checks the screen hardware adapter against a simulated event system: the tests change the
 * simulated displays or lock state, then read them back through the adapter.
 */
#include <gtest/gtest.h>

#include "FerrovelApp/PointerSharing/CoreGraphicsScreenHardware.h"
#include "platform/CoreGraphics/SimulatedEventSystem.h"

using namespace ferrovel;
using platform::EventSystem;

namespace {
// Size is fixed at 800 by 600, so displays placed 800 apart stand side by side without
// overlapping.
EventSystem::DisplayInfo hardwareDisplay(uint32_t id, double x, EventSystem::DisplayHardware hardware,
                                         bool active = true) {
    EventSystem::DisplayInfo d;
    d.id = id;
    d.x = x;
    d.width = 800;
    d.height = 600;
    d.hardware = std::move(hardware);
    d.active = active;
    return d;
}
}  // namespace

TEST(CoreGraphicsScreenHardware, ReadsTheFactsOfEveryActiveDisplayInOrder) {
    auto events = platform::SimulatedEventSystem::make();
    const CoreGraphicsScreenHardware hardware(events);
    // The adapter is made before any display exists, so the later result shows that it reads the
    // event system when asked.
    EXPECT_TRUE(hardware.facts().empty());

    events->setDisplays(
        {hardwareDisplay(5, 0, {"37D8832A-2D66-02CA-B9F7-8F30A301B230", 1552, 41131, 7, true}),
         hardwareDisplay(9, 800, {"", 16, 5, 0, false}),
         hardwareDisplay(11, 1600, {"", 1, 2, 3, false}, false)});

    const auto facts = hardware.facts();
    // Display 11 is inactive and left out; the other two keep their order.
    ASSERT_EQ(facts.size(), 2u);
    EXPECT_EQ(facts[0],
              (ScreenHardwareFacts{5, "37D8832A-2D66-02CA-B9F7-8F30A301B230", 1552, 41131, 7, true}));
    EXPECT_EQ(facts[1], (ScreenHardwareFacts{9, "", 16, 5, 0, false}));
    const MachineID mac("mac-a");
    // A built-in display falls back to a fixed word. The other has no UUID, and its three numbers
    // joined by colons identify it.
    EXPECT_EQ(ScreenIdentityProvider::screenID(facts[0], mac).fallback, "builtin");
    EXPECT_EQ(ScreenIdentityProvider::screenID(facts[1], mac), ScreenID(mac, "", "16:5:0"));
}

TEST(CoreGraphicsScreenHardware, ReportsTheSessionLockAsTheSystemKnowsIt) {
    auto events = platform::SimulatedEventSystem::make();
    const CoreGraphicsScreenHardware hardware(events);
    // The empty value means the system gives no answer, which must arrive as such and not as
    // unlocked.
    for (const std::optional<bool> locked :
         {std::optional(true), std::optional(false), std::optional<bool>()}) {
        events->setSessionScreenLocked(locked);
        EXPECT_EQ(hardware.isSessionScreenLocked(), locked);
    }
}
