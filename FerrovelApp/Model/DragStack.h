#pragma once
// The app model's cross-Mac drag machinery, the drag stack: one owner of the whole object graph while
// native drag handoff is on. It builds the graph in one step (the parts through a builder, the gesture
// owner itself), wires the callbacks between the parts and the model, keeps the pieces, and takes
// everything down again in a fixed order. It also publishes this Mac's local drag activity to the Mac
// its input drives, and relays the ghost drag's activity to the session manager.
//
// Main queue only, but for the two boxes (the owner and the input authority), which the input tap and
// the remote-control sink's threads read. The tap gate and both activity publishers belong to the
// stack and survive reinstallation; everything else is new at each installation.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelApp/CrossedDropProgress/NotchCrossedDropNoticing.h"
#include "FerrovelApp/DragDetection/DragActivityMonitor.h"
#include "FerrovelApp/DragDetection/GhostDragActivityPublisher.h"
#include "FerrovelApp/DragDetection/LocalGhostDragPasteboardStamp.h"
#include "FerrovelApp/DragDetection/NativeDragActivityRouting.h"
#include "FerrovelApp/DragGestureFeedback/NotchDragGestureFeedbackPresenter.h"
#include "FerrovelApp/DragGestureOwner/DragDeadlineScheduler.h"
#include "FerrovelApp/DragGestureOwner/DragGestureOwner.h"
#include "FerrovelApp/EdgeOverlays/DragSeamGlowing.h"
#include "FerrovelCore/Geometry/LayoutPlacement.h"
#include "FerrovelNet/Manager/LockedBox.h"

namespace ferrovel {

// The parts of one installation, as a builder makes them; the gesture owner is made by the stack over
// them. Everything is required but `keepAlive`.
struct DragStackComponents {
    std::shared_ptr<DragIDGenerating> ids;
    std::shared_ptr<DragHandoffTransporting> transport;
    std::function<void()> attachTransport;
    std::function<void()> detachTransport;
    std::shared_ptr<DragPayloadHosting> payload;
    // Sets the payload host's callback told whether this Mac hosts a ghost drag.
    std::function<void(std::function<void(bool hosting)>)> setOnLocalGhostHostingChanged;
    std::shared_ptr<DragInputAuthorityRouting> input;
    std::shared_ptr<DragControlRouting> control;
    std::shared_ptr<DragSeamCommitting> seams;
    std::shared_ptr<DispatchDragDeadlineScheduler> scheduler;
    std::shared_ptr<DragGestureFeedbackPresenting> feedback;
    // The local drag activity monitor; the stack sets its callback and starts it.
    std::shared_ptr<DragActivityMonitoring> monitor;
    // Further parts the installation keeps for its lifetime (the vault, the proxy factory, ...).
    std::vector<std::shared_ptr<void>> keepAlive;
};

// What the stack hands its builder: the callbacks the parts are given.
struct DragStackWiring {
    // The proxy factory's: a ghost drag of a crossed drop became live or ended on this Mac.
    std::function<void(const std::string& peerMachineID, const GhostDragActivityToken& token, bool live)>
        relayGhostDragActivity;
    // The feedback presenter's eight.
    NotchDragGestureFeedbackPresenter::Callbacks feedback;
};

class DragStack : public std::enable_shared_from_this<DragStack> {
public:
    static constexpr const char* traceCategory = "drag-gesture";
    using Build = std::function<DragStackComponents(const DragStackWiring&)>;
    using Seam = NotchDragGestureFeedbackPresenter::Seam;

    // What the stack reaches of the model and its services. Each callback holds its target weakly and
    // does nothing (or answers nothing) once it is gone; all run on the main queue.
    struct Parts {
        MachineID localMachineID;
        std::shared_ptr<platform::DispatchQueue> mainQueue;
        // The model's tap gate, made with the model.
        std::shared_ptr<DragGestureTapGate> tapGate;
        // Builds the parts of one installation; none: the stack cannot be installed.
        Build build;
        // The remote-control sink: the Mac this Mac's input drives now, and its two drag callbacks
        // (set together; empty functions clear them). `hasSink` false: no sink.
        std::function<bool()> hasSink;
        std::function<std::optional<std::string>()> activePeer;
        std::function<void(std::function<void()> physicalMouseUp,
                           std::function<void(const std::string& peer)> grantorControlLost)>
            setSinkDragCallbacks;
        // The edge-crossing driver's note of local drag activity.
        std::function<void(uint64_t generation, DragActivityEvent event)> noteTransferableDrag;
        // The session manager.
        std::function<void(bool live, const std::string& peerMachineID)> setNativeDragProxyLive;
        std::function<void(const MachineID& host, bool active, OverlayEdge edge, Point seam)> sendReturnGlow;
        // The model.
        std::function<std::string(const MachineID&)> peerName;
        std::function<std::optional<LayoutPlacement>()> liveMeshPlacement;
        std::function<Point()> pointerLocation;
        std::function<DragSeamGlowing*()> overlay;
        std::function<NotchCrossedDropNoticing*()> notch;
        std::function<void(const std::string& sentence, const std::string& key)> notifyDragNotice;
        // The release gate of the shared crossed-drop progress center.
        std::function<void(bool)> setHostsLocalGhost;
        // Runs main-queue work after a delay in seconds.
        std::function<void(double seconds, std::function<void()> work)> schedule;
        // This Mac's ghost drag stamp and the drag pasteboard it claims, for the retirement at quit;
        // `unitTestHost`: the pasteboard is never touched.
        std::shared_ptr<LocalGhostDragPasteboardStamp> ghostStamp;
        std::shared_ptr<platform::DragSelection> dragPasteboard;
        bool unitTestHost = false;
    };

    static std::shared_ptr<DragStack> make(Parts parts);
    DragStack(const DragStack&) = delete;
    DragStack& operator=(const DragStack&) = delete;
    ~DragStack();

    // ---- on the main queue ----
    // Tears any installed stack down, then builds and wires a new one. Without a builder, only the
    // teardown. A builder that throws leaves nothing installed.
    void install();
    // Ends live drags and drops every part; with nothing installed it only closes the tap gate.
    void teardown();
    // With a stack installed and the setting off, tears down; with none, the setting on and a session
    // manager and a sink there, installs; otherwise nothing.
    void applySetting(bool settingOn, bool managerAndSinkPresent);
    bool installed() const { return static_cast<bool>(installation_); }

    // The hooks of the model.
    void escape();
    void offerSeam(const EdgeCrossingEngine::DragSeamCandidate& candidate);
    void controlLost(const MachineID& peer);
    // Ends every gesture in the owner's reducer as a lost link, abandons the drag boundary and closes
    // the tap gate (an edge-settings change, and the teardown).
    void dropLiveGestures();
    // The owner's retireAllGestures, when one is installed; false when none is.
    bool retireAllGestures();
    // The transfer row's cancel of a crossed drop's payload: the installed payload host stops what this
    // Mac sends for the gesture. False when nothing is installed.
    bool cancelServing(const DragSessionID& gestureID);
    // At quit: every gesture retired, then the ghost drag's items taken off the drag pasteboard while
    // the stamp's claim still owns it. A second call finds nothing to do.
    void retireLocalGhostDragPasteboard();

    // Tells the Mac this Mac drives about a local drag (a fresh sample, or a re-publication).
    void publishDragActivity(const DragActivityReport& event, bool fromMonitor);
    void relayGhostDragActivity(const std::string& peerMachineID, const GhostDragActivityToken& token, bool live);

    // ---- any thread ----
    std::shared_ptr<DragGestureOwner> currentOwner() const { return ownerBox_.get(); }
    std::shared_ptr<DragInputAuthorityRouting> currentInput() const { return inputBox_.get(); }

    // ---- read by the model and tests ----
    const std::shared_ptr<DragGestureOwner>& owner() const;
    const std::shared_ptr<DragGestureTapGate>& tapGate() const { return parts_.tapGate; }
    const NativeDragActivityRouting::Publisher& dragNotices() const { return transferableDragNotices_; }
    const GhostDragActivityPublisher& ghostDragActivity() const { return ghostDragActivity_; }

    // The seam on `to`'s screens that faces `from` in the layout: the pointer's display when `to` is
    // this Mac and a seam's display holds the pointer, else the first seam.
    static std::optional<Seam> feedbackSeam(const LayoutPlacement& layout, const MachineID& from,
                                            const MachineID& to, const MachineID& localMachineID,
                                            std::optional<Point> pointer);
    // The key of a drag notice: the gesture ID's halves in decimal joined by "-", or "drag".
    static std::string noticeKey(const std::optional<DragSessionID>& gestureID);

private:
    explicit DragStack(Parts parts) : parts_(std::move(parts)) {}

    struct Installation {
        DragStackComponents components;
        std::shared_ptr<DragGestureOwner> owner;
    };

    DragStackWiring wiring();
    void feedPhysicalMouseUp();
    void dropGestures(DragGestureOwner& owner, DragInputAuthorityRouting* input);
    std::optional<Seam> seamFor(const MachineID& from, const MachineID& to) const;

    const Parts parts_;
    std::optional<Installation> installation_;
    LockedBox<std::shared_ptr<DragGestureOwner>> ownerBox_;
    LockedBox<std::shared_ptr<DragInputAuthorityRouting>> inputBox_;
    GhostDragActivityPublisher ghostDragActivity_;
    NativeDragActivityRouting::Publisher transferableDragNotices_;
};

}  // namespace ferrovel
