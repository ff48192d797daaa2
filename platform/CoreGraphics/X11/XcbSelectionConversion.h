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
};

// How the owner took a request: it put the answer up, refused (no property, or an answer that is
// incremental or too long), or sent nothing before the deadline.
enum class XcbSelectionOutcome { converted, refused, unanswered };

struct XcbSelectionAnswer {
    XcbSelectionOutcome outcome = XcbSelectionOutcome::unanswered;
    std::optional<XcbConvertedSelection> value;  // when converted
};

struct XcbSelectionRequest {
    xcb_window_t parent = XCB_NONE;  // the window the requestor window is made in
    xcb_atom_t selection = XCB_NONE;
    xcb_atom_t target = XCB_NONE;
    xcb_atom_t property = XCB_NONE;  // where the owner puts its answer
    xcb_atom_t incr = XCB_NONE;      // the INCR type, refused
    xcb_timestamp_t time = XCB_CURRENT_TIME;
    size_t maxBytes = 0;
};

// Asks the selection's owner for the target on a requestor window of its own, so an answer that
// comes after an earlier request gave up is told apart and dropped, and waits for the answer until
// the deadline. A notice naming the requestor is the owner's answer whatever target it names (some
// owners refuse with the target None). An answer given incrementally (INCR) or with more than
// maxBytes counts as refused. Every other event read meanwhile goes to onOtherEvent, which then
// owns it; without one it is freed. The caller holds the connection for the whole call.
XcbSelectionAnswer convertSelection(xcb_connection_t* connection, const XcbSelectionRequest& request,
                                    std::chrono::steady_clock::time_point deadline,
                                    const std::function<void(xcb_generic_event_t*)>& onOtherEvent);

}  // namespace ferrovel::platform
