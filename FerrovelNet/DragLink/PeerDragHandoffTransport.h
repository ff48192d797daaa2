#pragma once
// The road by which the application's drag stack sends and receives drag traffic: it wraps the
// session manager, asks the host-access probe for the network before every network-facing call, and
// while attached owns the manager's three drag callbacks, handing what arrives to its own handlers.
#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include "FerrovelCore/Drag/DragHostAccessProbe.h"
#include "FerrovelCore/Geometry/MachineID.h"
#include "FerrovelNet/DragLink/DragHandoffLinks.h"
#include "FerrovelNet/DragLink/DragHandoffTransporting.h"
#include "platform/Log/Logger.h"

namespace ferrovel {

class PeerDragHandoffTransport : public DragHandoffTransporting,
                                 public std::enable_shared_from_this<PeerDragHandoffTransport> {
public:
    // Detached, with no handlers.
    static std::shared_ptr<PeerDragHandoffTransport> make(std::shared_ptr<DragHandoffLinks> manager,
                                                          std::shared_ptr<DragHostAccessProbe> hostAccess);
    PeerDragHandoffTransport(const PeerDragHandoffTransport&) = delete;
    PeerDragHandoffTransport& operator=(const PeerDragHandoffTransport&) = delete;

    // The handlers, called from any thread, on the thread that delivered the traffic.
    RecordHandler onRecord() const;
    void setOnRecord(RecordHandler handler) override;
    PeerLostHandler onPeerLost() const;
    void setOnPeerLost(PeerLostHandler handler) override;
    GestureHandler onGesture() const;
    void setOnGesture(GestureHandler handler) override;

    bool isAttached() const;
    // Takes the manager's drag callbacks; false when already attached or another owner holds one.
    bool attach();
    // Gives the callbacks back; the handlers stay. A second detach does nothing.
    void detach();

    bool canHandoff(const MachineID& peer);
    // True only when the record was handed to the control channel.
    bool send(const DragHandoffRecord& record, const MachineID& peer);
    DragHandoffSendOutcome sendResult(const DragHandoffRecord& record, const MachineID& peer) override;
    bool canSendGesture(const MachineID& peer);
    DragHandoffSendOutcome sendGesture(const DragGestureMessage& message, const MachineID& peer) override;
    // Empty when the probe denies network access.
    std::set<MachineID> linkedPeers() override;
    std::set<MachineID> capablePeers() override;
    std::set<MachineID> negotiatedPeers() override;
    // Forgets the gesture on every link; touches no network, so asks no probe.
    void forgetGesture(const DragSessionID& gestureID) override;

private:
    PeerDragHandoffTransport(std::shared_ptr<DragHandoffLinks> manager,
                             std::shared_ptr<DragHostAccessProbe> hostAccess);
    struct Handlers {
        RecordHandler onRecord;
        PeerLostHandler onPeerLost;
        GestureHandler onGesture;
        bool attached = false;
    };

    // Asks for the network boundary; false (and one error line) when denied.
    bool networkAllowed();
    // A copy of one handler, read under the lock.
    template <typename H>
    H handler(H Handlers::*member) const {
        std::lock_guard lock(mutex_);
        return handlers_.*member;
    }

    const std::shared_ptr<DragHandoffLinks> manager_;
    const std::shared_ptr<DragHostAccessProbe> hostAccess_;
    mutable std::mutex mutex_;
    Handlers handlers_;  // guarded by mutex_
    platform::Logger log_{"app.ferrovel", "net"};
};

}  // namespace ferrovel
