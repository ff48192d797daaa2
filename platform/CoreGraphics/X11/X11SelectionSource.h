#pragma once
#include <xcb/xcb.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/CoreGraphics/SelectionSource.h"
#include "platform/CoreGraphics/X11/X11FocusedProcess.h"
#include "platform/CoreGraphics/X11/XcbSelectionConversion.h"

namespace ferrovel::platform {

// The PRIMARY selection of an X display as copy on select reads it. The frontmost application is
// the focused window's process (X11FocusedProcess), its WM_CLASS standing for the bundle
// identifier; its text is PRIMARY converted to UTF8_STRING, taken only when the owner window is a
// window of that application's X client or names its process. Each conversion has a requestor
// window of its own, so an answer that comes after its wait gave up is told apart and dropped;
// incremental (INCR) transfers and anything over maxTextBytes are refused. A window's frame takes in
// the decoration its window manager draws around it (_NET_FRAME_EXTENTS), whose top band is its
// title bar; a window nobody decorates has none.
//
// Requests run on a connection of their own, one caller at a time; the watch runs on another, with
// a thread of its own that unwatch() and the destructor join.
class X11SelectionSource final : public SelectionSource {
public:
    // None when the display does not open or has no XFixes.
    static std::shared_ptr<X11SelectionSource> open(const std::string& displayName);
    ~X11SelectionSource() override;
    X11SelectionSource(const X11SelectionSource&) = delete;
    X11SelectionSource& operator=(const X11SelectionSource&) = delete;

    std::optional<SelectionApplication> frontmostApplication() override;
    SelectionWindow window(const SelectionApplication& app) override;
    std::optional<uint64_t> selectionOwner(const SelectionApplication& app) override;
    std::optional<SelectionOffer> offer(uint64_t owner, uint64_t timeoutNanos) override;
    std::optional<std::string> text(uint64_t owner, uint64_t timeoutNanos) override;
    void watch(std::function<void()> onChange) override;
    void unwatch() override;

private:
    using Converted = XcbConvertedSelection;

    X11SelectionSource(std::string displayName, xcb_connection_t* connection,
                       std::shared_ptr<X11FocusedProcess> focused);
    xcb_atom_t atom(const char* name);
    std::optional<std::string> textProperty(xcb_window_t window, xcb_atom_t property, xcb_atom_t type);
    std::optional<Converted> convert(xcb_window_t owner, xcb_atom_t target, uint64_t timeoutNanos);
    void runWatch(xcb_connection_t* connection, int stop);

    const std::string displayName_;
    const std::shared_ptr<X11FocusedProcess> focused_;

    std::mutex lock_;  // the request connection, one caller at a time
    xcb_connection_t* const connection_;
    xcb_window_t root_ = XCB_NONE;
    uint32_t resourceMask_ = 0;
    xcb_atom_t primary_ = XCB_ATOM_PRIMARY;
    xcb_atom_t property_ = XCB_NONE;  // where owners put their answers
    xcb_atom_t targets_ = XCB_NONE;
    xcb_atom_t utf8String_ = XCB_NONE;
    xcb_atom_t incr_ = XCB_NONE;
    xcb_atom_t concealedHint_ = XCB_NONE;
    xcb_atom_t wmPid_ = XCB_NONE;
    xcb_atom_t netWmName_ = XCB_NONE;
    xcb_atom_t frameExtents_ = XCB_NONE;

    std::mutex watchLock_;  // the watch thread and its callback
    std::function<void()> onChange_;
    std::thread watchThread_;
    int watchStop_ = -1;
    xcb_connection_t* watchConnection_ = nullptr;
};

}  // namespace ferrovel::platform
