#include "platform/CoreGraphics/X11/X11WindowActivation.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

#include "platform/CoreGraphics/X11/XcbReply.h"

namespace ferrovel::platform {

namespace {

xcb_connection_t* connect(const std::string& displayName) {
    xcb_connection_t* connection = xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), nullptr);
    if (connection && xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return nullptr;
    }
    return connection;
}

xcb_atom_t internAtom(xcb_connection_t* connection, const char* name) {
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr));
    return reply ? reply->atom : XCB_NONE;
}

}  // namespace

std::optional<uint32_t> x11ServerTime(const std::string& displayName) {
    xcb_connection_t* connection = connect(displayName);
    if (!connection)
        return std::nullopt;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    // A property change on a window of our own comes back stamped with the server's time.
    const xcb_window_t window = xcb_generate_id(connection);
    const uint32_t mask[] = {XCB_EVENT_MASK_PROPERTY_CHANGE};
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, -1, -1, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, mask);
    xcb_change_property(connection, XCB_PROP_MODE_APPEND, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, 0, "");
    xcb_flush(connection);
    std::optional<uint32_t> time;
    while (!time) {
        xcb_generic_event_t* event = xcb_wait_for_event(connection);
        if (!event)
            break;  // the connection broke
        if ((event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY)
            time = reinterpret_cast<const xcb_property_notify_event_t*>(event)->time;
        std::free(event);
    }
    xcb_destroy_window(connection, window);
    xcb_disconnect(connection);
    return time;
}

bool x11ActivateWindow(const std::string& displayName, uint32_t window, uint32_t timestamp) {
    xcb_connection_t* connection = connect(displayName);
    if (!connection)
        return false;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    const xcb_atom_t userTime = internAtom(connection, "_NET_WM_USER_TIME");
    // The user acted at that time: the window manager compares it with the focused window's.
    if (userTime != XCB_NONE)
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, userTime, XCB_ATOM_CARDINAL, 32, 1,
                            &timestamp);
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window;
    message.type = internAtom(connection, "_NET_ACTIVE_WINDOW");
    message.data.data32[0] = 1;  // from an application
    message.data.data32[1] = timestamp;
    message.data.data32[2] = XCB_NONE;
    xcb_send_event(connection, 0, screen->root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&message));
    xcb_flush(connection);
    // Sent before the connection goes.
    std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    xcb_disconnect(connection);
    return true;
}

}  // namespace ferrovel::platform
