#pragma once
#include <xcb/xcb.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/CoreGraphics/DragSelection.h"
#include "platform/CoreGraphics/X11/XcbSelectionConversion.h"

namespace ferrovel::platform {

// The drag pasteboard of an X display: the selection XdndSelection, which a drag source takes when
// its drag begins. The change count counts the XFixes notices of that selection being taken, every
// one, so a source that takes it again with the same window still moves it once per drag. The count
// is brought up to date on each read by a round trip to the server, so a taking the server carried
// out before the read is counted in it; no thread is needed.
//
// Conversions name the time at which the owner took the selection (a drag source answers only
// requests for its own drag) and ask with a requestor window of their own, so a late answer to a
// request that gave up is told apart and dropped; incremental (INCR) transfers and answers over
// maxContentBytes are refused. A source that asks for the time of its latest drag position message
// instead (Qt's, once the pointer has moved on: a drop target is meant to name that time) is asked
// at the same time with the times of the latest pointer motions the server reported here, one of which
// is the time such a source names in its position messages, and with the time it last answered (it
// stays while the pointer crosses windows that take no drags); the first answer counts. The pointer's
// motions are followed only from a button press until a button goes up, so between drags only
// presses reach this connection, and they wait there (a few bytes each) until the next call.
// Clearing sets the owner to none with the time of the taking last counted, which the server ignores
// once another owner has taken the selection since.
//
// One connection, one caller at a time.
class X11DragSelection final : public DragSelection {
public:
    // None when the display does not open or has no XFixes.
    static std::shared_ptr<X11DragSelection> open(const std::string& displayName);
    ~X11DragSelection() override;
    X11DragSelection(const X11DragSelection&) = delete;
    X11DragSelection& operator=(const X11DragSelection&) = delete;

    int64_t changeCount() override;
    std::vector<std::string> types(uint64_t timeoutNanos) override;
    std::optional<std::vector<uint8_t>> contents(const std::string& type, uint64_t timeoutNanos) override;
    // All the forms asked for at once, each at every time its owner may answer.
    std::map<std::string, std::vector<uint8_t>> contentsOfTypes(const std::vector<std::string>& types,
                                                                uint64_t timeoutNanos) override;
    int64_t clearContents() override;

private:
    explicit X11DragSelection(xcb_connection_t* connection);
    xcb_atom_t atom(const std::string& name);
    // A round trip, then every event the server sent before answering it.
    void catchUp();
    void take(xcb_generic_event_t* event);
    // The times a request may name for the owner to answer it; none when nobody owns the selection.
    std::optional<std::vector<xcb_timestamp_t>> requestTimes();
    // Asks for the targets at once; an answer per target, none for one not answered.
    std::vector<std::optional<XcbConvertedSelection>> convert(const std::vector<xcb_atom_t>& targets,
                                                              uint64_t timeoutNanos);
    // Whether the server has XInput 2, whose raw pointer events give the motions' times.
    bool findPointerEvents();
    // Follows the pointer's raw button presses, and while watching its raw motions and releases too.
    void watchPointer(bool watch);

    std::mutex lock_;
    xcb_connection_t* const connection_;
    xcb_window_t root_ = XCB_NONE;
    uint8_t fixesEventBase_ = 0;
    xcb_atom_t selection_ = XCB_NONE;
    xcb_atom_t property_ = XCB_NONE;
    xcb_atom_t targets_ = XCB_NONE;
    xcb_atom_t incr_ = XCB_NONE;
    int64_t changeCount_ = 0;
    xcb_window_t lastOwner_ = XCB_NONE;             // the owner the last counted notice named
    xcb_timestamp_t lastTaken_ = XCB_CURRENT_TIME;  // and the selection's time it gave
    uint8_t inputOpcode_ = 0;                       // XInput's major opcode, 0 without it
    bool watchingPointer_ = false;                  // from a press or a taking until a release
    // The times of the latest raw pointer motions, newest first, each once.
    std::deque<xcb_timestamp_t> recentMotions_;
    // The time the owner of the taking last counted last answered a request at.
    xcb_timestamp_t lastAnswered_ = XCB_CURRENT_TIME;
};

}  // namespace ferrovel::platform
