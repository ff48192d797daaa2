// The program as a user runs it, for the tests that start it: a started child with its log, a client
// of the test's X server that presses, moves and looks, and a desktop (X server, session bus with a
// stand-in tray host, temporary home) to run the program on.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QImage>
#include <QPoint>
#include <QRect>
#include <QSize>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <xcb/shape.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>
#include <nlohmann/json.hpp>

#include "platform/Foundation/ChildEnvironment.h"
#include "testsupport/PrivateBus.h"
#include "testsupport/PrivateMdnsDaemon.h"
#include "testsupport/TemporaryFolder.h"
#include "testsupport/ThrowawayUser.h"
#include "testsupport/Wait.h"
#include "testsupport/XvfbDisplay.h"

namespace ferrovel::runtest {

using namespace std::chrono_literals;

// How long a call that the program answers on its main loop (its tray item, menu and accessibility
// tree) may take: the bus's own default, as a desktop's tray host allows. The program builds its first
// window there, compiling its views and drawing its first frames in software on the test's X server,
// and on a loaded machine that holds the loop for several seconds at a time.
inline constexpr int programReplyBoundMs = 25'000;

inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// One started program, its standard output and error in a file; killed if the test forgets it.
class Child {
public:
    Child(const std::string& program, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& environment, std::filesystem::path log)
        : log_(std::move(log)) {
        std::vector<std::string> argvStrings{program};
        argvStrings.insert(argvStrings.end(), args.begin(), args.end());
        std::vector<std::string> envStrings = platform::childEnvironment(environment, true);
        auto argv = platform::childPointers(argvStrings);
        auto envp = platform::childPointers(envStrings);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
            pid_ = 0;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    std::string output() const { return readFile(log_); }
    bool waitForOutput(const std::string& text, std::chrono::milliseconds bound = 15s) const {
        return testsupport::waitFor([&] { return output().find(text) != std::string::npos; }, bound);
    }
    void signal(int number) const { ::kill(pid_, number); }
    // The exit status once it ends within the bound; none while it runs (or when it was killed).
    std::optional<int> waitForExit(std::chrono::milliseconds bound = 10s) {
        testsupport::waitFor(
            [&] {
                int raw = 0;
                if (::waitpid(pid_, &raw, WNOHANG) == pid_)
                    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
                return status_.has_value();
            },
            bound);
        return status_;
    }

private:
    std::filesystem::path log_;
    pid_t pid_ = 0;
    std::optional<int> status_;
};

class XClient {
public:
    explicit XClient(const std::string& display) : connection_(xcb_connect(display.c_str(), nullptr)) {}
    ~XClient() { xcb_disconnect(connection_); }
    XClient(const XClient&) = delete;
    XClient& operator=(const XClient&) = delete;
    bool ok() const { return xcb_connection_has_error(connection_) == 0; }

    // The key code that types the key symbol (XK_Control_L is 0xffe3); 0 when none does.
    uint8_t keycode(uint32_t keysym) const {
        const xcb_setup_t* setup = xcb_get_setup(connection_);
        const auto count = static_cast<uint8_t>(setup->max_keycode - setup->min_keycode + 1);
        auto* reply = xcb_get_keyboard_mapping_reply(
            connection_, xcb_get_keyboard_mapping(connection_, setup->min_keycode, count), nullptr);
        if (!reply)
            return 0;
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
        uint8_t found = 0;
        for (int i = 0; i < count * reply->keysyms_per_keycode && !found; ++i)
            if (syms[i] == keysym)
                found = static_cast<uint8_t>(setup->min_keycode + i / reply->keysyms_per_keycode);
        free(reply);
        return found;
    }
    void key(uint8_t code, bool down) {
        xcb_test_fake_input(connection_, down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, code, XCB_CURRENT_TIME,
                            XCB_NONE, 0, 0, 0);
        xcb_aux_sync();
    }
    // Moves the pointer to the point of the screen, as a mouse does.
    void moveTo(int x, int y) {
        xcb_test_fake_input(connection_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root(),
                            static_cast<int16_t>(x), static_cast<int16_t>(y), 0);
        xcb_aux_sync();
    }
    void button(uint8_t number, bool down) {
        xcb_test_fake_input(connection_, down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, number,
                            XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_aux_sync();
    }
    void clickAt(QPoint at) {
        moveTo(at.x(), at.y());
        button(1, true);
        button(1, false);
    }
    // Where the pointer is, and the buttons and modifiers held (the core state mask).
    struct Pointer {
        QPoint at;
        uint16_t mask = 0;
    };
    std::optional<Pointer> pointer() const {
        auto* reply = xcb_query_pointer_reply(connection_, xcb_query_pointer(connection_, root()), nullptr);
        if (!reply)
            return std::nullopt;
        Pointer result{{reply->root_x, reply->root_y}, reply->mask};
        free(reply);
        return result;
    }
    // The key codes the server holds down.
    std::vector<uint8_t> keysDown() const {
        std::vector<uint8_t> down;
        auto* reply = xcb_query_keymap_reply(connection_, xcb_query_keymap(connection_), nullptr);
        if (!reply)
            return down;
        for (int code = 8; code < 256; ++code)
            if (reply->keys[code / 8] & (1 << (code % 8)))
                down.push_back(static_cast<uint8_t>(code));
        free(reply);
        return down;
    }
    // Nothing held: no key down, no button down.
    bool nothingHeld() const {
        const auto at = pointer();
        constexpr uint16_t buttons =
            XCB_BUTTON_MASK_1 | XCB_BUTTON_MASK_2 | XCB_BUTTON_MASK_3 | XCB_BUTTON_MASK_4 | XCB_BUTTON_MASK_5;
        return keysDown().empty() && at && (at->mask & buttons) == 0;
    }
    // Whether another client holds the pointer or the keyboard: this one's own grab of either is
    // refused (and when granted, let go at once).
    bool inputGrabbedElsewhere() const {
        auto* pointerGrab = xcb_grab_pointer_reply(
            connection_,
            xcb_grab_pointer(connection_, 0, root(), 0, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, XCB_NONE,
                             XCB_NONE, XCB_CURRENT_TIME),
            nullptr);
        const bool pointerFree = pointerGrab && pointerGrab->status == XCB_GRAB_STATUS_SUCCESS;
        free(pointerGrab);
        auto* keyboardGrab =
            xcb_grab_keyboard_reply(connection_,
                                    xcb_grab_keyboard(connection_, 0, root(), XCB_CURRENT_TIME,
                                                      XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
                                    nullptr);
        const bool keyboardFree = keyboardGrab && keyboardGrab->status == XCB_GRAB_STATUS_SUCCESS;
        free(keyboardGrab);
        xcb_ungrab_pointer(connection_, XCB_CURRENT_TIME);
        xcb_ungrab_keyboard(connection_, XCB_CURRENT_TIME);
        free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
        return !(pointerFree && keyboardFree);
    }
    QSize screenSize() const {
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        return {screen->width_in_pixels, screen->height_in_pixels};
    }
    // The rectangles of the top-level windows shown that bypass the window manager (menus, pop-ups).
    std::vector<QRect> popUps() const {
        return shownTopLevels([](xcb_window_t, const xcb_get_window_attributes_reply_t& attributes) {
            return attributes.override_redirect != 0;
        });
    }

    // The titles of the top-level windows shown on the screen out of the window manager's hands (pop-ups,
    // overlays, capture and grab windows), bottom first; an input-only one marked so. Those mapped off
    // the screen (a toolkit's drag and drop helpers) are left out.
    std::vector<std::string> shownUnmanagedTitles() const {
        std::vector<std::string> shown;
        const QRect screen(QPoint(0, 0), screenSize());
        forEachShownTopLevel([&](xcb_window_t window, const xcb_get_window_attributes_reply_t& attributes) {
            if (!attributes.override_redirect)
                return;
            auto* geometry = xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window), nullptr);
            const bool onScreen =
                geometry && screen.intersects(QRect(geometry->x, geometry->y, geometry->width, geometry->height));
            free(geometry);
            if (onScreen)
                shown.push_back("'" + titleOf(window) + "'" +
                                (attributes._class == XCB_WINDOW_CLASS_INPUT_ONLY ? " (input only)" : ""));
        });
        return shown;
    }
    // The rectangles of the top-level windows shown whose title (WM_NAME) is `title`.
    std::vector<QRect> shownWindowsTitled(const std::string& title) const {
        return shownTopLevels(
            [&](xcb_window_t window, const xcb_get_window_attributes_reply_t&) { return titleOf(window) == title; });
    }
    // What shows of each shown top-level window titled `title`, on the screen: its shape's bounds (the
    // whole window when it has none), found in a window manager's frame too.
    std::vector<QRect> shownShapesTitled(const std::string& title) const {
        std::vector<QRect> result;
        forEachShownTopLevel([&](xcb_window_t topLevel, const xcb_get_window_attributes_reply_t&) {
            if (const auto window = titledWithin(topLevel, title, 1))
                if (const auto shape = shapeOnScreen(*window))
                    result.push_back(*shape);
        });
        return result;
    }
    // What shows over the shown window titled `title` (found in a window manager's frame too): the
    // titles of the programs' ordinary windows stacked above it that overlap it (a window manager's
    // frame by the title of the window it holds), "?" for one without a title; empty when none covers
    // it. Pop-ups (a tooltip, a menu) are passed over: they come and go over anything.
    std::vector<std::string> coveringWindowTitled(const std::string& title) const {
        std::vector<std::string> covering;
        std::optional<QRect> shown;
        forEachShownTopLevel([&](xcb_window_t topLevel, const xcb_get_window_attributes_reply_t& attributes) {
            if (!shown) {
                if (const auto window = titledWithin(topLevel, title, 1))
                    shown = shapeOnScreen(*window);
                return;
            }
            if (attributes._class != XCB_WINDOW_CLASS_INPUT_OUTPUT || attributes.override_redirect)
                return;
            const auto over = shapeOnScreen(topLevel);
            if (!over || !over->intersects(*shown))
                return;
            std::string name = titleOf(topLevel);
            if (name.empty())
                name = titleOfChild(topLevel);
            covering.push_back(name.empty() ? "?" : name);
        });
        return covering;
    }
    // Whether a client holds the selection (WM_S0: a window manager; _NET_WM_CM_S0: a compositor).
    bool selectionOwned(const char* selection) const {
        auto* reply = xcb_get_selection_owner_reply(
            connection_, xcb_get_selection_owner(connection_, atom(selection)), nullptr);
        const bool owned = reply && reply->owner != XCB_NONE;
        free(reply);
        return owned;
    }
    // The window the window manager names active (_NET_ACTIVE_WINDOW); none without one.
    xcb_window_t activeWindow() const {
        auto* reply = xcb_get_property_reply(
            connection_, xcb_get_property(connection_, 0, root(), atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 0, 1),
            nullptr);
        const xcb_window_t window = reply && xcb_get_property_value_length(reply) == 4
                                        ? *static_cast<const xcb_window_t*>(xcb_get_property_value(reply))
                                        : XCB_NONE;
        free(reply);
        return window;
    }
    // A window's title (WM_NAME); empty when it has none.
    std::string titleOf(xcb_window_t window) const {
        auto* name = xcb_get_property_reply(
            connection_, xcb_get_property(connection_, 0, window, XCB_ATOM_WM_NAME, XCB_ATOM_ANY, 0, 256), nullptr);
        const std::string text = name ? std::string(static_cast<const char*>(xcb_get_property_value(name)),
                                                    static_cast<size_t>(xcb_get_property_value_length(name)))
                                      : std::string();
        free(name);
        return text;
    }

    // The title a window manager shows (_NET_WM_NAME, in UTF-8), else WM_NAME.
    std::string shownTitleOf(xcb_window_t window) const {
        auto* name = xcb_get_property_reply(
            connection_, xcb_get_property(connection_, 0, window, atom("_NET_WM_NAME"), XCB_ATOM_ANY, 0, 256),
            nullptr);
        std::string text = name ? std::string(static_cast<const char*>(xcb_get_property_value(name)),
                                              static_cast<size_t>(xcb_get_property_value_length(name)))
                                : std::string();
        free(name);
        return text.empty() ? titleOf(window) : text;
    }

    // The pictures a window's _NET_WM_ICON holds, by size (what a task list and title bar show).
    std::vector<QSize> iconSizesOf(xcb_window_t window) const {
        std::vector<QSize> sizes;
        auto* reply = xcb_get_property_reply(
            connection_, xcb_get_property(connection_, 0, window, atom("_NET_WM_ICON"), XCB_ATOM_CARDINAL, 0, 1u << 20),
            nullptr);
        if (reply && reply->format == 32) {
            const auto* values = static_cast<const uint32_t*>(xcb_get_property_value(reply));
            const size_t count = static_cast<size_t>(xcb_get_property_value_length(reply)) / 4;
            for (size_t at = 0; at + 2 <= count;) {
                const uint32_t width = values[at];
                const uint32_t height = values[at + 1];
                if (width == 0 || height == 0 || at + 2 + size_t{width} * height > count)
                    break;
                sizes.emplace_back(static_cast<int>(width), static_cast<int>(height));
                at += 2 + size_t{width} * height;
            }
        }
        free(reply);
        return sizes;
    }

    // A window's class: the second string of WM_CLASS, which a desktop entry's StartupWMClass names.
    std::string classOf(xcb_window_t window) const {
        auto* reply = xcb_get_property_reply(
            connection_, xcb_get_property(connection_, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256), nullptr);
        const std::string both = reply ? std::string(static_cast<const char*>(xcb_get_property_value(reply)),
                                                     static_cast<size_t>(xcb_get_property_value_length(reply)))
                                       : std::string();
        free(reply);
        const size_t split = both.find('\0');
        if (split == std::string::npos)
            return {};
        std::string name = both.substr(split + 1);
        if (const size_t end = name.find('\0'); end != std::string::npos)
            name.resize(end);
        return name;
    }

    // The shown top-level windows a window manager would manage: the program's ordinary windows.
    std::vector<xcb_window_t> shownOrdinaryWindows() const {
        std::vector<xcb_window_t> shown;
        forEachShownTopLevel([&](xcb_window_t window, const xcb_get_window_attributes_reply_t& attributes) {
            if (!attributes.override_redirect)
                shown.push_back(window);
        });
        return shown;
    }
    // Asks the window to close, as a window manager's close button does.
    void askToClose(xcb_window_t window) {
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = window;
        message.type = atom("WM_PROTOCOLS");
        message.data.data32[0] = atom("WM_DELETE_WINDOW");
        message.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(connection_, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&message));
        xcb_aux_sync();
    }
    // The keyboard focus follows the pointer from now on, as a window manager that focuses the window
    // under the pointer keeps it.
    void focusFollowsPointer() {
        xcb_set_input_focus(connection_, XCB_INPUT_FOCUS_POINTER_ROOT, XCB_INPUT_FOCUS_POINTER_ROOT,
                            XCB_CURRENT_TIME);
        xcb_aux_sync();
    }
    // Asks every shown window of that title to close.
    void closeWindowsTitled(const std::string& title) {
        for (const xcb_window_t window : shownOrdinaryWindows())
            if (titleOf(window) == title)
                askToClose(window);
    }
    // Moves every shown top-level window titled `title` so that its top-left corner is at the point (a
    // place partly off the screen too), as a person drags a window by its frame; waits until the server
    // has done it. False when no such window shows.
    bool moveWindowTitled(const std::string& title, QPoint topLeft) {
        bool moved = false;
        for (const xcb_window_t window : shownOrdinaryWindows())
            if (titleOf(window) == title) {
                const uint32_t values[] = {static_cast<uint32_t>(topLeft.x()), static_cast<uint32_t>(topLeft.y())};
                xcb_configure_window(connection_, window, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, values);
                moved = true;
            }
        xcb_aux_sync();
        return moved;
    }
    // Presses at one point, moves in eight steps to the other and releases there, as a hand selects.
    void drag(QPoint from, QPoint to) {
        moveTo(from.x(), from.y());
        button(1, true);
        for (int step = 1; step <= 8; ++step)
            moveTo(from.x() + (to.x() - from.x()) * step / 8, from.y() + (to.y() - from.y()) * step / 8);
        button(1, false);
    }

private:
    xcb_atom_t atom(const char* name) const {
        auto* reply = xcb_intern_atom_reply(
            connection_, xcb_intern_atom(connection_, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
        const xcb_atom_t found = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
        free(reply);
        return found;
    }
    xcb_window_t root() const { return xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root; }
    // The window titled `title`: `window` itself or one `depth` levels or fewer inside it.
    std::optional<xcb_window_t> titledWithin(xcb_window_t window, const std::string& title, int depth) const {
        if (titleOf(window) == title)
            return window;
        if (depth == 0)
            return std::nullopt;
        std::optional<xcb_window_t> found;
        auto* tree = xcb_query_tree_reply(connection_, xcb_query_tree(connection_, window), nullptr);
        if (!tree)
            return found;
        const xcb_window_t* children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i)
            found = titledWithin(children[i], title, depth - 1);
        free(tree);
        return found;
    }
    // The first title among the window's children (a frame's client); empty when none has one.
    std::string titleOfChild(xcb_window_t window) const {
        std::string found;
        auto* tree = xcb_query_tree_reply(connection_, xcb_query_tree(connection_, window), nullptr);
        if (!tree)
            return found;
        const xcb_window_t* children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree) && found.empty(); ++i)
            found = titleOf(children[i]);
        free(tree);
        return found;
    }
    std::optional<QRect> shapeOnScreen(xcb_window_t window) const {
        auto* origin = xcb_translate_coordinates_reply(
            connection_, xcb_translate_coordinates(connection_, window, root(), 0, 0), nullptr);
        auto* extents =
            xcb_shape_query_extents_reply(connection_, xcb_shape_query_extents(connection_, window), nullptr);
        auto* geometry = xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window), nullptr);
        std::optional<QRect> shape;
        if (origin && extents && geometry)
            shape = extents->bounding_shaped
                        ? QRect(origin->dst_x + extents->bounding_shape_extents_x,
                                origin->dst_y + extents->bounding_shape_extents_y,
                                extents->bounding_shape_extents_width, extents->bounding_shape_extents_height)
                        : QRect(origin->dst_x, origin->dst_y, geometry->width, geometry->height);
        free(origin);
        free(extents);
        free(geometry);
        return shape;
    }
    // The rectangles of the shown top-level windows the filter keeps.
    template <typename Keep>
    std::vector<QRect> shownTopLevels(Keep keep) const {
        std::vector<QRect> result;
        forEachShownTopLevel([&](xcb_window_t window, const xcb_get_window_attributes_reply_t& attributes) {
            if (!keep(window, attributes))
                return;
            auto* geometry = xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window), nullptr);
            if (geometry)
                result.emplace_back(geometry->x, geometry->y, geometry->width, geometry->height);
            free(geometry);
        });
        return result;
    }

    // Calls `visit(window, attributes)` for each shown (viewable) child of the root, bottom first.
    template <typename Visit>
    void forEachShownTopLevel(Visit visit) const {
        auto* tree = xcb_query_tree_reply(connection_, xcb_query_tree(connection_, root()), nullptr);
        if (!tree)
            return;
        const xcb_window_t* children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
            auto* attributes = xcb_get_window_attributes_reply(
                connection_, xcb_get_window_attributes(connection_, children[i]), nullptr);
            if (attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE)
                visit(children[i], *attributes);
            free(attributes);
        }
        free(tree);
    }
    void xcb_aux_sync() {
        free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    }
    xcb_connection_t* connection_;
};

// One desktop the program runs on: a temporary home, and (once started) an X server, a session bus

// A top-level window of another program, titled "Other", mapped for the window manager to place (it
// asks for `frame`).
struct OtherProgramsWindow {
    xcb_connection_t* connection;
    xcb_window_t window = XCB_NONE;
    explicit OtherProgramsWindow(const std::string& display, QRect frame = QRect(600, 400, 400, 300))
        : connection(xcb_connect(display.c_str(), nullptr)) {
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
        window = xcb_generate_id(connection);
        const uint32_t values[] = {screen->white_pixel};
        xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, static_cast<int16_t>(frame.x()),
                          static_cast<int16_t>(frame.y()), static_cast<uint16_t>(frame.width()),
                          static_cast<uint16_t>(frame.height()), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          screen->root_visual, XCB_CW_BACK_PIXEL, values);
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, 5,
                            "Other");
        xcb_map_window(connection, window);
        xcb_flush(connection);
    }
    ~OtherProgramsWindow() { xcb_disconnect(connection); }
    // Asks the window manager to bring it to the front with the focus, as a taskbar does for a user's
    // click on its button.
    void activateFromTaskbar() {
        const char name[] = "_NET_ACTIVE_WINDOW";
        auto* atom = xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, sizeof name - 1, name), nullptr);
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = window;
        message.type = atom ? atom->atom : XCB_NONE;
        message.data.data32[0] = 2;  // from a pager or taskbar
        message.data.data32[1] = XCB_CURRENT_TIME;
        free(atom);
        xcb_send_event(connection, 0, xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root,
                       XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&message));
        xcb_flush(connection);
    }
    OtherProgramsWindow(const OtherProgramsWindow&) = delete;
    OtherProgramsWindow& operator=(const OtherProgramsWindow&) = delete;
};

// The mDNS daemon the programs of one test share, of that test's own: on a network namespace of its
// own (PrivateMdnsDaemon), so they find each other and no other copy of the program on this host or its
// network, whatever other users or tests run. Reached on its own system bus.
class TestDiscovery {
public:
    // Started and serving; none, with the reason, where it cannot be had here.
    static std::shared_ptr<TestDiscovery> start(std::string& why) {
        auto discovery = std::shared_ptr<TestDiscovery>(new TestDiscovery);
        // Clients that run as another user reach its socket too.
        std::filesystem::permissions(discovery->folder_.path(), std::filesystem::perms::owner_all |
                                                                    std::filesystem::perms::group_exec |
                                                                    std::filesystem::perms::others_exec);
        if (auto bus = testsupport::PrivateBus::startAdmittingAnonymous(
                "unix:path=" + (discovery->folder_.path() / "system_bus_socket").string(), discovery->folder_.path()))
            discovery->bus_.emplace(std::move(*bus));
        if (!discovery->bus_) {
            why = "dbus-daemon did not start";
            return nullptr;
        }
        if (auto daemon = testsupport::PrivateMdnsDaemon::start(discovery->bus_->address(), discovery->folder_.path(),
                                                                 true))
            discovery->daemon_.emplace(std::move(*daemon));
        if (!discovery->daemon_) {
            why = "avahi-daemon is not installed";
            return nullptr;
        }
        // Serving once it reports its host registered (server state 2).
        int asked = 0;
        const bool serving = testsupport::waitFor(
            [&] {
                Child state("/usr/bin/dbus-send",
                            {"--system", "--print-reply=literal", "--dest=org.freedesktop.Avahi", "/",
                             "org.freedesktop.Avahi.Server.GetState"},
                            {{"DBUS_SYSTEM_BUS_ADDRESS", discovery->bus_->address()}},
                            discovery->folder_.path() / ("state-" + std::to_string(++asked) + ".log"));
                return state.waitForExit() == 0 && state.output().find("int32 2") != std::string::npos;
            },
            20s);
        if (!serving) {
            why = "the test's own avahi-daemon did not come up:\n" + discovery->daemon_->log();
            return nullptr;
        }
        return discovery;
    }
    const std::string& busAddress() const { return bus_->address(); }

private:
    TestDiscovery() = default;
    testsupport::TemporaryFolder folder_{"ferrovel-mdns"};
    std::optional<testsupport::PrivateBus> bus_;
    std::optional<testsupport::PrivateMdnsDaemon> daemon_;
};

struct Desktop {
    testsupport::TemporaryFolder home;
    std::optional<testsupport::XvfbDisplay> display;
    std::optional<testsupport::PrivateBus> bus;
    std::unique_ptr<Child> watcher;
    std::optional<QDBusConnection> connection;
    // With `readsAccessibility` set before the desktop starts: a bus of its own that the programs
    // publish their accessibility tree on (the tray host tells them where), and this test's
    // connection to it.
    bool readsAccessibility = false;
    std::optional<testsupport::PrivateBus> accessibilityBus;
    std::optional<QDBusConnection> accessibility;
    int children = 0;
    // With `user` set before the desktop starts, the desktop is that user's: the home is theirs (mode
    // 0700), the buses run as them (admitting this test's own connections too), and the programs
    // started here run as them. The X server, without authorization on its local socket, takes any
    // user's clients.
    const testsupport::ThrowawayUser* user = nullptr;

    // The mDNS daemon the programs started here browse and advertise through: one of the test's own,
    // started with the desktop unless a test shares another desktop's (set before it starts). Where
    // none can be had, the host's, and the reason in discoveryProblem.
    std::shared_ptr<TestDiscovery> discovery;
    std::string discoveryProblem;

    // What the programs started here get besides the desktop's own variables.
    std::map<std::string, std::string> extraEnvironment;
    std::string busConnectionName = "ferrovel-run-test";

    // The machine identity the programs started here take (the testing override), one of this desktop's
    // own: a copy of Ferrovel running on this computer takes the computer's, and a test's copy that
    // took it too would find its advertised name taken. A test may set another through
    // extraEnvironment.
    std::string machineID = uniqueMachineID();

    std::map<std::string, std::string> environment() const {
        auto variables = desktopEnvironment();
        for (const auto& [key, value] : extraEnvironment)
            variables[key] = value;
        return variables;
    }
    std::map<std::string, std::string> desktopEnvironment() const {
        auto variables = homeAndDisplay();
        if (discovery)
            variables["DBUS_SYSTEM_BUS_ADDRESS"] = discovery->busAddress();
        return variables;
    }
    std::map<std::string, std::string> homeAndDisplay() const {
        return {{"HOME", home.path().string()},
                {"XDG_CONFIG_HOME", (home.path() / "config").string()},
                {"XDG_DATA_HOME", (home.path() / "data").string()},
                {"XDG_CACHE_HOME", (home.path() / "cache").string()},
                {"XDG_RUNTIME_DIR", (home.path() / "run").string()},
                {"DISPLAY", display ? display->name() : ""},
                {"DBUS_SESSION_BUS_ADDRESS", bus ? bus->address() : ""},
                {"QT_QPA_PLATFORM", display ? "xcb" : "offscreen"},
                {"FERROVEL_MACHINE_ID", machineID}};
    }

    static std::string uniqueMachineID() {
        static std::atomic<int> made{0};
        return "m-run-test-" + std::to_string(::getpid()) + "-" + std::to_string(++made);
    }

    Desktop() {
        std::filesystem::create_directories(home.path() / "run");
        std::filesystem::permissions(home.path() / "run", std::filesystem::perms::owner_all);
    }
    ~Desktop() {
        if (connection)
            QDBusConnection::disconnectFromBus(QString::fromStdString(busConnectionName));
        if (accessibility)
            QDBusConnection::disconnectFromBus(QString::fromStdString(busConnectionName + "-a11y"));
    }
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    // This desktop's own mDNS daemon, unless it has one (its own or another desktop's); where none can
    // be had, the programs use the host's, and a line says why.
    void ensureDiscovery() {
        if (discovery || !discoveryProblem.empty())
            return;
        discovery = TestDiscovery::start(discoveryProblem);
        if (!discovery)
            std::fprintf(stderr, "the programs use the host's mDNS daemon: %s\n", discoveryProblem.c_str());
    }

    // Xvfb, a bus and the tray host; false (the test then skips) when they cannot be had here.
    bool startDesktop() {
        ensureDiscovery();
        if (!testsupport::XvfbDisplay::available())
            return false;
        if (auto started = testsupport::XvfbDisplay::start())
            display.emplace(std::move(*started));
        if (user && !handHomeToUser())
            return false;
        const auto startBus = [&] {
            return user ? testsupport::PrivateBus::startAs(*user, home.path()) : testsupport::PrivateBus::start();
        };
        if (auto started = startBus())
            bus.emplace(std::move(*started));
        if (readsAccessibility)
            if (auto started = startBus())
                accessibilityBus.emplace(std::move(*started));
        if (!display || !bus || (readsAccessibility && !accessibilityBus))
            return false;
        if (accessibilityBus) {
            accessibility =
                QDBusConnection::connectToBus(QString::fromStdString(accessibilityBus->address()),
                                              QString::fromStdString(busConnectionName + "-a11y"));
            if (!accessibility->isConnected())
                return false;
        }
        std::vector<std::string> watcherArguments;
        if (accessibilityBus)
            watcherArguments = {"--accessibility-bus", accessibilityBus->address()};
        watcher = std::make_unique<Child>(FERROVEL_SNI_WATCHER, watcherArguments, environment(),
                                          home.path() / "watcher.log");
        if (!watcher->waitForOutput("ready\n"))
            return false;
        connection = QDBusConnection::connectToBus(QString::fromStdString(bus->address()),
                                                   QString::fromStdString(busConnectionName));
        return connection->isConnected();
    }

    // What a failure keeps of this desktop: a screenshot of its whole display in the working folder,
    // named after the label, and the end of the program's log.
    std::string keepForFailure(const std::string& label, const Child* program) const {
        const auto png = std::filesystem::current_path() / (label + ".png");
        if (display) {
            Child grab(FERROVEL_SCREEN_GRAB, {png.string()}, environment(),
                       home.path() / ("grab-" + label + ".log"));
            grab.waitForExit();
        }
        const std::string log = program ? program->output() : std::string();
        // The whole log beside the screenshot; the message carries its end.
        const auto logFile = std::filesystem::current_path() / (label + ".log");
        std::ofstream(logFile, std::ios::binary) << log;
        return label + " (screenshot " + png.string() + ", whole log " + logFile.string() + "), its log ends:\n" +
               log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
    }

    // A screenshot of the whole display in the working folder (label.png), taken once the region shows
    // more than one colour (a window maps before its first frame is drawn), or after 10 s; its path.
    std::string screenshotOnceDrawn(const std::string& label, QRect region) const {
        const auto png = std::filesystem::current_path() / (label + ".png");
        testsupport::waitFor(
            [&] {
                Child grab(FERROVEL_SCREEN_GRAB, {png.string()}, environment(),
                           home.path() / ("grab-" + label + ".log"));
                if (grab.waitForExit() != 0)
                    return false;
                const QImage image = QImage(QString::fromStdString(png.string())).copy(region);
                for (int y = 0; y < image.height(); ++y)
                    for (int x = 0; x < image.width(); ++x)
                        if (image.pixel(x, y) != image.pixel(0, 0))
                            return true;
                return false;
            },
            10s);
        return png.string();
    }

    std::unique_ptr<Child> startProgram() {
        ensureDiscovery();
        const auto log = home.path() / ("ferrovel-" + std::to_string(++children) + ".log");
        if (!user)
            return std::make_unique<Child>(FERROVEL_PROGRAM, std::vector<std::string>{}, environment(), log);
        const auto command = user->asThisUser({FERROVEL_PROGRAM});
        return std::make_unique<Child>(command.front(), std::vector<std::string>(command.begin() + 1, command.end()),
                                       environment(), log);
    }

    // The home and all it holds made the user's, the home closed to others; false when it cannot be.
    bool handHomeToUser() const {
        std::error_code error;
        const auto give = [&](const std::filesystem::path& path) {
            return ::lchown(path.c_str(), user->uid(), user->gid()) == 0;
        };
        bool given = give(home.path());
        for (auto it = std::filesystem::recursive_directory_iterator(home.path(), error);
             given && !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
            given = give(it->path());
        return given && !error && ::chmod(home.path().c_str(), 0700) == 0;
    }

    // The service of the index-th item registered with the tray host (from 1).
    std::optional<std::string> registeredItem(int index) const {
        std::optional<std::string> found;
        testsupport::waitFor(
            [&] {
                std::istringstream lines(watcher->output());
                std::string word, service, path;
                int seen = 0;
                while (lines >> word)
                    if (word == "item" && lines >> service >> path && ++seen == index)
                        found = service;
                return found.has_value();
            },
            15s);
        return found;
    }

    QVariant itemProperty(const std::string& service, const char* name) const {
        auto call = QDBusMessage::createMethodCall(QString::fromStdString(service), "/StatusNotifierItem",
                                                   "org.freedesktop.DBus.Properties", "Get");
        call << QString("org.kde.StatusNotifierItem") << QString(name);
        const QDBusMessage reply = connection->call(call, QDBus::Block, programReplyBoundMs);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
            return {};
        return reply.arguments().at(0).value<QDBusVariant>().variant();
    }

    QDBusMessage menuCall(const std::string& service, const QString& path, const char* method,
                          const QVariantList& arguments) const {
        auto call = QDBusMessage::createMethodCall(QString::fromStdString(service), path,
                                                   "com.canonical.dbusmenu", method);
        call.setArguments(arguments);
        return connection->call(call, QDBus::Block, programReplyBoundMs);
    }

    // The program's settings as its file holds them now; an empty object while the file is absent or
    // part-written.
    nlohmann::json storedSettings() const {
        auto json = nlohmann::json::parse(readFile(home.path() / "config" / "ferrovel" / "app.ferrovel.json"),
                                          nullptr, false);
        return json.is_object() ? json : nlohmann::json::object();
    }

    std::optional<bool> storedSelectToCopy() const {
        const auto file = home.path() / "config" / "ferrovel" / "app.ferrovel.json";
        const auto json = nlohmann::json::parse(readFile(file), nullptr, false);
        if (json.is_discarded() || !json.is_object())
            return std::nullopt;
        for (const auto& [key, value] : json.items())
            if (key == "app.ferrovel.settings.selectToCopyEnabled" && value.is_boolean())
                return value.get<bool>();
        // The file may keep typed values as objects: look one level down as well.
        for (const auto& [key, value] : json.items())
            if (value.is_object() && value.contains("app.ferrovel.settings.selectToCopyEnabled"))
                return value["app.ferrovel.settings.selectToCopyEnabled"].get<bool>();
        return std::nullopt;
    }
};

// The resolved instances of the program's service that avahi-browse lists, as "instance name" ->
// the TXT entries avahi prints for it; empty when the browse fails.
inline std::map<std::string, std::string> advertisedInstances(const Desktop& desktop, int attempt) {
    Child browse("/usr/bin/avahi-browse", {"-rpt", "_ferrovel._tcp"}, desktop.environment(),
                 desktop.home.path() / ("browse-" + std::to_string(attempt) + ".log"));
    std::map<std::string, std::string> instances;
    if (!browse.started() || browse.waitForExit(10s) != 0)
        return instances;
    std::istringstream lines(browse.output());
    for (std::string line; std::getline(lines, line);) {
        // =;interface;protocol;name;type;domain;host;address;port;txt
        std::vector<std::string> fields;
        std::istringstream parts(line);
        for (std::string field; fields.size() < 9 && std::getline(parts, field, ';');)
            fields.push_back(field);
        std::string txt;
        std::getline(parts, txt);
        if (fields.size() == 9 && fields[0] == "=")
            instances[fields[3]] += txt;
    }
    return instances;
}

// Through the system's mDNS daemon (scripts/start-avahi starts one on the loopback interface): the
}  // namespace ferrovel::runtest
