// Counts the changes of a selection's owner on a display, as another program watching the clipboard
// sees them, over an X connection of its own. Used from one thread.
#pragma once
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace ferrovel::x11test {

class SelectionOwnerWatcher {
public:
    explicit SelectionOwnerWatcher(const std::string& display, const std::string& selection = "CLIPBOARD") {
        connection_ = xcb_connect(display.c_str(), nullptr);
        if (xcb_connection_has_error(connection_))
            return;
        const xcb_query_extension_reply_t* extension = xcb_get_extension_data(connection_, &xcb_xfixes_id);
        if (!extension || !extension->present)
            return;
        firstEvent_ = extension->first_event;
        std::free(xcb_xfixes_query_version_reply(connection_, xcb_xfixes_query_version(connection_, 5, 0),
                                                 nullptr));
        auto* atom = xcb_intern_atom_reply(
            connection_,
            xcb_intern_atom(connection_, 0, static_cast<uint16_t>(selection.size()), selection.c_str()),
            nullptr);
        if (!atom)
            return;
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
        xcb_xfixes_select_selection_input(connection_, root, atom->atom,
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                              XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                              XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
        std::free(atom);
        watching_ = true;
        (void)changes();
    }
    ~SelectionOwnerWatcher() {
        if (connection_)
            xcb_disconnect(connection_);
    }
    SelectionOwnerWatcher(const SelectionOwnerWatcher&) = delete;
    SelectionOwnerWatcher& operator=(const SelectionOwnerWatcher&) = delete;

    bool watching() const { return watching_; }

    // The owner changes the server made before this call, since the last call: a round trip brings
    // every notice sent before it.
    int changes() {
        if (!watching_)
            return 0;
        std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
        int counted = 0;
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
            if ((event->response_type & 0x7f) == firstEvent_ + XCB_XFIXES_SELECTION_NOTIFY)
                ++counted;
            std::free(event);
        }
        return counted;
    }

private:
    xcb_connection_t* connection_ = nullptr;
    uint8_t firstEvent_ = 0;
    bool watching_ = false;
};

}  // namespace ferrovel::x11test
