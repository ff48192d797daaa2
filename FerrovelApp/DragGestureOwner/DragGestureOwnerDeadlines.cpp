// Deadlines, forgetting a gesture and retiring them all.
#include "FerrovelApp/DragGestureOwner/DragGestureOwner.h"
#include "FerrovelCore/Support/DebugTrace.h"

namespace ferrovel {

void DragGestureOwner::armDeadline(const DragSessionID& gestureID, DragGestureDeadline kind, uint64_t nanos) {
    const DeadlineKey key{gestureID, kind};
    if (const auto it = armedDeadlines_.find(key); it != armedDeadlines_.end())
        scheduler_->cancel(it->second);
    // Drawn from the scheduler, whose other clients draw from the same counter.
    lastDeadlineToken_ = scheduler_->nextToken();
    const uint64_t token = lastDeadlineToken_;
    armedDeadlines_[key] = token;
    const std::weak_ptr<DragGestureOwner> weak = weak_from_this();
    const std::weak_ptr<platform::DispatchQueue> weakMain = mainQueue_;
    scheduler_->schedule(token, nanos, [weak, weakMain, gestureID, kind, token] {
        // On the scheduler's queue: move onto the main queue before touching the owner.
        const auto main = weakMain.lock();
        if (!main || weak.expired())
            return;
        main->async([weak, gestureID, kind, token] {
            if (const auto owner = weak.lock())
                owner->deadlineFired(gestureID, kind, token);
        });
    });
}

void DragGestureOwner::cancelDeadline(const DragSessionID& gestureID, DragGestureDeadline kind) {
    const auto it = armedDeadlines_.find(DeadlineKey{gestureID, kind});
    if (it == armedDeadlines_.end())
        return;
    const uint64_t token = it->second;
    armedDeadlines_.erase(it);
    scheduler_->cancel(token);
}

void DragGestureOwner::deadlineFired(const DragSessionID& gestureID, DragGestureDeadline kind,
                                     uint64_t token) {
    scheduler_->cancel(token);
    const auto it = armedDeadlines_.find(DeadlineKey{gestureID, kind});
    if (it == armedDeadlines_.end() || it->second != token) {
        DebugTrace::log(traceCategory, [kind] { return "stale " + caseName(kind) + " fire ignored"; });
        return;
    }
    armedDeadlines_.erase(it);
    submit(DragGestureInput::Deadline{gestureID, kind}, false);
}

void DragGestureOwner::forget(const DragSessionID& gestureID) {
    payload_->forget(gestureID);
    transport_->forgetGesture(gestureID);
    boundaryGenerations_.erase(gestureID);
    committedSeamTokens_.erase(gestureID);
    for (const DragGestureDeadline kind : allDragGestureDeadlines)
        cancelDeadline(gestureID, kind);
    // The reducer forgets on its own turn.
}

void DragGestureOwner::retireAllGestures() {
    // The table is kept in ascending ID order (high half, then low half).
    std::vector<DragSessionID> ids;
    for (const auto& [id, node] : reducer_.nodes())
        ids.push_back(id);
    for (const DragSessionID& id : ids)
        perform({DragGestureEffect::Forget{id}});
    payload_->retireAll();
    tapGate_->setBits(DragGestureTapState::closed());
}

}  // namespace ferrovel
