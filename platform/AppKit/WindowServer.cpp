#include "platform/AppKit/WindowServer.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWindow>

#include <xcb/xcb.h>

#include <cmath>
#include <cstdlib>

namespace ferrovel::platform {

namespace {

// The main screen's frame in the toolkit's top-left coordinates.
QRect mainScreenGeometry() {
    auto* screen = qGuiApp ? QGuiApplication::primaryScreen() : nullptr;
    return screen ? screen->geometry() : QRect();
}

}  // namespace

uint64_t windowNumber(const QWindow& window) {
    return window.handle() ? static_cast<uint64_t>(window.winId()) : 0;
}

uint64_t windowNumberAtPoint(double x, double y) {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->connection())
        return 0;
    xcb_connection_t* connection = x11->connection();
    const QRect main = mainScreenGeometry();
    const double rootX = main.left() + x;
    const double rootY = main.top() + main.height() - y;
    if (!std::isfinite(rootX) || !std::isfinite(rootY) || std::abs(rootX) > 32767 || std::abs(rootY) > 32767)
        return 0;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    // The root's child there is the topmost mapped top-level window (or a manager's frame around one)
    // whose input area holds the point. The reply also puts every request made before it, such as
    // the map of a window just shown, ahead of the answer.
    auto* reply = xcb_translate_coordinates_reply(
        connection,
        xcb_translate_coordinates(connection, root, root, static_cast<int16_t>(std::floor(rootX)),
                                  static_cast<int16_t>(std::floor(rootY))),
        nullptr);
    const uint64_t child = reply ? reply->child : 0;
    std::free(reply);
    return child;
}

void syncWithWindowServer() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->connection())
        return;
    xcb_connection_t* connection = x11->connection();
    std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
}

void setWindowFrameOrigin(QWindow& window, double x, double y) {
    const QRect main = mainScreenGeometry();
    const double top = main.top() + main.height() - (y + window.height());
    window.setPosition(static_cast<int>(std::lround(main.left() + x)), static_cast<int>(std::lround(top)));
}

}  // namespace ferrovel::platform
