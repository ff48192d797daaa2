#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelApp/CrossedDropProgress/CrossedDropEnd.h"
#include "FerrovelApp/Notch/NotchDropViewState.h"

namespace ferrovel {

// Owns the notch drop panel's state and changes it in place, one event at a time. It never sends,
// schedules or draws: its owner carries out what follows from each change, on the main queue.
class NotchDropReducer {
public:
    // What a drop on a target decided.
    struct DropDecision {
        std::vector<std::string> acceptedPeerIDs;  // the Macs to prepare the content for
        bool taken = false;                        // false: refused, or reset for want of a Mac
        bool operator==(const DropDecision&) const = default;
    };

    const NotchDropViewState& state() const { return state_; }

    // The fresh state, one generation on.
    void reset();
    // A local drag with eligible peers appeared (from hidden), or its peers changed (inviting, choosing).
    void reveal(const DropRoute& route, const std::vector<NotchPeer>& peers);
    // The eligible peers changed while the panel invites or chooses.
    void refreshPeers(const std::vector<NotchPeer>& peers);
    // The pointer reached the notch, or left it.
    void setApproach(bool reaching);
    // The tile under the pointer (none between tiles).
    void hover(const std::optional<NotchTarget>& target);
    // The drag was dropped on a target (none: dropped beside every tile), with the eligible peers now.
    DropDecision drop(const std::optional<NotchTarget>& target, const DropRoute& route,
                      const std::vector<NotchPeer>& peers);
    // A send under `key` started, of `total` bytes.
    void beginChild(const PeerOperationKey& key, uint64_t total);
    // A send under way has moved `done` of its `total` bytes; other states are unchanged.
    void recordProgress(const PeerOperationKey& key, uint64_t done, uint64_t total);
    // A send was handed off whole and waits for the receiving Mac's receipt.
    void awaitReceipt(const PeerOperationKey& key);
    // A live send failed; the message is shown as given.
    void failChild(const PeerOperationKey& key, const std::string& message);
    // The receiving Mac answered a send.
    void applyReceipt(WireNotchDropReceipt receipt, const PeerOperationKey& key);
    // No receipt came in time for a send that waits for one.
    void expireReceipt(const PeerOperationKey& key);
    // A Mac went away: its live sends fail.
    void peerDisconnected(const std::string& machineID);
    // The user canceled: every live send ends. Returns the keys that were live, in key order.
    std::vector<PeerOperationKey> cancelChildren();
    // The content could not be prepared.
    void failPreparation();
    // The user canceled an arriving drop.
    void cancelIncoming();
    // Sets the outcome phase once every send has ended; whether it set one.
    bool settlePhase();
    // Rows of a drop arriving from another Mac, or of clipboard pulls. `force` shows them even when
    // none is streaming; `landed` says the user released the drop on this Mac.
    void applyIncomingRows(const std::vector<CrossedDropProgress>& rows, bool force, bool landed);
    // How a crossed drop ended, or a notice.
    void showCrossedDropEnd(const CrossedDropEnd& end);
    // A dismiss timer of `generation` fired; whether it reset a terminal phase.
    bool dismiss(uint64_t generation);
    // As dismiss, for a failure's own timer.
    void dismissFailure(uint64_t generation);
    // The notice's clear.
    void dismissNotice();

private:
    void endChild(const PeerOperationKey& key, NotchChildState next);

    NotchDropViewState state_;
};

// The line shown for a crossed-drop end: the notice itself, or the item label ("a.png and 2 more")
// with what became of it.
std::string crossedDropEndMessage(const CrossedDropEnd& end);

}  // namespace ferrovel
