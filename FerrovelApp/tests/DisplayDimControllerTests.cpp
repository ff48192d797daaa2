/*
 * Drives the dimming controller through brightness keys wired to a simulated event system,
 * checking both the step count it reports and the key events that come out. Events are delivered
 * some time after they are posted, so each test waits for the system to go idle before reading the
 * delivered list. That list is never emptied within a test, so a later check sees the earlier
 * presses as well.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "FerrovelApp/Shell/DisplayDimController.h"
#include "platform/CoreGraphics/KeyCodeMap.h"
#include "platform/CoreGraphics/SimulatedEventSystem.h"

using namespace ferrovel;
using platform::InputEvent;
using platform::InputEventField;
using platform::InputEventType;

namespace {

constexpr uint64_t idleBound = 5'000'000'000ull;

// One press as the keyboard would send it: down then up, with every field the system reads.
void expectPress(const InputEvent& down, const InputEvent& up, int64_t keyType) {
    // Both halves carry the same key type and differ only in state, which appears in the flags and
    // again in data1 under the key type. For a key type of 3 the down event has flags 0xA00 and
    // data1 0x30A00, the up event 0xB00 and 0x30B00.
    for (const auto& [event, state] : {std::pair{&down, int64_t{0xA}}, std::pair{&up, int64_t{0xB}}}) {
        SCOPED_TRACE(state == 0xA ? "down" : "up");
        EXPECT_EQ(event->type(), InputEventType::systemDefined);
        EXPECT_EQ(static_cast<uint32_t>(event->type()), 14u);
        EXPECT_EQ(event->location(), (platform::InputEventLocation{0, 0}));
        EXPECT_EQ(event->flags(), static_cast<uint64_t>(state << 8));
        EXPECT_EQ(event->timestamp(), 0u);
        EXPECT_EQ(event->integerField(InputEventField::systemDefinedSubtype), 8);
        EXPECT_EQ(event->integerField(InputEventField::systemDefinedData1), keyType << 16 | state << 8);
        EXPECT_EQ(event->integerField(InputEventField::systemDefinedData2), -1);
    }
}

// The key types of the delivered presses, checking each press whole.
std::vector<int64_t> pressedKeyTypes(const std::vector<InputEvent>& events) {
    std::vector<int64_t> types;
    // This does not stop the test, so the loop bound below also has to keep an unpaired last event
    // from being read past the end.
    EXPECT_EQ(events.size() % 2, 0u);
    for (size_t i = 0; i + 1 < events.size(); i += 2) {
        // The shift drops the state byte, so 0x30A00 gives 3. The type is read from the down event
        // and then required of both, so an up event for another key fails.
        const int64_t keyType = events[i].integerField(InputEventField::systemDefinedData1) >> 16;
        expectPress(events[i], events[i + 1], keyType);
        types.push_back(keyType);
    }
    return types;
}

TEST(DisplayDimController, DimsByFourKeyPressesAndRaisesByAsMany) {
    auto events = platform::SimulatedEventSystem::make();
    DisplayDimController dimmer(std::make_shared<SystemBrightnessKeys>(events, true));
    constexpr int64_t down = SystemBrightnessKeys::brightnessDownKeyType;
    constexpr int64_t up = SystemBrightnessKeys::brightnessUpKeyType;

    // Undimming first must post nothing, or the display would end up brighter than the user had
    // it.
    dimmer.setDimmed(false);
    ASSERT_TRUE(events->waitUntilIdle(idleBound));
    EXPECT_TRUE(events->delivered().empty()) << "undimming what was never dimmed";

    dimmer.setDimmed(true);
    // The repeated call must add no steps: four presses in all, not eight.
    dimmer.setDimmed(true);
    EXPECT_EQ(dimmer.appliedSteps(), 4);
    ASSERT_TRUE(events->waitUntilIdle(idleBound));
    EXPECT_EQ(pressedKeyTypes(events->delivered()), std::vector<int64_t>(4, down));

    dimmer.setDimmed(false);
    dimmer.setDimmed(false);
    EXPECT_EQ(dimmer.appliedSteps(), 0);
    ASSERT_TRUE(events->waitUntilIdle(idleBound));
    // The delivered list still holds the four presses down from before, so the four up are
    // expected after them.
    std::vector<int64_t> expected(4, down);
    expected.insert(expected.end(), 4, up);
    EXPECT_EQ(pressedKeyTypes(events->delivered()), expected);
}

// With posting turned off the controller still counts 0, 4, 0, while no event reaches the system.
TEST(DisplayDimController, CountsStepsWithoutPostingOnATestHost) {
    auto events = platform::SimulatedEventSystem::make();
    DisplayDimController dimmer(std::make_shared<SystemBrightnessKeys>(events, false));
    std::vector<int> applied{dimmer.appliedSteps()};
    dimmer.setDimmed(true);
    applied.push_back(dimmer.appliedSteps());
    dimmer.setDimmed(false);
    applied.push_back(dimmer.appliedSteps());
    EXPECT_EQ(applied, (std::vector<int>{0, 4, 0}));
    ASSERT_TRUE(events->waitUntilIdle(idleBound));
    EXPECT_TRUE(events->delivered().empty());
}

}  // namespace
