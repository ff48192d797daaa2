/*
 * Turns each deadline into a one-shot timer on the scheduler's queue and returns a token that
 * cancels the timer when destroyed, so the caller must hold the token for as long as the action
 * may still be wanted.
 */
#include "FerrovelApp/EdgeOverlays/EdgeTimeoutScheduler.h"

#include <algorithm>
#include <limits>

namespace ferrovel {

namespace {

class DispatchEdgeTimeoutToken final : public EdgeTimeoutCancelling {
public:
    explicit DispatchEdgeTimeoutToken(std::shared_ptr<platform::DispatchTimer> timer)
        : timer_(std::move(timer)) {}
    ~DispatchEdgeTimeoutToken() override { timer_->cancel(); }
    void cancel() override { timer_->cancel(); }

private:
    std::shared_ptr<platform::DispatchTimer> timer_;
};

}  // namespace

std::shared_ptr<EdgeTimeoutCancelling> DispatchEdgeTimeoutScheduler::schedule(uint64_t afterNanos,
                                                                              std::function<void()> action) {
    // A caller passing the largest unsigned value gets about 292 years, not a delay that turns
    // negative when read as signed.
    const uint64_t delay = std::min<uint64_t>(afterNanos, std::numeric_limits<int64_t>::max());
    return std::make_shared<DispatchEdgeTimeoutToken>(queue_->makeTimer(delay, 0, 0, std::move(action)));
}

}  // namespace ferrovel
