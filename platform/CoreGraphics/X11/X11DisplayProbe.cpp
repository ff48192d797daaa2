#include "platform/CoreGraphics/X11/X11DisplayProbe.h"

#include <xcb/xcb.h>

namespace ferrovel::platform {

std::optional<std::string> x11DisplayProblem(const std::string& displayName) {
    xcb_connection_t* connection = xcb_connect(displayName.c_str(), nullptr);
    const int error = xcb_connection_has_error(connection);
    xcb_disconnect(connection);
    switch (error) {
        case 0:
            return std::nullopt;
        case XCB_CONN_CLOSED_PARSE_ERR:
            return "the name is not a display name";
        case XCB_CONN_CLOSED_INVALID_SCREEN:
            return "the display has no such screen";
        case XCB_CONN_CLOSED_MEM_INSUFFICIENT:
            return "there was not enough memory to connect";
        default:
            return "no X server there accepts a connection (it is not running, or it refused this user)";
    }
}

}  // namespace ferrovel::platform
