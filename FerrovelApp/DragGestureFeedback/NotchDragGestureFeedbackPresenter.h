#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "FerrovelApp/DragGestureOwner/DragGestureFeedbackPresenting.h"
#include "FerrovelApp/EdgeOverlays/EdgeOverlaySignaling.h"
#include "FerrovelCore/Drag/DragOperation.h"
#include "FerrovelCore/Drag/DragSessionID.h"
#include "FerrovelCore/Geometry/MachineID.h"
#include "FerrovelCore/Geometry/Point.h"

namespace ferrovel {

class DragSeamGlowing;
class NotchCrossedDropNoticing;

// Shows what became of a cross-Mac drag: the seam glow while it waits at an edge (here, or relayed to
// the Mac whose screen has the seam), a short notice in the notch drop panel, or a notification when the
// panel is off. Main queue only.
class NotchDragGestureFeedbackPresenter final
    : public DragGestureFeedbackPresenting,
      public std::enable_shared_from_this<NotchDragGestureFeedbackPresenter> {
public:
    struct Seam {
        OverlayEdge edge = OverlayEdge::left;
        Point point;
    };

    // Given by the drag stack installation; every callback runs on the main queue.
    struct Callbacks {
        std::function<DragSeamGlowing*()> overlay;             // the edge overlay, or none
        std::function<NotchCrossedDropNoticing*()> notch;      // the notch drop coordinator, or none
        std::function<MachineID()> localMachineID;
        // The seam on the second Mac's screens facing the first, or none in the current layout.
        std::function<std::optional<Seam>(const MachineID& peer, const MachineID& host)> seamFor;
        // A return glow on a Mac: on at edge and point, or off.
        std::function<void(const MachineID& host, OverlayEdge edge, Point point, bool on)> relayGlow;
        // The name of the Mac controlling the gesture, when that is another Mac.
        std::function<std::optional<std::string>(const DragSessionID&)> remoteController;
        std::function<void(const std::string& sentence, std::optional<DragSessionID>)> postNotification;
        // Runs main-queue work after a delay in seconds.
        std::function<void(double seconds, std::function<void()> work)> schedule;
    };

    static constexpr double peekFadeSeconds = 0.22;
    static constexpr double noticeSeconds = 2.5;
    static constexpr double passedOnNoticeSeconds = 1.5;

    static std::shared_ptr<NotchDragGestureFeedbackPresenter> make(Callbacks callbacks);
    explicit NotchDragGestureFeedbackPresenter(Callbacks callbacks) : callbacks_(std::move(callbacks)) {}

    void present(const DragGestureFeedback& feedback, const PeerName& peerName) override;

    // The sentence of a cancelled drag, localized.
    static std::string cancelSentence(DragCancelReason reason);

    const std::optional<MachineID>& relayedGlowHost() const { return relayedGlowHost_; }
    const std::optional<DragSessionID>& drawnGesture() const { return drawnGesture_; }
    const std::optional<DragSessionID>& waitingGesture() const { return waitingGesture_; }
    uint64_t noticeGeneration() const { return noticeGeneration_; }

private:
    NotchCrossedDropNoticing* enabledNotch() const;
    void endSeamWait();
    // The drawn gesture's seam wait ends; the gesture is drawn unless another one waits.
    void takeOver(const DragSessionID& gestureID);
    void showNotice(const std::string& sentence, const DragSessionID& gestureID, double clearAfter);
    // A notice when the notch panel shows one, else a notification.
    void noticeOrNotification(const std::string& sentence, const DragSessionID& gestureID);

    Callbacks callbacks_;
    std::optional<MachineID> relayedGlowHost_;
    std::optional<DragSessionID> drawnGesture_;
    std::optional<DragSessionID> waitingGesture_;
    uint64_t noticeGeneration_ = 0;
    // The seam of the relayed glow, sent again with the glow switched off.
    Seam relayedSeam_;
};

}  // namespace ferrovel
