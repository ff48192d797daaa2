// ferrovel-test-greeter: the login window of the greeter tests. One window over the whole screen
// holding a user-name field: it takes the keyboard focus, turns the key presses it receives into text
// through the server's keyboard map (Backspace takes the last character away) and keeps the field's
// text in the UTF-8 property FERROVEL_GREETER_USER_NAME of its window, where a test reads it back.
// The property appears once the window is mapped and focused: from then on it is ready for typing.
// Ends when its display goes away.
#include <xcb/xcb.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdlib>
#include <string>

namespace {

xcb_atom_t internedAtom(xcb_connection_t* c, const char* name) {
    auto* reply = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::char_traits<char>::length(name)), name), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return atom;
}

// Removes the last UTF-8 character.
void eraseLastCharacter(std::string& text) {
    while (!text.empty()) {
        const auto byte = static_cast<unsigned char>(text.back());
        text.pop_back();
        if ((byte & 0xC0) != 0x80)
            return;
    }
}

}  // namespace

int main() {
    int screenNumber = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(c))
        return 1;
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screenNumber && screens.rem; ++i)
        xcb_screen_next(&screens);
    const xcb_screen_t* screen = screens.data;

    // The keyboard map, read as any client reads it.
    xkb_x11_setup_xkb_extension(c, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr, nullptr);
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    const int32_t keyboard = xkb_x11_get_core_keyboard_device_id(c);
    xkb_keymap* keymap = context && keyboard >= 0 ? xkb_x11_keymap_new_from_device(
                                                        context, c, keyboard, XKB_KEYMAP_COMPILE_NO_FLAGS)
                                                  : nullptr;
    xkb_state* state = keymap ? xkb_x11_state_new_from_device(keymap, c, keyboard) : nullptr;
    if (!state)
        return 1;

    const xcb_window_t window = xcb_generate_id(c);
    const uint32_t values[] = {screen->white_pixel, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE |
                                                        XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, screen->width_in_pixels,
                      screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
    const xcb_atom_t field = internedAtom(c, "FERROVEL_GREETER_USER_NAME");
    const xcb_atom_t utf8 = internedAtom(c, "UTF8_STRING");
    xcb_map_window(c, window);
    xcb_flush(c);

    std::string text;
    const auto publish = [&] {
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, field, utf8, 8,
                            static_cast<uint32_t>(text.size()), text.data());
        xcb_flush(c);
    };
    while (xcb_generic_event_t* event = xcb_wait_for_event(c)) {
        switch (event->response_type & 0x7F) {
            case XCB_MAP_NOTIFY:
                xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
                publish();
                break;
            case XCB_KEY_PRESS: {
                const auto* press = reinterpret_cast<const xcb_key_press_event_t*>(event);
                const xkb_keycode_t code = press->detail;
                if (xkb_state_key_get_one_sym(state, code) == XKB_KEY_BackSpace) {
                    eraseLastCharacter(text);
                } else {
                    char typed[16] = {};
                    const int length = xkb_state_key_get_utf8(state, code, typed, sizeof typed);
                    // Printable text only: control characters (Return, Tab, Escape) stay out of the field.
                    if (length > 0 && static_cast<size_t>(length) < sizeof typed &&
                        static_cast<unsigned char>(typed[0]) >= 0x20 && typed[0] != 0x7F)
                        text.append(typed, static_cast<size_t>(length));
                }
                xkb_state_update_key(state, code, XKB_KEY_DOWN);
                publish();
                break;
            }
            case XCB_KEY_RELEASE:
                xkb_state_update_key(state, reinterpret_cast<const xcb_key_release_event_t*>(event)->detail,
                                     XKB_KEY_UP);
                break;
            default:
                break;
        }
        std::free(event);
    }
    xkb_state_unref(state);
    xkb_keymap_unref(keymap);
    xkb_context_unref(context);
    xcb_disconnect(c);
    return 0;
}
