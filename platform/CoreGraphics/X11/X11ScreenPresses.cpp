/*
 * Reports button presses made anywhere on the screen, with the pointer's position and whether a
 * dock window lies under it. open selects raw presses on the root window of its own connection;
 * descriptor exposes that connection's socket for waiting, and drain then hands on what has
 * arrived. Dock detection, shared by drain and pointerOnDock, walks down from the top-level window
 * under the pointer and compares window types.
 */
#include "platform/CoreGraphics/X11/X11ScreenPresses.h"

#include <xcb/xinput.h>

#include <cstdlib>
#include <cstring>

#include "platform/CoreGraphics/X11/XcbReply.h"

namespace ferrovel::platform {

std::unique_ptr<X11ScreenPresses> X11ScreenPresses::open(const std::string& displayName, std::string* failure) {
    const auto fail = [failure](const char* why) {
        if (failure)
            *failure = why;
        return nullptr;
    };
    xcb_connection_t* connection = xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), nullptr);
    if (!connection || xcb_connection_has_error(connection)) {
        if (connection)
            xcb_disconnect(connection);
        return fail("the display does not open");
    }
    // For failures once the connection is up: until the constructor at the end takes it over, each
    // exit has to disconnect it.
    const auto close = [&](const char* why) {
        xcb_disconnect(connection);
        return fail(why);
    };
    const auto* xi = xcb_get_extension_data(connection, &xcb_input_id);
    if (!xi || !xi->present)
        return close("XInput is missing");
    Reply<xcb_input_xi_query_version_reply_t> version(
        xcb_input_xi_query_version_reply(connection, xcb_input_xi_query_version(connection, 2, 2), nullptr));
    // Folds the version into one number: 2.1 becomes 201 and is refused, 2.2 becomes 202 and
    // passes, as does 3.0 with 300.
    if (!version || version->major_version * 100 + version->minor_version < 202)
        return close("XInput 2.2 is missing");
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    if (!screen)
        return close("the display has no screen");
    // The request expects the mask words directly after the header, and the 1 in the header counts
    // them in 32-bit units. Choosing the master devices avoids also selecting the physical devices
    // attached to them.
    struct {
        xcb_input_event_mask_t head;
        uint32_t mask;
    } raw{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS};
    // The checked form waits for the server's verdict, so a refusal makes open fail here instead
    // of turning up later among the events.
    if (xcb_generic_error_t* error =
            xcb_request_check(connection, xcb_input_xi_select_events_checked(connection, screen->root, 1, &raw.head))) {
        std::free(error);
        return close("raw presses cannot be watched");
    }
    return std::unique_ptr<X11ScreenPresses>(new X11ScreenPresses(connection, screen->root, xi->major_opcode));
}

X11ScreenPresses::X11ScreenPresses(xcb_connection_t* connection, xcb_window_t root, uint8_t xiOpcode)
    : connection_(connection), root_(root), xiOpcode_(xiOpcode) {
    // Both atoms are created if absent, so a dock that starts after this object is still
    // recognised.
    windowType_ = atom("_NET_WM_WINDOW_TYPE");
    dockType_ = atom("_NET_WM_WINDOW_TYPE_DOCK");
}

xcb_atom_t X11ScreenPresses::atom(const char* name) {
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        connection_, xcb_intern_atom(connection_, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr));
    return reply ? reply->atom : XCB_NONE;
}

bool X11ScreenPresses::isDock(xcb_window_t window) {
    if (window == XCB_NONE || windowType_ == XCB_NONE)
        return false;
    Reply<xcb_get_property_reply_t> type(xcb_get_property_reply(
        connection_, xcb_get_property(connection_, 0, window, windowType_, XCB_ATOM_ATOM, 0, 16), nullptr));
    if (!type || type->format != 32)
        return false;
    const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(type.value));
    const int count = xcb_get_property_value_length(type.value) / 4;
    // A window may list several types in order of preference; dock anywhere among the first 16 is
    // enough.
    for (int i = 0; i < count; ++i)
        if (atoms[i] == dockType_)
            return true;
    return false;
}

X11ScreenPresses::~X11ScreenPresses() {
    xcb_disconnect(connection_);
}

int X11ScreenPresses::descriptor() const {
    return xcb_get_file_descriptor(connection_);
}

// Runs until the queue is empty rather than taking one event per wakeup: the pointer queries below
// may read further events off the socket into the queue, and the descriptor would no longer signal
// those.
void X11ScreenPresses::drain(const std::function<void(int x, int y, bool onDock)>& press) {
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
        bool clicked = false;
        // The top bit only marks events sent by another client, so it is masked off before
        // comparing.
        if ((event->response_type & 0x7f) == XCB_GE_GENERIC) {
            const auto* ge = reinterpret_cast<const xcb_ge_generic_event_t*>(event);
            // Extensions share the generic event type and number their own events independently,
            // so the opcode must match as well.
            if (ge->extension == xiOpcode_ && ge->event_type == XCB_INPUT_RAW_BUTTON_PRESS) {
                const auto* raw = reinterpret_cast<const xcb_input_raw_button_press_event_t*>(event);
                // Only buttons 1 to 3 count; scrolling also arrives as button presses, from 4
                // upwards.
                clicked = raw->detail >= 1 && raw->detail <= 3;
            }
        }
        std::free(event);
        // Without a callback the events are still taken off the queue and freed.
        if (!clicked || !press)
            continue;
        // Raw events carry no position: where the pointer is now, a moment after the press.
        Reply<xcb_query_pointer_reply_t> pointer(
            xcb_query_pointer_reply(connection_, xcb_query_pointer(connection_, root_), nullptr));
        if (pointer)
            press(pointer->root_x, pointer->root_y, underPointerIsDock(pointer->child));
    }
}

// Asks about the pointer's position now, independent of any press; a failed query counts as not on
// a dock.
bool X11ScreenPresses::pointerOnDock() {
    Reply<xcb_query_pointer_reply_t> pointer(
        xcb_query_pointer_reply(connection_, xcb_query_pointer(connection_, root_), nullptr));
    return pointer && underPointerIsDock(pointer->child);
}

bool X11ScreenPresses::underPointerIsDock(xcb_window_t topLevel) {
    // A window manager may hold the dock in a frame of its own: the window under the pointer inside it.
    xcb_window_t window = topLevel;
    // Tests at most three windows: the top-level one and two levels inside it. Each query returns
    // the child of the current window that holds the pointer, and none ends the walk, as it does
    // at once over the bare root.
    for (int depth = 0; depth < 3 && window != XCB_NONE; ++depth) {
        if (isDock(window))
            return true;
        Reply<xcb_query_pointer_reply_t> inner(
            xcb_query_pointer_reply(connection_, xcb_query_pointer(connection_, window), nullptr));
        window = inner ? inner->child : XCB_NONE;
    }
    return false;
}

}  // namespace ferrovel::platform
