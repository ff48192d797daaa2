/*
 * Estimates the panel colour by sampling the screen rather than asking any theme. One call opens a
 * connection, collects candidate windows, keeps the dock windows that are viewable, picks the one
 * with the largest area and counts the pixel values the root shows in that rectangle. Nothing is
 * kept between calls, and a step that leaves nothing to work with ends in none.
 */
#include "platform/CoreGraphics/X11/X11PanelBackground.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <unordered_map>
#include <vector>

#include <xcb/xcb.h>

#include "platform/CoreGraphics/X11/XcbReply.h"

namespace ferrovel::platform {

namespace {

// Root coordinates in pixels; x and y are signed because a window may start left of or above the
// screen.
struct Area {
    int16_t x = 0, y = 0;
    uint16_t width = 0, height = 0;
};

// Looks the atom up without creating it: if it does not exist, no window can carry a property or
// type of that name, and the caller can stop early.
xcb_atom_t atom(xcb_connection_t* connection, const char* name) {
    const Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 1, static_cast<uint16_t>(std::strlen(name)), name), nullptr));
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

// The window's 32-bit list property (atoms, windows), empty when it has none.
std::vector<uint32_t> listProperty(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t property,
                                   xcb_atom_t type) {
    // The length is in 32-bit units, so at most 1024 entries are read. When the property has
    // another type the server returns that type without data, which the check below turns into an
    // empty list.
    const Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, window, property, type, 0, 1024), nullptr));
    if (!reply || reply->format != 32 || reply->type != type)
        return {};
    const auto* values = static_cast<const uint32_t*>(xcb_get_property_value(reply.value));
    return std::vector<uint32_t>(values, values + xcb_get_property_value_length(reply.value) / 4);
}

// Where a shown window lies on the root, or none when it is not shown.
std::optional<Area> shownArea(xcb_connection_t* connection, xcb_window_t root, xcb_window_t window) {
    const Reply<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, window), nullptr));
    // Viewable means that the window and all its ancestors are mapped; a window mapped inside a
    // hidden parent does not count.
    if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE)
        return std::nullopt;
    const Reply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(connection, xcb_get_geometry(connection, window), nullptr));
    // Geometry gives a position relative to the parent, which may be a window manager's frame, so
    // the window's own corner is translated to the root instead.
    const Reply<xcb_translate_coordinates_reply_t> origin(xcb_translate_coordinates_reply(
        connection, xcb_translate_coordinates(connection, window, root, 0, 0), nullptr));
    if (!geometry || !origin || geometry->width == 0 || geometry->height == 0)
        return std::nullopt;
    return Area{origin->dst_x, origin->dst_y, geometry->width, geometry->height};
}

}  // namespace

std::optional<uint32_t> x11PanelBackground(const std::string& displayName) {
    int screenNumber = 0;
    xcb_connection_t* connection =
        xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), &screenNumber);
    // Closes the connection on every return below, including the one for a connection that failed
    // to open.
    const std::unique_ptr<xcb_connection_t, void (*)(xcb_connection_t*)> owned(connection, xcb_disconnect);
    if (!connection || xcb_connection_has_error(connection))
        return std::nullopt;
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    // Moves to the screen the display name selects; rem reaches 0 when there are fewer screens
    // than that.
    for (int i = 0; i < screenNumber && screens.rem; ++i)
        xcb_screen_next(&screens);
    if (!screens.rem)
        return std::nullopt;
    const xcb_screen_t* screen = screens.data;
    const xcb_window_t root = screen->root;
    const xcb_atom_t windowType = atom(connection, "_NET_WM_WINDOW_TYPE");
    const xcb_atom_t dock = atom(connection, "_NET_WM_WINDOW_TYPE_DOCK");
    const xcb_atom_t clientList = atom(connection, "_NET_CLIENT_LIST");
    if (windowType == XCB_ATOM_NONE || dock == XCB_ATOM_NONE)
        return std::nullopt;

    // The window manager's clients, and the root's own children for a desktop without one.
    std::set<xcb_window_t> candidates;
    // Both sources are needed: a client put inside a frame is no longer a child of the root, and
    // without a window manager there is no client list. The set drops windows found in both.
    if (clientList != XCB_ATOM_NONE)
        for (uint32_t window : listProperty(connection, root, clientList, XCB_ATOM_WINDOW))
            candidates.insert(window);
    const Reply<xcb_query_tree_reply_t> tree(
        xcb_query_tree_reply(connection, xcb_query_tree(connection, root), nullptr));
    if (tree) {
        const xcb_window_t* children = xcb_query_tree_children(tree.value);
        candidates.insert(children, children + xcb_query_tree_children_length(tree.value));
    }
    std::optional<Area> widest;
    for (xcb_window_t window : candidates) {
        const auto types = listProperty(connection, window, windowType, XCB_ATOM_ATOM);
        if (std::find(types.begin(), types.end(), dock) == types.end())
            continue;
        const auto area = shownArea(connection, root, window);
        // Compared by area: 1920×30 (57600) beats 48×1080 (51840). The cast matters because 16-bit
        // sides are multiplied as int, which 65535×65535 would overflow, while uint32_t holds it.
        // On a tie the lower window id stays.
        if (area && (!widest || uint32_t(area->width) * area->height > uint32_t(widest->width) * widest->height))
            widest = area;
    }
    if (!widest)
        return std::nullopt;

    // What the screen shows there, clipped to the screen.
    const int left = std::max<int>(0, widest->x), top = std::max<int>(0, widest->y);
    // Right and bottom are exclusive. A panel at x = -10 that is 100 wide gives left 0 and right
    // 90, so 90 columns are read; the server refuses an image request reaching outside the screen.
    const int right = std::min<int>(screen->width_in_pixels, widest->x + widest->width);
    const int bottom = std::min<int>(screen->height_in_pixels, widest->y + widest->height);
    if (right <= left || bottom <= top)
        return std::nullopt;
    const auto width = static_cast<uint16_t>(right - left), height = static_cast<uint16_t>(bottom - top);
    // Reading from the root yields what is visible there, including other windows lying over the
    // panel.
    const Reply<xcb_get_image_reply_t> image(xcb_get_image_reply(
        connection,
        xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, root, static_cast<int16_t>(left),
                      static_cast<int16_t>(top), width, height, ~0u),
        nullptr));
    if (!image || (image->depth != 24 && image->depth != 32))
        return std::nullopt;
    const size_t pixels = size_t(width) * height;
    // A 24-bit depth does not by itself tell how many bytes a pixel takes. Requiring exactly four
    // per pixel, without row padding, is what makes the offsets i * 4 below valid.
    if (static_cast<size_t>(xcb_get_image_data_length(image.value)) != pixels * 4)
        return std::nullopt;
    const uint8_t* data = xcb_get_image_data(image.value);
    std::unordered_map<uint32_t, size_t> counts;
    std::pair<uint32_t, size_t> commonest{0, 0};
    for (size_t i = 0; i < pixels; ++i) {
        uint32_t pixel = 0;
        std::memcpy(&pixel, data + i * 4, 4);
        // Drops the top byte, which holds padding or alpha, so that 0xFF336699 and 0x00336699
        // count as one colour.
        pixel &= 0xFFFFFF;
        const size_t seen = ++counts[pixel];
        // Strictly greater, so among equally common colours the first to reach the count is kept.
        if (seen > commonest.second)
            commonest = {pixel, seen};
    }
    return commonest.first;
}

}  // namespace ferrovel::platform
