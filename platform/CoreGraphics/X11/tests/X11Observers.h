// Watches an X server from outside the system under test: a raw listener sees every device's input
// on the root whatever grabs hold (what a second capture would see), and keysyms names the keys an
// application window received.
#pragma once
#include <poll.h>
#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace ferrovel::x11test {

class RawListener {
public:
    explicit RawListener(const std::string& display) : connection_(xcb_connect(display.c_str(), nullptr)) {
        if (xcb_connection_has_error(connection_))
            return;
        const auto* xi = xcb_get_extension_data(connection_, &xcb_input_id);
        if (!xi || !xi->present)
            return;
        xiOpcode_ = xi->major_opcode;
        std::free(xcb_input_xi_query_version_reply(connection_, xcb_input_xi_query_version(connection_, 2, 2),
                                                   nullptr));
        struct {
            xcb_input_event_mask_t head;
            uint32_t mask;
        } raw{{XCB_INPUT_DEVICE_ALL_MASTER, 1},
              XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_KEY_RELEASE |
                  XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_RELEASE |
                  XCB_INPUT_XI_EVENT_MASK_RAW_MOTION};
        auto* error = xcb_request_check(
            connection_,
            xcb_input_xi_select_events_checked(
                connection_, xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root, 1, &raw.head));
        ready_ = error == nullptr;
        std::free(error);
    }
    ~RawListener() { xcb_disconnect(connection_); }
    RawListener(const RawListener&) = delete;
    RawListener& operator=(const RawListener&) = delete;

    bool ready() const { return ready_; }

    // Counts of raw events by XInput event type (XCB_INPUT_RAW_MOTION, ...) read so far.
    std::map<uint16_t, size_t> counts() {
        drain();
        return counts_;
    }
    // Waits for the next raw event of the type, up to the bound; false when none came.
    bool waitFor(uint16_t type, std::chrono::microseconds bound = std::chrono::seconds(5)) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        const size_t before = counts_[type];
        while (true) {
            drain();
            if (counts_[type] > before)
                return true;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() < 0)
                return false;
            pollfd p{xcb_get_file_descriptor(connection_), POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(left.count()) + 1);
        }
    }

private:
    void drain() {
        while (auto* e = xcb_poll_for_event(connection_)) {
            if ((e->response_type & 0x7f) == XCB_GE_GENERIC) {
                const auto* ge = reinterpret_cast<xcb_ge_generic_event_t*>(e);
                if (ge->extension == xiOpcode_)
                    ++counts_[ge->event_type];
            }
            std::free(e);
        }
    }

    xcb_connection_t* connection_;
    uint8_t xiOpcode_ = 0;
    bool ready_ = false;
    std::map<uint16_t, size_t> counts_;
};

// The unshifted keysym of each keycode in the server's keyboard mapping (0 for none).
inline std::vector<uint32_t> keysyms(xcb_connection_t* c, const std::vector<uint8_t>& keycodes) {
    const auto* setup = xcb_get_setup(c);
    const uint8_t first = setup->min_keycode;
    const uint8_t count = static_cast<uint8_t>(setup->max_keycode - first + 1);
    auto* mapping = xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, first, count), nullptr);
    std::vector<uint32_t> result;
    for (const uint8_t code : keycodes) {
        uint32_t sym = 0;
        if (mapping && code >= first && code - first < count) {
            const auto* syms = xcb_get_keyboard_mapping_keysyms(mapping);
            sym = syms[(code - first) * mapping->keysyms_per_keycode];
        }
        result.push_back(sym);
    }
    std::free(mapping);
    return result;
}

}  // namespace ferrovel::x11test
