/*
 * Builds an error whose message text is made once, at construction, so that what() only hands out
 * a stored string. The public constructor and the lengthMismatch() factory both end in the private
 * constructor.
 */
#include "FerrovelApp/CrossedDrop/DragAtomicFileWriteError.h"

namespace ferrovel {

namespace {

const char* caseName(DragAtomicFileWriteError::Kind kind) {
    using Kind = DragAtomicFileWriteError::Kind;
    switch (kind) {
        case Kind::lengthMismatch:
            return "lengthMismatch";
        case Kind::digestMismatch:
            return "digestMismatch";
        case Kind::sourceSizeUnavailable:
            return "sourceSizeUnavailable";
        case Kind::partialUnavailable:
            return "partialUnavailable";
        case Kind::writeFailed:
            return "writeFailed";
        case Kind::promoteFailed:
            return "promoteFailed";
    }
    // Reached only by a value outside the enum.
    return "unknown";
}

}  // namespace

// Passing lengthMismatch here gives zero counts and the text "lengthMismatch(0, 0)"; the factory
// of that name carries real ones.
DragAtomicFileWriteError::DragAtomicFileWriteError(Kind kind) : DragAtomicFileWriteError(kind, 0, 0) {}

DragAtomicFileWriteError::DragAtomicFileWriteError(Kind kind, uint64_t expected, uint64_t received)
    : kind_(kind), expected_(expected), received_(received), text_(caseName(kind)) {
    if (kind == Kind::lengthMismatch)
        text_ += "(" + std::to_string(expected) + ", " + std::to_string(received) + ")";
}

DragAtomicFileWriteError DragAtomicFileWriteError::lengthMismatch(uint64_t expected, uint64_t received) {
    return DragAtomicFileWriteError(Kind::lengthMismatch, expected, received);
}

}  // namespace ferrovel
