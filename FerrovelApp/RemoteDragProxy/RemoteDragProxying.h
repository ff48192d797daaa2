#pragma once
#include <cstdint>
#include <functional>
#include <optional>

#include "FerrovelApp/DragPayloadHost/DragNativeLaunchAcknowledgement.h"
#include "FerrovelCore/Drag/DragManifest.h"
#include "FerrovelCore/Drag/DragOperation.h"
#include "FerrovelCore/Drag/DragSessionID.h"
#include "FerrovelCore/Geometry/Point.h"

namespace ferrovel {

// The ghost drag of one crossed drag, as the drag owner sees it. The owner sets the acknowledgement's
// policy and the two callbacks, then calls prepare, activate, launch and finally end, in that order.
// Main thread.
class RemoteDragProxying {
public:
    // The ghost counts as launched.
    using SessionBegan = std::function<void(const DragSessionID& sessionID, uint64_t generation)>;
    // The ghost is over: the operation of the drop and where it landed (global display coordinates),
    // no point when it ended before a drag began.
    using SessionEnded = std::function<void(const DragSessionID& sessionID, uint64_t generation,
                                            DragOperation operation, std::optional<Point> point)>;

    virtual ~RemoteDragProxying() = default;

    virtual const DragNativeLaunchAcknowledgement& launchAcknowledgement() const = 0;
    virtual void setLaunchAcknowledgement(DragNativeLaunchAcknowledgement acknowledgement) = 0;
    virtual const SessionBegan& onSessionBegan() const = 0;
    virtual void setOnSessionBegan(SessionBegan callback) = 0;
    virtual const SessionEnded& onSessionEnded() const = 0;
    virtual void setOnSessionEnded(SessionEnded callback) = 0;

    // Checks the manifest and how each item would be shown; throws the manifest's validation error or
    // DragNativeItemProjectionError. Calling it again replaces what it kept.
    virtual void prepare(const DragManifest& manifest) = 0;
    // Arms the ghost for the prepared drag: its panel, its items, the values' requests started. Throws
    // AppKitRemoteDragProxyError (manifestNotPrepared, manifestChanged, launchOutOfOrder), the
    // manifest's errors or a host-access refusal, leaving the phase as it was.
    virtual void activate(const DragManifest& manifest) = 0;
    // Puts the armed ghost at the seam point (global display coordinates) and presses into it. Never
    // throws: a failure ends the ghost through onSessionEnded.
    virtual void launch(Point at) = 0;
    // Ends the ghost of that session and generation: a live drag is cancelled, anything else retired.
    // `animatesToStart`: whether a cancelled drag's images slide back (where the desktop can).
    virtual void end(const DragSessionID& sessionID, uint64_t generation, bool animatesToStart) = 0;
};

}  // namespace ferrovel
