/*
 * Sets up overlay windows through Qt where Qt has the means, and through raw XCB requests on Qt's
 * own connection for workspaces and the pointer region. The functions share no state, and without
 * an X11 connection the XCB ones return early or fall back to a Qt mask. Window flags and format
 * belong before the native window exists, whereas the XCB requests need its id, and asking for
 * that creates it.
 */
#include "platform/AppKit/Panels.h"

#include <QGuiApplication>
#include <QRegion>
#include <QWindow>

#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace ferrovel::platform {

namespace {

// All workspaces, in the window manager's desktop property.
constexpr uint32_t allDesktops = 0xFFFFFFFF;

// Waits for a round trip to the server. The 0 lets the server create a missing atom, so
// XCB_ATOM_NONE means that no reply came.
xcb_atom_t atom(xcb_connection_t* connection, const char* name) {
    auto* reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t value = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    // XCB leaves the reply to the caller to free; a null one is harmless here.
    std::free(reply);
    return value;
}

}  // namespace

void destroySurfaceForgettingPress(QWindow& window) {
    if (!window.handle())
        return;
    // Destroying a shown surface hides it first, through the platform, with the window still known.
    if (!window.isVisible() && QGuiApplication::platformName() == QLatin1String("xcb"))
        window.setVisible(true);
    window.destroy();
}

void makeOverlayPanel(QWindow& window) {
    window.setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                    Qt::WindowDoesNotAcceptFocus | Qt::WindowTransparentForInput |
                    Qt::NoDropShadowWindowHint);
    // The native window takes its alpha channel from this format when it is created, so a later
    // change would not reach it.
    QSurfaceFormat format = window.format();
    format.setAlphaBufferSize(8);
    window.setFormat(format);
}

void showOnAllWorkspaces(QWindow& window) {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->connection())
        return;
    xcb_connection_t* connection = x11->connection();
    const auto id = static_cast<xcb_window_t>(window.winId());
    const xcb_atom_t desktop = atom(connection, "_NET_WM_DESKTOP");
    if (desktop == XCB_ATOM_NONE)
        return;
    // Read when the window is mapped; a window manager that already manages it takes the request.
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, desktop, XCB_ATOM_CARDINAL, 32, 1,
                        &allDesktops);
    if (window.isVisible()) {
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = id;
        message.type = desktop;
        message.data.data32[0] = allDesktops;
        message.data.data32[1] = 2;  // from a pager or overlay, not a plain application request
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
        xcb_send_event(connection, 0, root,
                       XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                       reinterpret_cast<const char*>(&message));
    }
    // XCB buffers requests; without the flush they could wait here until something else is sent.
    xcb_flush(connection);
}

void setInputRegion(QWindow& window, const QRegion& region) {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
    const xcb_query_extension_reply_t* shape = connection ? xcb_get_extension_data(connection, &xcb_shape_id) : nullptr;
    if (!shape || !shape->present) {
        // A mask of one point outside the window stands for the empty region, which would mean no mask.
        window.setMask(region.isEmpty() ? QRegion(-1, -1, 1, 1) : region);
        return;
    }
    const double scale = window.devicePixelRatio();
    std::vector<xcb_rectangle_t> rectangles;
    for (const QRect& rect : region) {
        // Logical pixels become device pixels, rounded outwards so that no edge of the region is
        // lost. At scale 1.5 a rectangle from left 1 to right 3 starts at floor(1.5) = 1 and ends
        // at ceil(4 * 1.5) = 6, so it is 5 wide. The + 1 is needed because QRect::right() is the
        // last column inside.
        const auto left = static_cast<int16_t>(std::floor(rect.left() * scale));
        const auto top = static_cast<int16_t>(std::floor(rect.top() * scale));
        rectangles.push_back({left, top, static_cast<uint16_t>(std::ceil((rect.right() + 1) * scale) - left),
                              static_cast<uint16_t>(std::ceil((rect.bottom() + 1) * scale) - top)});
    }
    // Replaces any earlier input shape. An empty region sends zero rectangles, which leaves the
    // window no input area at all.
    xcb_shape_rectangles(connection, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, XCB_CLIP_ORDERING_UNSORTED,
                         static_cast<xcb_window_t>(window.winId()), 0, 0,
                         static_cast<uint32_t>(rectangles.size()), rectangles.data());
    xcb_flush(connection);
}

}  // namespace ferrovel::platform
