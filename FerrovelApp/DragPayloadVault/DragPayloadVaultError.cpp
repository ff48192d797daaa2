/*
 * Turns an error kind and an optional size into the fixed text that what() hands out, built once
 * at construction so that what() itself has nothing to allocate.
 */
#include "FerrovelApp/DragPayloadVault/DragPayloadVaultError.h"

namespace ferrovel {

namespace {

const char* caseName(DragPayloadVaultError::Kind kind) {
    using Kind = DragPayloadVaultError::Kind;
    switch (kind) {
    case Kind::representationTooLarge: return "representationTooLarge";
    case Kind::sessionValuesTooLarge: return "sessionValuesTooLarge";
    case Kind::inactiveSession: return "inactiveSession";
    case Kind::staleGeneration: return "staleGeneration";
    case Kind::unknownRepresentation: return "unknownRepresentation";
    case Kind::leaseAlreadyIssued: return "leaseAlreadyIssued";
    case Kind::unavailable: return "unavailable";
    case Kind::promisedFileUnavailable: return "promisedFileUnavailable";
    case Kind::directoryArchiveFailed: return "directoryArchiveFailed";
    case Kind::directoryExpansionFailed: return "directoryExpansionFailed";
    }
    // Reached when a value outside the listed enumerators was cast to Kind; the text is then still
    // a valid string.
    return "unknown";
}

}  // namespace

DragPayloadVaultError::DragPayloadVaultError(Kind kind, uint64_t value)
    : kind_(kind),
      value_(kind == Kind::representationTooLarge || kind == Kind::sessionValuesTooLarge ? value : 0),
      text_(caseName(kind)) {
    // Uses value_, already zeroed for kinds without a size: unavailable with 7 reads
    // "unavailable", and equals one built with 0.
    if (kind == Kind::representationTooLarge || kind == Kind::sessionValuesTooLarge)
        text_ += "(" + std::to_string(value_) + ")";
}

}  // namespace ferrovel
