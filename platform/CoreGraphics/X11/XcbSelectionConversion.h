#pragma once
#include <xcb/xcb.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace ferrovel::platform {

// One selection owner's answer: the property's type and format, and its bytes.
struct XcbConvertedSelection {
    xcb_atom_t type = XCB_NONE;
    uint8_t format = 0;
    std::vector<uint8_t> bytes;
    xcb_timestamp_t time = XCB_CURRENT_TIME;  // the time the answered request named
};

struct XcbSelectionRequest {
    xcb_window_t root = XCB_NONE;  // where the requestor window is made
    xcb_atom_t selection = XCB_NONE;
    xcb_atom_t target = XCB_NONE;
    xcb_atom_t property = XCB_NONE;  // where the owner puts its answer
    xcb_atom_t incr = XCB_NONE;      // the INCR type, refused
    xcb_timestamp_t time = XCB_CURRENT_TIME;
    size_t maxBytes = 0;
};

// Asks the selection's owner for the target on a requestor window of its own, so an answer that
// comes after an earlier request gave up is told apart and dropped, and waits for the answer until
// the deadline. None when the owner refused, did not answer in time, answered incrementally (INCR)
// or with more than maxBytes. Every other event read meanwhile goes to onOtherEvent, which then
// owns it; without one it is freed. The caller holds the connection for the whole call.
std::optional<XcbConvertedSelection> convertSelection(
    xcb_connection_t* connection, const XcbSelectionRequest& request,
    std::chrono::steady_clock::time_point deadline,
    const std::function<void(xcb_generic_event_t*)>& onOtherEvent);

// The same request asked at once at each of the times (the request's own is not used), each on a
// requestor window of its own, for an owner that answers only one of them: the first answer that
// holds the property is read. None when every request was refused or the deadline passed first, and
// as above.
std::optional<XcbConvertedSelection> convertSelectionAtTimes(
    xcb_connection_t* connection, const XcbSelectionRequest& request, const std::vector<xcb_timestamp_t>& times,
    std::chrono::steady_clock::time_point deadline,
    const std::function<void(xcb_generic_event_t*)>& onOtherEvent);

// The same for several targets at once (the request's own is not used): the answers of the targets
// answered, in the targets' order, each read from the first of its requests that holds the property.
// Waits until every target is answered or refused at every time, or the deadline.
std::vector<std::optional<XcbConvertedSelection>> convertSelectionTargetsAtTimes(
    xcb_connection_t* connection, const XcbSelectionRequest& request, const std::vector<xcb_atom_t>& targets,
    const std::vector<xcb_timestamp_t>& times, std::chrono::steady_clock::time_point deadline,
    const std::function<void(xcb_generic_event_t*)>& onOtherEvent);

}  // namespace ferrovel::platform
