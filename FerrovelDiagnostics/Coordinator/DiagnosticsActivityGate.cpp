/*
 * Guards one flag with a mutex; an answer can be out of date as soon as it is returned.
 */
#include "FerrovelDiagnostics/Coordinator/DiagnosticsActivityGate.h"

namespace ferrovel {

void DiagnosticsActivityGate::setControlSessionActive(bool active) {
    std::lock_guard guard(lock_);
    controlSessionActive_ = active;
}

bool DiagnosticsActivityGate::isBusy() const {
    std::lock_guard guard(lock_);
    return controlSessionActive_;
}

}  // namespace ferrovel
