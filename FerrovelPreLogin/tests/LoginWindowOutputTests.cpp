#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <vector>

#include "FerrovelPreLogin/Agent/LoginWindowOutput.h"

namespace ferrovel {
namespace {

using platform::InputEvent;
using platform::InputEventField;
using platform::InputEventType;
namespace Flags = platform::InputEventFlags;
using Press = LoginWindowLiveOutput::KeyPress;

TEST(LoginWindowOutput, ModifierKeysMapToTheirOneFlag) {
    const std::vector<std::pair<uint16_t, std::optional<uint64_t>>> table{
        {54, Flags::command},     {55, Flags::command},   {56, Flags::shift},   {60, Flags::shift},
        {58, Flags::alternate},   {61, Flags::alternate}, {59, Flags::control}, {62, Flags::control},
        {63, Flags::secondaryFn}, {57, std::nullopt},     {0, std::nullopt},    {64, std::nullopt},
        {0xFFFF, std::nullopt},
    };
    for (const auto& [code, flag] : table) {
        const auto found = modifierFlag(code);
        EXPECT_EQ(found.has_value(), flag.has_value()) << code;
        if (found && flag) {
            EXPECT_EQ(*found, *flag) << code;
        }
    }
}

TEST(LoginWindowOutput, TheBareKeyPathExpandsEventsIntoPresses) {
    const auto event = [](InputEventType type, uint16_t code, uint64_t flags) {
        InputEvent e(type);
        e.setIntegerField(InputEventField::keyboardKeycode, code);
        e.setFlags(flags);
        return e;
    };
    struct Case {
        const char* what;
        InputEvent event;
        std::vector<Press> presses;
    };
    const std::vector<Case> cases{
        {"key down", event(InputEventType::keyDown, 12, Flags::shift), {{12, true}}},
        {"key up", event(InputEventType::keyUp, 12, 0), {{12, false}}},
        {"caps lock, whatever the flags say",
         event(InputEventType::flagsChanged, 57, 0x10000),
         {{57, true}, {57, false}}},
        {"caps lock with no flags", event(InputEventType::flagsChanged, 57, 0), {{57, true}, {57, false}}},
        {"right shift while shift is held",
         event(InputEventType::flagsChanged, 60, Flags::shift),
         {{60, true}}},
        {"command let go", event(InputEventType::flagsChanged, 55, Flags::shift), {{55, false}}},
        {"a code outside the table", event(InputEventType::flagsChanged, 80, Flags::shift), {}},
        {"a scroll", InputEvent(InputEventType::scrollWheel), {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LoginWindowLiveOutput::keyPresses(c.event), c.presses) << c.what;
}

TEST(LoginWindowOutput, PointsAreLoggedInWholeNumbers) {
    EXPECT_EQ(describePoint(Point{12.9, -3.7}), "(12,-3)");
    EXPECT_EQ(describePoint(std::nullopt), "nil");
    EXPECT_EQ(describePoint(Point{std::numeric_limits<double>::quiet_NaN(), 1e300}),
              "(0,9223372036854775807)");
}

}  // namespace
}  // namespace ferrovel
