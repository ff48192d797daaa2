#pragma once
// The values every drive store speaks in: identifiers, kinds, attributes, pages, lock owners and the
// comparable picture of a store's content that tests take.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "FerrovelCore/Bytes.h"
#include "FerrovelCore/Support/UUID.h"

namespace ferrovel {

// A file or directory of a store; valid until the node is removed.
struct DriveNodeID {
    uint64_t rawValue = 0;
    bool operator==(const DriveNodeID&) const = default;
    auto operator<=>(const DriveNodeID&) const = default;
};

// One open file; valid until it is closed or the store discards it.
struct DriveHandleID {
    uint64_t rawValue = 0;
    bool operator==(const DriveHandleID&) const = default;
    auto operator<=>(const DriveHandleID&) const = default;
};

// A position inside one directory listing; a store may discard it at any time.
struct DriveDirectoryCursor {
    uint64_t rawValue = 0;
    bool operator==(const DriveDirectoryCursor&) const = default;
    auto operator<=>(const DriveDirectoryCursor&) const = default;
};

enum class DriveNodeKind : uint8_t { file = 0, directory = 1 };
std::optional<DriveNodeKind> DriveNodeKindFromRaw(uint8_t raw);

// How a file is opened: a bit set of read (1) and write (2). A handle without write refuses writes.
struct DriveOpenMode {
    uint8_t rawValue = 0;

    static constexpr uint8_t readBit = 1;
    static constexpr uint8_t writeBit = 2;
    static constexpr DriveOpenMode read() { return {readBit}; }
    static constexpr DriveOpenMode write() { return {writeBit}; }
    static constexpr DriveOpenMode readWrite() { return {readBit | writeBit}; }

    constexpr bool contains(DriveOpenMode other) const {
        return (rawValue & other.rawValue) == other.rawValue;
    }
    constexpr DriveOpenMode operator|(DriveOpenMode other) const {
        return {static_cast<uint8_t>(rawValue | other.rawValue)};
    }
    bool operator==(const DriveOpenMode&) const = default;
};

// Dates are seconds since 2001-01-01 00:00:00 UTC as a double, the form the drive wire carries; that
// moment in Unix seconds:
inline constexpr int64_t driveReferenceDateUnixSeconds = 978'307'200;
// A wall-clock instant (milliseconds since 1970) as a store date.
inline double driveDateOfWallClockMs(uint64_t wallClockMs) {
    return static_cast<double>(wallClockMs) / 1000.0 - static_cast<double>(driveReferenceDateUnixSeconds);
}
// The date of a change made after one dated `last`: the wall clock's, or a microsecond after `last`
// where the clock has not passed it, so that each change dates later than the one before (a folder's
// change attribute moves with its date).
inline double driveDateAfter(double last, uint64_t wallClockMs) {
    return std::max(driveDateOfWallClockMs(wallClockMs), last + 0.000'001);
}

struct DriveNodeAttributes {
    DriveNodeKind kind = DriveNodeKind::file;
    uint64_t size = 0;
    double creationDate = 0;
    double modificationDate = 0;
    uint32_t flags = 0;  // BSD st_flags layout; 0x8000 is the hidden flag
    uint32_t linkCount = 0;
    bool operator==(const DriveNodeAttributes&) const = default;
};

// What one setAttributes changes; an absent field leaves that attribute as it is.
struct DriveAttributeUpdate {
    std::optional<uint64_t> size = std::nullopt;  // a new length: truncates or zero-extends
    std::optional<double> creationDate = std::nullopt;
    std::optional<double> modificationDate = std::nullopt;
    std::optional<uint32_t> flags = std::nullopt;  // replaces the whole word
    bool operator==(const DriveAttributeUpdate&) const = default;
};

struct DriveCapacity {
    uint64_t totalBytes = 0;
    uint64_t freeBytes = 0;
    uint64_t totalFiles = 0;
    uint64_t freeFiles = 0;
    uint32_t maximumReadBytes = 0;
    uint32_t maximumWriteBytes = 0;
    bool operator==(const DriveCapacity&) const = default;
};

struct DriveDirectoryEntry {
    DriveNodeID id;
    std::string name;  // one path component
    DriveNodeAttributes attributes;
    bool operator==(const DriveDirectoryEntry&) const = default;
};

// One page of a listing; no nextCursor means the listing ended with this page.
struct DriveDirectoryPage {
    std::vector<DriveDirectoryEntry> entries;
    std::optional<DriveDirectoryCursor> nextCursor;
    bool operator==(const DriveDirectoryPage&) const = default;
};

// The owner of byte-range locks.
struct DriveLockOwner {
    UUID rawValue;
    bool operator==(const DriveLockOwner&) const = default;
    auto operator<=>(const DriveLockOwner&) const = default;
};

// What a store visibly holds: every path in walk order, the bytes of every file and the extended
// attributes of every node that has any.
struct DriveStoreSnapshot {
    std::vector<std::string> paths;
    std::map<std::string, Bytes> fileBytes;
    std::map<std::string, std::map<std::string, Bytes>> extendedAttributes;
    bool operator==(const DriveStoreSnapshot&) const = default;
};

// Serialised forms: identifiers and kinds as bare numbers, a lock owner as {"rawValue": "<UUID>"}.
void to_json(nlohmann::json& j, const DriveNodeID& v);
void from_json(const nlohmann::json& j, DriveNodeID& v);
void to_json(nlohmann::json& j, const DriveHandleID& v);
void from_json(const nlohmann::json& j, DriveHandleID& v);
void to_json(nlohmann::json& j, const DriveDirectoryCursor& v);
void from_json(const nlohmann::json& j, DriveDirectoryCursor& v);
void to_json(nlohmann::json& j, const DriveNodeKind& v);
void from_json(const nlohmann::json& j, DriveNodeKind& v);
void to_json(nlohmann::json& j, const DriveLockOwner& v);
void from_json(const nlohmann::json& j, DriveLockOwner& v);

}  // namespace ferrovel

template <>
struct std::hash<ferrovel::DriveNodeID> {
    size_t operator()(const ferrovel::DriveNodeID& v) const noexcept {
        return std::hash<uint64_t>{}(v.rawValue);
    }
};
template <>
struct std::hash<ferrovel::DriveHandleID> {
    size_t operator()(const ferrovel::DriveHandleID& v) const noexcept {
        return std::hash<uint64_t>{}(v.rawValue);
    }
};
template <>
struct std::hash<ferrovel::DriveDirectoryCursor> {
    size_t operator()(const ferrovel::DriveDirectoryCursor& v) const noexcept {
        return std::hash<uint64_t>{}(v.rawValue);
    }
};
template <>
struct std::hash<ferrovel::DriveLockOwner> {
    size_t operator()(const ferrovel::DriveLockOwner& v) const noexcept {
        return std::hash<ferrovel::UUID>{}(v.rawValue);
    }
};
