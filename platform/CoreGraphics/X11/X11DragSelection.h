#pragma once
#include <xcb/xcb.h>

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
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
// Reading: a drag source hands its drag's data to the drop target it is over. Some (Qt's) answer
// a request made at CurrentTime only from inside the XdndAware window their drag is over, or one
// that names the time of the last XdndPosition they sent, which only that target saw; they refuse
// any other. So a read asks first as the hovered drop target would: on a requestor window made
// inside the XdndAware window under the pointer, at CurrentTime. Then from the root at CurrentTime
// and at the time the owner took the selection, which other sources answer. When the drag hovers
// no XdndAware window, or only one of the source's own that refuses (a Qt drag's icon under the
// pointer is one, and the source looks past it), the read becomes the target itself: it maps a
// small XdndAware window of its own (the well) under the pointer, warps the pointer a few pixels off
// diagonally so that the source looks again for its target (holding it there against a hand that
// pushes it back into a screen edge), waits for the source's XdndPosition there, warps the pointer
// back, answers every position with a refusal (a release there drops nothing),
// asks from inside the well, and unmaps it before the read returns. The source keeps the well as
// its target until it sees the pointer move, so a later read at the same place asks there first.
// Before the well, a read also asks from the root at the time the owner last answered one of our
// root requests at, and at the times of the latest pointer motions the server reported here since the
// taking: a Qt source that moved on over no drop target names one of them as its latest position's.
// The pointer's motions are followed (XInput 2 raw events) only from a button press or a taking until
// a button goes up, so between drags only presses reach this connection.
// Listing the targets never takes the well: a source that lists them to no one (Qt's) would not
// list them there either. Nor does a look (`contentsOfEachInPlace`), which never moves the pointer:
// over no drop target it reads only while the source names one of the motions' times (not yet, when
// the source lags behind the pointer; no longer, once a target that never answered held it up), and
// reads nothing otherwise, for a later look to try again.
//
// Each request stops at the owner's refusal; one the owner leaves unanswered ends the whole read,
// which never waits past its time in all. Requestor windows are the read's own, so a late answer to
// a request that gave up is told apart and dropped; incremental (INCR) transfers and answers over
// maxContentBytes are refused. Clearing sets the owner to none with the time of the taking last
// counted, which the server ignores once another owner has taken the selection since.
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
    bool owned() override;
    std::vector<std::string> types(uint64_t timeoutNanos) override;
    std::optional<std::vector<uint8_t>> contents(const std::string& type, uint64_t timeoutNanos) override;
    std::vector<std::optional<std::vector<uint8_t>>> contentsOfEach(const std::vector<std::string>& types,
                                                                    uint64_t timeoutNanos) override;
    std::vector<std::optional<std::vector<uint8_t>>> contentsOfEachInPlace(
        const std::vector<std::string>& types, uint64_t timeoutNanos) override;
    int64_t clearContents() override;

private:
    using Deadline = std::chrono::steady_clock::time_point;
    // Where a request is asked from: the window its requestor is made in, and the time it names.
    struct Asker {
        xcb_window_t parent = XCB_NONE;
        xcb_timestamp_t time = XCB_CURRENT_TIME;
        bool operator==(const Asker&) const = default;
    };
    // The pointer, and the XdndAware window under it (none when there is none).
    struct Hover {
        int16_t x = 0, y = 0;
        xcb_window_t target = XCB_NONE;
    };

    explicit X11DragSelection(xcb_connection_t* connection);
    xcb_atom_t atom(const std::string& name);
    // A round trip, then every event the server sent before answering it.
    void catchUp();
    void take(xcb_generic_event_t* event);
    std::optional<Hover> hover();
    bool awareWindow(xcb_window_t window);
    // Whether two windows are of one client (their ids share the client's base).
    bool sameClient(xcb_window_t a, xcb_window_t b) const;
    // Puts the well under the pointer and waits until the source has made it its target.
    bool enterWell(const Hover& at, xcb_window_t owner, Deadline deadline);
    void leaveWell();
    // Where the pointer is on the screen; none when it is on another.
    std::optional<std::pair<int16_t, int16_t>> pointerAt();
    // Puts the pointer there.
    void warpPointer(int16_t x, int16_t y);
    XcbSelectionAnswer ask(const Asker& asker, xcb_atom_t target, Deadline deadline);
    // Reads each target in turn; `useWell` lets the read become the drag's target.
    std::vector<std::optional<XcbConvertedSelection>> read(const std::vector<xcb_atom_t>& targets,
                                                           uint64_t timeoutNanos, bool useWell);
    std::vector<std::optional<std::vector<uint8_t>>> readEach(const std::vector<std::string>& types,
                                                              uint64_t timeoutNanos, bool useWell);
    // Whether the server has XInput 2, whose raw pointer events give the motions' times.
    bool findPointerEvents();
    // Follows the pointer's raw button presses, and while watching its raw motions and releases too.
    void watchPointer(bool watch);

    std::mutex lock_;
    xcb_connection_t* const connection_;
    xcb_window_t root_ = XCB_NONE;
    uint32_t idMask_ = 0;
    uint8_t fixesEventBase_ = 0;
    xcb_atom_t selection_ = XCB_NONE;
    xcb_atom_t property_ = XCB_NONE;
    xcb_atom_t targets_ = XCB_NONE;
    xcb_atom_t incr_ = XCB_NONE;
    xcb_atom_t xdndAware_ = XCB_NONE;
    xcb_atom_t xdndPosition_ = XCB_NONE;
    xcb_atom_t xdndStatus_ = XCB_NONE;
    int64_t changeCount_ = 0;
    xcb_window_t lastOwner_ = XCB_NONE;             // the owner the last counted notice named
    xcb_timestamp_t lastTaken_ = XCB_CURRENT_TIME;  // and the selection's time it gave
    // The time the owner of the taking last counted last answered a root request of ours at.
    xcb_timestamp_t lastAnswered_ = XCB_CURRENT_TIME;
    uint8_t inputOpcode_ = 0;       // XInput's major opcode, 0 without it
    bool watchingPointer_ = false;  // from a press or a taking until a release
    // The times of the latest raw pointer motions, newest first, each once.
    std::deque<xcb_timestamp_t> recentMotions_;

    xcb_window_t well_ = XCB_NONE;
    bool wellMapped_ = false;
    // The last XdndPosition a source sent to the well: from where, and which source.
    struct WellVisit {
        int16_t x = 0, y = 0;
        xcb_window_t source = XCB_NONE;
    };
    std::optional<WellVisit> wellVisit_;
    // Where the pointer was, and whose taking it was, when the source last entered the well.
    std::optional<Hover> wellEnteredAt_;
    xcb_timestamp_t wellEnteredTaking_ = XCB_CURRENT_TIME;
};

}  // namespace ferrovel::platform
