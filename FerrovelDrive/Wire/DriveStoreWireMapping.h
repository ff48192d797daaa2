#pragma once
// Store values and errors to their forms inside drive messages and back: the serving side answers
// with it, the client side reads error codes back into store errors. Pure functions.

#include <optional>

#include "FerrovelCore/Drive/DriveWire.h"
#include "FerrovelDriveMountKit/Store/DriveStoreError.h"
#include "FerrovelDriveMountKit/Store/DriveStoreTypes.h"

namespace ferrovel {

struct DriveStoreWireMapping {
    // Field by field, unchanged.
    static DriveCapacityWire wireCapacity(const DriveCapacity& capacity);
    // The identifier's raw value, the name, and the attributes through wireAttributes.
    static DriveDirectoryEntryWire directoryEntryWire(const DriveDirectoryEntry& entry);
    // Kinds become 1 (file) and 2 (directory); dates stay seconds since 2001-01-01 00:00:00 UTC.
    static DriveNodeAttributesWire wireAttributes(const DriveNodeAttributes& attributes);
    // Throws DriveStoreError(unsupported) for a kind other than 1 or 2.
    static DriveNodeAttributes nodeAttributes(const DriveNodeAttributesWire& wire);
    // Every store error has its wire code, matched by case: the two enumerations part after their
    // fourteenth case.
    static DriveRPCErrorCode rpcErrorCode(const DriveStoreError& error);
    // None for staleOperation, internalError and shareNotFound, which exist only on the wire.
    static std::optional<DriveStoreError> storeError(DriveRPCErrorCode code);
    // The errno constant of the code's store error, or EIO for the three wire-only codes.
    static int posixCode(DriveRPCErrorCode code);
};

}  // namespace ferrovel
