#include "platform/CoreGraphics/X11/X11DragSelection.h"

#include <xcb/xfixes.h>
#include <xcb/xinput.h>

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
// How many of the latest pointer motions' times a conversion also asks at.
constexpr size_t recentMotionTimes = 16;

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
    findPointerEvents();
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

bool X11DragSelection::findPointerEvents() {
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(connection_, &xcb_input_id);
    if (!extension || !extension->present)
        return false;
    Reply<xcb_input_xi_query_version_reply_t> version(
        xcb_input_xi_query_version_reply(connection_, xcb_input_xi_query_version(connection_, 2, 2), nullptr));
    if (!version || version->major_version < 2)
        return false;
    inputOpcode_ = extension->major_opcode;
    watchPointer(false);
    return true;
}

void X11DragSelection::watchPointer(bool watch) {
    if (inputOpcode_ == 0)
        return;
    // Presses always; motions and releases from a press until the release.
    struct {
        xcb_input_event_mask_t head;
        uint32_t mask;
    } events{{XCB_INPUT_DEVICE_ALL_MASTER, 1},
             uint32_t(XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS |
                      (watch ? XCB_INPUT_XI_EVENT_MASK_RAW_MOTION | XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_RELEASE : 0))};
    xcb_input_xi_select_events(connection_, root_, 1, &events.head);
    xcb_flush(connection_);
    watchingPointer_ = watch;
    recentMotions_.clear();
}

void X11DragSelection::take(xcb_generic_event_t* event) {
    if (inputOpcode_ != 0 && (event->response_type & 0x7f) == XCB_GE_GENERIC) {
        const auto* generic = reinterpret_cast<const xcb_ge_generic_event_t*>(event);
        if (generic->extension == inputOpcode_ && generic->event_type == XCB_INPUT_RAW_MOTION && watchingPointer_) {
            const xcb_timestamp_t time = reinterpret_cast<const xcb_input_raw_motion_event_t*>(event)->time;
            if (recentMotions_.empty() || recentMotions_.front() != time)
                recentMotions_.push_front(time);
            if (recentMotions_.size() > recentMotionTimes)
                recentMotions_.pop_back();
        } else if (generic->extension == inputOpcode_ && generic->event_type == XCB_INPUT_RAW_BUTTON_PRESS) {
            // A drag may begin: the motions are followed from here.
            if (!watchingPointer_)
                watchPointer(true);
        } else if (generic->extension == inputOpcode_ && generic->event_type == XCB_INPUT_RAW_BUTTON_RELEASE) {
            // Any drag is over: its motions are no longer followed.
            if (watchingPointer_)
                watchPointer(false);
        }
    } else if ((event->response_type & 0x7f) == fixesEventBase_ + XCB_XFIXES_SELECTION_NOTIFY) {
        const auto* notify = reinterpret_cast<const xcb_xfixes_selection_notify_event_t*>(event);
        if (notify->subtype == XCB_XFIXES_SELECTION_EVENT_SET_SELECTION_OWNER &&
            notify->selection == selection_) {
            ++changeCount_;
            lastOwner_ = notify->owner;
            lastTaken_ = notify->selection_timestamp;
            lastAnswered_ = XCB_CURRENT_TIME;
            // A drag began (by a press seen or not): its motions are followed until a button goes up.
            if (!watchingPointer_)
                watchPointer(true);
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

std::optional<std::vector<xcb_timestamp_t>> X11DragSelection::requestTimes() {
    catchUp();
    Reply<xcb_get_selection_owner_reply_t> owner(xcb_get_selection_owner_reply(
        connection_, xcb_get_selection_owner(connection_, selection_), nullptr));
    if (!owner || owner->owner == XCB_NONE)
        return std::nullopt;
    // A drag source answers only requests that name the time its drag took the selection, or the
    // time of its latest position message: the time it last answered, or one of the latest pointer
    // motions' since the taking.
    if (owner->owner != lastOwner_)
        return std::vector<xcb_timestamp_t>{XCB_CURRENT_TIME};
    std::vector<xcb_timestamp_t> times{lastTaken_};
    const auto add = [&times](xcb_timestamp_t time) {
        if (std::find(times.begin(), times.end(), time) == times.end())
            times.push_back(time);
    };
    if (lastAnswered_ != XCB_CURRENT_TIME)
        add(lastAnswered_);
    for (const xcb_timestamp_t motion : recentMotions_)
        if (motion > lastTaken_)
            add(motion);
    return times;
}

std::vector<std::optional<XcbConvertedSelection>> X11DragSelection::convert(const std::vector<xcb_atom_t>& targets,
                                                                            uint64_t timeoutNanos) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(timeoutNanos);
    if (xcb_connection_has_error(connection_))
        return std::vector<std::optional<XcbConvertedSelection>>(targets.size());
    const auto times = requestTimes();
    if (!times)
        return std::vector<std::optional<XcbConvertedSelection>>(targets.size());
    auto converted = convertSelectionTargetsAtTimes(
        connection_, {root_, selection_, XCB_NONE, property_, incr_, XCB_CURRENT_TIME, maxContentBytes}, targets,
        *times, deadline, [this](xcb_generic_event_t* event) { take(event); });
    for (const auto& answer : converted)
        if (answer && answer->time != XCB_CURRENT_TIME)
            lastAnswered_ = answer->time;
    return converted;
}

std::vector<std::string> X11DragSelection::types(uint64_t timeoutNanos) {
    std::lock_guard guard(lock_);
    const std::vector<std::optional<XcbConvertedSelection>> answers = convert({targets_}, timeoutNanos);
    std::vector<std::string> names;
    if (answers.empty() || !answers.front() || answers.front()->format != 32)
        return names;
    const XcbConvertedSelection* converted = &*answers.front();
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
    std::vector<std::optional<XcbConvertedSelection>> converted = convert({atom(type)}, timeoutNanos);
    if (converted.empty() || !converted.front() || converted.front()->format != 8)
        return std::nullopt;
    return std::move(converted.front()->bytes);
}

std::map<std::string, std::vector<uint8_t>> X11DragSelection::contentsOfTypes(const std::vector<std::string>& types,
                                                                              uint64_t timeoutNanos) {
    std::lock_guard guard(lock_);
    std::vector<xcb_atom_t> targets;
    for (const std::string& type : types)
        targets.push_back(atom(type));
    auto converted = convert(targets, timeoutNanos);
    std::map<std::string, std::vector<uint8_t>> answers;
    for (size_t i = 0; i < types.size(); ++i)
        if (converted[i] && converted[i]->format == 8)
            answers.emplace(types[i], std::move(converted[i]->bytes));
    return answers;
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
