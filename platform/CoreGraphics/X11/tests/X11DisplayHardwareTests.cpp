#include <gtest/gtest.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/CoreGraphics/X11/X11EventSystem.h"
#include "platform/CoreGraphics/X11/tests/XvfbDisplay.h"
#include "platform/CoreGraphics/X11/tests/XvfbRandr.h"

using namespace ferrovel::platform;
using ferrovel::x11test::internAtom;
using ferrovel::x11test::rootOf;
using ferrovel::x11test::roundTrip;
using ferrovel::x11test::XvfbDisplay;

namespace {

// The server's output of that name.
xcb_randr_output_t outputNamed(xcb_connection_t* c, std::string_view wanted) {
    auto* resources = xcb_randr_get_screen_resources_current_reply(
        c, xcb_randr_get_screen_resources_current(c, rootOf(c)), nullptr);
    xcb_randr_output_t found = XCB_NONE;
    const auto* outputs = xcb_randr_get_screen_resources_current_outputs(resources);
    for (int i = 0; resources && i < xcb_randr_get_screen_resources_current_outputs_length(resources); ++i) {
        auto* info = xcb_randr_get_output_info_reply(
            c, xcb_randr_get_output_info(c, outputs[i], XCB_CURRENT_TIME), nullptr);
        if (info && std::string_view(reinterpret_cast<const char*>(xcb_randr_get_output_info_name(info)),
                                     size_t(xcb_randr_get_output_info_name_length(info))) == wanted)
            found = outputs[i];
        std::free(info);
    }
    std::free(resources);
    return found;
}

// An EDID base block: its header, then vendor, product and serial as bytes 8 to 15.
std::vector<uint8_t> edid(std::initializer_list<uint8_t> numbers) {
    std::vector<uint8_t> block(128, 0);
    const uint8_t header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    std::memcpy(block.data(), header, sizeof header);
    std::copy(numbers.begin(), numbers.end(), block.begin() + 8);
    return block;
}

TEST(X11DisplayHardware, ReadsVendorModelAndSerialFromTheOutputsEdid) {
    if (!XvfbDisplay::available())
        GTEST_SKIP() << "Xvfb is not available";
    auto display = XvfbDisplay::start();
    ASSERT_TRUE(display);
    auto system = X11EventSystem::open({display->name(), nullptr});
    ASSERT_TRUE(system);
    const auto displays = system->activeDisplayList();
    ASSERT_EQ(displays.size(), 1u);
    EXPECT_EQ(system->displayHardware(displays[0]), EventSystem::DisplayHardware{}) << "Xvfb has no EDID";
    EXPECT_EQ(system->displayHardware(displays[0] + 1000), std::nullopt);

    xcb_connection_t* c = xcb_connect(display->name().c_str(), nullptr);
    ASSERT_EQ(xcb_connection_has_error(c), 0);
    const xcb_randr_output_t output = outputNamed(c, "screen");
    ASSERT_NE(output, XCB_NONE);
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        EventSystem::DisplayHardware expected;
    };
    const Case cases[] = {
        {"numbers",
         edid({0x10, 0xac, 0x34, 0x12, 0x78, 0x56, 0x34, 0x12}),
         {"", 4268, 4660, 305419896, false}},
        {"zeros", edid({0, 0, 0, 0, 0, 0, 0, 0}), {}},
        {"not an EDID", std::vector<uint8_t>(128, 0x10), {}},
    };
    for (const auto& c2 : cases) {
        SCOPED_TRACE(c2.what);
        xcb_randr_change_output_property(c, output, internAtom(c, "EDID"), XCB_ATOM_INTEGER, 8,
                                         XCB_PROP_MODE_REPLACE, uint32_t(c2.bytes.size()), c2.bytes.data());
        roundTrip(c);
        ASSERT_TRUE(system->sync());
        EXPECT_EQ(system->displayHardware(displays[0]), c2.expected);
    }
    xcb_disconnect(c);
}

}  // namespace
