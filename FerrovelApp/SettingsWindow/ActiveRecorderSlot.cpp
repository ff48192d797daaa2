#include "FerrovelApp/SettingsWindow/ActiveRecorderSlot.h"

#include <utility>

namespace ferrovel {

void ActiveRecorderSlot::claim(const QString& id, std::function<void()> stop) {
    if (activeID_ && *activeID_ != id) {
        // The other recorder releases the slot from its stop action; the move keeps the action
        // alive while it runs.
        const std::function<void()> previous = std::exchange(activeStop_, nullptr);
        if (previous)
            previous();
    }
    const bool changed = activeID_ != id;
    activeID_ = id;
    activeStop_ = std::move(stop);
    if (changed)
        Q_EMIT activeChanged();
}

void ActiveRecorderSlot::release(const QString& id) {
    if (!activeID_ || *activeID_ != id)
        return;
    activeID_.reset();
    activeStop_ = nullptr;
    Q_EMIT activeChanged();
}

}  // namespace ferrovel
