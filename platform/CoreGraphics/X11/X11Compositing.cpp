#include "platform/CoreGraphics/X11/X11Compositing.h"

#include <memory>

#include <xcb/xcb.h>

#include "platform/CoreGraphics/X11/XcbReply.h"

namespace ferrovel::platform {

bool x11CompositorRunning(const std::string& displayName) {
    int screen = 0;
    xcb_connection_t* connection = xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), &screen);
    const std::unique_ptr<xcb_connection_t, void (*)(xcb_connection_t*)> owned(connection, xcb_disconnect);
    if (!connection || xcb_connection_has_error(connection))
        return false;
    // A compositing manager owns the selection _NET_WM_CM_S<screen> while it runs.
    const std::string name = "_NET_WM_CM_S" + std::to_string(screen);
    const Reply<xcb_intern_atom_reply_t> atom(xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, static_cast<uint16_t>(name.size()), name.c_str()),
        nullptr));
    if (!atom)
        return false;
    const Reply<xcb_get_selection_owner_reply_t> owner(
        xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, atom->atom), nullptr));
    return owner && owner->owner != XCB_NONE;
}

}  // namespace ferrovel::platform
