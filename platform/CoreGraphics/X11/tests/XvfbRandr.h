// Reconfigures an Xvfb server's monitors through RandR requests, as a user's display settings would.
// Xvfb has one output and announces nothing when monitors are defined, only when the screen is
// resized; so defineMonitors is followed by resize, and setMonitors does both.
#pragma once
#include <sys/uio.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

namespace ferrovel::x11test {

// One monitor to define: named by an atom (whose number becomes the display's ID, as the monitor
// has no output), at a place on the root in pixels.
struct MonitorSpec {
    xcb_atom_t name = XCB_ATOM_NONE;
    int16_t x = 0, y = 0;
    uint16_t width = 0, height = 0;
};

inline xcb_window_t rootOf(xcb_connection_t* c) {
    return xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
}

inline xcb_atom_t internAtom(xcb_connection_t* c, const char* name) {
    auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return atom;
}

inline void roundTrip(xcb_connection_t* c) {
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

// SetMonitor written by hand: the packaged binding sends a request of the wrong length.
inline void setMonitor(xcb_connection_t* c, xcb_window_t root, const xcb_randr_monitor_info_t& info) {
    uint8_t body[8 + sizeof info] = {};
    std::memcpy(body + 4, &root, 4);
    std::memcpy(body + 8, &info, sizeof info);
    iovec parts[4] = {};
    parts[2].iov_base = body;
    parts[2].iov_len = sizeof body;
    xcb_protocol_request_t request{1, &xcb_randr_id, XCB_RANDR_SET_MONITOR, 1};
    xcb_send_request(c, 0, parts + 2, &request);
}

// Replaces the monitors with these: the ones defined before are deleted and every CRTC is turned
// off, so no automatic monitor stands beside them. The server announces nothing yet.
inline void defineMonitors(xcb_connection_t* c, const std::vector<MonitorSpec>& monitors,
                           std::optional<size_t> primary = std::nullopt) {
    const xcb_window_t root = rootOf(c);
    auto* current = xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, root, 0), nullptr);
    for (auto it = xcb_randr_get_monitors_monitors_iterator(current); current && it.rem;
         xcb_randr_monitor_info_next(&it))
        if (!it.data->automatic)
            xcb_randr_delete_monitor(c, root, it.data->name);
    std::free(current);
    auto* resources = xcb_randr_get_screen_resources_current_reply(
        c, xcb_randr_get_screen_resources_current(c, root), nullptr);
    if (resources) {
        const auto* crtcs = xcb_randr_get_screen_resources_current_crtcs(resources);
        for (int i = 0; i < xcb_randr_get_screen_resources_current_crtcs_length(resources); ++i)
            std::free(xcb_randr_set_crtc_config_reply(
                c,
                xcb_randr_set_crtc_config(c, crtcs[i], XCB_CURRENT_TIME, resources->config_timestamp, 0, 0,
                                          XCB_NONE, XCB_RANDR_ROTATION_ROTATE_0, 0, nullptr),
                nullptr));
    }
    std::free(resources);
    for (size_t i = 0; i < monitors.size(); ++i) {
        const auto& m = monitors[i];
        xcb_randr_monitor_info_t info{};
        info.name = m.name;
        info.primary = primary == i;
        info.x = m.x;
        info.y = m.y;
        info.width = m.width;
        info.height = m.height;
        info.width_in_millimeters = m.width / 4;
        info.height_in_millimeters = m.height / 4;
        setMonitor(c, root, info);
    }
    roundTrip(c);
}

// Deletes one defined monitor; the server announces nothing yet.
inline void deleteMonitor(xcb_connection_t* c, xcb_atom_t name) {
    xcb_randr_delete_monitor(c, rootOf(c), name);
    roundTrip(c);
}

// Resizes the screen by one row, which makes the server send its screen, CRTC and output notices.
// The screen keeps its first size, one row more or less: Xvfb does not survive growing its
// framebuffer beyond that again, so start the server as large as every arrangement needs.
inline void resize(xcb_connection_t* c) {
    const xcb_window_t root = rootOf(c);
    auto* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    auto* geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, root), nullptr);
    const uint16_t width = screen->width_in_pixels;
    const uint16_t height = geometry && geometry->height == screen->height_in_pixels
                                ? screen->height_in_pixels - 1
                                : screen->height_in_pixels;
    std::free(geometry);
    xcb_randr_set_screen_size(c, root, width, height, width / 4, height / 4);
    roundTrip(c);
}

// defineMonitors, then resize: the arrangement as a settings change would leave it.
inline void setMonitors(xcb_connection_t* c, const std::vector<MonitorSpec>& monitors,
                        std::optional<size_t> primary = std::nullopt) {
    defineMonitors(c, monitors, primary);
    resize(c);
}

}  // namespace ferrovel::x11test
