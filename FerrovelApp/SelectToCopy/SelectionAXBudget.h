#pragma once
#include <cstdint>
#include <functional>

namespace ferrovel {

// The time one selection read may take, on the monotonic uptime clock. Every call of a read into
// another program is preceded by hasTimeLeft(); once the time is up the budget stays exhausted, so
// the rest of the read takes its fallbacks. Confined to the read that made it.
class SelectionAXBudget {
public:
    SelectionAXBudget(std::function<uint64_t()> now, uint64_t limitNanos);

    // False once limitNanos have passed since creation, and from then on.
    bool hasTimeLeft();
    bool exhausted() const { return exhausted_; }
    // What is left now; 0 once exhausted.
    uint64_t remainingNanos();
    uint64_t elapsedNanos() const;
    uint64_t start() const { return start_; }

private:
    const std::function<uint64_t()> now_;
    const uint64_t start_;
    const uint64_t limitNanos_;
    bool exhausted_ = false;
};

}  // namespace ferrovel
