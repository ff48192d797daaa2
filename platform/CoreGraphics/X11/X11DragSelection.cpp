#include "platform/CoreGraphics/X11/X11DragSelection.h"

#include <poll.h>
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
// The XDND version the well speaks.
constexpr uint32_t xdndVersion = 5;
// How deep the window tree is looked through for the drop target under the pointer.
constexpr int maxTreeDepth = 32;
// How many of the latest pointer motions' times a read also asks at.
constexpr size_t recentMotionTimes = 16;
// How often a read waiting in the well looks whether the pointer is still on its nudge.
constexpr int wellNudgeCheckMillis = 4;
// How far the well's nudge moves the pointer on each axis, and how far the well reaches around it:
// past the five pixels square around where it entered a target inside which a Qt source sends no
// position until that target has answered (one that never does keeps it there).
constexpr int16_t wellReach = 3;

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
    idMask_ = xcb_get_setup(connection_)->resource_id_mask;
    fixesEventBase_ = xcb_get_extension_data(connection_, &xcb_xfixes_id)->first_event;
    selection_ = atom("XdndSelection");
    property_ = atom("FERROVEL_DRAG_SELECTION");
    targets_ = atom("TARGETS");
    incr_ = atom("INCR");
    xdndAware_ = atom("XdndAware");
    xdndPosition_ = atom("XdndPosition");
    xdndStatus_ = atom("XdndStatus");
    xcb_xfixes_select_selection_input(connection_, root_, selection_,
                                      XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER);
    findPointerEvents();
    // Answered once the server watches the selection for us: a taking from here on is counted.
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
}

X11DragSelection::~X11DragSelection() {
    if (well_ != XCB_NONE)
        xcb_destroy_window(connection_, well_);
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
    Reply<xcb_input_xi_query_version_reply_t> version(xcb_input_xi_query_version_reply(
        connection_, xcb_input_xi_query_version(connection_, 2, 2), nullptr));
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
                      (watch ? XCB_INPUT_XI_EVENT_MASK_RAW_MOTION | XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_RELEASE
                             : 0))};
    xcb_input_xi_select_events(connection_, root_, 1, &events.head);
    xcb_flush(connection_);
    watchingPointer_ = watch;
    recentMotions_.clear();
}

void X11DragSelection::take(xcb_generic_event_t* event) {
    if (inputOpcode_ != 0 && (event->response_type & 0x7f) == XCB_GE_GENERIC &&
        reinterpret_cast<const xcb_ge_generic_event_t*>(event)->extension == inputOpcode_) {
        const auto type = reinterpret_cast<const xcb_ge_generic_event_t*>(event)->event_type;
        if (type == XCB_INPUT_RAW_MOTION && watchingPointer_) {
            const xcb_timestamp_t time = reinterpret_cast<const xcb_input_raw_motion_event_t*>(event)->time;
            if (recentMotions_.empty() || recentMotions_.front() != time)
                recentMotions_.push_front(time);
            if (recentMotions_.size() > recentMotionTimes)
                recentMotions_.pop_back();
        } else if (type == XCB_INPUT_RAW_BUTTON_PRESS && !watchingPointer_) {
            // A drag may begin: the motions are followed from here.
            watchPointer(true);
        } else if (type == XCB_INPUT_RAW_BUTTON_RELEASE && watchingPointer_) {
            // Any drag is over: its motions are no longer followed.
            watchPointer(false);
        }
    } else if ((event->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
        const auto* message = reinterpret_cast<const xcb_client_message_event_t*>(event);
        if (message->window == well_ && well_ != XCB_NONE && message->format == 32 &&
            message->type == xdndPosition_) {
            const xcb_window_t source = message->data.data32[0];
            wellVisit_ = {static_cast<int16_t>(message->data.data32[2] >> 16),
                          static_cast<int16_t>(message->data.data32[2] & 0xffff), source};
            // Nothing can be dropped here: the source goes on as over no target.
            xcb_client_message_event_t status{};
            status.response_type = XCB_CLIENT_MESSAGE;
            status.format = 32;
            status.window = source;
            status.type = xdndStatus_;
            status.data.data32[0] = well_;
            xcb_send_event(connection_, 0, source, XCB_EVENT_MASK_NO_EVENT,
                           reinterpret_cast<const char*>(&status));
            xcb_flush(connection_);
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

bool X11DragSelection::owned() {
    std::lock_guard guard(lock_);
    Reply<xcb_get_selection_owner_reply_t> owner(xcb_get_selection_owner_reply(
        connection_, xcb_get_selection_owner(connection_, selection_), nullptr));
    return owner && owner->owner != XCB_NONE;
}

bool X11DragSelection::sameClient(xcb_window_t a, xcb_window_t b) const {
    return (a & ~idMask_) == (b & ~idMask_);
}

bool X11DragSelection::awareWindow(xcb_window_t window) {
    Reply<xcb_get_property_reply_t> aware(xcb_get_property_reply(
        connection_, xcb_get_property(connection_, 0, window, xdndAware_, XCB_GET_PROPERTY_TYPE_ANY, 0, 0),
        nullptr));
    return aware && aware->type != XCB_NONE;
}

std::optional<X11DragSelection::Hover> X11DragSelection::hover() {
    Reply<xcb_query_pointer_reply_t> pointer(
        xcb_query_pointer_reply(connection_, xcb_query_pointer(connection_, root_), nullptr));
    if (!pointer || !pointer->same_screen)
        return std::nullopt;
    Hover at{pointer->root_x, pointer->root_y, XCB_NONE};
    // Down from the root through the windows that hold the pointer, to the first XdndAware one: the
    // window a drag source sends its messages to.
    xcb_window_t window = root_;
    for (int depth = 0; depth < maxTreeDepth; ++depth) {
        Reply<xcb_translate_coordinates_reply_t> inside(xcb_translate_coordinates_reply(
            connection_, xcb_translate_coordinates(connection_, root_, window, at.x, at.y), nullptr));
        if (!inside || inside->child == XCB_NONE || inside->child == well_)
            break;
        if (awareWindow(inside->child)) {
            at.target = inside->child;
            break;
        }
        window = inside->child;
    }
    return at;
}

bool X11DragSelection::enterWell(const Hover& at, xcb_window_t owner, Deadline deadline) {
    if (well_ == XCB_NONE) {
        well_ = xcb_generate_id(connection_);
        const uint32_t overrideRedirect = 1;
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, well_, root_, 0, 0, 2 * wellReach + 1,
                          2 * wellReach + 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT,
                          &overrideRedirect);
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, well_, xdndAware_, XCB_ATOM_ATOM, 32, 1,
                            &xdndVersion);
    }
    // Around the pointer as far as the nudge reaches, above every other window.
    const uint32_t place[] = {static_cast<uint32_t>(at.x - wellReach), static_cast<uint32_t>(at.y - wellReach),
                              XCB_STACK_MODE_ABOVE};
    xcb_configure_window(connection_, well_,
                         XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_STACK_MODE, place);
    xcb_map_window(connection_, well_);
    wellMapped_ = true;
    wellVisit_.reset();
    // A source looks for its target when it sees the pointer move: off diagonally, inside the well,
    // and back once the source has come. Not back at once: a toolkit that finds both moves queued
    // takes only the last, which is where the pointer was, and sees no move at all. A hand that holds
    // the drag against a screen edge undoes a move off the edge with its next report, within a
    // millisecond, sooner than a busy source reads its input; the move along the edge stays. So the
    // pointer is put back on the nudge whenever something moved it off, until the source comes.
    const auto nudgedX = static_cast<int16_t>(at.x >= wellReach ? at.x - wellReach : at.x + wellReach);
    const auto nudgedY = static_cast<int16_t>(at.y >= wellReach ? at.y - wellReach : at.y + wellReach);
    warpPointer(nudgedX, nudgedY);
    // The source's position in the well, not one it sent before the well moved here.
    const auto arrived = [&] {
        return wellVisit_ && wellVisit_->source == owner && std::abs(wellVisit_->x - at.x) <= wellReach &&
               std::abs(wellVisit_->y - at.y) <= wellReach;
    };
    while (!arrived() && !xcb_connection_has_error(connection_)) {
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection_))
            take(event);
        if (arrived())
            break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        if (const auto now = pointerAt(); now && (now->first != nudgedX || now->second != nudgedY))
            warpPointer(nudgedX, nudgedY);
        // The look's round trip may have brought the source's position in already.
        if (xcb_generic_event_t* event = xcb_poll_for_queued_event(connection_)) {
            take(event);
            continue;
        }
        pollfd fd{xcb_get_file_descriptor(connection_), POLLIN, 0};
        (void)::poll(&fd, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, wellNudgeCheckMillis)));
    }
    // Back on each axis the nudge still holds; one that something else moved since is left alone.
    if (const auto now = pointerAt()) {
        const int16_t x = now->first == nudgedX ? at.x : now->first;
        const int16_t y = now->second == nudgedY ? at.y : now->second;
        if (x != now->first || y != now->second)
            warpPointer(x, y);
    }
    if (!arrived())
        return false;
    wellEnteredAt_ = at;
    wellEnteredTaking_ = lastTaken_;
    return true;
}

std::optional<std::pair<int16_t, int16_t>> X11DragSelection::pointerAt() {
    Reply<xcb_query_pointer_reply_t> pointer(
        xcb_query_pointer_reply(connection_, xcb_query_pointer(connection_, root_), nullptr));
    if (!pointer || !pointer->same_screen)
        return std::nullopt;
    return std::pair{pointer->root_x, pointer->root_y};
}

void X11DragSelection::warpPointer(int16_t x, int16_t y) {
    xcb_warp_pointer(connection_, XCB_NONE, root_, 0, 0, 0, 0, x, y);
    xcb_flush(connection_);
}

void X11DragSelection::leaveWell() {
    if (!wellMapped_)
        return;
    xcb_unmap_window(connection_, well_);
    // Gone from the screen once the read returns.
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    wellMapped_ = false;
}

XcbSelectionAnswer X11DragSelection::ask(const Asker& asker, xcb_atom_t target, Deadline deadline) {
    return convertSelection(connection_,
                            {asker.parent, selection_, target, property_, incr_, asker.time, maxContentBytes},
                            deadline, [this](xcb_generic_event_t* event) { take(event); });
}

std::vector<std::optional<XcbConvertedSelection>> X11DragSelection::read(
    const std::vector<xcb_atom_t>& targets, uint64_t timeoutNanos, bool useWell) {
    const Deadline deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(timeoutNanos);
    std::vector<std::optional<XcbConvertedSelection>> answers(targets.size());
    if (xcb_connection_has_error(connection_))
        return answers;
    catchUp();
    Reply<xcb_get_selection_owner_reply_t> selectionOwner(xcb_get_selection_owner_reply(
        connection_, xcb_get_selection_owner(connection_, selection_), nullptr));
    if (!selectionOwner || selectionOwner->owner == XCB_NONE)
        return answers;
    const xcb_window_t owner = selectionOwner->owner;
    const std::optional<Hover> at = hover();

    // The ways of asking, the likeliest first. The source still takes the well for its target when
    // the pointer has not moved since it entered it during this drag.
    const bool inWell = wellEnteredAt_ && at && wellEnteredAt_->x == at->x && wellEnteredAt_->y == at->y &&
                        owner == lastOwner_ && wellEnteredTaking_ == lastTaken_ && !at->target;
    std::vector<Asker> askers;
    const auto add = [&](Asker asker) {
        if (asker.parent != XCB_NONE && std::find(askers.begin(), askers.end(), asker) == askers.end())
            askers.push_back(asker);
    };
    if (inWell)
        add({well_, XCB_CURRENT_TIME});
    if (at)
        add({at->target, XCB_CURRENT_TIME});
    add({root_, XCB_CURRENT_TIME});
    if (owner == lastOwner_) {
        add({root_, lastTaken_});
        if (lastAnswered_ != XCB_CURRENT_TIME)
            add({root_, lastAnswered_});
        for (const xcb_timestamp_t motion : recentMotions_)
            if (motion > lastTaken_)
                add({root_, motion});
    }

    std::optional<Asker> way;  // the one the owner answered, kept for the other targets
    bool wellTried = false;
    for (size_t i = 0; i < targets.size(); ++i) {
        XcbSelectionAnswer answer;
        if (way) {
            answer = ask(*way, targets[i], deadline);
        } else {
            std::optional<Asker> asked;
            for (const Asker& asker : askers) {
                asked = asker;
                answer = ask(asker, targets[i], deadline);
                if (answer.outcome != XcbSelectionOutcome::refused)
                    break;
            }
            if (answer.outcome == XcbSelectionOutcome::refused && useWell && !wellTried && at &&
                (!at->target || sameClient(at->target, owner))) {
                wellTried = true;
                if (enterWell(*at, owner, deadline)) {
                    asked = Asker{well_, XCB_CURRENT_TIME};
                    askers.insert(askers.begin(), *asked);
                    answer = ask(*asked, targets[i], deadline);
                }
            }
            if (answer.outcome == XcbSelectionOutcome::converted) {
                way = asked;
                if (asked && asked->parent == root_ && asked->time != XCB_CURRENT_TIME && owner == lastOwner_)
                    lastAnswered_ = asked->time;
            }
        }
        if (answer.outcome == XcbSelectionOutcome::unanswered)
            break;
        answers[i] = std::move(answer.value);
    }
    leaveWell();
    return answers;
}

std::vector<std::string> X11DragSelection::types(uint64_t timeoutNanos) {
    std::lock_guard guard(lock_);
    // No source that lists no targets lists them to its drop target: the well is not needed.
    const auto converted = std::move(read({targets_}, timeoutNanos, false).front());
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
    return std::move(contentsOfEach({type}, timeoutNanos).front());
}

std::vector<std::optional<std::vector<uint8_t>>> X11DragSelection::contentsOfEach(
    const std::vector<std::string>& types, uint64_t timeoutNanos) {
    return readEach(types, timeoutNanos, true);
}

std::vector<std::optional<std::vector<uint8_t>>> X11DragSelection::contentsOfEachInPlace(
    const std::vector<std::string>& types, uint64_t timeoutNanos) {
    return readEach(types, timeoutNanos, false);
}

std::vector<std::optional<std::vector<uint8_t>>> X11DragSelection::readEach(
    const std::vector<std::string>& types, uint64_t timeoutNanos, bool useWell) {
    std::lock_guard guard(lock_);
    std::vector<xcb_atom_t> targets;
    for (const auto& type : types)
        targets.push_back(atom(type));
    auto converted = read(targets, timeoutNanos, useWell);
    std::vector<std::optional<std::vector<uint8_t>>> answers(types.size());
    for (size_t i = 0; i < converted.size(); ++i)
        if (converted[i] && converted[i]->format == 8)
            answers[i] = std::move(converted[i]->bytes);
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
