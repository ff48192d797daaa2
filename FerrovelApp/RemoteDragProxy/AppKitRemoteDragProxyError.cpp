/*
 * Builds the error's text once, at construction, from the names of its kind and phase, so what()
 * only hands out a pointer to a string the object owns.
 */
#include "FerrovelApp/RemoteDragProxy/AppKitRemoteDragProxyError.h"

namespace ferrovel {

namespace {

// Returns string literals, which outlive every error. A value outside the enum reads "unknown".
const char* caseName(AppKitRemoteDragProxyError::Kind kind) {
    using Kind = AppKitRemoteDragProxyError::Kind;
    switch (kind) {
        case Kind::launchOutOfOrder:
            return "launchOutOfOrder";
        case Kind::manifestNotPrepared:
            return "manifestNotPrepared";
        case Kind::manifestChanged:
            return "manifestChanged";
        case Kind::unavailableMouseEvent:
            return "unavailableMouseEvent";
        case Kind::unsupportedLease:
            return "unsupportedLease";
        case Kind::duplicatePromiseWrite:
            return "duplicatePromiseWrite";
    }
    return "unknown";
}

const char* phaseName(DragProxyLaunchPhase phase) {
    switch (phase) {
        case DragProxyLaunchPhase::inert:
            return "inert";
        case DragProxyLaunchPhase::armed:
            return "armed";
        case DragProxyLaunchPhase::pressing:
            return "pressing";
        case DragProxyLaunchPhase::dragging:
            return "dragging";
        case DragProxyLaunchPhase::retired:
            return "retired";
    }
    return "unknown";
}

}  // namespace

// Delegates with the inert phase, so an error without a phase of its own still compares equal to
// another of its kind.
AppKitRemoteDragProxyError::AppKitRemoteDragProxyError(Kind kind)
    : AppKitRemoteDragProxyError(kind, DragProxyLaunchPhase::inert) {}

AppKitRemoteDragProxyError::AppKitRemoteDragProxyError(Kind kind, DragProxyLaunchPhase phase)
    : kind_(kind), phase_(phase), text_(caseName(kind)) {
    // Only this kind shows its phase: armed gives "launchOutOfOrder(armed)", while other kinds
    // keep the bare name.
    if (kind == Kind::launchOutOfOrder)
        text_ += std::string("(") + phaseName(phase) + ")";
}

// The way to carry a real phase; the public constructor would record inert for this kind as well.
AppKitRemoteDragProxyError AppKitRemoteDragProxyError::launchOutOfOrder(DragProxyLaunchPhase phase) {
    return AppKitRemoteDragProxyError(Kind::launchOutOfOrder, phase);
}

}  // namespace ferrovel
