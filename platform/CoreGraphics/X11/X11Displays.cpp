#include "platform/CoreGraphics/X11/X11Displays.h"

#include <xcb/randr.h>
#include <xcb/screensaver.h>

#include <set>

#include "platform/CoreGraphics/X11/XcbReply.h"

namespace ferrovel::platform {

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
    if (hasRandr_)
        xcb_randr_select_input(connection_, root_,
                               XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                                   XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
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
            {id, double(m->x), double(m->y), double(m->width), double(m->height), mode, 0, true});
        shown.insert(id);
        for (int i = 1; i < outputCount; ++i) {
            online.push_back({outputs[i], double(m->x), double(m->y), double(m->width), double(m->height),
                              mode, id, false});
            shown.insert(outputs[i]);
        }
    }
    // Connected outputs that show nothing are online only.
    Reply<xcb_randr_get_screen_resources_current_reply_t> resources(
        xcb_randr_get_screen_resources_current_reply(
            connection_, xcb_randr_get_screen_resources_current(connection_, root_), nullptr));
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

uint32_t X11Displays::mirrorsDisplay(uint32_t display) const {
    const auto d = find(display);
    return d ? d->mirrorsDisplay : 0;
}

}  // namespace ferrovel::platform
