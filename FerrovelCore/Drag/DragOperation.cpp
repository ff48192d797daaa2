/*
 * Converts between raw wire bytes, the drag enums and their text. The FromRaw functions
 * range-check a byte before casting it, so an out-of-range byte comes back as nullopt and never as
 * an enum value without a case; the caseName overloads map a value to a fixed string. No state is
 * shared, so they can be called in any order.
 */
#include "FerrovelCore/Drag/DragOperation.h"

namespace ferrovel {

std::optional<DragOperation> DragOperationFromRaw(uint8_t raw) {
    // Zero is a real case here (none), so only the upper bound is tested.
    if (raw > 1) return std::nullopt;
    return static_cast<DragOperation>(raw);
}

std::optional<DragCancelReason> DragCancelReasonFromRaw(uint8_t raw) {
    // Cases start at 1: 0 and 9 give nullopt, 8 gives unsupported. The bound has to move when a
    // case is added.
    if (raw < 1 || raw > 8) return std::nullopt;
    return static_cast<DragCancelReason>(raw);
}

std::optional<DragRepresentationFailure> DragRepresentationFailureFromRaw(uint8_t raw) {
    if (raw < 1 || raw > 7) return std::nullopt;
    return static_cast<DragRepresentationFailure>(raw);
}

std::string caseName(DragOperation operation) {
    return operation == DragOperation::copy ? "copy" : "none";
}

std::string caseName(DragCancelReason reason) {
    switch (reason) {
        case DragCancelReason::user: return "user";
        case DragCancelReason::timeout: return "timeout";
        case DragCancelReason::peerLost: return "peerLost";
        case DragCancelReason::sourceCaptureFailed: return "sourceCaptureFailed";
        case DragCancelReason::proxyFailed: return "proxyFailed";
        case DragCancelReason::providerFailed: return "providerFailed";
        case DragCancelReason::controlLost: return "controlLost";
        case DragCancelReason::unsupported: return "unsupported";
    }
    // Reached only by a value cast from a number outside the enum.
    return "unknown";
}

std::string caseName(DragRepresentationFailure failure) {
    switch (failure) {
        case DragRepresentationFailure::unknownRequest: return "unknownRequest";
        case DragRepresentationFailure::unavailable: return "unavailable";
        case DragRepresentationFailure::oversized: return "oversized";
        case DragRepresentationFailure::timeout: return "timeout";
        case DragRepresentationFailure::cancelled: return "cancelled";
        case DragRepresentationFailure::digestMismatch: return "digestMismatch";
        case DragRepresentationFailure::io: return "io";
    }
    return "unknown";
}

}  // namespace ferrovel
