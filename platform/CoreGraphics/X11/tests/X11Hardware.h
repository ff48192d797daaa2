// Plays the keyboard and pointer of an Xvfb server, and watches it as an ordinary application would.
// "Hardware" goes through XTest device requests naming the server's own core devices, so it comes
// from other source devices than the XTEST slaves an event system posts through.
#pragma once
#include <poll.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>
#include <xcb/xinput.h>
#include <xcb/xtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <sys/uio.h>
#include <vector>

#include "platform/CoreGraphics/KeyCodeMap.h"

namespace ferrovel::x11test {

using platform::KeyCodeMap;

class X11Hardware {
public:
    explicit X11Hardware(const std::string& display) : connection_(xcb_connect(display.c_str(), nullptr)) {
        if (xcb_connection_has_error(connection_))
            return;
        root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
        const auto* xi = xcb_get_extension_data(connection_, &xcb_input_id);
        xiEventBase_ = xi->first_event;
        std::free(xcb_input_xi_query_version_reply(connection_, xcb_input_xi_query_version(connection_, 2, 2),
                                                   nullptr));
        auto* devices = xcb_input_xi_query_device_reply(
            connection_, xcb_input_xi_query_device(connection_, XCB_INPUT_DEVICE_ALL), nullptr);
        for (auto it = xcb_input_xi_query_device_infos_iterator(devices); it.rem; xcb_input_xi_device_info_next(&it)) {
            const std::string name(xcb_input_xi_device_info_name(it.data),
                                   xcb_input_xi_device_info_name_length(it.data));
            if (name.find("XTEST") != std::string::npos)
                continue;
            if (it.data->type == XCB_INPUT_DEVICE_TYPE_SLAVE_KEYBOARD && keyboard_ == 0)
                keyboard_ = static_cast<uint8_t>(it.data->deviceid);
            if (it.data->type == XCB_INPUT_DEVICE_TYPE_SLAVE_POINTER && pointer_ == 0)
                pointer_ = static_cast<uint8_t>(it.data->deviceid);
        }
        std::free(devices);
        // Deltas arrive as played: no acceleration.
        xcb_change_pointer_control(connection_, 1, 1, 0, 1, 1);
        roundTrip();
    }
    ~X11Hardware() { xcb_disconnect(connection_); }
    X11Hardware(const X11Hardware&) = delete;
    X11Hardware& operator=(const X11Hardware&) = delete;

    bool ready() const { return xcb_connection_has_error(connection_) == 0 && keyboard_ != 0 && pointer_ != 0; }
    uint8_t keyboardDevice() const { return keyboard_; }
    uint8_t pointerDevice() const { return pointer_; }

    void key(uint16_t virtualKey, bool down) {
        const auto evdev = KeyCodeMap::evdevForVirtualKey(virtualKey);
        const auto keycode = evdev ? KeyCodeMap::xKeycodeForEvdev(*evdev) : std::nullopt;
        if (!keycode)
            return;
        // A key cannot go down twice: a keyboard lets it up in between.
        if (down && held_.count(virtualKey))
            send({deviceEvent(2, *keycode, keyboard_)});
        send({deviceEvent(down ? 1 : 2, *keycode, keyboard_)});
        if (virtualKey == platform::VirtualKey::capsLock && down)
            capsLock_ = !capsLock_;
        if (down)
            held_.insert(virtualKey);
        else
            held_.erase(virtualKey);
    }
    // Presses and releases modifiers until the held ones give these flags.
    void alignModifiers(uint64_t flags) {
        for (const auto& press : KeyCodeMap::alignModifiers(held_, capsLock_, flags))
            key(press.virtualKey, press.down);
    }
    void button(uint32_t xButton, bool down) { send({deviceEvent(down ? 3 : 4, uint8_t(xButton), pointer_)}); }
    void moveBy(int32_t dx, int32_t dy) {
        auto motion = deviceEvent(5, 1, pointer_);  // detail 1: relative
        std::array<uint8_t, 32> valuators{};
        valuators[0] = xiEventBase_;  // DeviceValuator
        valuators[1] = pointer_;
        valuators[6] = 2;  // two valuators from the first
        std::memcpy(&valuators[8], &dx, 4);
        std::memcpy(&valuators[12], &dy, 4);
        send({motion, valuators});
    }
    void roundTrip() {
        std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    }
    xcb_connection_t* connection() const { return connection_; }

private:
    std::array<uint8_t, 32> deviceEvent(uint8_t offset, uint8_t detail, uint8_t device) const {
        std::array<uint8_t, 32> e{};
        e[0] = static_cast<uint8_t>(xiEventBase_ + offset);
        e[1] = detail;
        e[31] = device;
        return e;
    }
    void send(const std::vector<std::array<uint8_t, 32>>& events) {
        std::vector<uint8_t> body(4);
        for (const auto& e : events)
            body.insert(body.end(), e.begin(), e.end());
        iovec parts[4] = {};
        parts[2].iov_base = body.data();
        parts[2].iov_len = body.size();
        xcb_protocol_request_t request{1, &xcb_test_id, XCB_TEST_FAKE_INPUT, 1};
        xcb_send_request(connection_, 0, parts + 2, &request);
        xcb_flush(connection_);
    }

    xcb_connection_t* connection_;
    xcb_window_t root_ = XCB_NONE;
    uint8_t xiEventBase_ = 0;
    uint8_t keyboard_ = 0, pointer_ = 0;
    std::set<uint16_t> held_;
    bool capsLock_ = false;
};

// An application's window over the whole screen, with the keyboard focus: counts the core events it
// receives.
class AppWindow {
public:
    explicit AppWindow(const std::string& display) : connection_(xcb_connect(display.c_str(), nullptr)) {
        if (xcb_connection_has_error(connection_))
            return;
        auto* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        window_ = xcb_generate_id(connection_);
        const uint32_t mask = XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE |
                              XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                              XCB_EVENT_MASK_POINTER_MOTION | XCB_EVENT_MASK_STRUCTURE_NOTIFY |
                              XCB_EVENT_MASK_FOCUS_CHANGE;
        const uint32_t values[] = {mask};
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, screen->width_in_pixels,
                          screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                          XCB_CW_EVENT_MASK, values);
        xcb_map_window(connection_, window_);
        xcb_set_input_focus(connection_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
        std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
        drain();
        counts_.clear();
        keycodes_.clear();
    }
    ~AppWindow() { xcb_disconnect(connection_); }

    // What arrived so far, after a round trip so that everything sent before this call is in.
    std::map<uint8_t, size_t> counts() {
        std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
        drain();
        return counts_;
    }
    size_t count(uint8_t type) { return counts()[type]; }
    // Whether another client holds the keyboard now (the window lost its focus to a grab).
    bool keyboardGrabbedAway() {
        counts();
        return grabbedAway_;
    }
    std::vector<uint8_t> pressedKeycodes() {
        counts();
        return keycodes_;
    }
    std::vector<uint8_t> pressedButtons() {
        counts();
        return buttons_;
    }
    // From now on every device's raw key releases, which reach the window's client whatever grabs
    // hold, join the record of what happens to the window, in the order the server sent them.
    bool watchRawKeyReleases() {
        const auto* xi = xcb_get_extension_data(connection_, &xcb_input_id);
        if (!xi || !xi->present)
            return false;
        xiOpcode_ = xi->major_opcode;
        std::free(xcb_input_xi_query_version_reply(connection_, xcb_input_xi_query_version(connection_, 2, 2),
                                                   nullptr));
        struct {
            xcb_input_event_mask_t head;
            uint32_t mask;
        } raw{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, XCB_INPUT_XI_EVENT_MASK_RAW_KEY_RELEASE};
        auto* error = xcb_request_check(
            connection_, xcb_input_xi_select_events_checked(
                             connection_, xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root, 1,
                             &raw.head));
        std::free(error);
        return error == nullptr;
    }
    enum class Happening { keyPress, keyRelease, focusAwayToGrab, focusBackFromGrab, rawKeyRelease };
    // What happened, in order, since the window was made or reset: its key events, the focus going to
    // a grab and coming back from it, and (once watched) raw key releases.
    std::vector<Happening> happenings() {
        counts();
        return happenings_;
    }
    // Waits up to the bound for a condition on the counts.
    bool waitFor(const std::function<bool(std::map<uint8_t, size_t>&)>& done,
                 std::chrono::milliseconds bound = std::chrono::seconds(5)) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (true) {
            auto now = counts();
            if (done(now))
                return true;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            pollfd p{xcb_get_file_descriptor(connection_), POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 50)));
        }
    }
    void reset() {
        counts();
        counts_.clear();
        keycodes_.clear();
        buttons_.clear();
        happenings_.clear();
    }

private:
    void drain() {
        while (auto* e = xcb_poll_for_event(connection_)) {
            const uint8_t type = e->response_type & 0x7f;
            ++counts_[type];
            if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE)
                happenings_.push_back(type == XCB_KEY_PRESS ? Happening::keyPress : Happening::keyRelease);
            if (type == XCB_GE_GENERIC && xiOpcode_ != 0 &&
                reinterpret_cast<xcb_ge_generic_event_t*>(e)->extension == xiOpcode_ &&
                reinterpret_cast<xcb_ge_generic_event_t*>(e)->event_type == XCB_INPUT_RAW_KEY_RELEASE)
                happenings_.push_back(Happening::rawKeyRelease);
            if (type == XCB_KEY_PRESS)
                keycodes_.push_back(reinterpret_cast<xcb_key_press_event_t*>(e)->detail);
            if (type == XCB_BUTTON_PRESS)
                buttons_.push_back(reinterpret_cast<xcb_button_press_event_t*>(e)->detail);
            if (type == XCB_FOCUS_OUT && reinterpret_cast<xcb_focus_out_event_t*>(e)->mode == XCB_NOTIFY_MODE_GRAB) {
                grabbedAway_ = true;
                happenings_.push_back(Happening::focusAwayToGrab);
            }
            if (type == XCB_FOCUS_IN && reinterpret_cast<xcb_focus_in_event_t*>(e)->mode == XCB_NOTIFY_MODE_UNGRAB) {
                grabbedAway_ = false;
                happenings_.push_back(Happening::focusBackFromGrab);
            }
            std::free(e);
        }
    }
    xcb_connection_t* connection_;
    xcb_window_t window_ = XCB_NONE;
    std::map<uint8_t, size_t> counts_;
    std::vector<uint8_t> keycodes_;
    std::vector<uint8_t> buttons_;
    bool grabbedAway_ = false;
    uint8_t xiOpcode_ = 0;
    std::vector<Happening> happenings_;
};

}  // namespace ferrovel::x11test
