#include "platform/CoreGraphics/X11/XcbSelectionConversion.h"

#include <poll.h>

#include <algorithm>
#include <cstdlib>

#include "platform/CoreGraphics/X11/XcbReply.h"

namespace ferrovel::platform {

XcbSelectionAnswer convertSelection(xcb_connection_t* connection, const XcbSelectionRequest& request,
                                    std::chrono::steady_clock::time_point deadline,
                                    const std::function<void(xcb_generic_event_t*)>& onOtherEvent) {
    if (xcb_connection_has_error(connection) || request.target == XCB_NONE)
        return {};
    const xcb_window_t requestor = xcb_generate_id(connection);
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, requestor, request.parent, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_convert_selection(connection, requestor, request.selection, request.target, request.property,
                          request.time);
    xcb_flush(connection);

    std::optional<bool> answered;  // true: the property holds the answer; false: the owner refused
    while (!answered) {
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
            if ((event->response_type & 0x7f) == XCB_SELECTION_NOTIFY) {
                const auto* notify = reinterpret_cast<const xcb_selection_notify_event_t*>(event);
                // Answers to earlier requests that gave up name a requestor that is gone. A refusal
                // may name the target None rather than the one asked for.
                if (notify->requestor == requestor)
                    answered = notify->property == request.property;
                std::free(event);
            } else if (onOtherEvent) {
                onOtherEvent(event);
            } else {
                std::free(event);
            }
            if (answered)
                break;
        }
        if (answered || xcb_connection_has_error(connection))
            break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd fd{xcb_get_file_descriptor(connection), POLLIN, 0};
        (void)::poll(&fd, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, 1000)));
    }

    XcbSelectionAnswer result;
    if (answered)
        result.outcome = XcbSelectionOutcome::refused;
    if (answered && *answered) {
        // One byte over the limit is asked for, so that a longer answer shows as one.
        const auto words = static_cast<uint32_t>(request.maxBytes / 4 + 1);
        Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
            connection,
            xcb_get_property(connection, 1, requestor, request.property, XCB_GET_PROPERTY_TYPE_ANY, 0, words),
            nullptr));
        if (reply && reply->type != request.incr && reply->bytes_after == 0) {
            const int length = xcb_get_property_value_length(reply.value);
            if (length >= 0 && static_cast<size_t>(length) <= request.maxBytes) {
                const auto* data = static_cast<const uint8_t*>(xcb_get_property_value(reply.value));
                result.outcome = XcbSelectionOutcome::converted;
                result.value = XcbConvertedSelection{reply->type, reply->format,
                                                     std::vector<uint8_t>(data, data + length)};
            }
        }
    }
    xcb_destroy_window(connection, requestor);
    xcb_flush(connection);
    return result;
}

}  // namespace ferrovel::platform
