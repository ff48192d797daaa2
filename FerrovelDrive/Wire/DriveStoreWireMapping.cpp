/*
 * Translates store values and errors for drive messages, keeping the two sets of types independent
 * of each other. Entries reuse the attribute mapping, and attributes can be turned back into store
 * form. Errors go out through rpcErrorCode and come back through storeError, on which posixCode
 * builds. The two error switches must stay mirror images: a kind added to one and not to the other
 * no longer survives the round trip.
 */
#include "FerrovelDrive/Wire/DriveStoreWireMapping.h"

#include <cerrno>

namespace ferrovel {

DriveCapacityWire DriveStoreWireMapping::wireCapacity(const DriveCapacity& c) {
    // Values are matched by position, not by name, so this order has to follow the wire type:
    // total before free, bytes before files, then the read and write limits.
    return DriveCapacityWire{c.totalBytes, c.freeBytes,        c.totalFiles,
                             c.freeFiles,  c.maximumReadBytes, c.maximumWriteBytes};
}

DriveDirectoryEntryWire DriveStoreWireMapping::directoryEntryWire(const DriveDirectoryEntry& entry) {
    return DriveDirectoryEntryWire{entry.id.rawValue, entry.name, wireAttributes(entry.attributes)};
}

DriveNodeAttributesWire DriveStoreWireMapping::wireAttributes(const DriveNodeAttributes& a) {
    DriveNodeAttributesWire wire;
    // Only a directory is singled out; whatever else the kind holds goes out as a file.
    wire.kind = a.kind == DriveNodeKind::directory ? DriveNodeAttributesWire::directoryKind
                                                   : DriveNodeAttributesWire::fileKind;
    wire.size = a.size;
    wire.creationDate = a.creationDate;
    wire.modificationDate = a.modificationDate;
    wire.flags = a.flags;
    wire.linkCount = a.linkCount;
    return wire;
}

DriveNodeAttributes DriveStoreWireMapping::nodeAttributes(const DriveNodeAttributesWire& wire) {
    DriveNodeAttributes a;
    switch (wire.kind) {
        case DriveNodeAttributesWire::fileKind:
            a.kind = DriveNodeKind::file;
            break;
        case DriveNodeAttributesWire::directoryKind:
            a.kind = DriveNodeKind::directory;
            break;
        default:
            // The wire kind is a plain value that can hold more than the two known ones. An
            // unknown one is refused before any other field is copied, so no caller receives
            // half-filled attributes.
            throw DriveStoreError(DriveStoreError::Kind::unsupported);
    }
    a.size = wire.size;
    a.creationDate = wire.creationDate;
    a.modificationDate = wire.modificationDate;
    a.flags = wire.flags;
    a.linkCount = wire.linkCount;
    return a;
}

DriveRPCErrorCode DriveStoreWireMapping::rpcErrorCode(const DriveStoreError& error) {
    using K = DriveStoreError::Kind;
    using C = DriveRPCErrorCode;
    // Matching by case keeps the result right whatever the numeric values are; a cast would tie
    // the two enumerations to the same order. With no default label, compilers that check switches
    // over enumerations can point out a kind left unhandled.
    switch (error.kind()) {
        case K::notFound:
            return C::notFound;
        case K::alreadyExists:
            return C::alreadyExists;
        case K::notDirectory:
            return C::notDirectory;
        case K::isDirectory:
            return C::isDirectory;
        case K::directoryNotEmpty:
            return C::directoryNotEmpty;
        case K::readOnly:
            return C::readOnly;
        case K::invalidName:
            return C::invalidName;
        case K::unsupported:
            return C::unsupported;
        case K::crossDevice:
            return C::crossDevice;
        case K::lockConflict:
            return C::lockConflict;
        case K::offline:
            return C::offline;
        case K::staleHandle:
            return C::staleHandle;
        case K::staleCursor:
            return C::staleCursor;
        case K::tooManyHandles:
            return C::tooManyHandles;
        case K::noSpace:
            return C::noSpace;
        case K::permissionDenied:
            return C::permissionDenied;
        case K::hostBusy:
            return C::hostBusy;
    }
    // Reached only by a kind without a case above. It loses its identity here: storeError turns
    // internalError into none, and posixCode then reports EIO.
    return C::internalError;
}

std::optional<DriveStoreError> DriveStoreWireMapping::storeError(DriveRPCErrorCode code) {
    using K = DriveStoreError::Kind;
    using C = DriveRPCErrorCode;
    // Wraps the kind in a full store error, so each case below names only its counterpart.
    auto error = [](K kind) { return std::optional<DriveStoreError>(DriveStoreError(kind)); };
    switch (code) {
        case C::notFound:
            return error(K::notFound);
        case C::alreadyExists:
            return error(K::alreadyExists);
        case C::notDirectory:
            return error(K::notDirectory);
        case C::isDirectory:
            return error(K::isDirectory);
        case C::directoryNotEmpty:
            return error(K::directoryNotEmpty);
        case C::readOnly:
            return error(K::readOnly);
        case C::invalidName:
            return error(K::invalidName);
        case C::unsupported:
            return error(K::unsupported);
        case C::crossDevice:
            return error(K::crossDevice);
        case C::lockConflict:
            return error(K::lockConflict);
        case C::offline:
            return error(K::offline);
        case C::staleHandle:
            return error(K::staleHandle);
        case C::staleCursor:
            return error(K::staleCursor);
        case C::tooManyHandles:
            return error(K::tooManyHandles);
        case C::hostBusy:
            return error(K::hostBusy);
        case C::permissionDenied:
            return error(K::permissionDenied);
        case C::noSpace:
            return error(K::noSpace);
        // These codes have no store kind to return to. Listing them, instead of using a default,
        // keeps them apart from a code someone forgot to map.
        case C::staleOperation:
        case C::internalError:
        case C::shareNotFound:
            return std::nullopt;
    }
    // A number cast to the enumeration may match no case; it ends as none, like the wire-only
    // codes.
    return std::nullopt;
}

int DriveStoreWireMapping::posixCode(DriveRPCErrorCode code) {
    const std::optional<DriveStoreError> error = storeError(code);
    // The errno comes from the store error itself, so a code gives the same number as the error it
    // stands for. For example, notFound becomes a notFound error and yields that error's
    // posixCode(), while shareNotFound becomes none and yields EIO.
    return error ? error->posixCode() : EIO;
}

}  // namespace ferrovel
