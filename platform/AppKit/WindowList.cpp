#include "platform/AppKit/WindowList.h"

#include <QGuiApplication>
#include <QScreen>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace ferrovel::platform {

namespace {

template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <typename T>
Reply<T> reply(T* value) {
    return Reply<T>(value, &std::free);
}

xcb_atom_t internAtom(xcb_connection_t* connection, const char* name) {
    auto answer = reply(xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 1, static_cast<uint16_t>(std::strlen(name)), name), nullptr));
    return answer ? answer->atom : XCB_NONE;
}

// The windows of a list property (format 32), in its order; none when the property is missing.
std::optional<std::vector<xcb_window_t>> windowList(xcb_connection_t* connection, xcb_window_t root,
                                                    xcb_atom_t property) {
    if (property == XCB_NONE)
        return std::nullopt;
    auto answer = reply(xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, root, property, XCB_ATOM_WINDOW, 0, 4096), nullptr));
    if (!answer || answer->format != 32 || answer->type != XCB_ATOM_WINDOW)
        return std::nullopt;
    const auto* data = static_cast<const xcb_window_t*>(xcb_get_property_value(answer.get()));
    const int length = xcb_get_property_value_length(answer.get()) / 4;
    return std::vector<xcb_window_t>(data, data + length);
}

std::optional<std::string> windowClass(xcb_connection_t* connection, xcb_window_t window) {
    auto answer = reply(xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256),
        nullptr));
    if (!answer || answer->format != 8)
        return std::nullopt;
    // The instance name, a NUL, the class name, a NUL: the class names the application.
    const std::string value(static_cast<const char*>(xcb_get_property_value(answer.get())),
                            static_cast<size_t>(xcb_get_property_value_length(answer.get())));
    const size_t split = value.find('\0');
    std::string instance = value.substr(0, split);
    std::string className;
    if (split != std::string::npos)
        className = value.substr(split + 1, value.find('\0', split + 1) - split - 1);
    if (!className.empty())
        return className;
    if (!instance.empty())
        return instance;
    return std::nullopt;
}

int64_t processOf(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t wmPid) {
    if (wmPid == XCB_NONE)
        return 0;
    auto answer = reply(xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, window, wmPid, XCB_ATOM_CARDINAL, 0, 1), nullptr));
    if (!answer || answer->format != 32 || xcb_get_property_value_length(answer.get()) < 4)
        return 0;
    uint32_t pid = 0;
    std::memcpy(&pid, xcb_get_property_value(answer.get()), sizeof pid);
    return pid;
}

}  // namespace

std::optional<std::vector<OnScreenWindow>> onScreenWindows() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->connection())
        return std::nullopt;
    xcb_connection_t* connection = x11->connection();
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    auto* screen = QGuiApplication::primaryScreen();
    const QRect main = screen ? screen->geometry() : QRect();

    // Both lists run bottom to top.
    auto stack = windowList(connection, root, internAtom(connection, "_NET_CLIENT_LIST_STACKING"));
    if (!stack) {
        auto tree = reply(xcb_query_tree_reply(connection, xcb_query_tree(connection, root), nullptr));
        if (!tree)
            return std::nullopt;
        const auto* children = xcb_query_tree_children(tree.get());
        stack.emplace(children, children + xcb_query_tree_children_length(tree.get()));
    }
    const xcb_atom_t wmPid = internAtom(connection, "_NET_WM_PID");
    std::vector<OnScreenWindow> windows;
    for (auto it = stack->rbegin(); it != stack->rend(); ++it) {
        const xcb_window_t window = *it;
        auto attributes = reply(xcb_get_window_attributes_reply(
            connection, xcb_get_window_attributes(connection, window), nullptr));
        if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE ||
            attributes->_class == XCB_WINDOW_CLASS_INPUT_ONLY)
            continue;
        auto geometry =
            reply(xcb_get_geometry_reply(connection, xcb_get_geometry(connection, window), nullptr));
        auto origin = reply(xcb_translate_coordinates_reply(
            connection, xcb_translate_coordinates(connection, window, root, 0, 0), nullptr));
        if (!geometry || !origin)
            continue;
        OnScreenWindow entry;
        entry.number = window;
        entry.processID = processOf(connection, window, wmPid);
        entry.owner = windowClass(connection, window);
        entry.x = origin->dst_x - main.left();
        entry.y = origin->dst_y - main.top();
        entry.width = geometry->width;
        entry.height = geometry->height;
        windows.push_back(std::move(entry));
    }
    return windows;
}

}  // namespace ferrovel::platform
