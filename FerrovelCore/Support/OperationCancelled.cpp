/*
 * A one-way cancelled flag and a handler list share one lock; handlers are taken out under it and
 * run after it is released, so they may call back into the token.
 */
#include "FerrovelCore/Support/OperationCancelled.h"

#include <algorithm>

namespace ferrovel {

void CancellationToken::cancel() {
    std::vector<std::pair<uint64_t, Handler>> handlers;
    {
        std::lock_guard guard(lock_);
        if (cancelled_)
            return;
        cancelled_ = true;
        handlers.swap(handlers_);
    }
    for (auto& [id, handler] : handlers)
        handler();
}

bool CancellationToken::isCancelled() const {
    std::lock_guard guard(lock_);
    return cancelled_;
}

uint64_t CancellationToken::onCancel(Handler handler) {
    {
        // The test and the insertion share one lock hold, so a handler is either in the list that
        // cancel takes or runs below, never missed.
        std::lock_guard guard(lock_);
        if (!cancelled_) {
            const uint64_t id = nextID_++;
            handlers_.emplace_back(id, std::move(handler));
            return id;
        }
    }
    handler();
    return 0;
}

void CancellationToken::removeHandler(uint64_t id) {
    // Declared outside the locked block so that the handler's captures are destroyed after the
    // lock is released.
    Handler removed;
    {
        std::lock_guard guard(lock_);
        auto it = std::find_if(handlers_.begin(), handlers_.end(),
                               [id](const auto& entry) { return entry.first == id; });
        if (it == handlers_.end())
            return;
        removed = std::move(it->second);
        handlers_.erase(it);
    }
}

}  // namespace ferrovel
