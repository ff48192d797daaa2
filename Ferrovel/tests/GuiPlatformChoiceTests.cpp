// The platform the program starts on, from the environment it was started in.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Ferrovel/GuiPlatformChoice.h"

using namespace ferrovel;

// Runs the platform choice over a table of environments, giving it a probe in place of a real
// attempt to open the X display. Each row checks the kind chosen, the platform string meant for
// Qt, the wording of the problem and which displays were probed. In these rows a request for
// offscreen goes through without a probe, while a request for xcb still depends on the display.
TEST(GuiPlatformChoice, NoDisplayRunsOffscreenAndAnUnopenableOneIsRefusedWithItsCause) {
    using Kind = GuiPlatformChoice::Kind;
    struct Case {
        const char* what;
        // Filled in the order X display, Wayland display, platform asked for; an empty string
        // means that one was not named.
        GuiPlatformChoice::Variables variables;
        Kind expected;
        // Left empty where no wording is checked, since find("") succeeds on every string.
        const char* problemPart;
        bool opensDisplay;  // whether the X display is tried before Qt is given it
    };
    const std::vector<Case> cases = {
        {"nothing named", {"", "", ""}, Kind::offscreen, "", false},
        {"an X display that opens", {":7", "", ""}, Kind::asConfigured, "", true},
        {"an X display that does not open", {":8", "", ""}, Kind::refused, "\":8\" named by DISPLAY", true},
        {"X11 asked for, an X display that does not open",
         {":8", "", "xcb"},
         Kind::refused,
         "no server",
         true},
        {"X11 asked for with no display", {"", "", "xcb"}, Kind::refused, "DISPLAY names no display", false},
        {"offscreen asked for beside a display that does not open",
         {":8", "", "offscreen"},
         Kind::asConfigured,
         "",
         false},
        {"offscreen asked for with no display", {"", "", "offscreen"}, Kind::asConfigured, "", false},
        {"only a Wayland display", {"", "wayland-0", ""}, Kind::wayland, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> probed;
        const auto choice = GuiPlatformChoice::choose(c.variables, [&](const std::string& display) {
            probed.push_back(display);
            // No value means the display opened; a string is the cause of failure. Only ":7"
            // opens.
            return display == ":7" ? std::nullopt : std::optional<std::string>("no server");
        });
        EXPECT_EQ(choice.kind, c.expected);
        // Qt is told only where the program chose for it.
        const char* told = c.expected == Kind::offscreen ? "offscreen"
                           : c.expected == Kind::wayland ? "wayland;offscreen"
                                                         : "";
        EXPECT_EQ(choice.qtPlatform, told);
        EXPECT_NE(choice.problem.find(c.problemPart), std::string::npos) << choice.problem;
        // The whole list is compared, so a second probe of the same display fails the row too.
        EXPECT_EQ(probed, c.opensDisplay ? std::vector<std::string>{c.variables.display}
                                         : std::vector<std::string>{});
    }
}
