#include "platform/CoreGraphics/X11/XcbSelectionConversion.h"

#include <poll.h>

#include <algorithm>
#include <cstdlib>

#include "platform/CoreGraphics/X11/XcbReply.h"

namespace ferrovel::platform {

std::optional<XcbConvertedSelection> convertSelection(
    xcb_connection_t* connection, const XcbSelectionRequest& request,
    std::chrono::steady_clock::time_point deadline,
    const std::function<void(xcb_generic_event_t*)>& onOtherEvent) {
    return convertSelectionAtTimes(connection, request, {request.time}, deadline, onOtherEvent);
}

std::optional<XcbConvertedSelection> convertSelectionAtTimes(
    xcb_connection_t* connection, const XcbSelectionRequest& request, const std::vector<xcb_timestamp_t>& times,
    std::chrono::steady_clock::time_point deadline,
    const std::function<void(xcb_generic_event_t*)>& onOtherEvent) {
    auto answers = convertSelectionTargetsAtTimes(connection, request, {request.target}, times, deadline, onOtherEvent);
    return answers.empty() ? std::nullopt : std::move(answers.front());
}

std::vector<std::optional<XcbConvertedSelection>> convertSelectionTargetsAtTimes(
    xcb_connection_t* connection, const XcbSelectionRequest& request, const std::vector<xcb_atom_t>& targets,
    const std::vector<xcb_timestamp_t>& times, std::chrono::steady_clock::time_point deadline,
    const std::function<void(xcb_generic_event_t*)>& onOtherEvent) {
    std::vector<std::optional<XcbConvertedSelection>> results(targets.size());
    if (xcb_connection_has_error(connection) || times.empty())
        return results;
    // One requestor per target and time.
    struct Asked {
        xcb_window_t requestor;
        size_t target;
        xcb_timestamp_t time;
    };
    std::vector<Asked> asked;
    for (size_t target = 0; target < targets.size(); ++target) {
        if (targets[target] == XCB_NONE)
            continue;
        for (const xcb_timestamp_t time : times) {
            const xcb_window_t requestor = xcb_generate_id(connection);
            xcb_create_window(connection, XCB_COPY_FROM_PARENT, requestor, request.root, 0, 0, 1, 1, 0,
                              XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
            xcb_convert_selection(connection, requestor, request.selection, targets[target], request.property, time);
            asked.push_back({requestor, target, time});
        }
    }
    xcb_flush(connection);

    // Per target: the request whose property holds its answer, once one does; its refusals so far.
    std::vector<std::optional<size_t>> answered(targets.size());
    std::vector<size_t> refused(targets.size(), 0);
    size_t settled = 0;  // targets answered or refused at every time
    size_t askedTargets = 0;
    for (xcb_atom_t target : targets)
        askedTargets += target != XCB_NONE ? 1 : 0;
    const auto settle = [&](size_t target) {
        if (answered[target] || refused[target] == times.size())
            ++settled;
    };
    while (settled < askedTargets) {
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
            if ((event->response_type & 0x7f) == XCB_SELECTION_NOTIFY) {
                const auto* notify = reinterpret_cast<const xcb_selection_notify_event_t*>(event);
                // Answers to earlier requests that gave up name a requestor that is gone.
                const auto ours = std::find_if(asked.begin(), asked.end(),
                                               [&](const Asked& a) { return a.requestor == notify->requestor; });
                if (ours != asked.end() && !answered[ours->target] && refused[ours->target] < times.size()) {
                    if (notify->property == request.property)
                        answered[ours->target] = static_cast<size_t>(ours - asked.begin());
                    else
                        ++refused[ours->target];
                    settle(ours->target);
                }
                std::free(event);
            } else if (onOtherEvent) {
                onOtherEvent(event);
            } else {
                std::free(event);
            }
            if (settled == askedTargets)
                break;
        }
        if (settled == askedTargets || xcb_connection_has_error(connection))
            break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd fd{xcb_get_file_descriptor(connection), POLLIN, 0};
        (void)::poll(&fd, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, 1000)));
    }

    for (size_t target = 0; target < targets.size(); ++target) {
        if (!answered[target])
            continue;
        const Asked& request_ = asked[*answered[target]];
        // One byte over the limit is asked for, so that a longer answer shows as one.
        const auto words = static_cast<uint32_t>(request.maxBytes / 4 + 1);
        Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
            connection,
            xcb_get_property(connection, 1, request_.requestor, request.property, XCB_GET_PROPERTY_TYPE_ANY, 0,
                             words),
            nullptr));
        if (reply && reply->type != request.incr && reply->bytes_after == 0) {
            const int length = xcb_get_property_value_length(reply.value);
            if (length >= 0 && static_cast<size_t>(length) <= request.maxBytes) {
                const auto* data = static_cast<const uint8_t*>(xcb_get_property_value(reply.value));
                results[target] = XcbConvertedSelection{reply->type, reply->format,
                                                        std::vector<uint8_t>(data, data + length), request_.time};
            }
        }
    }
    for (const Asked& a : asked)
        xcb_destroy_window(connection, a.requestor);
    xcb_flush(connection);
    return results;
}

}  // namespace ferrovel::platform
