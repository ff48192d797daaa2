/*
 * Gives each failure kind its fixed text and reduces an arbitrary exception to one of these kinds.
 */
#include "FerrovelApp/CrossedDrop/DragRepresentationProviderError.h"

#include "FerrovelApp/CrossedDrop/DragAtomicFileWriteError.h"

namespace ferrovel {

// Returns string literals, so the pointer stays valid after the error object is gone.
const char* DragRepresentationProviderError::what() const noexcept {
    switch (kind_) {
        case Kind::inactiveSession:
            return "inactiveSession";
        case Kind::staleGeneration:
            return "staleGeneration";
        case Kind::unknownRepresentation:
            return "unknownRepresentation";
        case Kind::representationAlreadyConsumed:
            return "representationAlreadyConsumed";
        case Kind::duplicateRequestID:
            return "duplicateRequestID";
        case Kind::oversized:
            return "oversized";
        case Kind::declaredLengthMismatch:
            return "declaredLengthMismatch";
        case Kind::digestMismatch:
            return "digestMismatch";
        case Kind::cancelled:
            return "cancelled";
        case Kind::timeout:
            return "timeout";
        case Kind::io:
            return "io";
    }
    // Reached only by a value outside the enum; the switch has no default, so a compiler can warn
    // when a new kind lacks its text.
    return "io";
}

DragRepresentationProviderError DragRepresentationProviderError::mapping(const std::exception_ptr& error) {
    // Rethrowing a null exception_ptr is undefined, so it is answered first.
    if (!error)
        return DragRepresentationProviderError(Kind::io);
    try {
        // Throwing it again is how the type behind the pointer is found out.
        std::rethrow_exception(error);
    } catch (const DragAtomicFileWriteError& write) {
        switch (write.kind()) {
            case DragAtomicFileWriteError::Kind::lengthMismatch:
                return DragRepresentationProviderError(Kind::declaredLengthMismatch);
            case DragAtomicFileWriteError::Kind::digestMismatch:
                return DragRepresentationProviderError(Kind::digestMismatch);
            // A missing source file, for one, ends up as io.
            default:
                return DragRepresentationProviderError(Kind::io);
        }
    } catch (...) {
        // System errors land here, and so would a DragRepresentationProviderError passed in: its
        // kind is not carried over.
        return DragRepresentationProviderError(Kind::io);
    }
}

}  // namespace ferrovel
