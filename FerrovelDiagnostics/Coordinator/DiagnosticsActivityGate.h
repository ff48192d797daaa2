#pragma once
// Whether this Mac is in a control session (it drives another Mac or is driven by one, with sharing
// not paused). While it is, diagnostics neither scan nor send in the background; what the user asks
// for still goes. One gate per application, written by the shell and read by the coordinator.

#include <mutex>

namespace ferrovel {

class DiagnosticsActivityGate {
public:
    DiagnosticsActivityGate() = default;
    DiagnosticsActivityGate(const DiagnosticsActivityGate&) = delete;
    DiagnosticsActivityGate& operator=(const DiagnosticsActivityGate&) = delete;

    // Any thread.
    void setControlSessionActive(bool active);
    // True while a control session is active. Any thread.
    bool isBusy() const;

private:
    mutable std::mutex lock_;
    bool controlSessionActive_ = false;
};

}  // namespace ferrovel
