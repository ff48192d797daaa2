#pragma once
// The system-facing pieces the ghost drag is built from, each behind a one-operation interface so
// that the ghost can be given other implementations: the poster of the synthetic press, the window
// server's hit test at the seam, the drag images and the description of where a drop landed. Each
// live one asks the drag's host-access probe first: `input` before posting, `appKitUI` before any
// window-server question. Main thread.
#include <QImage>
#include <QSize>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelApp/DragPayloadHost/DragDropLandingSite.h"
#include "FerrovelApp/RemoteDragProxy/DragNativeItemProjection.h"
#include "FerrovelApp/SeamCaptureRuntime/NativeDragDisplay.h"
#include "FerrovelApp/SeamCaptureRuntime/NativeDragGate.h"
#include "FerrovelCore/Drag/DragHostAccessProbe.h"
#include "FerrovelCore/Geometry/Point.h"
#include "platform/AppKit/WindowList.h"
#include "platform/CoreGraphics/EventSystem.h"

namespace ferrovel {

// Posts the press that the ghost's panel turns into a drag.
class DragProxyPressPosting {
public:
    virtual ~DragProxyPressPosting() = default;
    // A left-button press at the point (global display coordinates). Throws DragHostAccessProbe::Denied
    // or AppKitRemoteDragProxyError unavailableMouseEvent; nothing is posted then.
    virtual void postPress(Point global) = 0;
};

// The live poster: one left-mouse-down through the event system at the hardware level, marked as this
// system's own, so that the seam capture neither swallows it nor sends it to the other Mac.
class SystemDragProxyPressPoster final : public DragProxyPressPosting {
public:
    SystemDragProxyPressPoster(std::shared_ptr<DragHostAccessProbe> hostAccess,
                               std::shared_ptr<platform::EventSystem> events)
        : hostAccess_(std::move(hostAccess)), events_(std::move(events)) {}
    void postPress(Point global) override;

private:
    const std::shared_ptr<DragHostAccessProbe> hostAccess_;
    const std::shared_ptr<platform::EventSystem> events_;
};

// Which window the window server routes a point to.
class DragProxyHitTesting {
public:
    virtual ~DragProxyHitTesting() = default;
    // The number of the topmost window at the point (bottom-left screen coordinates); none when no
    // window is there or the question may not be asked.
    virtual std::optional<uint64_t> windowNumber(Point appKitPoint) = 0;
};

// The live hit test: the desktop's topmost top-level window there.
class SystemDragProxyHitTester final : public DragProxyHitTesting {
public:
    SystemDragProxyHitTester(std::shared_ptr<DragHostAccessProbe> hostAccess,
                             std::shared_ptr<NativeDragWindowServer> windowServer)
        : hostAccess_(std::move(hostAccess)), windowServer_(std::move(windowServer)) {}
    std::optional<uint64_t> windowNumber(Point appKitPoint) override;

private:
    const std::shared_ptr<DragHostAccessProbe> hostAccess_;
    const std::shared_ptr<NativeDragWindowServer> windowServer_;
};

// Draws the image a dragged item shows under the pointer.
class DragProxyIconRendering {
public:
    virtual ~DragProxyIconRendering() = default;
    // An image of the size (in points); a transparent one when it may not be drawn.
    virtual QImage icon(const DragProxyItemPresentation& presentation, QSize size) = 0;
};

// The live renderer: the shared look's symbol for the item's kind (folder, text, image or generic
// data) on a light tile; no icon theme is read.
class SystemDragProxyIconRenderer final : public DragProxyIconRendering {
public:
    explicit SystemDragProxyIconRenderer(std::shared_ptr<DragHostAccessProbe> hostAccess)
        : hostAccess_(std::move(hostAccess)) {}
    QImage icon(const DragProxyItemPresentation& presentation, QSize size) override;

    // The type the image is drawn for: the extension's type when it names data other than
    // public.item, else the presentation's type when known and not public.item or public.content,
    // else public.data.
    static std::string contentType(const DragProxyItemPresentation& presentation);
    // The symbol drawn for a type: "folder", "text.alignleft", "photo", else "doc".
    static std::string symbolName(const std::string& contentType);

private:
    const std::shared_ptr<DragHostAccessProbe> hostAccess_;
};

// Says what lies under the point where a ghost drag was dropped; for the trace only.
class DragProxyLandingDescribing {
public:
    virtual ~DragProxyLandingDescribing() = default;
    // The text, or none when nothing can be said (bottom-left screen coordinates).
    virtual std::optional<std::string> landingDescription(Point appKitPoint) = 0;
};

// The longest owner name the landing text shows of another program's window.
inline constexpr size_t maximumLandingOwnerCharacters = 120;

// The other programs' windows as the landing describer takes them: this process's own left out,
// windows without an owner name left out, owner names shown as plain text and cut to 120 characters.
std::vector<DragDropLandingSite::Window> landingWindows(const std::vector<platform::OnScreenWindow>& windows,
                                                        int64_t ownProcessID);

// The live describer: the desktop's window list and the displays, flipped with the main display's
// height, handed to the landing-site describer.
class SystemDragProxyLandingDescriber final : public DragProxyLandingDescribing {
public:
    // `windows` lists the desktop's windows, front to back; none when it cannot.
    SystemDragProxyLandingDescriber(
        std::function<std::optional<std::vector<platform::OnScreenWindow>>()> windows,
        NativeDragDisplay displays, int64_t ownProcessID)
        : windows_(std::move(windows)), displays_(std::move(displays)), ownProcessID_(ownProcessID) {}
    std::optional<std::string> landingDescription(Point appKitPoint) override;

private:
    const std::function<std::optional<std::vector<platform::OnScreenWindow>>()> windows_;
    const NativeDragDisplay displays_;
    const int64_t ownProcessID_;
};

// The height of the main display (the one at the global origin); 0 when there is none.
double mainDisplayHeight(const NativeDragDisplay& displays);
// A point between global display coordinates (origin top left, y down) and bottom-left screen
// coordinates (y up), both ways: (x, H - y) with H the main display's height, unchanged when H is
// not positive.
Point flippedAgainstMainDisplay(Point point, double mainHeight);

}  // namespace ferrovel
