/*
 * Finds out whether posting can work by opening a short-lived connection and getting an answer
 * from XTEST, without sending any input.
 */
#include "platform/CoreGraphics/X11/X11PostEventAccess.h"

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdlib>

namespace ferrovel::platform {

bool x11PostEventAccess(const std::string& displayName) {
    if (displayName.empty())
        return false;
    xcb_connection_t* connection = xcb_connect(displayName.c_str(), nullptr);
    bool granted = false;
    // A failed connection is still an object to release, so both outcomes run on to the disconnect
    // at the end.
    if (!xcb_connection_has_error(connection)) {
        const auto* xtest = xcb_get_extension_data(connection, &xcb_test_id);
        if (xtest && xtest->present) {
            // The extension answers a version query only when it can be used.
            xcb_generic_error_t* error = nullptr;
            auto* version = xcb_test_get_version_reply(
                connection, xcb_test_get_version(connection, XCB_TEST_MAJOR_VERSION, XCB_TEST_MINOR_VERSION),
                &error);
            granted = version != nullptr && error == nullptr;
            // At least one of the two is null here, which free accepts.
            std::free(version);
            std::free(error);
        }
    }
    xcb_disconnect(connection);
    return granted;
}

}  // namespace ferrovel::platform
