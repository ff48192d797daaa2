/*
 * Each lookup runs on one private connection in two stages: focusedTopLevel settles which child of
 * the root has the keyboard, then processOf searches that window and a few levels below it for a
 * process id. focusedClient joins the two under the lock, and focusedProcessID keeps just the pid
 * from its result. Only the root and two atoms are remembered between calls, so each answer
 * reflects what the server says at that moment.
 */
#include "platform/CoreGraphics/X11/X11FocusedProcess.h"

#include <cstring>
#include <optional>

#include "platform/CoreGraphics/X11/XcbReply.h"

namespace ferrovel::platform {

namespace {

// How deep below a top-level window a client window with the process is looked for: a window
// manager's frame holds the client one or two levels down.
constexpr int clientSearchDepth = 2;

}  // namespace

std::shared_ptr<X11FocusedProcess> X11FocusedProcess::open(const std::string& displayName) {
    xcb_connection_t* connection = xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), nullptr);
    if (!connection || xcb_connection_has_error(connection)) {
        // On failure xcb_connect still hands back a connection object carrying the error, and that
        // object has to be released too.
        if (connection)
            xcb_disconnect(connection);
        return nullptr;
    }
    return std::shared_ptr<X11FocusedProcess>(new X11FocusedProcess(connection));
}

X11FocusedProcess::X11FocusedProcess(xcb_connection_t* connection) : connection_(connection) {
    // The setup data exists only on a working connection, which open checks before it constructs
    // the object. The first screen's root is the one used throughout.
    root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
    // Created if nobody has made it yet, because it is asked for only once: a display where no
    // client has set a pid so far still gets a usable atom.
    wmPid_ = atom("_NET_WM_PID", false);
}

X11FocusedProcess::~X11FocusedProcess() {
    xcb_disconnect(connection_);
}

xcb_atom_t X11FocusedProcess::atom(const char* name, bool onlyIfExists) {
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        connection_,
        xcb_intern_atom(connection_, onlyIfExists, static_cast<uint16_t>(std::strlen(name)), name), nullptr));
    return reply ? reply->atom : XCB_NONE;
}

std::optional<int32_t> X11FocusedProcess::focusedProcessID() {
    const auto client = focusedClient();
    return client ? std::optional<int32_t>(client->pid) : std::nullopt;
}

// The lock is held across both stages, since focusedTopLevel may write activeWindow_ and neither
// helper locks for itself.
std::optional<X11FocusedProcess::FocusedClient> X11FocusedProcess::focusedClient() {
    std::lock_guard guard(lock_);
    if (xcb_connection_has_error(connection_) || wmPid_ == XCB_NONE)
        return std::nullopt;
    const std::optional<xcb_window_t> window = focusedTopLevel();
    if (!window)
        return std::nullopt;
    const auto found = processOf(*window, clientSearchDepth);
    if (!found)
        return std::nullopt;
    return FocusedClient{*window, found->first, found->second};
}

std::optional<xcb_window_t> X11FocusedProcess::focusedTopLevel() {
    // Every question the answer may need goes out at once, so they cost one wait for the server;
    // the answers left unused are discarded.
    static constexpr char activeWindowName[] = "_NET_ACTIVE_WINDOW";
    // Just one of these two is set at first: the property cannot be requested before its atom is
    // known.
    std::optional<xcb_intern_atom_cookie_t> activeAtom;
    std::optional<xcb_get_property_cookie_t> active;
    // A window manager that keeps the active window names it; the atom exists once one has.
    if (activeWindow_ == XCB_NONE)
        activeAtom = xcb_intern_atom(connection_, 1, sizeof activeWindowName - 1, activeWindowName);
    else
        active = xcb_get_property(connection_, 0, root_, activeWindow_, XCB_ATOM_WINDOW, 0, 1);
    const xcb_get_input_focus_cookie_t focusCookie = xcb_get_input_focus(connection_);
    const xcb_query_pointer_cookie_t pointerCookie = xcb_query_pointer(connection_, root_);
    if (activeAtom) {
        Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(connection_, *activeAtom, nullptr));
        if (reply && reply->atom != XCB_NONE) {
            activeWindow_ = reply->atom;
            // Learning the atom costs a second wait, but only once; with activeWindow_ set, later
            // calls send the property request in the first batch.
            active = xcb_get_property(connection_, 0, root_, activeWindow_, XCB_ATOM_WINDOW, 0, 1);
        }
    }
    if (active) {
        Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(connection_, *active, nullptr));
        // The length is in bytes, so 4 means one window id is present. A missing property comes
        // back with format 0 and falls through to the input focus.
        if (reply && reply->format == 32 && xcb_get_property_value_length(reply.value) >= 4) {
            xcb_window_t window;
            std::memcpy(&window, xcb_get_property_value(reply.value), sizeof window);
            if (window != XCB_NONE) {
                // Replies that are neither read nor discarded would pile up inside the connection,
                // which lives as long as this object.
                xcb_discard_reply(connection_, focusCookie.sequence);
                xcb_discard_reply(connection_, pointerCookie.sequence);
                return window;
            }
        }
    }
    Reply<xcb_get_input_focus_reply_t> focus(xcb_get_input_focus_reply(connection_, focusCookie, nullptr));
    const xcb_window_t focused = focus ? focus->focus : XCB_NONE;
    if (focused == XCB_INPUT_FOCUS_POINTER_ROOT || (focused != XCB_NONE && focused == root_)) {
        // Keys go to the window under the pointer.
        Reply<xcb_query_pointer_reply_t> pointer(xcb_query_pointer_reply(connection_, pointerCookie, nullptr));
        // The pointer was queried relative to the root, so child is already a top-level window. It
        // is none over the bare root, where no window would get the keys.
        if (!pointer || pointer->child == XCB_NONE)
            return std::nullopt;
        return pointer->child;
    }
    xcb_discard_reply(connection_, pointerCookie.sequence);
    if (focused == XCB_NONE)
        return std::nullopt;
    // Up to the child of the root that holds the focus window.
    xcb_window_t window = focused;
    // Each step is one round trip. With root > frame > client > field and the focus on the field,
    // the steps move to client, then to frame, and the third returns frame because its parent is
    // the root. The bound ends the walk even if windows are reparented meanwhile.
    for (int step = 0; step < 64; ++step) {
        Reply<xcb_query_tree_reply_t> tree(
            xcb_query_tree_reply(connection_, xcb_query_tree(connection_, window), nullptr));
        if (!tree)
            return std::nullopt;
        if (tree->parent == root_ || tree->parent == XCB_NONE)
            return window;
        window = tree->parent;
    }
    return std::nullopt;
}

// Depth counts the levels still allowed below this window: 2 covers the window, its children and
// its grandchildren. The search goes depth first and the first usable pid wins, so the window
// itself takes precedence over anything inside it.
std::optional<std::pair<xcb_window_t, int32_t>> X11FocusedProcess::processOf(xcb_window_t window, int depth) {
    // The window's children are asked for with its process, in the same wait.
    const xcb_get_property_cookie_t property =
        xcb_get_property(connection_, 0, window, wmPid_, XCB_ATOM_CARDINAL, 0, 1);
    std::optional<xcb_query_tree_cookie_t> treeCookie;
    if (depth > 0)
        treeCookie = xcb_query_tree(connection_, window);
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(connection_, property, nullptr));
    if (reply && reply->format == 32 && xcb_get_property_value_length(reply.value) >= 4) {
        if (treeCookie)
            xcb_discard_reply(connection_, treeCookie->sequence);
        uint32_t pid;
        std::memcpy(&pid, xcb_get_property_value(reply.value), sizeof pid);
        // A value of 0 or one beyond int32_t names no process. The window's children are then not
        // searched, though the caller's loop goes on to its siblings.
        if (pid > 0 && pid <= INT32_MAX)
            return std::pair{window, static_cast<int32_t>(pid)};
        return std::nullopt;
    }
    if (!treeCookie)
        return std::nullopt;
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(connection_, *treeCookie, nullptr));
    if (!tree)
        return std::nullopt;
    const xcb_window_t* children = xcb_query_tree_children(tree.value);
    const int count = xcb_query_tree_children_length(tree.value);
    // The topmost child first: stacking order is bottom to top.
    for (int i = count - 1; i >= 0; --i)
        if (const auto found = processOf(children[i], depth - 1))
            return found;
    return std::nullopt;
}

}  // namespace ferrovel::platform
