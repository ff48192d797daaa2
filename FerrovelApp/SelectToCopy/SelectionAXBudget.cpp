#include "FerrovelApp/SelectToCopy/SelectionAXBudget.h"

#include <utility>

namespace ferrovel {

SelectionAXBudget::SelectionAXBudget(std::function<uint64_t()> now, uint64_t limitNanos)
    : now_(std::move(now)), start_(now_()), limitNanos_(limitNanos) {}

uint64_t SelectionAXBudget::elapsedNanos() const {
    const uint64_t now = now_();
    return now > start_ ? now - start_ : 0;
}

bool SelectionAXBudget::hasTimeLeft() {
    if (exhausted_)
        return false;
    if (elapsedNanos() >= limitNanos_)
        exhausted_ = true;
    return !exhausted_;
}

uint64_t SelectionAXBudget::remainingNanos() {
    if (!hasTimeLeft())
        return 0;
    return limitNanos_ - elapsedNanos();
}

}  // namespace ferrovel
