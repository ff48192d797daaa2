#pragma once
// The pieces every drive message is made of: the limits a receiver enforces, the tags, the open-mode
// bits, operation identities, error codes and the records shared by several messages.
//
// Every record lists its fields once, in wire order, in a static `fields(record, visitor)`: the codec
// walks that one list to size, write and read the record. A visitor call names how the field travels
// (`value` for fixed-width numbers, identities and nested records; `name`, `text`, `data` and the rest
// for fields whose reading checks a limit or a form).

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "FerrovelCore/Support/UUID.h"

namespace ferrovel {

// Every limit is inclusive: a length or count equal to it is accepted, one more is refused. Only the
// decoder (and the drive channel's frame parser, for the frame size) enforces them.
namespace DriveWireLimits {
inline constexpr uint32_t magic = 0x44524956;  // "DRIV"
inline constexpr uint16_t version = 3;
inline constexpr int64_t maxDriveFrameBytes = 16'777'216;
inline constexpr int64_t maximumReadBytes = 1'048'576;
inline constexpr int64_t maximumWriteBytes = 1'048'576;
inline constexpr int64_t maxDirectoryPageSize = 512;
inline constexpr int64_t maxShares = 32;
inline constexpr int64_t maxNameUTF8Bytes = 255;
inline constexpr int64_t maxErrorDetailUTF8Bytes = 200;
inline constexpr int64_t maxXattrNameUTF8Bytes = 127;
inline constexpr int64_t maxXattrValueBytes = 131'072;
inline constexpr int64_t maxXattrCount = 512;
}  // namespace DriveWireLimits

// The bits of an open request's mode byte. The serving side interprets them; the codec passes the byte
// on unchecked. Not the store's DriveOpenMode: postWriteAttributes exists only on the wire.
namespace DriveOpenModeBits {
inline constexpr uint8_t read = 1;
inline constexpr uint8_t write = 2;
inline constexpr uint8_t postWriteAttributes = 4;  // the write result carries the node's attributes
}  // namespace DriveOpenModeBits

// One tag per DriveMessage case, in the same order.
enum class DriveTag : uint8_t {
    manifestRequest = 1,
    manifest = 2,
    enumerate = 3,
    enumerateResult = 4,
    stat = 5,
    statResult = 6,
    open = 7,
    openResult = 8,
    close = 9,
    closeResult = 10,
    read = 11,
    readResult = 12,
    error = 13,
    write = 14,
    writeResult = 15,
    createFile = 16,
    createFileResult = 17,
    createDirectory = 18,
    createDirectoryResult = 19,
    remove = 20,
    removeResult = 21,
    rename = 22,
    renameResult = 23,
    setAttributes = 24,
    setAttributesResult = 25,
    listXattr = 26,
    listXattrResult = 27,
    readXattr = 28,
    readXattrResult = 29,
    setXattr = 30,
    setXattrResult = 31,
    removeXattr = 32,
    removeXattrResult = 33,
};
std::optional<DriveTag> DriveTagFromRaw(uint8_t raw);

// Pairs a result or error with the request it answers: the requester chooses it, the host echoes it.
struct DriveOperationID {
    uint64_t rawValue = 0;
    bool operator==(const DriveOperationID&) const = default;
    auto operator<=>(const DriveOperationID&) const = default;
};

// Why a host refused a request. Mapped to and from the store's DriveStoreError by name, never by
// number; staleOperation, internalError and shareNotFound exist only on the wire.
enum class DriveRPCErrorCode : uint8_t {
    notFound = 1,
    alreadyExists = 2,
    notDirectory = 3,
    isDirectory = 4,
    directoryNotEmpty = 5,
    readOnly = 6,
    invalidName = 7,
    unsupported = 8,
    crossDevice = 9,
    lockConflict = 10,
    offline = 11,
    staleHandle = 12,
    staleCursor = 13,
    tooManyHandles = 14,
    hostBusy = 15,
    staleOperation = 16,
    permissionDenied = 17,
    internalError = 18,
    shareNotFound = 19,
    noSpace = 20,
};
std::optional<DriveRPCErrorCode> DriveRPCErrorCodeFromRaw(uint8_t raw);
// The case's name: "notFound", "staleOperation", ...
const char* DriveRPCErrorCodeName(DriveRPCErrorCode code);
// The 20 codes in raw-value order.
extern const std::array<DriveRPCErrorCode, 20> DriveRPCErrorCodeAllCases;

// A share's space and file counts and the largest single read and write its host accepts.
struct DriveCapacityWire {
    uint64_t totalBytes = 0;
    uint64_t freeBytes = 0;
    uint64_t totalFiles = 0;
    uint64_t freeFiles = 0;
    uint32_t maximumReadBytes = 0;
    uint32_t maximumWriteBytes = 0;
    bool operator==(const DriveCapacityWire&) const = default;
    template <typename Self, typename Fields>
    static void fields(Self& m, Fields& f) {
        f.value(m.totalBytes);
        f.value(m.freeBytes);
        f.value(m.totalFiles);
        f.value(m.freeFiles);
        f.value(m.maximumReadBytes);
        f.value(m.maximumWriteBytes);
    }
};

// A node's attributes on the wire. The kind is 1 (file) or 2 (directory), unlike the store's 0 and 1;
// dates are seconds since 2001-01-01 00:00:00 UTC and travel bit for bit (a NaN date equals nothing).
struct DriveNodeAttributesWire {
    static constexpr uint8_t fileKind = 1;
    static constexpr uint8_t directoryKind = 2;

    uint8_t kind = fileKind;
    uint64_t size = 0;
    double creationDate = 0;
    double modificationDate = 0;
    uint32_t flags = 0;
    uint32_t linkCount = 0;
    bool operator==(const DriveNodeAttributesWire&) const = default;
    template <typename Self, typename Fields>
    static void fields(Self& m, Fields& f) {
        f.nodeKind(m.kind);
        f.value(m.size);
        f.date(m.creationDate, "creationDate");
        f.date(m.modificationDate, "modificationDate");
        f.value(m.flags);
        f.value(m.linkCount);
    }
};

// Strings in drive records compare as Unicode text under canonical equivalence: a precomposed and a
// decomposed spelling of one name are equal although they encode to different bytes.
bool driveTextEqual(const std::string& a, const std::string& b);

struct DriveDirectoryEntryWire {
    uint64_t nodeID = 0;
    std::string name;
    DriveNodeAttributesWire attributes;
    bool operator==(const DriveDirectoryEntryWire& o) const {
        return nodeID == o.nodeID && driveTextEqual(name, o.name) && attributes == o.attributes;
    }
    template <typename Self, typename Fields>
    static void fields(Self& m, Fields& f) {
        f.value(m.nodeID);
        f.name(m.name, "name");
        f.value(m.attributes);
    }
};

struct DriveManifestShare {
    UUID shareID;
    std::string displayName;
    bool readOnly = false;
    DriveCapacityWire capacity;
    bool operator==(const DriveManifestShare& o) const {
        return shareID == o.shareID && driveTextEqual(displayName, o.displayName) && readOnly == o.readOnly &&
               capacity == o.capacity;
    }
    template <typename Self, typename Fields>
    static void fields(Self& m, Fields& f) {
        f.shareID(m.shareID);
        f.name(m.displayName, "displayName");
        f.flag(m.readOnly, "readOnly");
        f.value(m.capacity);
    }
};

}  // namespace ferrovel

template <>
struct std::hash<ferrovel::DriveOperationID> {
    size_t operator()(const ferrovel::DriveOperationID& id) const noexcept {
        return std::hash<uint64_t>{}(id.rawValue);
    }
};
