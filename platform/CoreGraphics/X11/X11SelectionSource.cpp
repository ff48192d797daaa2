#include "platform/CoreGraphics/X11/X11SelectionSource.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xfixes.h>

#include <chrono>
#include <cstring>

#include "platform/CoreGraphics/X11/XcbReply.h"
#include "platform/CoreGraphics/X11/XcbSelectionConversion.h"

namespace ferrovel::platform {

namespace {

using Steady = std::chrono::steady_clock;

// The target list of an owner is short; more than this is not looked through.
constexpr uint32_t maxTargets = 256;
constexpr const char* concealedTarget = "x-kde-passwordManagerHint";

xcb_connection_t* connect(const std::string& displayName) {
    xcb_connection_t* connection = xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), nullptr);
    if (connection && xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return nullptr;
    }
    return connection;
}

bool hasXFixes(xcb_connection_t* connection) {
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(connection, &xcb_xfixes_id);
    if (!extension || !extension->present)
        return false;
    Reply<xcb_xfixes_query_version_reply_t> version(xcb_xfixes_query_version_reply(
        connection, xcb_xfixes_query_version(connection, XCB_XFIXES_MAJOR_VERSION, XCB_XFIXES_MINOR_VERSION),
        nullptr));
    return static_cast<bool>(version);
}

xcb_atom_t internAtom(xcb_connection_t* connection, const char* name, bool onlyIfExists) {
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, onlyIfExists, static_cast<uint16_t>(std::strlen(name)), name),
        nullptr));
    return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_NONE);
}

}  // namespace

std::shared_ptr<X11SelectionSource> X11SelectionSource::open(const std::string& displayName) {
    auto focused = X11FocusedProcess::open(displayName);
    if (!focused)
        return nullptr;
    xcb_connection_t* connection = connect(displayName);
    if (!connection)
        return nullptr;
    if (!hasXFixes(connection)) {
        xcb_disconnect(connection);
        return nullptr;
    }
    return std::shared_ptr<X11SelectionSource>(
        new X11SelectionSource(displayName, connection, std::move(focused)));
}

X11SelectionSource::X11SelectionSource(std::string displayName, xcb_connection_t* connection,
                                       std::shared_ptr<X11FocusedProcess> focused)
    : displayName_(std::move(displayName)), focused_(std::move(focused)), connection_(connection) {
    const xcb_setup_t* setup = xcb_get_setup(connection_);
    root_ = xcb_setup_roots_iterator(setup).data->root;
    // Every client of a server gets the same mask; the bits outside it name the client.
    resourceMask_ = setup->resource_id_mask;
    property_ = atom("FERROVEL_SELECTION");
    targets_ = atom("TARGETS");
    utf8String_ = atom("UTF8_STRING");
    incr_ = atom("INCR");
    concealedHint_ = atom(concealedTarget);
    wmPid_ = atom("_NET_WM_PID");
    netWmName_ = atom("_NET_WM_NAME");
    frameExtents_ = atom("_NET_FRAME_EXTENTS");
}

X11SelectionSource::~X11SelectionSource() {
    unwatch();
    xcb_disconnect(connection_);
}

xcb_atom_t X11SelectionSource::atom(const char* name) {
    return internAtom(connection_, name, false);
}

std::optional<SelectionApplication> X11SelectionSource::frontmostApplication() {
    const auto client = focused_->focusedClient();
    if (!client)
        return std::nullopt;
    SelectionApplication app{client->pid, "", client->client};
    std::lock_guard guard(lock_);
    // WM_CLASS: the instance name, a NUL, the class name, a NUL. The class names the application.
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        connection_,
        xcb_get_property(connection_, 0, client->client, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 64),
        nullptr));
    if (reply && reply->format == 8) {
        const auto* data = static_cast<const char*>(xcb_get_property_value(reply.value));
        const std::string value(data, static_cast<size_t>(xcb_get_property_value_length(reply.value)));
        const size_t split = value.find('\0');
        std::string instance = value.substr(0, split);
        std::string className;
        if (split != std::string::npos)
            className = value.substr(split + 1, value.find('\0', split + 1) - split - 1);
        app.bundleID = className.empty() ? instance : className;
    }
    return app;
}

std::optional<std::string> X11SelectionSource::textProperty(xcb_window_t window, xcb_atom_t property,
                                                            xcb_atom_t type) {
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        connection_, xcb_get_property(connection_, 0, window, property, type, 0, 1024), nullptr));
    if (!reply || reply->format != 8 || reply->type != type)
        return std::nullopt;
    return std::string(static_cast<const char*>(xcb_get_property_value(reply.value)),
                       static_cast<size_t>(xcb_get_property_value_length(reply.value)));
}

SelectionWindow X11SelectionSource::window(const SelectionApplication& app) {
    SelectionWindow result;
    const auto window = static_cast<xcb_window_t>(app.window);
    std::lock_guard guard(lock_);
    if (auto title = textProperty(window, netWmName_, utf8String_))
        result.title = std::move(*title);
    else if (auto name = textProperty(window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING))
        result.title = std::move(*name);  // Latin-1 by the protocol; the caller keeps only valid UTF-8
    Reply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window), nullptr));
    Reply<xcb_translate_coordinates_reply_t> origin(xcb_translate_coordinates_reply(
        connection_, xcb_translate_coordinates(connection_, window, root_, 0, 0), nullptr));
    if (!geometry || !origin)
        return result;
    // Left, right, top and bottom of the decoration, as the window manager gives them.
    uint32_t extents[4] = {0, 0, 0, 0};
    Reply<xcb_get_property_reply_t> decoration(xcb_get_property_reply(
        connection_, xcb_get_property(connection_, 0, window, frameExtents_, XCB_ATOM_CARDINAL, 0, 4),
        nullptr));
    if (decoration && decoration->format == 32 &&
        xcb_get_property_value_length(decoration.value) >= static_cast<int>(sizeof extents))
        std::memcpy(extents, xcb_get_property_value(decoration.value), sizeof extents);
    // A decoration wider than any screen is not believed.
    constexpr uint32_t largest = 4096;
    for (uint32_t& side : extents)
        side = side > largest ? 0 : side;
    result.frame = SelectionWindowFrame{static_cast<double>(origin->dst_x) - extents[0],
                                        static_cast<double>(origin->dst_y) - extents[2],
                                        static_cast<double>(geometry->width) + extents[0] + extents[1],
                                        static_cast<double>(geometry->height) + extents[2] + extents[3]};
    result.titleBarHeight = static_cast<double>(extents[2]);
    return result;
}

std::optional<uint64_t> X11SelectionSource::selectionOwner(const SelectionApplication& app) {
    std::lock_guard guard(lock_);
    Reply<xcb_get_selection_owner_reply_t> reply(
        xcb_get_selection_owner_reply(connection_, xcb_get_selection_owner(connection_, primary_), nullptr));
    if (!reply || reply->owner == XCB_NONE)
        return std::nullopt;
    const xcb_window_t owner = reply->owner;
    const auto window = static_cast<xcb_window_t>(app.window);
    // A window the application's own connection made (toolkits own the selection with a hidden
    // window of their own), or one that names the application's process.
    if ((owner & ~resourceMask_) == (window & ~resourceMask_))
        return owner;
    Reply<xcb_get_property_reply_t> pid(xcb_get_property_reply(
        connection_, xcb_get_property(connection_, 0, owner, wmPid_, XCB_ATOM_CARDINAL, 0, 1), nullptr));
    if (pid && pid->format == 32 && xcb_get_property_value_length(pid.value) >= 4) {
        uint32_t value;
        std::memcpy(&value, xcb_get_property_value(pid.value), sizeof value);
        if (app.pid > 0 && value == static_cast<uint32_t>(app.pid))
            return owner;
    }
    return std::nullopt;
}

std::optional<X11SelectionSource::Converted> X11SelectionSource::convert(xcb_window_t owner,
                                                                         xcb_atom_t target,
                                                                         uint64_t timeoutNanos) {
    const auto deadline = Steady::now() + std::chrono::nanoseconds(timeoutNanos);
    if (xcb_connection_has_error(connection_))
        return std::nullopt;
    {
        // The selection changed hands since the owner was read: its answer would be another's text.
        Reply<xcb_get_selection_owner_reply_t> current(xcb_get_selection_owner_reply(
            connection_, xcb_get_selection_owner(connection_, primary_), nullptr));
        if (!current || current->owner != owner)
            return std::nullopt;
    }
    return convertSelection(connection_,
                            {root_, primary_, target, property_, incr_, XCB_CURRENT_TIME, maxTextBytes},
                            deadline, nullptr)
        .value;
}

std::optional<SelectionOffer> X11SelectionSource::offer(uint64_t owner, uint64_t timeoutNanos) {
    std::lock_guard guard(lock_);
    const auto converted = convert(static_cast<xcb_window_t>(owner), targets_, timeoutNanos);
    if (!converted || converted->format != 32)
        return std::nullopt;
    SelectionOffer offer{owner, false, false};
    const size_t count = std::min<size_t>(converted->bytes.size() / 4, maxTargets);
    for (size_t i = 0; i < count; ++i) {
        xcb_atom_t target;
        std::memcpy(&target, converted->bytes.data() + i * 4, sizeof target);
        if (target == utf8String_)
            offer.offersText = true;
        if (target == concealedHint_)
            offer.concealed = true;
    }
    return offer;
}

std::optional<std::string> X11SelectionSource::text(uint64_t owner, uint64_t timeoutNanos) {
    std::lock_guard guard(lock_);
    const auto converted = convert(static_cast<xcb_window_t>(owner), utf8String_, timeoutNanos);
    if (!converted || converted->format != 8 || converted->type != utf8String_)
        return std::nullopt;
    return std::string(converted->bytes.begin(), converted->bytes.end());
}

void X11SelectionSource::watch(std::function<void()> onChange) {
    std::lock_guard guard(watchLock_);
    onChange_ = std::move(onChange);
    if (watchThread_.joinable())
        return;
    xcb_connection_t* connection = connect(displayName_);
    if (!connection)
        return;
    if (!hasXFixes(connection)) {
        xcb_disconnect(connection);
        return;
    }
    const int stop = ::eventfd(0, EFD_CLOEXEC);
    if (stop < 0) {
        xcb_disconnect(connection);
        return;
    }
    const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(connection, root_, XCB_CW_EVENT_MASK, &mask);
    xcb_xfixes_select_selection_input(connection, root_, primary_,
                                      XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER);
    // Answered once the server has taken both selections: a change from here on is reported.
    std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    watchConnection_ = connection;
    watchStop_ = stop;
    watchThread_ = std::thread([this, connection, stop] { runWatch(connection, stop); });
}

void X11SelectionSource::runWatch(xcb_connection_t* connection, int stop) {
    const uint8_t fixesBase = xcb_get_extension_data(connection, &xcb_xfixes_id)->first_event;
    const xcb_atom_t activeWindow = internAtom(connection, "_NET_ACTIVE_WINDOW", false);
    pollfd fds[2] = {{xcb_get_file_descriptor(connection), POLLIN, 0}, {stop, POLLIN, 0}};
    for (;;) {
        bool changed = false;
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
            const uint8_t type = event->response_type & 0x7f;
            if (type == fixesBase + XCB_XFIXES_SELECTION_NOTIFY)
                changed = true;
            else if (type == XCB_PROPERTY_NOTIFY &&
                     reinterpret_cast<const xcb_property_notify_event_t*>(event)->atom == activeWindow)
                changed = true;
            std::free(event);
            if (changed)
                break;
        }
        if (changed) {
            std::function<void()> callback;
            {
                std::lock_guard guard(watchLock_);
                callback = onChange_;
            }
            if (callback)
                callback();
            continue;
        }
        if (xcb_connection_has_error(connection))
            return;
        if (::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN))
            return;
    }
}

void X11SelectionSource::unwatch() {
    std::thread thread;
    int stop = -1;
    xcb_connection_t* connection = nullptr;
    {
        std::lock_guard guard(watchLock_);
        onChange_ = nullptr;
        thread = std::move(watchThread_);
        stop = std::exchange(watchStop_, -1);
        connection = std::exchange(watchConnection_, nullptr);
    }
    if (!thread.joinable())
        return;
    const uint64_t one = 1;
    (void)::write(stop, &one, sizeof one);
    thread.join();
    ::close(stop);
    xcb_disconnect(connection);
}

}  // namespace ferrovel::platform
