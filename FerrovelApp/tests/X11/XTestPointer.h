// The pointer as a desktop automation tool plays it: XTest core input, motion to absolute places.
#pragma once
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace ferrovel::x11test {

class XTestPointer {
public:
    explicit XTestPointer(const std::string& display) : connection_(xcb_connect(display.c_str(), nullptr)) {
        if (!xcb_connection_has_error(connection_))
            root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
    }
    ~XTestPointer() { xcb_disconnect(connection_); }
    XTestPointer(const XTestPointer&) = delete;
    XTestPointer& operator=(const XTestPointer&) = delete;

    bool ready() const { return xcb_connection_has_error(connection_) == 0; }
    void moveTo(int16_t x, int16_t y) {
        at_ = {x, y};
        fake(XCB_MOTION_NOTIFY, 0, x, y);
    }
    void moveBy(int16_t dx, int16_t dy) { moveTo(at_.x + dx, at_.y + dy); }
    void button(bool down) { fake(down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, 1); }
    // Presses at one place, moves in eight steps to the other and releases there, as a hand selects.
    void drag(int16_t fromX, int16_t fromY, int16_t toX, int16_t toY) {
        moveTo(fromX, fromY);
        button(true);
        for (int step = 1; step <= 8; ++step)
            moveTo(static_cast<int16_t>(fromX + (toX - fromX) * step / 8),
                   static_cast<int16_t>(fromY + (toY - fromY) * step / 8));
        button(false);
    }
    xcb_point_t at() const { return at_; }

private:
    void fake(uint8_t type, uint8_t detail, int16_t x = 0, int16_t y = 0) {
        xcb_test_fake_input(connection_, type, detail, XCB_CURRENT_TIME,
                            type == XCB_MOTION_NOTIFY ? root_ : XCB_NONE, x, y, 0);
        std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    }

    xcb_connection_t* connection_;
    xcb_window_t root_ = XCB_NONE;
    xcb_point_t at_{0, 0};
};

}  // namespace ferrovel::x11test
