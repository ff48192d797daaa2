/*
 * Turns an error's kind into fixed text for what(), spelled exactly like its enumerator, so code
 * that only knows std::exception can still log the reason.
 */
#include "FerrovelApp/SeamCaptureAdapter/AppKitSeamCaptureError.h"

namespace ferrovel {

// Returns string literals, which live as long as the program, so the pointer outlasts the
// exception and nothing here allocates.
const char* AppKitSeamCaptureError::what() const noexcept {
    switch (kind_) {
        case Kind::notProbed:
            return "notProbed";
        case Kind::sessionMismatch:
            return "sessionMismatch";
        case Kind::unavailableMouseEvent:
            return "unavailableMouseEvent";
        case Kind::seamNotEntered:
            return "seamNotEntered";
        case Kind::seamNotRoutable:
            return "seamNotRoutable";
        case Kind::promiseNotReady:
            return "promiseNotReady";
        case Kind::promiseUnmaterializable:
            return "promiseUnmaterializable";
        case Kind::sourceChangedSinceProbe:
            return "sourceChangedSinceProbe";
        case Kind::dropRejected:
            return "dropRejected";
        case Kind::cancelled:
            return "cancelled";
        case Kind::capturedItemMismatch:
            return "capturedItemMismatch";
        case Kind::missingCapturedRepresentation:
            return "missingCapturedRepresentation";
        case Kind::captureTimedOut:
            return "captureTimedOut";
    }
    // Reached only by a value outside the enumerators, such as 13 cast to Kind.
    return "unknown";
}

}  // namespace ferrovel
