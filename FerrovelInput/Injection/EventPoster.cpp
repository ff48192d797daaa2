#include "FerrovelInput/Injection/EventPoster.h"

#include <algorithm>
#include <cmath>

namespace ferrovel {

CGPoster::CGPoster(platform::DispatchQueueFactory& queues, std::shared_ptr<platform::EventSystem> system)
    : queue_(queues.makeQueue(queueLabel)), system_(std::move(system)) {}

void CGPoster::post(const platform::InputEvent& event) {
    try {
        queue_->sync([&] { system_->post(platform::EventTapLocation::hid, event); });
    } catch (const platform::DispatchStopped&) {
        // The queues have shut down: whatever is posted now goes nowhere, as any work given to a
        // stopped queue. A sync this thread cannot make (onto its own queue) still reaches the caller.
    }
}

void IOPMUserActivityDeclarer::declareUserActivity() {
    std::lock_guard lock(lock_);
    if (!power_->declareUserActivity(assertionName, platform::UserActivityType::local, assertionID_))
        assertionID_ = 0;
}

uint32_t IOPMUserActivityDeclarer::assertionID() const {
    std::lock_guard lock(lock_);
    return assertionID_;
}

uint64_t LatencyStats::percentile(double q) const {
    if (samples_.empty())
        return 0;
    std::vector<uint64_t> sorted = samples_;
    std::sort(sorted.begin(), sorted.end());
    const auto index = std::min(sorted.size() - 1, static_cast<size_t>(std::floor(q * sorted.size())));
    return sorted[index];
}

}  // namespace ferrovel
