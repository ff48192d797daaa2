#include "platform/CoreGraphics/X11/X11EventSystem.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/dpms.h>
#include <xcb/screensaver.h>
#include <xcb/xinput.h>
#include <xcb/xtest.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <map>

#include "platform/CoreGraphics/X11/LogindSession.h"
#include "platform/CoreGraphics/X11/LogindWakeWatcher.h"
#include "platform/CoreGraphics/X11/X11Displays.h"
#include "platform/CoreGraphics/X11/XTestGuardian.h"
#include "platform/CoreGraphics/X11/XcbReply.h"
#include "platform/Log/Logger.h"

namespace ferrovel::platform {

namespace {

constexpr uint64_t kMillis = 1'000'000;
// Grabs are retried this often while the first second lasts, then less often in the background.
constexpr uint64_t grabRetryNanos = 50 * kMillis;
constexpr uint64_t grabPatienceNanos = 1000 * kMillis;
constexpr uint64_t backgroundRetryNanos = 250 * kMillis;
constexpr int idlePollMillis = 250;

double fp3232(const xcb_input_fp3232_t& v) {
    return static_cast<double>(v.integral) + static_cast<double>(v.frac) / 4294967296.0;
}

bool isGesture(InputEventType type) {
    switch (type) {
        case InputEventType::gesture:
        case InputEventType::magnify:
        case InputEventType::swipe:
        case InputEventType::smartMagnify:
        case InputEventType::rotate:
            return true;
        default:
            return false;
    }
}

xcb_atom_t internAtom(xcb_connection_t* c, const char* name, bool onlyIfExists) {
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        c, xcb_intern_atom(c, onlyIfExists, static_cast<uint16_t>(std::strlen(name)), name), nullptr));
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

std::vector<uint8_t> pointerMapping(xcb_connection_t* c) {
    Reply<xcb_get_pointer_mapping_reply_t> reply(
        xcb_get_pointer_mapping_reply(c, xcb_get_pointer_mapping(c), nullptr));
    if (!reply)
        return {};
    const uint8_t* map = xcb_get_pointer_mapping_map(reply.value);
    return {map, map + xcb_get_pointer_mapping_map_length(reply.value)};
}

// One raw motion of an XTest device, read before the burst it came in is handled.
struct XTestMotion {
    std::array<std::optional<double>, 2> axis;
    int32_t x = 0, y = 0;                     // ours: its target; another's: where it left the pointer
    std::optional<EchoMatcher::Marks> marks;  // ours: the marks of its post
    int64_t dx = 0, dy = 0;                   // another client's: the movement it made
};

}  // namespace

struct X11EventSystem::Impl {
    Options options;
    Logger log{"app.ferrovel", "input.x11"};
    EchoMatcher echoes;
    TapChain chain;
    X11Displays displays;
    // Where the reader posts the screens' wake notices; the system's own center, which outlives it.
    NotificationCenter* workspace = nullptr;

    // ---- the capture connection: the reader thread's alone once it runs ----
    xcb_connection_t* capture = nullptr;
    xcb_window_t root = XCB_NONE;
    uint8_t xiOpcode = 0;
    xcb_window_t grabWindow = XCB_NONE;
    xcb_input_device_id_t masterKeyboard = 0;
    std::set<uint16_t> xtestSources;
    std::vector<uint8_t> captureButtonMap;
    xkb_context* xkbContext = nullptr;
    xkb_keymap* xkbKeymap = nullptr;
    xkb_state* xkbState = nullptr;
    // Grab bookkeeping: the request sequence from which a grab holds (0: none).
    uint64_t keyboardGrabSequence = 0;
    uint64_t keyboardUngrabSequence = 0;
    bool keyboardGrabbed = false;
    bool pointerGrabbed = false;
    bool pointerConfined = false;
    bool windowMapped = false;
    uint64_t grabFirstTry = 0;
    uint64_t grabNextTry = 0;
    bool grabRefusalLogged = false;
    // What keepHeldInputUntilReleased keeps from the desktop: X keycodes and portable buttons that
    // were down on the user's devices when it was asked, each until it is up; both grabs stay while
    // any is.
    std::set<uint8_t> heldKeycodes;
    std::set<uint32_t> heldButtons;
    // Passive grabs of the reserved combos: X keycode and core modifier mask, each with its lock
    // variants; and the key whose grab is active right now.
    std::vector<std::pair<uint32_t, uint32_t>> comboGrabs;
    std::vector<KeyCombo> combosHeldElsewhere;  // under stateMutex
    std::optional<uint32_t> comboKey;
    // Where the pointer was last seen, in root pixels.
    double lastRootX = 0, lastRootY = 0;
    // Events read from the connection and not yet handled; kept between bursts so a burst costs no
    // allocation.
    std::vector<xcb_generic_event_t*> batch;

    // ---- the injection connection, under its mutex ----
    mutable std::mutex injectMutex;
    xcb_connection_t* inject = nullptr;
    xcb_window_t injectRoot = XCB_NONE;
    std::vector<uint8_t> injectButtonMap;
    std::set<uint16_t> injectedKeys;  // virtual keys our posts hold down
    bool pressPrimaryDown = false;    // whether postPointerPress holds the primary button
    ScrollClickAccumulator scroll{10};
    // Lets go of what the posts hold down should this process end without doing so itself.
    std::unique_ptr<XTestGuardian> guardian;

    // ---- shared state ----
    mutable std::mutex stateMutex;
    std::map<uint16_t, std::set<uint16_t>> keysBySource;   // virtual keys
    std::map<uint16_t, std::set<uint32_t>> buttonsBySource;  // portable buttons
    std::map<uint16_t, std::set<uint8_t>> xKeysBySource;     // X keycodes
    bool capsLockOn = false;
    uint64_t flags = 0;
    double originX = 0, originY = 0;  // the displays' origin, copied here for the event path
    bool associated = true;
    bool exclusive = false;
    bool listenAccess = false;
    bool xtestUsable = false;
    bool grabRefused = false;
    bool connected = true;
    size_t unreservedRemovals = 0;
    size_t droppedGestures = 0;

    // ---- commands for the reader ----
    int wakeFd = -1;
    mutable std::mutex commandMutex;
    mutable std::condition_variable commandDone;
    std::deque<std::function<void()>> commands;
    uint64_t commandsAsked = 0;
    uint64_t commandsDone = 0;
    bool quitting = false;
    std::thread reader;

    // Listen-only taps do not hold up the reader: the desktop's event stream goes on while they look.
    // Nor does an exclusive tap: what it stops is ours by the grab, whatever it answers, and the
    // reader goes on to the next event while the tap looks at this one.
    explicit Impl(Options o) : options(std::move(o)), echoes(options.nowNanos) {
        chain.setAwaitsListenOnlyTaps(false);
        chain.setAwaitsExclusiveTaps(false);
    }

    ~Impl() {
        guardian.reset();
        for (auto* e : batch)
            std::free(e);
        if (xkbState)
            xkb_state_unref(xkbState);
        if (xkbKeymap)
            xkb_keymap_unref(xkbKeymap);
        if (xkbContext)
            xkb_context_unref(xkbContext);
        if (capture)
            xcb_disconnect(capture);
        if (inject)
            xcb_disconnect(inject);
        if (wakeFd >= 0)
            ::close(wakeFd);
    }

    uint64_t now() const { return options.nowNanos(); }

    // ---- set-up ----

    bool connect(std::string& failure) {
        int screenNumber = 0;
        capture = xcb_connect(options.displayName.c_str(), &screenNumber);
        if (xcb_connection_has_error(capture)) {
            failure = "the display does not open";
            return false;
        }
        inject = xcb_connect(options.displayName.c_str(), nullptr);
        if (xcb_connection_has_error(inject)) {
            failure = "the display does not open a second connection";
            return false;
        }
        auto it = xcb_setup_roots_iterator(xcb_get_setup(capture));
        for (int i = 0; i < screenNumber && it.rem; ++i)
            xcb_screen_next(&it);
        root = it.data->root;
        // Both connections name the same screen, so they share its root window.
        injectRoot = root;

        const auto* xi = xcb_get_extension_data(capture, &xcb_input_id);
        if (!xi || !xi->present) {
            failure = "XInput is missing";
            return false;
        }
        xiOpcode = xi->major_opcode;
        Reply<xcb_input_xi_query_version_reply_t> version(
            xcb_input_xi_query_version_reply(capture, xcb_input_xi_query_version(capture, 2, 2), nullptr));
        if (!version || version->major_version * 100 + version->minor_version < 202) {
            failure = "XInput 2.2 is missing";
            return false;
        }
        const auto* xtest = xcb_get_extension_data(inject, &xcb_test_id);
        Reply<xcb_test_get_version_reply_t> xtestVersion(
            xtest && xtest->present ? xcb_test_get_version_reply(inject, xcb_test_get_version(inject, 2, 2), nullptr)
                                    : nullptr);
        if (!xtestVersion) {
            failure = "XTEST is missing";
            return false;
        }
        xtestUsable = true;
        // Another client's server grab must not stall our injection.
        xcb_test_grab_control(inject, 1);
        std::string guardianFailure;
        if (options.guardPosts)
            guardian = XTestGuardian::start(options.displayName, &guardianFailure);
        if (options.guardPosts && !guardian)
            log.error("nothing will let go of posted keys should this program die: {}", guardianFailure);

        readDevices();
        captureButtonMap = pointerMapping(capture);
        injectButtonMap = pointerMapping(inject);
        releaseLeftoverXTestInput();
        setUpKeymap();

        // Raw events on the root for all masters: what listening is.
        struct {
            xcb_input_event_mask_t head;
            uint32_t mask;
        } raw{{XCB_INPUT_DEVICE_ALL_MASTER, 1},
              XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_KEY_RELEASE |
                  XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_RELEASE |
                  XCB_INPUT_XI_EVENT_MASK_RAW_MOTION};
        struct {
            xcb_input_event_mask_t head;
            uint32_t mask;
        } hierarchy{{XCB_INPUT_DEVICE_ALL, 1}, XCB_INPUT_XI_EVENT_MASK_HIERARCHY};
        auto* e1 = xcb_request_check(capture, xcb_input_xi_select_events_checked(capture, root, 1, &raw.head));
        listenAccess = e1 == nullptr;
        std::free(e1);
        std::free(xcb_request_check(capture, xcb_input_xi_select_events_checked(capture, root, 1, &hierarchy.head)));
        displays.attach(capture, root);
        rereadDisplays();

        // The window a grab holds: 1×1, input only, never managed by a window manager.
        grabWindow = xcb_generate_id(capture);
        const uint32_t values[] = {1};
        xcb_create_window(capture, 0, grabWindow, root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                          XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT, values);
        struct {
            xcb_input_event_mask_t head;
            uint32_t mask;
        } keys{{XCB_INPUT_DEVICE_ALL_MASTER, 1},
               XCB_INPUT_XI_EVENT_MASK_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_KEY_RELEASE};
        xcb_input_xi_select_events(capture, grabWindow, 1, &keys.head);
        xcb_flush(capture);
        wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wakeFd < 0) {
            failure = "no eventfd";
            return false;
        }
        return true;
    }

    // The slave devices XTest drives (every master has one), and the master keyboard.
    void readDevices() {
        Reply<xcb_input_xi_query_device_reply_t> reply(xcb_input_xi_query_device_reply(
            capture, xcb_input_xi_query_device(capture, XCB_INPUT_DEVICE_ALL), nullptr));
        if (!reply)
            return;
        const xcb_atom_t xtestProperty = internAtom(capture, "XTEST Device", true);
        std::set<uint16_t> sources;
        for (auto it = xcb_input_xi_query_device_infos_iterator(reply.value); it.rem;
             xcb_input_xi_device_info_next(&it)) {
            const auto* info = it.data;
            if (info->type == XCB_INPUT_DEVICE_TYPE_MASTER_KEYBOARD && masterKeyboard == 0)
                masterKeyboard = info->deviceid;
            if (info->type != XCB_INPUT_DEVICE_TYPE_SLAVE_KEYBOARD &&
                info->type != XCB_INPUT_DEVICE_TYPE_SLAVE_POINTER)
                continue;
            if (xtestProperty == XCB_ATOM_NONE)
                continue;
            Reply<xcb_input_xi_list_properties_reply_t> props(xcb_input_xi_list_properties_reply(
                capture, xcb_input_xi_list_properties(capture, info->deviceid), nullptr));
            if (!props)
                continue;
            const xcb_atom_t* atoms = xcb_input_xi_list_properties_properties(props.value);
            const int count = xcb_input_xi_list_properties_properties_length(props.value);
            if (std::find(atoms, atoms + count, xtestProperty) != atoms + count)
                sources.insert(info->deviceid);
        }
        std::lock_guard lock(stateMutex);
        xtestSources = std::move(sources);
    }

    // Keys and buttons still down on the XTest devices when we start were left by a poster that is
    // gone, most likely an earlier copy of this program that ended while it drove this desktop for a
    // peer. Nobody is left to let them go, and a stuck key or button would go on modifying whatever
    // the user does here, so they are released. What the user holds on real devices is not touched.
    void releaseLeftoverXTestInput() {
        std::set<uint16_t> sources;
        {
            std::lock_guard lock(stateMutex);
            sources = xtestSources;
        }
        size_t released = 0;
        std::unique_lock injecting(injectMutex);
        for (uint16_t device : sources) {
            Reply<xcb_input_query_device_state_reply_t> state(xcb_input_query_device_state_reply(
                capture, xcb_input_query_device_state(capture, static_cast<uint8_t>(device)), nullptr));
            if (!state)
                continue;
            for (auto it = xcb_input_query_device_state_classes_iterator(state.value); it.rem;
                 xcb_input_input_state_next(&it)) {
                // Both classes carry a count and a 32-byte bit set, in the same places.
                if (it.data->class_id != XCB_INPUT_INPUT_CLASS_KEY &&
                    it.data->class_id != XCB_INPUT_INPUT_CLASS_BUTTON)
                    continue;
                if (it.data->len < sizeof(xcb_input_key_state_t))
                    continue;
                const auto* bits = reinterpret_cast<const xcb_input_key_state_t*>(it.data);
                const bool keys = it.data->class_id == XCB_INPUT_INPUT_CLASS_KEY;
                for (int code = keys ? 8 : 1; code < 256; ++code)
                    if (bits->keys[code / 8] & (1u << (code % 8))) {
                        fake(keys ? XCB_KEY_RELEASE : XCB_BUTTON_RELEASE, static_cast<uint8_t>(code));
                        ++released;
                    }
            }
        }
        flushInjected();
        injecting.unlock();
        if (released > 0)
            log.notice("released {} key(s) or button(s) left held by a poster that is gone", released);
    }

    void setUpKeymap() {
        xkbContext = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
        if (!xkbContext ||
            !xkb_x11_setup_xkb_extension(capture, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                         XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr,
                                         nullptr))
            return;
        const int32_t device = xkb_x11_get_core_keyboard_device_id(capture);
        if (device < 0)
            return;
        xkbKeymap = xkb_x11_keymap_new_from_device(xkbContext, capture, device, XKB_KEYMAP_COMPILE_NO_FLAGS);
        if (xkbKeymap)
            xkbState = xkb_x11_state_new_from_device(xkbKeymap, capture, device);
        if (xkbState) {
            std::lock_guard lock(stateMutex);
            capsLockOn = xkb_state_mod_name_is_active(xkbState, XKB_MOD_NAME_CAPS, XKB_STATE_MODS_LOCKED) > 0;
        }
    }

    // ---- displays ----

    // The callbacks run once the event path converts with the new origin.
    void rereadDisplays() {
        const auto changes = displays.reread();
        const auto [x, y] = displays.origin();
        {
            std::lock_guard lock(stateMutex);
            originX = x;
            originY = y;
        }
        if (!changes.empty())
            displays.announce(changes);
    }

    // ---- state ----

    std::set<uint16_t> heldKeysLocked() const {
        std::set<uint16_t> held;
        for (const auto& [source, keys] : keysBySource)
            held.insert(keys.begin(), keys.end());
        return held;
    }

    bool pointerHeldButton(uint32_t& button) const {
        for (const auto& [source, buttons] : buttonsBySource)
            if (!buttons.empty()) {
                button = *buttons.begin();
                return true;
            }
        return false;
    }

    InputEventLocation queryPointer(xcb_connection_t* c, xcb_window_t w) const {
        Reply<xcb_query_pointer_reply_t> reply(xcb_query_pointer_reply(c, xcb_query_pointer(c, w), nullptr));
        if (!reply)
            return {};
        std::lock_guard lock(stateMutex);
        return {reply->root_x - originX, reply->root_y - originY};
    }

    // ---- the reader ----

    void run() {
        while (true) {
            runCommands();
            {
                std::lock_guard lock(commandMutex);
                if (quitting)
                    return;
            }
            drainEvents();
            maintainGrabs();
            xcb_flush(capture);
            const bool alive = xcb_connection_has_error(capture) == 0;
            if (!alive)
                lose();
            // A reply read while handling the burst or a command may have brought events along; they
            // wait in the connection's queue, not in the socket, so poll would not wake for them.
            if (alive) {
                if (auto* queued = xcb_poll_for_queued_event(capture)) {
                    batch.push_back(queued);
                    continue;
                }
            }
            pollfd fds[2] = {{wakeFd, POLLIN, 0}, {alive ? xcb_get_file_descriptor(capture) : -1, POLLIN, 0}};
            int timeout = idlePollMillis;
            if (alive && grabWanted() && !grabHeld()) {
                const uint64_t t = now();
                timeout = grabNextTry > t ? static_cast<int>((grabNextTry - t) / kMillis) + 1 : 0;
            }
            ::poll(fds, 2, timeout);
            if (fds[0].revents & POLLIN) {
                uint64_t count;
                [[maybe_unused]] auto n = ::read(wakeFd, &count, sizeof count);
            }
        }
    }

    void ask(std::function<void()> command, bool wait) {
        uint64_t ticket;
        {
            std::lock_guard lock(commandMutex);
            commands.push_back(std::move(command));
            ticket = ++commandsAsked;
        }
        const uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wakeFd, &one, sizeof one);
        if (wait && std::this_thread::get_id() != reader.get_id())
            waitFor(ticket, 5'000'000'000);
    }

    bool waitFor(uint64_t ticket, uint64_t timeoutNanos) const {
        std::unique_lock lock(commandMutex);
        return commandDone.wait_for(lock, std::chrono::nanoseconds(timeoutNanos),
                                    [&] { return commandsDone >= ticket || quitting; });
    }

    void runCommands() {
        while (true) {
            std::function<void()> command;
            {
                std::lock_guard lock(commandMutex);
                if (commands.empty())
                    return;
                command = std::move(commands.front());
                commands.pop_front();
            }
            command();
            {
                std::lock_guard lock(commandMutex);
                ++commandsDone;
            }
            commandDone.notify_all();
        }
    }

    void lose() {
        {
            std::lock_guard lock(stateMutex);
            if (!connected)
                return;
            connected = false;
            listenAccess = false;
        }
        log.error("the X display connection is lost; every tap ends");
        for (const auto& port : chain.taps())
            chain.invalidate(port);
    }

    void drainEvents() {
        while (auto* event = xcb_poll_for_event(capture))
            batch.push_back(event);
        if (batch.empty())
            return;
        bool pointerEvents = false, displaysChanged = false, devicesChanged = false, mappingChanged = false;
        bool screensWoke = false;
        std::vector<std::optional<XTestMotion>> xtestMotion(batch.size());
        // Where XTest motion of this burst moves from: the last place seen, then each one's target.
        double targetX, targetY;
        {
            std::lock_guard lock(stateMutex);
            targetX = lastRootX;
            targetY = lastRootY;
        }
        for (size_t i = 0; i < batch.size(); ++i) {
            auto* e = batch[i];
            const uint8_t type = e->response_type & 0x7f;
            if (type == XCB_GE_GENERIC) {
                const auto* ge = reinterpret_cast<xcb_ge_generic_event_t*>(e);
                if (ge->extension != xiOpcode)
                    continue;
                // Our own XTest motion names its own target; everything else needs the pointer's place.
                const auto* raw = reinterpret_cast<xcb_input_raw_motion_event_t*>(e);
                if (ge->event_type == XCB_INPUT_RAW_MOTION && xtestSources.count(raw->sourceid)) {
                    auto& motion = xtestMotion[i].emplace(readXTestMotion(raw, targetX, targetY));
                    if (!motion.marks)
                        resolveForeignMotion(motion, targetX, targetY);
                    targetX = motion.x;
                    targetY = motion.y;
                } else if (ge->event_type == XCB_INPUT_RAW_BUTTON_PRESS ||
                           ge->event_type == XCB_INPUT_RAW_BUTTON_RELEASE || ge->event_type == XCB_INPUT_RAW_MOTION) {
                    pointerEvents = true;
                }
                if (ge->event_type == XCB_INPUT_HIERARCHY)
                    devicesChanged = true;
            } else if (displays.isChangeNotice(e)) {
                displaysChanged = true;
            } else if (displays.isScreensWakeNotice(e)) {
                screensWoke = true;
            } else if (type == XCB_MAPPING_NOTIFY) {
                mappingChanged = true;
            }
        }
        if (devicesChanged)
            readDevices();
        if (mappingChanged)
            captureButtonMap = pointerMapping(capture);
        // Raw events carry no position: one query serves the whole burst.
        InputEventLocation location;
        if (pointerEvents) {
            location = queryPointer(capture, root);
            std::lock_guard lock(stateMutex);
            lastRootX = location.x + originX;
            lastRootY = location.y + originY;
        }
        for (size_t i = 0; i < batch.size(); ++i) {
            auto* e = batch[i];
            if ((e->response_type & 0x7f) == XCB_GE_GENERIC &&
                reinterpret_cast<xcb_ge_generic_event_t*>(e)->extension == xiOpcode)
                handleInput(reinterpret_cast<xcb_ge_generic_event_t*>(e), location,
                            xtestMotion[i] ? &*xtestMotion[i] : nullptr);
            std::free(e);
        }
        batch.clear();
        if (displaysChanged)
            rereadDisplays();
        if (screensWoke && workspace)
            workspace->post(WorkspaceNotification::screensDidWake);
    }

    bool keyboardGrabbedAt(uint64_t sequence) const {
        if (keyboardGrabSequence == 0 || sequence < keyboardGrabSequence)
            return false;
        return keyboardUngrabSequence < keyboardGrabSequence || sequence < keyboardUngrabSequence;
    }

    void handleInput(xcb_ge_generic_event_t* ge, InputEventLocation location, const XTestMotion* xtest) {
        switch (ge->event_type) {
            case XCB_INPUT_RAW_KEY_PRESS:
            case XCB_INPUT_RAW_KEY_RELEASE: {
                const auto* raw = reinterpret_cast<xcb_input_raw_key_press_event_t*>(ge);
                const bool down = ge->event_type == XCB_INPUT_RAW_KEY_PRESS;
                applyKeyState(raw->detail, raw->sourceid, down);
                // While our keyboard grab holds, the grab's own key events are the ones that count; so
                // they do for a reserved combo, whose passive grab reports it too.
                if (keyboardGrabbedAt(raw->full_sequence) || heldByComboGrab(raw->detail, down))
                    break;
                // Outside our grab the server hands the key to the focused window (or to whoever
                // grabs it), whatever any tap answers: a tap made exclusive a moment ago, before our
                // grab took hold, must not take a press for one it stopped, or the key would be typed
                // here and forwarded too. Releases still reach it: one may end a key it forwarded.
                routeKey(raw->detail, raw->sourceid, down, false, down);
                break;
            }
            case XCB_INPUT_KEY_PRESS:
            case XCB_INPUT_KEY_RELEASE: {
                const auto* key = reinterpret_cast<xcb_input_key_press_event_t*>(ge);
                const bool down = ge->event_type == XCB_INPUT_KEY_PRESS;
                const bool repeat = (key->flags & XCB_INPUT_KEY_EVENT_FLAGS_KEY_REPEAT) != 0;
                if (key->event == grabWindow) {
                    routeKey(key->detail, key->sourceid, down, repeat, false);
                } else if (key->event == root) {
                    // A reserved combo's passive grab. While it holds, every key comes to it and no
                    // raw event reaches us, so these events also keep the key state.
                    const bool activates = !comboKey && down;
                    if (!activates && !repeat)
                        applyKeyState(key->detail, key->sourceid, down);
                    if (comboKey && key->detail != *comboKey) {
                        routeKey(key->detail, key->sourceid, down, repeat, false);
                        break;
                    }
                    const bool reached = routeKey(key->detail, key->sourceid, down, repeat, false);
                    comboKey = down ? std::optional<uint32_t>(key->detail) : std::nullopt;
                    if (activates) {
                        // The keyboard waits for the tap's verdict.
                        xcb_input_xi_allow_events(capture, XCB_CURRENT_TIME, key->deviceid,
                                                  reached ? XCB_INPUT_EVENT_MODE_REPLAY_DEVICE
                                                          : XCB_INPUT_EVENT_MODE_ASYNC_DEVICE,
                                                  0, root);
                        // Replayed, the press goes to the focus and the grab ends with it.
                        if (reached)
                            comboKey.reset();
                    }
                }
                break;
            }
            case XCB_INPUT_RAW_BUTTON_PRESS:
            case XCB_INPUT_RAW_BUTTON_RELEASE:
                handleButton(reinterpret_cast<xcb_input_raw_button_press_event_t*>(ge),
                             ge->event_type == XCB_INPUT_RAW_BUTTON_PRESS, location);
                break;
            case XCB_INPUT_RAW_MOTION:
                handleMotion(reinterpret_cast<xcb_input_raw_motion_event_t*>(ge), location, xtest);
                break;
            default:
                break;
        }
    }

    std::optional<uint16_t> virtualKeyFor(uint32_t xKeycode) const {
        if (xKeycode > 255)
            return std::nullopt;
        const auto evdev = KeyCodeMap::evdevForXKeycode(static_cast<uint8_t>(xKeycode));
        return evdev ? KeyCodeMap::virtualKeyForEvdev(*evdev) : std::nullopt;
    }

    void applyKeyState(uint32_t xKeycode, uint16_t source, bool down) {
        if (xkbState)
            xkb_state_update_key(xkbState, xKeycode, down ? XKB_KEY_DOWN : XKB_KEY_UP);
        const auto vk = virtualKeyFor(xKeycode);
        std::lock_guard lock(stateMutex);
        if (vk) {
            if (down)
                keysBySource[source].insert(*vk);
            else
                keysBySource[source].erase(*vk);
        }
        if (xKeycode <= 255) {
            if (down)
                xKeysBySource[source].insert(static_cast<uint8_t>(xKeycode));
            else
                xKeysBySource[source].erase(static_cast<uint8_t>(xKeycode));
        }
        if (xkbState)
            capsLockOn = xkb_state_mod_name_is_active(xkbState, XKB_MOD_NAME_CAPS, XKB_STATE_MODS_LOCKED) > 0;
        flags = KeyCodeMap::flagsForHeldKeys(heldKeysLocked(), capsLockOn);
    }

    // Whether a raw key event is one a reserved combo's passive grab reports as well.
    bool heldByComboGrab(uint32_t xKeycode, bool down) const {
        if (comboKey)
            return xKeycode == *comboKey;
        if (!down || comboGrabs.empty())
            return false;
        uint32_t mods = 0;
        {
            std::lock_guard lock(stateMutex);
            mods = coreModifiers(flags);
        }
        return std::any_of(comboGrabs.begin(), comboGrabs.end(),
                           [&](const auto& grab) { return grab.first == xKeycode && grab.second == mods; });
    }

    static uint32_t coreModifiers(uint64_t flags) {
        uint32_t mods = 0;
        if (flags & InputEventFlags::shift)
            mods |= XCB_MOD_MASK_SHIFT;
        if (flags & InputEventFlags::control)
            mods |= XCB_MOD_MASK_CONTROL;
        if (flags & InputEventFlags::alternate)
            mods |= XCB_MOD_MASK_1;
        if (flags & InputEventFlags::command)
            mods |= XCB_MOD_MASK_4;
        return mods;
    }

    void grabCombos(const std::vector<KeyCombo>& combos) {
        const uint32_t mask = XCB_INPUT_XI_EVENT_MASK_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_KEY_RELEASE;
        for (const auto& [keycode, mods] : comboGrabs) {
            const uint32_t variants[] = {mods, mods | XCB_MOD_MASK_LOCK, mods | XCB_MOD_MASK_2,
                                         mods | XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2};
            xcb_input_xi_passive_ungrab_device(capture, root, keycode, masterKeyboard, 4,
                                               XCB_INPUT_GRAB_TYPE_KEYCODE, variants);
        }
        comboGrabs.clear();
        std::vector<KeyCombo> heldElsewhere;
        for (const auto& combo : combos) {
            // A PC keyboard has no function modifier to grab with.
            if (combo.requiredFlags & InputEventFlags::secondaryFn)
                continue;
            const auto evdev = KeyCodeMap::evdevForVirtualKey(combo.virtualKey);
            const auto keycode = evdev ? KeyCodeMap::xKeycodeForEvdev(*evdev) : std::nullopt;
            if (!keycode)
                continue;
            const uint32_t mods = coreModifiers(combo.requiredFlags);
            // Caps lock and num lock must not stop the combo.
            const uint32_t variants[] = {mods, mods | XCB_MOD_MASK_LOCK, mods | XCB_MOD_MASK_2,
                                         mods | XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2};
            Reply<xcb_input_xi_passive_grab_device_reply_t> reply(xcb_input_xi_passive_grab_device_reply(
                capture,
                xcb_input_xi_passive_grab_device(capture, XCB_CURRENT_TIME, root, XCB_NONE, *keycode, masterKeyboard,
                                                 4, 1, XCB_INPUT_GRAB_TYPE_KEYCODE, XCB_INPUT_GRAB_MODE_22_SYNC,
                                                 XCB_INPUT_GRAB_MODE_22_ASYNC, 0, &mask, variants),
                nullptr));
            // A desktop keeps its shortcuts with core grabs, which an XI2 grab does not collide with;
            // a core grab of our own tells (the server refuses one only for another client's), and
            // goes again at once.
            auto* refused = xcb_request_check(capture, xcb_grab_key_checked(capture, 1, root, static_cast<uint16_t>(mods),
                                                                           static_cast<xcb_keycode_t>(*keycode),
                                                                           XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
            if (refused)
                std::free(refused);
            else
                xcb_ungrab_key(capture, static_cast<xcb_keycode_t>(*keycode), root, static_cast<uint16_t>(mods));
            if (!reply || reply->num_modifiers != 0 || refused) {
                log.notice("another client holds a reserved key combination; it reaches the focused window too");
                heldElsewhere.push_back(combo);
            }
            comboGrabs.emplace_back(*keycode, mods);
        }
        std::lock_guard lock(stateMutex);
        combosHeldElsewhere = std::move(heldElsewhere);
    }

    // Routes one key event; whether it reached the session. delivered: the server gives it to the
    // focused window whatever the taps answer.
    bool routeKey(uint32_t xKeycode, uint16_t source, bool down, bool repeat, bool delivered) {
        const bool synthetic = xtestSources.count(source) > 0;
        std::optional<EchoMatcher::Marks> marks;
        if (synthetic)
            marks = echoes.match({down ? EchoMatcher::Kind::keyDown : EchoMatcher::Kind::keyUp, xKeycode});
        InputEvent event;
        uint64_t flagsNow;
        {
            std::lock_guard lock(stateMutex);
            flagsNow = flags;
        }
        const auto evdev = xKeycode <= 255 ? KeyCodeMap::evdevForXKeycode(static_cast<uint8_t>(xKeycode))
                                           : std::nullopt;
        const auto vk = virtualKeyFor(xKeycode);
        if (vk && (KeyCodeMap::modifierFlag(*vk) || *vk == VirtualKey::capsLock)) {
            if (*vk == VirtualKey::capsLock && !down)
                return true;  // a lock key changes the flags once per press
            if (repeat)
                return true;
            event = KeyCodeMap::flagsChangedEvent(*vk, flagsNow);
        } else if (vk) {
            event = InputEvent(down ? InputEventType::keyDown : InputEventType::keyUp);
            event.setIntegerField(InputEventField::keyboardKeycode, *vk);
            event.setFlags(flagsNow | KeyCodeMap::keyEventFlags(*vk));
            if (repeat)
                event.setIntegerField(InputEventField::keyboardAutorepeat, 1);
        } else if (auto keyType = evdev ? KeyCodeMap::systemKeyTypeForEvdev(*evdev) : std::nullopt) {
            event = KeyCodeMap::systemDefinedKeyEvent(*keyType, down);
            event.setFlags(flagsNow);
        } else {
            return true;  // a key the portable form has no name for
        }
        return finishAndRoute(event, synthetic, marks, delivered);
    }

    void handleButton(const xcb_input_raw_button_press_event_t* raw, bool down, InputEventLocation location) {
        const bool synthetic = xtestSources.count(raw->sourceid) > 0;
        const uint32_t physical = raw->detail;
        const uint32_t logical =
            physical >= 1 && physical <= captureButtonMap.size() ? captureButtonMap[physical - 1] : physical;
        if (logical == 0)
            return;  // a disabled button
        std::optional<EchoMatcher::Marks> marks;
        if (synthetic)
            marks = echoes.match({down ? EchoMatcher::Kind::buttonDown : EchoMatcher::Kind::buttonUp, physical});
        uint64_t flagsNow;
        {
            std::lock_guard lock(stateMutex);
            flagsNow = flags;
        }
        if (KeyCodeMap::isXScrollButton(logical)) {
            if (!down)
                return;
            const double vertical = logical == 4 ? 1 : logical == 5 ? -1 : 0;
            const double horizontal = logical == 6 ? 1 : logical == 7 ? -1 : 0;
            auto event = KeyCodeMap::scrollEvent(vertical, horizontal, false, 10);
            event.setLocation(location);
            event.setFlags(flagsNow);
            finishAndRoute(event, synthetic, marks, false);
            return;
        }
        const auto button = KeyCodeMap::buttonForXButton(logical);
        if (!button)
            return;
        {
            std::lock_guard lock(stateMutex);
            if (down)
                buttonsBySource[raw->sourceid].insert(*button);
            else
                buttonsBySource[raw->sourceid].erase(*button);
        }
        auto event = InputEvent::makeMouseEvent(KeyCodeMap::buttonEventType(*button, down), location, *button);
        if (!event)
            return;
        event->setFlags(flagsNow);
        finishAndRoute(*event, synthetic, marks, false);
    }

    // The motion axes a raw event carries; an axis that did not change is missing.
    static std::array<std::optional<double>, 2> motionAxes(const xcb_input_raw_motion_event_t* raw) {
        const uint32_t* mask = xcb_input_raw_button_press_valuator_mask(raw);
        const int maskWords = xcb_input_raw_button_press_valuator_mask_length(raw);
        const auto* values = xcb_input_raw_button_press_axisvalues(raw);
        const int valueCount = xcb_input_raw_button_press_axisvalues_length(raw);
        std::array<std::optional<double>, 2> axis;
        int index = 0;
        for (int bit = 0; bit < maskWords * 32 && index < valueCount; ++bit) {
            if (!(mask[bit / 32] & (1u << (bit % 32))))
                continue;
            if (bit < 2)
                axis[bit] = fp3232(values[index]);
            ++index;
        }
        return axis;
    }

    // Motion on an XTest device. Ours is absolute, names its target in root pixels and is matched to
    // the record of its post. Another client's may be absolute or relative, which the event does not
    // say: the pointer's place after the burst tells which, and gives the user's deltas.
    XTestMotion readXTestMotion(const xcb_input_raw_motion_event_t* raw, double fromX, double fromY) {
        XTestMotion motion;
        motion.axis = motionAxes(raw);
        motion.x = static_cast<int32_t>(std::lround(motion.axis[0].value_or(fromX)));
        motion.y = static_cast<int32_t>(std::lround(motion.axis[1].value_or(fromY)));
        motion.marks = echoes.match({EchoMatcher::Kind::motion, 0, motion.x, motion.y});
        return motion;
    }

    // Another client's move, read both ways from where the pointer was: the reading that lands nearer
    // the pointer's place now wins (a tie, as when the pointer started at the origin, reads it as a
    // target). The delta includes what a screen edge swallowed, so a push against the edge points at
    // it as a device's would. Each such move costs a pointer query; these come at a tool's pace.
    void resolveForeignMotion(XTestMotion& motion, double fromX, double fromY) {
        const auto now = queryPointer(capture, root);
        double nowX, nowY;
        {
            std::lock_guard lock(stateMutex);
            nowX = now.x + originX;
            nowY = now.y + originY;
        }
        const double absX = motion.axis[0].value_or(fromX), absY = motion.axis[1].value_or(fromY);
        const double relX = fromX + motion.axis[0].value_or(0), relY = fromY + motion.axis[1].value_or(0);
        const bool absolute =
            std::fabs(absX - nowX) + std::fabs(absY - nowY) <= std::fabs(relX - nowX) + std::fabs(relY - nowY);
        motion.dx = std::llround((absolute ? absX : relX) - fromX);
        motion.dy = std::llround((absolute ? absY : relY) - fromY);
        // A target is its own place, as ours is (a burst read at once shares one pointer query); a
        // relative move's place is where the pointer went, a screen edge included.
        motion.x = static_cast<int32_t>(std::lround(absolute ? absX : nowX));
        motion.y = static_cast<int32_t>(std::lround(absolute ? absY : nowY));
        std::lock_guard lock(stateMutex);
        lastRootX = motion.x;
        lastRootY = motion.y;
    }

    void handleMotion(const xcb_input_raw_motion_event_t* raw, InputEventLocation location,
                      const XTestMotion* xtest) {
        // Our own XTest motion has had no pointer query: its target stands for the place.
        const bool ours = xtest && xtest->marks;
        std::optional<EchoMatcher::Marks> marks;
        int64_t dx = 0, dy = 0;
        if (ours) {
            marks = xtest->marks;
            std::lock_guard lock(stateMutex);
            lastRootX = xtest->x;
            lastRootY = xtest->y;
            location = {xtest->x - originX, xtest->y - originY};
        } else if (xtest) {
            dx = xtest->dx;
            dy = xtest->dy;
            std::lock_guard lock(stateMutex);
            location = {xtest->x - originX, xtest->y - originY};
        } else {
            const auto axis = motionAxes(raw);
            dx = std::llround(axis[0].value_or(0));
            dy = std::llround(axis[1].value_or(0));
        }
        uint32_t held = 0;
        bool dragging;
        uint64_t flagsNow;
        {
            std::lock_guard lock(stateMutex);
            dragging = pointerHeldButton(held);
            flagsNow = flags;
        }
        InputEvent event(dragging ? KeyCodeMap::draggedEventType(held) : InputEventType::mouseMoved);
        event.setLocation(location);
        if (dragging)
            event.setIntegerField(InputEventField::mouseButtonNumber, held);
        event.setIntegerField(InputEventField::mouseDeltaX, dx);
        event.setIntegerField(InputEventField::mouseDeltaY, dy);
        event.setFlags(flagsNow);
        finishAndRoute(event, ours, marks, false);
    }

    bool finishAndRoute(InputEvent& event, bool synthetic, const std::optional<EchoMatcher::Marks>& marks,
                        bool delivered) {
        event.setTimestamp(now());
        if (marks) {
            event.setIntegerField(InputEventField::sourceUnixProcessID, marks->sourceUnixProcessID);
            event.setIntegerField(InputEventField::sourceUserData, marks->sourceUserData);
        }
        const auto outcome =
            delivered ? chain.routeDelivered(event, !synthetic) : chain.route(event, !synthetic);
        if (outcome.unreservedRemoval) {
            std::lock_guard lock(stateMutex);
            ++unreservedRemovals;
        }
        return outcome.reachedSession;
    }

    // ---- grabs ----

    bool grabWanted() const {
        std::lock_guard lock(stateMutex);
        return exclusive || !associated || holdingHeldInput();
    }
    bool grabHeld() const {
        std::lock_guard lock(stateMutex);
        return pointerGrabbed && (keyboardGrabbed || !(exclusive || holdingHeldInput()));
    }

    bool holdingHeldInput() const { return !heldKeycodes.empty() || !heldButtons.empty(); }

    // The X keycodes and portable buttons down now on devices other than the XTest ones: what the
    // user holds. What a poster holds (ours, or one that is gone and left it down) is not the user's.
    std::pair<std::set<uint8_t>, std::set<uint32_t>> userInputDown() const {
        std::set<uint8_t> keys;
        std::set<uint32_t> buttons;
        std::lock_guard lock(stateMutex);
        for (const auto& [source, codes] : xKeysBySource)
            if (!xtestSources.count(source))
                keys.insert(codes.begin(), codes.end());
        for (const auto& [source, held] : buttonsBySource)
            if (!xtestSources.count(source))
                buttons.insert(held.begin(), held.end());
        return {std::move(keys), std::move(buttons)};
    }

    // Reads and handles every event the server sent before now: a round trip, then what came ahead
    // of its reply.
    void catchUp() {
        std::free(xcb_get_input_focus_reply(capture, xcb_get_input_focus(capture), nullptr));
        drainEvents();
    }

    void keepHeldInput() {
        // A press the server told of before the ask but still unread counts: left out, the hold would
        // end without it and its release would reach a window that never saw it go down.
        catchUp();
        auto [keys, buttons] = userInputDown();
        if (keys.empty() && buttons.empty())
            return;
        log.notice("{} key(s) and {} button(s) held as input came home go to no window until released",
                   keys.size(), buttons.size());
        heldKeycodes.insert(keys.begin(), keys.end());
        heldButtons.insert(buttons.begin(), buttons.end());
        grabFirstTry = 0;
        grabNextTry = 0;
        maintainGrabs();
    }

    // Lets go of what the hold keeps once it is up (its release went to our grab), or its device went.
    void recheckHeldInput() {
        if (!holdingHeldInput())
            return;
        const auto [keys, buttons] = userInputDown();
        std::erase_if(heldKeycodes, [&](uint8_t code) { return !keys.count(code); });
        std::erase_if(heldButtons, [&](uint32_t button) { return !buttons.count(button); });
    }

    void updateExclusive() {
        bool any = false;
        for (const auto& port : chain.taps())
            any = any || (port->isEnabled() && port->isExclusive() && !port->isListenOnly());
        std::lock_guard lock(stateMutex);
        if (any != exclusive) {
            exclusive = any;
            grabFirstTry = 0;
            grabNextTry = 0;
        }
    }

    void maintainGrabs() {
        updateExclusive();
        recheckHeldInput();
        bool wantKeyboard, wantPointer, confine;
        {
            std::lock_guard lock(stateMutex);
            wantKeyboard = exclusive || holdingHeldInput();
            wantPointer = exclusive || !associated || holdingHeldInput();
            confine = !associated;
        }
        bool released = false;
        if (keyboardGrabbed && !wantKeyboard) {
            keyboardUngrabSequence = xcb_input_xi_ungrab_device(capture, XCB_CURRENT_TIME, masterKeyboard).sequence;
            released = true;
        }
        if (pointerGrabbed && !wantPointer) {
            xcb_ungrab_pointer(capture, XCB_CURRENT_TIME);
            released = true;
        }
        if (released) {
            // A grab counts as let go once the server has let it go: until then the confined pointer
            // would swallow the first move made after coming home, and input would still come here.
            std::free(xcb_get_input_focus_reply(capture, xcb_get_input_focus(capture), nullptr));
            setGrabbed(keyboardGrabbed && wantKeyboard, pointerGrabbed && wantPointer);
        }
        if (!wantKeyboard && !wantPointer) {
            if (windowMapped) {
                xcb_unmap_window(capture, grabWindow);
                windowMapped = false;
            }
            clearRefusal();
            return;
        }
        if (pointerGrabbed && confine != pointerConfined)
            grabPointer(confine);  // renews the grab with the other confinement
        if ((!wantKeyboard || keyboardGrabbed) && pointerGrabbed)
            return;
        const uint64_t t = now();
        if (t < grabNextTry)
            return;
        if (grabFirstTry == 0)
            grabFirstTry = t;
        if (!windowMapped) {
            // The window sits under the cursor, so a confined pointer stays where it is.
            Reply<xcb_query_pointer_reply_t> at(
                xcb_query_pointer_reply(capture, xcb_query_pointer(capture, root), nullptr));
            const uint32_t position[] = {at ? uint32_t(int32_t(at->root_x)) : 0, at ? uint32_t(int32_t(at->root_y)) : 0};
            xcb_configure_window(capture, grabWindow, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, position);
            const uint32_t stackOnTop[] = {XCB_STACK_MODE_ABOVE};
            xcb_configure_window(capture, grabWindow, XCB_CONFIG_WINDOW_STACK_MODE, stackOnTop);
            xcb_map_window(capture, grabWindow);
            windowMapped = true;
        }
        bool ok = true;
        bool keyboardRefused = false;
        if (wantKeyboard && !keyboardGrabbed) {
            ok = grabKeyboard();
            keyboardRefused = !ok;
        }
        if (ok && !pointerGrabbed)
            ok = grabPointer(confine);
        if (ok) {
            clearRefusal();
            return;
        }
        if (keyboardRefused) {
            // A prompt or locker holding the keyboard gets what is typed, and so would the peer: from
            // the first refusal until the grab holds, typing counts as secure entry.
            std::lock_guard lock(stateMutex);
            grabRefused = true;
        }
        const bool patient = t - grabFirstTry < grabPatienceNanos;
        grabNextTry = t + (patient ? grabRetryNanos : backgroundRetryNanos);
        if (!patient && !grabRefusalLogged) {
            grabRefusalLogged = true;
            log.notice("another client holds the keyboard or pointer; the grab is retried in the background");
            std::lock_guard lock(stateMutex);
            grabRefused = true;
        }
    }

    void clearRefusal() {
        grabFirstTry = 0;
        grabNextTry = 0;
        grabRefusalLogged = false;
        std::lock_guard lock(stateMutex);
        grabRefused = false;
    }

    void setGrabbed(bool keyboard, bool pointer) {
        keyboardGrabbed = keyboard;
        pointerGrabbed = pointer;
    }

    bool grabKeyboard() {
        const uint32_t mask = XCB_INPUT_XI_EVENT_MASK_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_KEY_RELEASE;
        const auto cookie = xcb_input_xi_grab_device(capture, grabWindow, XCB_CURRENT_TIME, XCB_NONE,
                                                     masterKeyboard, XCB_INPUT_GRAB_MODE_22_ASYNC,
                                                     XCB_INPUT_GRAB_MODE_22_ASYNC, 0, 1, &mask);
        Reply<xcb_input_xi_grab_device_reply_t> reply(xcb_input_xi_grab_device_reply(capture, cookie, nullptr));
        if (!reply || reply->status != XCB_GRAB_STATUS_SUCCESS)
            return false;
        keyboardGrabSequence = cookie.sequence;
        setGrabbed(true, pointerGrabbed);
        return true;
    }

    bool grabPointer(bool confine) {
        Reply<xcb_grab_pointer_reply_t> reply(xcb_grab_pointer_reply(
            capture,
            xcb_grab_pointer(capture, 0, grabWindow, 0, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC,
                             confine ? grabWindow : XCB_NONE, XCB_NONE, XCB_CURRENT_TIME),
            nullptr));
        if (!reply || reply->status != XCB_GRAB_STATUS_SUCCESS)
            return false;
        pointerConfined = confine;
        setGrabbed(keyboardGrabbed, true);
        return true;
    }

    // ---- injection (under injectMutex) ----

    // The pixel a point lies on. Rounding would push a point clamped just inside a display's far
    // edge onto the pixel beyond it.
    std::pair<int32_t, int32_t> rootPixels(InputEventLocation p) const {
        std::lock_guard lock(stateMutex);
        return {static_cast<int32_t>(std::floor(p.x + originX)), static_cast<int32_t>(std::floor(p.y + originY))};
    }

    // Sends what was posted, the guardian told of each press before the server has it and of each
    // release after.
    void flushInjected() {
        if (guardian)
            guardian->beforeFlush();
        xcb_flush(inject);
        if (guardian)
            guardian->afterFlush();
    }

    void fake(uint8_t type, uint8_t detail, int16_t x = 0, int16_t y = 0) {
        if (guardian && type != XCB_MOTION_NOTIFY)
            guardian->changed(type == XCB_BUTTON_PRESS || type == XCB_BUTTON_RELEASE, detail,
                              type == XCB_KEY_PRESS || type == XCB_BUTTON_PRESS);
        xcb_test_fake_input(inject, type, detail, XCB_CURRENT_TIME, type == XCB_MOTION_NOTIFY ? injectRoot : XCB_NONE,
                            x, y, 0);
    }

    // False when the key has no keycode on this server.
    bool fakeKey(uint16_t virtualKey, bool down, const EchoMatcher::Marks& marks) {
        const auto evdev = KeyCodeMap::evdevForVirtualKey(virtualKey);
        const auto keycode = evdev ? KeyCodeMap::xKeycodeForEvdev(*evdev) : std::nullopt;
        if (!keycode)
            return false;
        echoes.record({down ? EchoMatcher::Kind::keyDown : EchoMatcher::Kind::keyUp, *keycode}, marks);
        fake(down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, *keycode);
        if (down)
            injectedKeys.insert(virtualKey);
        else
            injectedKeys.erase(virtualKey);
        return true;
    }

    // Whether requests still reach the server.
    bool injectAlive() const { return xcb_connection_has_error(inject) == 0; }

    void fakeSystemKey(uint16_t evdev, bool down, const EchoMatcher::Marks& marks) {
        const auto keycode = KeyCodeMap::xKeycodeForEvdev(evdev);
        if (!keycode)
            return;
        echoes.record({down ? EchoMatcher::Kind::keyDown : EchoMatcher::Kind::keyUp, *keycode}, marks);
        fake(down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, *keycode);
    }

    void fakeButton(uint32_t xButton, bool down, const EchoMatcher::Marks& marks) {
        // The server maps the physical button we name, so name the one that maps to the wanted button.
        uint32_t physical = xButton;
        for (size_t i = 0; i < injectButtonMap.size(); ++i)
            if (injectButtonMap[i] == xButton) {
                physical = static_cast<uint32_t>(i + 1);
                break;
            }
        if (physical == 0 || physical > 255)
            return;
        echoes.record({down ? EchoMatcher::Kind::buttonDown : EchoMatcher::Kind::buttonUp, physical}, marks);
        fake(down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, static_cast<uint8_t>(physical));
    }

    void fakeMotion(InputEventLocation to, const EchoMatcher::Marks& marks) {
        const auto [x, y] = rootPixels(to);
        const int16_t cx = static_cast<int16_t>(std::clamp(x, -32768, 32767));
        const int16_t cy = static_cast<int16_t>(std::clamp(y, -32768, 32767));
        echoes.record({EchoMatcher::Kind::motion, 0, cx, cy}, marks);
        fake(XCB_MOTION_NOTIFY, 0, cx, cy);
    }

    void postLocked(const InputEvent& event) {
        const EchoMatcher::Marks marks{event.integerField(InputEventField::sourceUnixProcessID),
                                       event.integerField(InputEventField::sourceUserData)};
        const auto type = event.type();
        if (isGesture(type)) {
            std::lock_guard lock(stateMutex);
            ++droppedGestures;
            return;
        }
        if (InputEvent::isMouseType(type)) {
            fakeMotion(event.location(), marks);
            const bool down = type == InputEventType::leftMouseDown || type == InputEventType::rightMouseDown ||
                              type == InputEventType::otherMouseDown;
            const bool up = type == InputEventType::leftMouseUp || type == InputEventType::rightMouseUp ||
                            type == InputEventType::otherMouseUp;
            if (down || up) {
                uint32_t button = static_cast<uint32_t>(event.integerField(InputEventField::mouseButtonNumber));
                if (type == InputEventType::leftMouseDown || type == InputEventType::leftMouseUp)
                    button = 0;
                if (type == InputEventType::rightMouseDown || type == InputEventType::rightMouseUp)
                    button = 1;
                if (auto xButton = KeyCodeMap::xButtonForButton(button))
                    fakeButton(*xButton, down, marks);
            }
            return;
        }
        switch (type) {
            case InputEventType::keyDown:
            case InputEventType::keyUp:
            case InputEventType::flagsChanged: {
                // The server repeats a held XTest key by itself.
                if (type == InputEventType::keyDown && event.integerField(InputEventField::keyboardAutorepeat) != 0)
                    return;
                if (type == InputEventType::keyDown) {
                    bool caps;
                    {
                        std::lock_guard lock(stateMutex);
                        caps = capsLockOn;
                    }
                    for (const auto& press : KeyCodeMap::alignModifiers(injectedKeys, caps, event.flags()))
                        fakeKey(press.virtualKey, press.down, marks);
                }
                for (const auto& press : KeyCodeMap::keyPresses(event))
                    fakeKey(press.virtualKey, press.down, marks);
                return;
            }
            case InputEventType::scrollWheel: {
                const auto clicks = scroll.add(event);
                auto clickTimes = [&](int64_t count, uint32_t positive, uint32_t negative) {
                    const uint32_t button = count > 0 ? positive : negative;
                    for (int64_t i = 0; i < std::llabs(count); ++i) {
                        fakeButton(button, true, marks);
                        fakeButton(button, false, marks);
                    }
                };
                clickTimes(clicks.vertical, 4, 5);
                clickTimes(clicks.horizontal, 6, 7);
                return;
            }
            case InputEventType::systemDefined:
                if (auto key = KeyCodeMap::systemKey(event))
                    if (auto evdev = KeyCodeMap::evdevForSystemKeyType(key->keyType))
                        fakeSystemKey(*evdev, key->down, marks);
                return;
            default:
                return;
        }
    }
};

// ---- X11EventSystem ----

std::shared_ptr<X11EventSystem> X11EventSystem::open(Options options, std::string* failure) {
    if (!options.nowNanos)
        options.nowNanos = [] {
            return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                             std::chrono::steady_clock::now().time_since_epoch())
                                             .count());
        };
    auto impl = std::make_shared<Impl>(std::move(options));
    std::string why;
    if (!impl->connect(why)) {
        if (failure)
            *failure = why;
        return nullptr;
    }
    const std::string wakeBus = impl->options.wakeBusAddress;
    auto system = std::shared_ptr<X11EventSystem>(new X11EventSystem(std::move(impl)));
    Impl* raw = system->impl_.get();
    raw->workspace = &system->workspace_;
    // Quietly none where there is no bus or no logind.
    system->sessionBus_ = wakeBus;
    NotificationCenter* center = &system->workspace_;
    system->wakeWatcher_ = LogindWakeWatcher::start(
        wakeBus, LogindWakeWatcher::Notices{
                     [center] { center->post(WorkspaceNotification::willSleep); },
                     [center] { center->post(WorkspaceNotification::didWake); },
                     [center](bool locked) {
                         center->post(locked ? WorkspaceNotification::screenIsLocked
                                             : WorkspaceNotification::screenIsUnlocked);
                     },
                     [center](bool active) {
                         center->post(active ? WorkspaceNotification::sessionDidBecomeActive
                                             : WorkspaceNotification::sessionDidResignActive);
                     }});
    raw->reader = std::thread([raw] {
        pthread_setname_np(pthread_self(), "ferrovel.x11");
        raw->run();
    });
    return system;
}

X11EventSystem::X11EventSystem(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

X11EventSystem::~X11EventSystem() {
    wakeWatcher_.reset();
    {
        std::lock_guard lock(impl_->commandMutex);
        impl_->quitting = true;
    }
    impl_->commandDone.notify_all();
    const uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(impl_->wakeFd, &one, sizeof one);
    if (impl_->reader.joinable())
        impl_->reader.join();
}

std::shared_ptr<EventTapPort> X11EventSystem::createTap(EventTapLocation, EventTapPlacement placement,
                                                        EventTapOptions options, EventMask mask,
                                                        EventTapPort::Callback callback) {
    if (!callback || !listenEventAccessGranted())
        return nullptr;
    auto port = impl_->chain.add(placement, options, mask, std::move(callback));
    // A change of exclusivity takes or releases the grab before the reader reads on.
    // Never waits: the call may come from a tap callback while the reader waits on that very tap.
    std::weak_ptr<Impl> weak = impl_;
    port->setExclusiveObserver([weak](bool) {
        if (auto impl = weak.lock())
            impl->ask([raw = impl.get()] { raw->maintainGrabs(); }, false);
    });
    return port;
}

void X11EventSystem::post(EventTapLocation, InputEvent event) {
    std::lock_guard lock(impl_->injectMutex);
    impl_->postLocked(event);
    impl_->flushInjected();
}

bool X11EventSystem::postKeyPress(uint16_t virtualKey, bool down, const EchoMatcher::Marks& marks) {
    std::lock_guard lock(impl_->injectMutex);
    if (!impl_->injectAlive())
        return false;
    const bool known = impl_->fakeKey(virtualKey, down, marks);
    xcb_flush(impl_->inject);
    return known && impl_->injectAlive();
}

bool X11EventSystem::postPointerPress(InputEventLocation location, bool primaryDown,
                                      const EchoMatcher::Marks& marks) {
    std::lock_guard lock(impl_->injectMutex);
    if (!impl_->injectAlive())
        return false;
    impl_->fakeMotion(location, marks);
    if (primaryDown != impl_->pressPrimaryDown) {
        impl_->fakeButton(1, primaryDown, marks);
        impl_->pressPrimaryDown = primaryDown;
    }
    xcb_flush(impl_->inject);
    return impl_->injectAlive();
}

bool X11EventSystem::canPost() const {
    std::lock_guard lock(impl_->injectMutex);
    return impl_->injectAlive();
}

void X11EventSystem::resetScreenSaver() {
    std::lock_guard lock(impl_->injectMutex);
    xcb_force_screen_saver(impl_->inject, XCB_SCREEN_SAVER_RESET);
    xcb_flush(impl_->inject);
}

void X11EventSystem::reserveKeyCombos(std::vector<KeyCombo> combos) {
    impl_->chain.reserveKeyCombos(combos);
    Impl* impl = impl_.get();
    impl->ask([impl, combos = std::move(combos)] { impl->grabCombos(combos); }, false);
}

bool X11EventSystem::keyIsDown(uint16_t keycode) const {
    std::lock_guard lock(impl_->stateMutex);
    for (const auto& [source, keys] : impl_->keysBySource)
        if (!impl_->xtestSources.count(source) && keys.count(keycode))
            return true;
    return false;
}

bool X11EventSystem::buttonIsDown(uint32_t button) const {
    std::lock_guard lock(impl_->stateMutex);
    for (const auto& [source, buttons] : impl_->buttonsBySource)
        if (!impl_->xtestSources.count(source) && buttons.count(button))
            return true;
    return false;
}

uint64_t X11EventSystem::currentFlags() const {
    std::lock_guard lock(impl_->stateMutex);
    return impl_->flags;
}

InputEventLocation X11EventSystem::cursorLocation() const {
    std::lock_guard lock(impl_->injectMutex);
    return impl_->queryPointer(impl_->inject, impl_->injectRoot);
}

void X11EventSystem::warpCursor(InputEventLocation location) {
    Impl* impl = impl_.get();
    const auto [x, y] = impl->rootPixels(location);
    bool associated;
    {
        std::lock_guard lock(impl->stateMutex);
        associated = impl->associated;
    }
    {
        // Where the next burst of another client's XTest motion starts from.
        std::lock_guard stateLock(impl->stateMutex);
        impl->lastRootX = x;
        impl->lastRootY = y;
    }
    std::lock_guard lock(impl->injectMutex);
    // A confined pointer goes where its window goes, and a warp might leave the window. Just after a
    // recouple the reader may not have let the confining grab go yet, so the window moves either way.
    const uint32_t position[] = {uint32_t(x), uint32_t(y)};
    xcb_configure_window(impl->inject, impl->grabWindow, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, position);
    if (associated)
        xcb_warp_pointer(impl->inject, XCB_NONE, impl->injectRoot, 0, 0, 0, 0, static_cast<int16_t>(x),
                         static_cast<int16_t>(y));
    std::free(xcb_get_input_focus_reply(impl->inject, xcb_get_input_focus(impl->inject), nullptr));
}

void X11EventSystem::setCursorAssociated(bool associated) {
    {
        std::lock_guard lock(impl_->stateMutex);
        if (impl_->associated == associated)
            return;
        impl_->associated = associated;
    }
    // The reader takes, renews or drops the grab next, trying at once; no wait, as a tap callback
    // may ask. The retry schedule is the reader's alone.
    Impl* impl = impl_.get();
    impl->ask(
        [impl] {
            impl->grabFirstTry = 0;
            impl->grabNextTry = 0;
            impl->maintainGrabs();
        },
        false);
}

void X11EventSystem::keepHeldInputUntilReleased() {
    // Asked before the exclusive tap lets go, so the grab it holds never lapses in between; no wait,
    // as a tap callback may ask.
    Impl* impl = impl_.get();
    impl->ask([impl] { impl->keepHeldInput(); }, false);
}

bool X11EventSystem::listenEventAccessGranted() const {
    std::lock_guard lock(impl_->stateMutex);
    return impl_->listenAccess && impl_->connected;
}

bool X11EventSystem::accessibilityTrusted(bool) {
    std::lock_guard lock(impl_->stateMutex);
    return impl_->xtestUsable && impl_->connected;
}

bool X11EventSystem::secureEventInputEnabled() const {
    std::lock_guard lock(impl_->stateMutex);
    return impl_->grabRefused;
}

std::vector<uint32_t> X11EventSystem::activeDisplayList(size_t maxCount) const {
    return impl_->displays.activeList(maxCount);
}

std::vector<uint32_t> X11EventSystem::onlineDisplayList(size_t maxCount) const {
    return impl_->displays.onlineList(maxCount);
}

std::array<double, 4> X11EventSystem::displayBounds(uint32_t display) const {
    return impl_->displays.bounds(display);
}

std::optional<EventSystem::DisplayMode> X11EventSystem::displayMode(uint32_t display) const {
    return impl_->displays.mode(display);
}

uint32_t X11EventSystem::displayMirrorsDisplay(uint32_t display) const {
    return impl_->displays.mirrorsDisplay(display);
}

std::optional<EventSystem::DisplayHardware> X11EventSystem::displayHardware(uint32_t display) const {
    return impl_->displays.hardware(display);
}

std::optional<bool> X11EventSystem::isSessionScreenLocked() const {
    return logindSessionLocked(sessionBus_);
}

bool X11EventSystem::displayIsAsleep(uint32_t display) const {
    if (!impl_->displays.hardware(display))
        return false;
    std::lock_guard lock(impl_->injectMutex);
    xcb_connection_t* connection = impl_->inject;
    const auto* dpms = xcb_get_extension_data(connection, &xcb_dpms_id);
    if (dpms && dpms->present) {
        Reply<xcb_dpms_capable_reply_t> capable(
            xcb_dpms_capable_reply(connection, xcb_dpms_capable(connection), nullptr));
        if (capable && capable->capable) {
            Reply<xcb_dpms_info_reply_t> info(xcb_dpms_info_reply(connection, xcb_dpms_info(connection), nullptr));
            if (info && info->state)
                return info->power_level != XCB_DPMS_DPMS_MODE_ON;
            if (info)
                return false;  // DPMS turned off: the display never powers down
        }
    }
    const auto* saver = xcb_get_extension_data(connection, &xcb_screensaver_id);
    if (!saver || !saver->present)
        return false;
    Reply<xcb_screensaver_query_info_reply_t> info(xcb_screensaver_query_info_reply(
        connection, xcb_screensaver_query_info(connection, impl_->injectRoot), nullptr));
    return info && info->state == XCB_SCREENSAVER_STATE_ON;
}

double X11EventSystem::secondsSinceLastInput() const {
    std::lock_guard lock(impl_->injectMutex);
    xcb_connection_t* connection = impl_->inject;
    const auto* saver = xcb_get_extension_data(connection, &xcb_screensaver_id);
    if (!saver || !saver->present)
        return std::numeric_limits<double>::infinity();
    Reply<xcb_screensaver_query_info_reply_t> info(xcb_screensaver_query_info_reply(
        connection, xcb_screensaver_query_info(connection, impl_->injectRoot), nullptr));
    if (!info)
        return std::numeric_limits<double>::infinity();
    return info->ms_since_user_input / 1000.0;
}

uint64_t X11EventSystem::registerReconfigurationCallback(ReconfigurationCallback callback) {
    return impl_->displays.registerCallback(std::move(callback));
}

void X11EventSystem::removeReconfigurationCallback(uint64_t token) {
    impl_->displays.removeCallback(token);
}

size_t X11EventSystem::unreservedRemovalCount() const {
    std::lock_guard lock(impl_->stateMutex);
    return impl_->unreservedRemovals;
}

size_t X11EventSystem::droppedGestureCount() const {
    std::lock_guard lock(impl_->stateMutex);
    return impl_->droppedGestures;
}

bool X11EventSystem::isConnected() const {
    std::lock_guard lock(impl_->stateMutex);
    return impl_->connected;
}

bool X11EventSystem::isGrabbed() const {
    // Shared with the command: after a timed-out wait it may still run and answer.
    auto grabbed = std::make_shared<std::atomic<bool>>(false);
    Impl* impl = impl_.get();
    impl->ask(
        [impl, grabbed] {
            grabbed->store(impl->pointerGrabbed &&
                           (impl->keyboardGrabbed || !(impl->exclusive || impl->holdingHeldInput())));
        },
        true);
    return grabbed->load();
}

std::vector<KeyCombo> X11EventSystem::keyCombosHeldElsewhere() const {
    // The reader tries the reservations in order: once it has handled what was asked before, the
    // answer covers them.
    sync();
    std::lock_guard lock(impl_->stateMutex);
    return impl_->combosHeldElsewhere;
}

bool X11EventSystem::sync(uint64_t timeoutNanos) const {
    Impl* impl = impl_.get();
    uint64_t ticket;
    {
        std::lock_guard lock(impl->commandMutex);
        // A round trip first: whatever the server sent before it is then read and handled, down to the
        // grabs it decides (a held key or button let go ends the hold's grab), before the caller is
        // told.
        impl->commands.push_back([impl] {
            impl->catchUp();
            impl->maintainGrabs();
        });
        ticket = ++impl->commandsAsked;
    }
    const uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(impl->wakeFd, &one, sizeof one);
    return impl->waitFor(ticket, timeoutNanos);
}

// ---- choosing the desktop's system ----

DesktopEnvironment DesktopEnvironment::fromProcess() {
    auto read = [](const char* name) {
        const char* value = std::getenv(name);
        return std::string(value ? value : "");
    };
    return {read("DISPLAY"), read("WAYLAND_DISPLAY"), read("XDG_SESSION_TYPE"), LogindWakeWatcher::systemBusAddress()};
}

std::shared_ptr<EventSystem> makeDesktopEventSystem(const DesktopEnvironment& environment,
                                                    std::function<uint64_t()> nowNanos) {
    if (environment.display.empty() || !environment.waylandDisplay.empty() || environment.sessionType == "wayland")
        return nullptr;
    std::string failure;
    auto system = X11EventSystem::open({environment.display, std::move(nowNanos), environment.systemBus}, &failure);
    if (!system)
        Logger("app.ferrovel", "input.x11").notice("no X11 event system: {}", failure);
    return system;
}

}  // namespace ferrovel::platform
