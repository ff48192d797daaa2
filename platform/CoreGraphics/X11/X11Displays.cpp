#include "platform/CoreGraphics/X11/X11Displays.h"

#include <xcb/randr.h>
#include <xcb/screensaver.h>

#include <cstring>
#include <set>
#include <string_view>

#include "platform/CoreGraphics/X11/XcbReply.h"

namespace ferrovel::platform {

namespace {

xcb_atom_t internAtom(xcb_connection_t* connection, std::string_view name) {
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, uint16_t(name.size()), name.data()), nullptr));
    return reply ? reply->atom : xcb_atom_t{XCB_NONE};
}

// Vendor (the manufacturer ID, big-endian), product code and serial number (little-endian) of an
// EDID block; none for bytes without the EDID header.
std::optional<std::array<uint32_t, 3>> edidNumbers(const uint8_t* bytes, size_t length) {
    static constexpr uint8_t header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    if (length < 16 || std::memcmp(bytes, header, sizeof header) != 0)
        return std::nullopt;
    const uint32_t vendor = uint32_t(bytes[8]) << 8 | bytes[9];
    const uint32_t model = uint32_t(bytes[10]) | uint32_t(bytes[11]) << 8;
    const uint32_t serial = uint32_t(bytes[12]) | uint32_t(bytes[13]) << 8 | uint32_t(bytes[14]) << 16 |
                            uint32_t(bytes[15]) << 24;
    return std::array<uint32_t, 3>{vendor, model, serial};
}

// Connector names of a machine's own panel.
bool isPanelConnectorName(std::string_view name) {
    for (std::string_view prefix : {"eDP", "LVDS", "DSI"})
        if (name.substr(0, prefix.size()) == prefix)
            return true;
    return false;
}

}  // namespace

void X11Displays::attach(xcb_connection_t* connection, xcb_window_t root) {
    connection_ = connection;
    root_ = root;
    const auto* randr = xcb_get_extension_data(connection_, &xcb_randr_id);
    if (randr && randr->present) {
        Reply<xcb_randr_query_version_reply_t> version(
            xcb_randr_query_version_reply(connection_, xcb_randr_query_version(connection_, 1, 5), nullptr));
        hasRandr_ = version && (version->major_version > 1 || version->minor_version >= 5);
        eventBase_ = randr->first_event;
    }
    if (hasRandr_) {
        // Property notices too: a display's EDID may be set after its output appeared.
        xcb_randr_select_input(connection_, root_,
                               XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                                   XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE |
                                   XCB_RANDR_NOTIFY_MASK_OUTPUT_PROPERTY);
        edidAtom_ = internAtom(connection_, "EDID");
        connectorTypeAtom_ = internAtom(connection_, "ConnectorType");
        panelAtom_ = internAtom(connection_, "Panel");
    }
    const auto* saver = xcb_get_extension_data(connection_, &xcb_screensaver_id);
    if (saver && saver->present) {
        hasScreenSaver_ = true;
        screenSaverEventBase_ = saver->first_event;
        xcb_screensaver_select_input(connection_, root_, XCB_SCREENSAVER_EVENT_NOTIFY_MASK);
    }
}

bool X11Displays::isScreensWakeNotice(const xcb_generic_event_t* event) {
    if (!hasScreenSaver_ || (event->response_type & 0x7f) != screenSaverEventBase_ + XCB_SCREENSAVER_NOTIFY)
        return false;
    const auto* notice = reinterpret_cast<const xcb_screensaver_notify_event_t*>(event);
    const bool wasOn = screenSaverOn_;
    screenSaverOn_ =
        notice->state == XCB_SCREENSAVER_STATE_ON || notice->state == XCB_SCREENSAVER_STATE_CYCLE;
    return wasOn && notice->state == XCB_SCREENSAVER_STATE_OFF;
}

bool X11Displays::isChangeNotice(const xcb_generic_event_t* event) const {
    const uint8_t type = event->response_type & 0x7f;
    return hasRandr_ &&
           (type == eventBase_ + XCB_RANDR_SCREEN_CHANGE_NOTIFY || type == eventBase_ + XCB_RANDR_NOTIFY);
}

EventSystem::DisplayHardware X11Displays::readHardware(uint32_t output,
                                                       xcb_timestamp_t configTimestamp) const {
    EventSystem::DisplayHardware hardware;
    Reply<xcb_randr_get_output_info_reply_t> info(xcb_randr_get_output_info_reply(
        connection_, xcb_randr_get_output_info(connection_, output, configTimestamp), nullptr));
    if (info) {
        const auto* name = reinterpret_cast<const char*>(xcb_randr_get_output_info_name(info.value));
        hardware.isBuiltIn = isPanelConnectorName(
            std::string_view(name, size_t(xcb_randr_get_output_info_name_length(info.value))));
    }
    if (connectorTypeAtom_ != XCB_NONE && panelAtom_ != XCB_NONE) {
        Reply<xcb_randr_get_output_property_reply_t> type(xcb_randr_get_output_property_reply(
            connection_,
            xcb_randr_get_output_property(connection_, output, connectorTypeAtom_, XCB_ATOM_ATOM, 0, 1, 0, 0),
            nullptr));
        if (type && type->format == 32 && xcb_randr_get_output_property_data_length(type.value) >= 4) {
            xcb_atom_t value;
            std::memcpy(&value, xcb_randr_get_output_property_data(type.value), sizeof value);
            hardware.isBuiltIn = hardware.isBuiltIn || value == panelAtom_;
        }
    }
    if (edidAtom_ != XCB_NONE) {
        // The base block's first 16 bytes hold the numbers; offset and length count 32-bit units.
        Reply<xcb_randr_get_output_property_reply_t> edid(xcb_randr_get_output_property_reply(
            connection_,
            xcb_randr_get_output_property(connection_, output, edidAtom_, XCB_GET_PROPERTY_TYPE_ANY, 0, 4, 0,
                                          0),
            nullptr));
        if (edid && edid->format == 8) {
            const auto numbers = edidNumbers(xcb_randr_get_output_property_data(edid.value),
                                             size_t(xcb_randr_get_output_property_data_length(edid.value)));
            if (numbers) {
                hardware.vendor = (*numbers)[0];
                hardware.model = (*numbers)[1];
                hardware.serial = (*numbers)[2];
            }
        }
    }
    return hardware;
}

std::optional<X11Displays::Configuration> X11Displays::read() const {
    using DisplayInfo = EventSystem::DisplayInfo;
    using DisplayMode = EventSystem::DisplayMode;
    Configuration next;
    if (!hasRandr_) {
        const auto* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        next.displays.push_back({1, 0, 0, double(screen->width_in_pixels), double(screen->height_in_pixels),
                                 DisplayMode{screen->width_in_pixels, screen->width_in_pixels}, 0, true});
        return next;
    }
    Reply<xcb_randr_get_monitors_reply_t> monitors(
        xcb_randr_get_monitors_reply(connection_, xcb_randr_get_monitors(connection_, root_, 1), nullptr));
    if (!monitors)
        return std::nullopt;
    Reply<xcb_randr_get_screen_resources_current_reply_t> resources(
        xcb_randr_get_screen_resources_current_reply(
            connection_, xcb_randr_get_screen_resources_current(connection_, root_), nullptr));
    const xcb_timestamp_t configTimestamp = resources ? resources->config_timestamp : XCB_CURRENT_TIME;
    std::vector<DisplayInfo> active, online;
    std::optional<std::pair<double, double>> primary, atZero;
    std::set<uint32_t> shown;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.value); it.rem;
         xcb_randr_monitor_info_next(&it)) {
        const auto* m = it.data;
        const auto* outputs = xcb_randr_monitor_info_outputs(m);
        const int outputCount = xcb_randr_monitor_info_outputs_length(m);
        const uint32_t id = outputCount > 0 ? outputs[0] : m->name;
        if (m->primary && !primary)
            primary = {m->x, m->y};
        if (m->x == 0 && m->y == 0 && !atZero)
            atZero = {0, 0};
        const DisplayMode mode{m->width, m->width};
        active.push_back(
            {id, double(m->x), double(m->y), double(m->width), double(m->height), mode, 0, true,
             outputCount > 0 ? readHardware(outputs[0], configTimestamp) : EventSystem::DisplayHardware{}});
        shown.insert(id);
        for (int i = 1; i < outputCount; ++i) {
            online.push_back({outputs[i], double(m->x), double(m->y), double(m->width), double(m->height),
                              mode, id, false});
            shown.insert(outputs[i]);
        }
    }
    // Connected outputs that show nothing are online only.
    if (resources) {
        const auto* outputs = xcb_randr_get_screen_resources_current_outputs(resources.value);
        const int count = xcb_randr_get_screen_resources_current_outputs_length(resources.value);
        for (int i = 0; i < count; ++i) {
            Reply<xcb_randr_get_output_info_reply_t> info(xcb_randr_get_output_info_reply(
                connection_, xcb_randr_get_output_info(connection_, outputs[i], resources->config_timestamp),
                nullptr));
            if (info && info->connection == XCB_RANDR_CONNECTION_CONNECTED && info->crtc == XCB_NONE &&
                !shown.count(outputs[i]))
                online.push_back({outputs[i], 0, 0, 0, 0, std::nullopt, 0, false});
        }
    }
    next.origin = primary ? *primary : atZero ? *atZero : std::pair<double, double>{0, 0};
    for (auto* list : {&active, &online})
        for (auto& d : *list)
            if (d.mode) {
                d.x -= next.origin.first;
                d.y -= next.origin.second;
            }
    active.insert(active.end(), online.begin(), online.end());
    next.displays = std::move(active);
    return next;
}

std::vector<DisplayChange> X11Displays::reread() {
    auto next = read();
    if (!next)
        return {};
    std::lock_guard lock(mutex_);
    auto changes = displayChanges(current_.displays, next->displays);
    current_ = std::move(*next);
    return changes;
}

std::pair<double, double> X11Displays::origin() const {
    std::lock_guard lock(mutex_);
    return current_.origin;
}

std::vector<uint32_t> X11Displays::activeList(size_t maxCount) const {
    std::lock_guard lock(mutex_);
    std::vector<uint32_t> ids;
    for (const auto& d : current_.displays)
        if (d.active && ids.size() < maxCount)
            ids.push_back(d.id);
    return ids;
}

std::vector<uint32_t> X11Displays::onlineList(size_t maxCount) const {
    std::lock_guard lock(mutex_);
    std::vector<uint32_t> ids;
    for (const auto& d : current_.displays)
        if (ids.size() < maxCount)
            ids.push_back(d.id);
    return ids;
}

std::optional<EventSystem::DisplayInfo> X11Displays::find(uint32_t display) const {
    std::lock_guard lock(mutex_);
    for (const auto& d : current_.displays)
        if (d.id == display)
            return d;
    return std::nullopt;
}

std::array<double, 4> X11Displays::bounds(uint32_t display) const {
    const auto d = find(display);
    return d ? std::array<double, 4>{d->x, d->y, d->width, d->height} : std::array<double, 4>{0, 0, 0, 0};
}

std::optional<EventSystem::DisplayMode> X11Displays::mode(uint32_t display) const {
    const auto d = find(display);
    return d ? d->mode : std::nullopt;
}

std::optional<EventSystem::DisplayHardware> X11Displays::hardware(uint32_t display) const {
    const auto d = find(display);
    return d ? std::optional(d->hardware) : std::nullopt;
}

uint32_t X11Displays::mirrorsDisplay(uint32_t display) const {
    const auto d = find(display);
    return d ? d->mirrorsDisplay : 0;
}

}  // namespace ferrovel::platform
