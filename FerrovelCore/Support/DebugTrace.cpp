#include "FerrovelCore/Support/DebugTrace.h"

#include <mutex>

namespace ferrovel {

namespace {

struct TraceState {
    std::mutex lock;
    bool enabled = false;
    std::shared_ptr<const DebugTrace::Sink> sink;
};

// Created on first use and never destroyed, so logging from other statics' destructors stays safe.
TraceState& state() {
    static TraceState* const shared = new TraceState;
    return *shared;
}

}  // namespace

void DebugTrace::configure(bool enabled, Sink sink) {
    std::shared_ptr<const Sink> held = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
    TraceState& s = state();
    std::shared_ptr<const Sink> previous;
    {
        std::lock_guard guard(s.lock);
        s.enabled = enabled;
        previous = std::exchange(s.sink, std::move(held));
    }
    // The old sink is released here, outside the lock, in case its captures log when destroyed.
}

std::pair<bool, DebugTrace::Sink> DebugTrace::configuration() {
    TraceState& s = state();
    std::lock_guard guard(s.lock);
    return {s.enabled, s.sink ? *s.sink : Sink{}};
}

void DebugTrace::setEnabled(bool enabled) {
    TraceState& s = state();
    std::lock_guard guard(s.lock);
    s.enabled = enabled;
}

bool DebugTrace::isEnabled() {
    TraceState& s = state();
    std::lock_guard guard(s.lock);
    return s.enabled;
}

std::shared_ptr<const DebugTrace::Sink> DebugTrace::activeSink() {
    TraceState& s = state();
    std::lock_guard guard(s.lock);
    if (!s.enabled)
        return nullptr;
    return s.sink;
}

}  // namespace ferrovel
