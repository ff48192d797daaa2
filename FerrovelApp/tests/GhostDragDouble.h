#pragma once

#include <utility>

#include "FerrovelApp/RemoteDragProxy/RemoteDragProxying.h"

namespace ferrovel {

// A ghost drag double's three settable properties, kept as set; the steps are the double's own.
class GhostDragDouble : public RemoteDragProxying {
public:
    const DragNativeLaunchAcknowledgement& launchAcknowledgement() const override { return acknowledgement_; }
    void setLaunchAcknowledgement(DragNativeLaunchAcknowledgement acknowledgement) override {
        acknowledgement_ = acknowledgement;
    }
    const SessionBegan& onSessionBegan() const override { return began_; }
    void setOnSessionBegan(SessionBegan callback) override { began_ = std::move(callback); }
    const SessionEnded& onSessionEnded() const override { return ended_; }
    void setOnSessionEnded(SessionEnded callback) override { ended_ = std::move(callback); }

private:
    DragNativeLaunchAcknowledgement acknowledgement_;
    SessionBegan began_;
    SessionEnded ended_;
};

}  // namespace ferrovel
