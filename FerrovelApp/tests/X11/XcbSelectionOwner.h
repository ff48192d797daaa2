/*
 * Takes a selection on an X display with a small unmapped window and answers conversion requests
 * from a background thread. The constructor finishes its setup before that thread starts; from
 * then on the thread takes the connection's events and either answers a request or, while
 * answering_ is false, parks it in held_. answerHeld() sends the parked answers from the caller's
 * thread, so heldLock_ guards answering_ and held_, while the target lists stay unchanged after
 * construction. The destructor wakes the thread through an eventfd and joins it before the
 * connection is closed.
 */
#pragma once
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ferrovel::x11test {

// Owns a selection of a display (CLIPBOARD unless told) and answers requests for several targets at
// once, as a program that copies rich text does (xclip offers one target per run). Serves from a
// thread of its own until destroyed.
class XcbSelectionOwner {
public:
    using Targets = std::vector<std::pair<std::string, std::string>>;  // target name, bytes
    struct Options {
        std::string selection = "CLIPBOARD";
        uint32_t pid = 0;     // when set, the owner window names this process (_NET_WM_PID)
        bool answers = true;  // false: requests are taken and never answered
    };

    XcbSelectionOwner(const std::string& display, Targets targets)
        : XcbSelectionOwner(display, std::move(targets), Options{}) {}
    XcbSelectionOwner(const std::string& display, Targets targets, Options options)
        : targets_(std::move(targets)), options_(std::move(options)), answering_(options_.answers) {
        connection_ = xcb_connect(display.c_str(), nullptr);
        // On a failed connection no thread is started and owning() stays false, so callers check
        // owning() before they rely on the selection.
        if (xcb_connection_has_error(connection_))
            return;
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        window_ = xcb_generate_id(connection_);
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, screen->root_visual, 0, nullptr);
        clipboard_ = atom(options_.selection);
        if (options_.pid != 0)
            xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, atom("_NET_WM_PID"),
                                XCB_ATOM_CARDINAL, 32, 1, &options_.pid);
        targetsAtom_ = atom("TARGETS");
        // atoms_ runs parallel to targets_: answer() finds an atom at index i and sends the bytes
        // of targets_[i].
        for (const auto& [name, bytes] : targets_)
            atoms_.push_back(atom(name));
        xcb_set_selection_owner(connection_, window_, clipboard_, XCB_CURRENT_TIME);
        // Setting the owner has no reply of its own, so the owner is read back to learn whether it
        // took effect.
        auto* owner = xcb_get_selection_owner_reply(
            connection_, xcb_get_selection_owner(connection_, clipboard_), nullptr);
        owning_ = owner && owner->owner == window_;
        std::free(owner);
        stop_ = ::eventfd(0, EFD_CLOEXEC);
        thread_ = std::thread([this] { serve(); });
    }
    ~XcbSelectionOwner() {
        // The thread is not joinable when the connection failed. Otherwise the write makes the
        // eventfd readable, which ends the poll() in serve(); without it the join would wait for
        // good.
        if (thread_.joinable()) {
            const uint64_t one = 1;
            (void)::write(stop_, &one, sizeof one);
            thread_.join();
        }
        if (stop_ >= 0)
            ::close(stop_);
        xcb_disconnect(connection_);
    }
    XcbSelectionOwner(const XcbSelectionOwner&) = delete;
    XcbSelectionOwner& operator=(const XcbSelectionOwner&) = delete;

    bool owning() const { return owning_; }
    // How many requests are being held unanswered.
    size_t heldCount() {
        std::lock_guard guard(heldLock_);
        return held_.size();
    }
    // Answers the requests held so far, late, and every later one at once.
    void answerHeld() {
        std::vector<xcb_selection_request_event_t> held;
        {
            // Both changes happen under one lock. A request the thread handles before this is in
            // held_ and gets swapped out; one handled after it sees answering_ true. None can be
            // parked once the list has been taken.
            std::lock_guard guard(heldLock_);
            answering_ = true;
            held.swap(held_);
        }
        // Answered in order of arrival and outside the lock, so the thread may answer a newer
        // request in between.
        for (const auto& request : held)
            answer(request);
    }
    // Whether this window still owns the selection, asked of the server now.
    bool ownsNow() {
        auto* owner = xcb_get_selection_owner_reply(
            connection_, xcb_get_selection_owner(connection_, clipboard_), nullptr);
        const bool owns = owner && owner->owner == window_;
        std::free(owner);
        return owns;
    }

    // The server's time now, in milliseconds: a property change on a window of our own comes back
    // with it. Kept apart from the owner's connection, whose events its thread consumes.
    static uint32_t serverTime(const std::string& display) {
        // Returns 0 when the display cannot be reached or the connection breaks before the notice
        // arrives.
        xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
        uint32_t time = 0;
        if (!xcb_connection_has_error(c)) {
            const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
            const xcb_window_t window = xcb_generate_id(c);
            const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
            xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0,
                              XCB_WINDOW_CLASS_INPUT_ONLY, screen->root_visual, XCB_CW_EVENT_MASK, &mask);
            // Replacing a property with zero bytes still counts as a change, so the server sends
            // the notice with its time.
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, 0,
                                nullptr);
            // Waiting for an event does not send buffered requests, so without the flush the loop
            // could wait for a notice whose cause never left.
            xcb_flush(c);
            while (xcb_generic_event_t* event = xcb_wait_for_event(c)) {
                const bool property = (event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY;
                if (property)
                    time = reinterpret_cast<xcb_property_notify_event_t*>(event)->time;
                std::free(event);
                if (property)
                    break;
            }
        }
        xcb_disconnect(c);
        return time;
    }

private:
    // Creates the atom when the server does not know the name yet; gives XCB_ATOM_NONE when no
    // reply comes.
    xcb_atom_t atom(const std::string& name) {
        auto* reply = xcb_intern_atom_reply(
            connection_, xcb_intern_atom(connection_, 0, static_cast<uint16_t>(name.size()), name.c_str()),
            nullptr);
        const xcb_atom_t value = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
        std::free(reply);
        return value;
    }

    void serve() {
        pollfd fds[2] = {{xcb_get_file_descriptor(connection_), POLLIN, 0}, {stop_, POLLIN, 0}};
        for (;;) {
            // The queue is emptied before sleeping: events that xcb already read from the socket
            // along with a reply during construction would not make poll() report anything.
            while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
                // The mask drops the top bit, which X sets on events sent by another client.
                if ((event->response_type & 0x7f) == XCB_SELECTION_REQUEST) {
                    const auto& request = *reinterpret_cast<xcb_selection_request_event_t*>(event);
                    // The lock covers the choice and the parking but not the answer itself.
                    // `request` points into `event`, so held_ stores a copy before the event is
                    // freed.
                    std::unique_lock guard(heldLock_);
                    if (answering_) {
                        guard.unlock();
                        answer(request);
                    } else {
                        held_.push_back(request);
                    }
                }
                std::free(event);
            }
            if (xcb_connection_has_error(connection_))
                return;
            if (::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN))
                return;
        }
    }

    void answer(const xcb_selection_request_event_t& request) {
        xcb_atom_t property = request.property;
        // Old clients may name no property; by convention the target's atom then serves as the
        // property name.
        if (property == XCB_ATOM_NONE)
            property = request.target;
        if (request.target == targetsAtom_) {
            // TARGETS lists itself first, so an owner of two targets answers with three atoms.
            std::vector<xcb_atom_t> list{targetsAtom_};
            list.insert(list.end(), atoms_.begin(), atoms_.end());
            xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, request.requestor, property,
                                XCB_ATOM_ATOM, 32, static_cast<uint32_t>(list.size()), list.data());
        } else {
            bool found = false;
            // The loop does not stop at the first match: if a target name is given twice, the
            // later bytes replace the earlier ones. Empty bytes still count as found and give an
            // empty property.
            for (size_t i = 0; i < atoms_.size(); ++i)
                if (atoms_[i] == request.target) {
                    const auto& bytes = targets_[i].second;
                    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, request.requestor, property,
                                        request.target, 8, static_cast<uint32_t>(bytes.size()), bytes.data());
                    found = true;
                }
            // A notice with no property tells the requestor that the conversion was refused;
            // otherwise it would keep waiting.
            if (!found)
                property = XCB_ATOM_NONE;
        }
        xcb_selection_notify_event_t notify{};
        notify.response_type = XCB_SELECTION_NOTIFY;
        notify.time = request.time;
        notify.requestor = request.requestor;
        notify.selection = request.selection;
        notify.target = request.target;
        notify.property = property;
        // The data is already in the property when this notice goes out, as the requestor reads it
        // on receipt. An empty event mask directs the event to the client that created the
        // requestor window.
        xcb_send_event(connection_, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT,
                       reinterpret_cast<const char*>(&notify));
        // The thread goes back to poll() after this, which sends nothing, so the answer has to be
        // pushed out here.
        xcb_flush(connection_);
    }

    Targets targets_;
    // Has to stay declared before answering_, whose initial value is read from it.
    Options options_;
    xcb_connection_t* connection_ = nullptr;
    xcb_window_t window_ = 0;
    xcb_atom_t clipboard_ = XCB_ATOM_NONE;
    xcb_atom_t targetsAtom_ = XCB_ATOM_NONE;
    std::vector<xcb_atom_t> atoms_;
    bool owning_ = false;
    std::mutex heldLock_;
    bool answering_ = true;
    std::vector<xcb_selection_request_event_t> held_;
    int stop_ = -1;
    std::thread thread_;
};

}  // namespace ferrovel::x11test
