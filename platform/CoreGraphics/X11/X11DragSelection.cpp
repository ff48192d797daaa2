#include "platform/CoreGraphics/X11/X11DragSelection.h"

#include <xcb/xfixes.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "platform/CoreGraphics/X11/XcbReply.h"
#include "platform/CoreGraphics/X11/XcbSelectionConversion.h"

namespace ferrovel::platform {

namespace {

// A target list longer than this is not looked through.
constexpr uint32_t maxTypes = 64;

}  // namespace

std::shared_ptr<X11DragSelection> X11DragSelection::open(const std::string& displayName) {
    xcb_connection_t* connection = xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), nullptr);
    if (!connection)
        return nullptr;
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return nullptr;
    }
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(connection, &xcb_xfixes_id);
    Reply<xcb_xfixes_query_version_reply_t> version(
        extension && extension->present
            ? xcb_xfixes_query_version_reply(
                  connection,
                  xcb_xfixes_query_version(connection, XCB_XFIXES_MAJOR_VERSION, XCB_XFIXES_MINOR_VERSION),
                  nullptr)
            : nullptr);
    if (!version) {
        xcb_disconnect(connection);
        return nullptr;
    }
    return std::shared_ptr<X11DragSelection>(new X11DragSelection(connection));
}

X11DragSelection::X11DragSelection(xcb_connection_t* connection) : connection_(connection) {
    root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
    fixesEventBase_ = xcb_get_extension_data(connection_, &xcb_xfixes_id)->first_event;
    selection_ = atom("XdndSelection");
    property_ = atom("FERROVEL_DRAG_SELECTION");
    targets_ = atom("TARGETS");
    incr_ = atom("INCR");
    xcb_xfixes_select_selection_input(connection_, root_, selection_,
                                      XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER);
    // Answered once the server watches the selection for us: a taking from here on is counted.
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
}

X11DragSelection::~X11DragSelection() {
    xcb_disconnect(connection_);
}

xcb_atom_t X11DragSelection::atom(const std::string& name) {
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        connection_, xcb_intern_atom(connection_, 0, static_cast<uint16_t>(name.size()), name.data()),
        nullptr));
    return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_NONE);
}

void X11DragSelection::take(xcb_generic_event_t* event) {
    if ((event->response_type & 0x7f) == fixesEventBase_ + XCB_XFIXES_SELECTION_NOTIFY) {
        const auto* notify = reinterpret_cast<const xcb_xfixes_selection_notify_event_t*>(event);
        if (notify->subtype == XCB_XFIXES_SELECTION_EVENT_SET_SELECTION_OWNER &&
            notify->selection == selection_) {
            ++changeCount_;
            lastOwner_ = notify->owner;
            lastTaken_ = notify->selection_timestamp;
        }
    }
    std::free(event);
}

void X11DragSelection::catchUp() {
    if (xcb_connection_has_error(connection_))
        return;
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_))
        take(event);
}

int64_t X11DragSelection::changeCount() {
    std::lock_guard guard(lock_);
    catchUp();
    return changeCount_;
}

std::optional<XcbConvertedSelection> X11DragSelection::convert(xcb_atom_t target, uint64_t timeoutNanos) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(timeoutNanos);
    if (xcb_connection_has_error(connection_))
        return std::nullopt;
    catchUp();
    Reply<xcb_get_selection_owner_reply_t> owner(xcb_get_selection_owner_reply(
        connection_, xcb_get_selection_owner(connection_, selection_), nullptr));
    if (!owner || owner->owner == XCB_NONE)
        return std::nullopt;
    // A drag source answers only requests that name the time its drag took the selection.
    const xcb_timestamp_t time = owner->owner == lastOwner_ ? lastTaken_ : XCB_CURRENT_TIME;
    return convertSelection(connection_, {root_, selection_, target, property_, incr_, time, maxContentBytes},
                            deadline, [this](xcb_generic_event_t* event) { take(event); });
}

std::vector<std::string> X11DragSelection::types(uint64_t timeoutNanos) {
    std::lock_guard guard(lock_);
    const auto converted = convert(targets_, timeoutNanos);
    std::vector<std::string> names;
    if (!converted || converted->format != 32)
        return names;
    const size_t count = std::min<size_t>(converted->bytes.size() / 4, maxTypes);
    std::vector<xcb_get_atom_name_cookie_t> cookies;
    for (size_t i = 0; i < count; ++i) {
        xcb_atom_t target;
        std::memcpy(&target, converted->bytes.data() + i * 4, sizeof target);
        cookies.push_back(xcb_get_atom_name(connection_, target));
    }
    for (const auto& cookie : cookies) {
        Reply<xcb_get_atom_name_reply_t> name(xcb_get_atom_name_reply(connection_, cookie, nullptr));
        if (name)
            names.emplace_back(xcb_get_atom_name_name(name.value),
                               static_cast<size_t>(xcb_get_atom_name_name_length(name.value)));
    }
    return names;
}

std::optional<std::vector<uint8_t>> X11DragSelection::contents(const std::string& type,
                                                               uint64_t timeoutNanos) {
    std::lock_guard guard(lock_);
    auto converted = convert(atom(type), timeoutNanos);
    if (!converted || converted->format != 8)
        return std::nullopt;
    return std::move(converted->bytes);
}

int64_t X11DragSelection::clearContents() {
    std::lock_guard guard(lock_);
    catchUp();
    Reply<xcb_get_selection_owner_reply_t> owner(xcb_get_selection_owner_reply(
        connection_, xcb_get_selection_owner(connection_, selection_), nullptr));
    // Only the owner of the taking last counted is cleared, and only at that taking's time: a later
    // taking by another owner makes the server ignore the request.
    if (owner && owner->owner != XCB_NONE && owner->owner == lastOwner_) {
        xcb_set_selection_owner(connection_, XCB_NONE, selection_, lastTaken_);
        catchUp();
    }
    return changeCount_;
}

}  // namespace ferrovel::platform
