/*
 * Declares one plain struct per drive message and DriveMessage, the variant that holds exactly one
 * of them. Each struct's fields template passes its members to a visitor in wire order, and
 * sizing, writing and reading all go through it, so reordering those calls changes the format for
 * both Macs. The limits and labels given there take effect only on reading. A struct's place in
 * the variant decides its tag, and operationID ties an answer to its request.
 */
#pragma once
// The messages two Macs exchange to reach each other's shared folders: requests from the Mac that
// uses a share, results (or an error) from the Mac that hosts it. Each message is one self-contained
// binary record: "DRIV", version 3, the tag, then the payload, all big-endian.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "FerrovelCore/Bytes.h"
#include "FerrovelCore/Codec/WireError.h"
#include "FerrovelCore/Drive/DriveWire.h"

namespace ferrovel {

// MARK: shares, listings, attributes, open, close and read

struct DriveManifestRequest {
    uint64_t generation = 0;  // the drive client sends 0
    bool operator==(const DriveManifestRequest&) const = default;
    // Self is deduced as const when a record is measured or written and as non-const when it is
    // read, so one function serves both directions. Fields is the visitor, and the method called
    // on it selects the encoding and the checks.
    template <typename Self, typename Fields>
    static void fields(Self& m, Fields& f) {
        // The payload is these 8 bytes, so the whole record takes 15 with its header.
        f.value(m.generation);
    }
};

struct DriveManifest {
    uint64_t generation = 0;
    std::string deviceDisplayName;
    std::vector<DriveManifestShare> shares;
    // Written by hand because a defaulted comparison would compare the name byte by byte. As a
    // consequence, two equal manifests may still encode to different bytes.
    bool operator==(const DriveManifest& o) const {
        return generation == o.generation && driveTextEqual(deviceDisplayName, o.deviceDisplayName) &&
               shares == o.shares;
    }
    template <typename Self, typename Fields>
    static void fields(Self& m, Fields& f) {
        f.value(m.generation);
        // The device name has to pass the checks for an entry name, so an empty name or one
        // containing '/' makes decode throw.
        f.name(m.deviceDisplayName, "deviceDisplayName");
        f.list(m.shares, DriveWireLimits::maxShares, "share count");
    }
};

struct DriveEnumerateRequest {
    DriveOperationID operationID;
    UUID shareID;
    uint64_t directoryNodeID = 0;
    uint64_t cursor = 0;  // 0 asks for the first page
    // Decode accepts any 32-bit value here; the page ceiling is applied to the entry count of the
    // result.
    uint32_t limit = 0;
    bool operator==(const DriveEnumerateRequest&) const = default;
    template <typename Self, typename Fields>
    static void fields(Self& m, Fields& f) {
        f.value(m.operationID);
        f.value(m.shareID);
        f.value(m.directoryNodeID);
        f.value(m.cursor);
        // All fields have a fixed width, so the payload is always 8 + 16 + 8 + 8 + 4 = 44 bytes.
        f.value(m.limit);
    }
};

struct DriveEnumerateResult {
    DriveOperationID operationID;
    UUID shareID;
    std::optional<uint64_t> cursor;  // absent when no page follows
    std::vector<DriveDirectoryEntryWire> entries;
    bool operator==(const DriveEnumerateResult&) const = default;
    template <typename Self, typename Fields>
    static void fields(Self& m, Fields& f) {
        f.value(m.operationID);
        f.value(m.shareID);
        // The cursor comes before the entries: one presence byte, then 8 more bytes if a further
        // page exists. Because absence has its own byte, a present 0 stays distinct from no
        // cursor.
        f.optional(m.cursor, "cursor");
        // The count is checked against the page limit before any entry is parsed.
        f.list(m.entries, DriveWireLimits::maxDirectoryPageSize, "entry count");
    }
};

struct DriveStatRequest {
    DriveOperationID operationID;
    UUID shareID;
    uint64_t nodeID = 0;
    bool operator==(const DriveStatRequest&) const = default;
    template <typename Self, typename Fields>
    static void fields(Self& m, Fields& f) {
        f.value(m.operationID);
        f.value(m.shareID);
        f.value(m.nodeID);
    }
};

struct DriveStatResult {
    DriveOperationID operationID;
    UUID shareID;
    DriveNodeAttributesWire attributes;
    bool operator==(const DriveStatResult&) const = default;
    template <typename Self, typename Fields>
    static void fields(Self& m, Fields& f) {
        f.value(m.operationID);
        f.value(m.shareID);
        // The attributes are written inline with no presence byte: this answer always carries
        // them, unlike DriveWriteResult.
        f.value(m.attributes);
    }
};

struct DriveOpenRequest {
    DriveOperationID operationID;
    UUID shareID;
    uint64_t nodeID = 0;
    // Read as a plain byte, so decode lets any combination of bits through without judging it.
    uint8_t mode = 0;  // DriveOpenModeBits
    bool operator==(const DriveOpenRequest&) const = default;
    template <typename Self, typename Fields>
    static void fields(Self& m, Fields& f) {
        f.value(m.operationID);
        f.value(m.shareID);
        f.value(m.nodeID);
        f.value(m.mode);
    }
};

struct DriveOpenResult {
    DriveOperationID operationID;
    UUID shareID;
    // The handle and its generation travel as a pair: close, read and write requests carry both
    // back, next to the shareID.
    uint64_t handleID = 0;
    uint64_t generation = 0;
    bool operator==(const DriveOpenResult&) const = default;
    template <typename Self, typename Fields>
    static void fields(Self& m, Fields& f) {
        f.value(m.operationID);
        f.value(m.shareID);
        f.value(m.handleID);
        f.value(m.generation);
    }
};

struct DriveCloseRequest {
    DriveOperationID operationID;
    UUID shareID;
    uint64_t handleID = 0;
    uint64_t generation = 0;
    bool operator==(const DriveCloseRequest&) const = default;
    template <typename Self, typename Fields>
    static void fields(Self& m, Fields& f) {
        f.value(m.operationID);
        f.value(m.shareID);
        f.value(m.handleID);
        // The same four fields in the same order as DriveOpenResult; only the tag tells the two
        // payloads apart.
        f.value(m.generation);
    }
};

struct DriveCloseResult {
    DriveOperationID operationID;
    bool operator==(const DriveCloseResult&) const = default;
    template <typename Self, typename Fields>
    static void fields(Self& m, Fields& f) {
        // There is no shareID or handle in this answer, so the operationID is all that links it to
        // the request.
        f.value(m.operationID);
    }
};

struct DriveReadRequest {
    DriveOperationID operationID;
    UUID shareID;
    uint64_t handleID = 0;
    uint64_t generation = 0;
    uint64_t offset = 0;
    // Not limited when the request is decoded; the cap on a read applies to the data of the
    // result.
    uint32_t length = 0;
    bool operator==(const DriveReadRequest&) const = default;
    template <typename Self, typename Fields>
    static void fields(Self& m, Fields& f) {
        f.value(m.operationID);
        f.value(m.shareID);
        f.value(m.handleID);
        f.value(m.generation);
        f.value(m.offset);
        f.value(m.length);
    }
};

struct DriveReadResult {
    DriveOperationID operationID;
    // The answer does not repeat the offset or length, so the requester has to remember them under
    // the operationID.
    Bytes data;
    bool operator==(const DriveReadResult&) const = default;
    template <typename Self, typename Fields>
    static void fields(Self& m, Fields& f) {
        f.value(m.operationID);
        // An oversized block is refused by its length, before its bytes are read.
        f.data(m.data, DriveWireLimits::maximumReadBytes);
    }
};

// Answers any request that failed; the detail is stored as given, nothing is shortened.
struct DriveError {
    DriveOperationID operationID;
    // The default serves records built in code. Decode replaces it with a known code, or throws
    // for a byte outside 1 to 20.
    DriveRPCErrorCode code = DriveRPCErrorCode::internalError;
    std::string detail;
    bool operator==(const DriveError& o) const {
        return operationID == o.operationID && code == o.code && driveTextEqual(detail, o.detail);
    }
    template <typename Self, typename Fields>
    static void fields(Self& m, Fields& f) {
        f.value(m.operationID);
        f.errorCode(m.code);
        // Sent as text and not as a name, so an empty detail or one containing '/' is valid; only
        // the length and the UTF-8 form are checked.
        f.text(m.detail, DriveWireLimits::maxErrorDetailUTF8Bytes, "detail");
    }
};

// MARK: writes, creation, removal, renames, attribute changes and extended attributes

struct DriveWriteRequest {
    DriveOperationID operationID;
    UUID shareID;
    uint64_t handleID = 0;
    uint64_t generation = 0;
    uint64_t offset = 0;
    Bytes data;
    bool operator==(const DriveWriteRequest&) const = default;
    template <typename Self, typename Fields>
    static void fields(Self& m, Fields& f) {
        f.value(m.operationID);
        f.value(m.shareID);
        f.value(m.handleID);
        f.value(m.generation);
        f.value(m.offset);
        // The data comes last with its own length: the five fields before it take 48 bytes, so
        // writing 5 bytes makes a payload of 48 + 4 + 5 = 57.
        f.data(m.data, DriveWireLimits::maximumWriteBytes);
    }
};

struct DriveWriteResult {
    DriveOperationID operationID;
    uint32_t bytesWritten = 0;
    // Present for handles opened with DriveOpenModeBits::postWriteAttributes.
    std::optional<DriveNodeAttributesWire> attributes;
    bool operator==(const DriveWriteResult&) const = default;
    template <typename Self, typename Fields>
    static void fields(Self& m, Fields& f) {
        f.value(m.operationID);
        // Bounded by the same constant as the request's data, so a result cannot claim more than
        // one request may carry.
        f.bounded(m.bytesWritten, DriveWireLimits::maximumWriteBytes, "bytesWritten");
        // Must stay the last field, because absence is marked only by the record ending here.
        // Without attributes the payload is 12 bytes; a field added behind it would be misread as
        // their presence byte.
        f.trailingAttributes(m.attributes);
    }
};

// Create a file or a directory, or remove an entry: one entry name inside a directory of the share.
struct DriveCreateFileRequest {
    DriveOperationID operationID;
    UUID shareID;
    uint64_t directoryNodeID = 0;
    std::string name;
    // Names compare under canonical equivalence, so a composed and a decomposed accent count as
    // the same name; the identifiers must match exactly.
    bool operator==(const DriveCreateFileRequest& o) const {
        return operationID == o.operationID && shareID == o.shareID && directoryNodeID == o.directoryNodeID &&
               driveTextEqual(name, o.name);
    }
    template <typename Self, typename Fields>
    static void fields(Self& m, Fields& f) {
        f.value(m.operationID);
        f.value(m.shareID);
        f.value(m.directoryNodeID);
        // The visitor refuses "", ".", ".." and anything containing '/' or NUL, so a decoded
        // request names one entry directly inside the directory and cannot spell a path.
        f.name(m.name, "name");
    }
};

struct DriveCreateDirectoryRequest {
    DriveOperationID operationID;
    UUID shareID;
    uint64_t directoryNodeID = 0;
    std::string name;
    bool operator==(const DriveCreateDirectoryRequest& o) const {
        return operationID == o.operationID && shareID == o.shareID && directoryNodeID == o.directoryNodeID &&
               driveTextEqual(name, o.name);
    }
    template <typename Self, typename Fields>
    static void fields(Self& m, Fields& f) {
        // Laid out exactly like DriveCreateFileRequest. Only the tag, 18 instead of 16, says that
        // a directory is wanted.
        f.value(m.operationID);
        f.value(m.shareID);
        f.value(m.directoryNodeID);
        f.name(m.name, "name");
    }
};

struct DriveRemoveRequest {
    DriveOperationID operationID;
    UUID shareID;
    uint64_t directoryNodeID = 0;
    // The request does not say whether the entry is a file or a directory.
    std::string name;
    bool operator==(const DriveRemoveRequest& o) const {
        return operationID == o.operationID && shareID == o.shareID && directoryNodeID == o.directoryNodeID &&
               driveTextEqual(name, o.name);
    }
    template <typename Self, typename Fields>
    static void fields(Self& m, Fields& f) {
        f.value(m.operationID);
        f.value(m.shareID);
        f.value(m.directoryNodeID);
        f.name(m.name, "name");
    }
};

// The node a create made.
struct DriveCreateFileResult {
    DriveOperationID operationID;
    UUID shareID;
    DriveDirectoryEntryWire entry;
    bool operator==(const DriveCreateFileResult&) const = default;
    template <typename Self, typename Fields>
    static void fields(Self& m, Fields& f) {
        f.value(m.operationID);
        f.value(m.shareID);
        // The entry is a nested record written in place, so its own fields function decides its
        // layout and its checks.
        f.value(m.entry);
    }
};

struct DriveCreateDirectoryResult {
    DriveOperationID operationID;
    UUID shareID;
    DriveDirectoryEntryWire entry;
    bool operator==(const DriveCreateDirectoryResult&) const = default;
    template <typename Self, typename Fields>
    static void fields(Self& m, Fields& f) {
        f.value(m.operationID);
        f.value(m.shareID);
        // Matches DriveCreateFileResult byte for byte apart from the tag.
        f.value(m.entry);
    }
};

// Bare acknowledgements.
struct DriveRemoveResult {
    // The payload is 8 bytes, the same as in the other acknowledgements. Failure is never reported
    // here: it arrives as a DriveError with the same operationID.
    DriveOperationID operationID;
    bool operator==(const DriveRemoveResult&) const = default;
    template <typename Self, typename Fields>
    static void fields(Self& m, Fields& f) {
        f.value(m.operationID);
    }
};

struct DriveRenameResult {
    DriveOperationID operationID;
    bool operator==(const DriveRenameResult&) const = default;
    template <typename Self, typename Fields>
    static void fields(Self& m, Fields& f) {
        f.value(m.operationID);
    }
};

struct DriveSetXattrResult {
    DriveOperationID operationID;
    bool operator==(const DriveSetXattrResult&) const = default;
    template <typename Self, typename Fields>
    static void fields(Self& m, Fields& f) {
        // Confirms the set without echoing the name or the value.
        f.value(m.operationID);
    }
};

struct DriveRemoveXattrResult {
    DriveOperationID operationID;
    bool operator==(const DriveRemoveXattrResult&) const = default;
    template <typename Self, typename Fields>
    static void fields(Self& m, Fields& f) {
        f.value(m.operationID);
    }
};

struct DriveRenameRequest {
    DriveOperationID operationID;
    // One shareID covers both ends, so a rename can move an entry between directories but not
    // between shares.
    UUID shareID;
    uint64_t sourceDirectoryNodeID = 0;
    std::string sourceName;
    uint64_t destinationDirectoryNodeID = 0;
    std::string destinationName;
    bool operator==(const DriveRenameRequest& o) const {
        return operationID == o.operationID && shareID == o.shareID &&
               sourceDirectoryNodeID == o.sourceDirectoryNodeID && driveTextEqual(sourceName, o.sourceName) &&
               destinationDirectoryNodeID == o.destinationDirectoryNodeID &&
               driveTextEqual(destinationName, o.destinationName);
    }
    template <typename Self, typename Fields>
    static void fields(Self& m, Fields& f) {
        f.value(m.operationID);
        f.value(m.shareID);
        f.value(m.sourceDirectoryNodeID);
        // On the wire each directory is followed by its name, source first. The two labels let an
        // error say which name was bad, such as "destinationName contains '/'".
        f.name(m.sourceName, "sourceName");
        f.value(m.destinationDirectoryNodeID);
        f.name(m.destinationName, "destinationName");
    }
};

// An absent field leaves that attribute unchanged.
struct DriveSetAttributesRequest {
    DriveOperationID operationID;
    UUID shareID;
    uint64_t nodeID = 0;
    // A present 0 is different from an absent size: the first asks for an empty file, the second
    // leaves the length alone.
    std::optional<uint64_t> size = std::nullopt;
    std::optional<double> creationDate = std::nullopt;
    std::optional<double> modificationDate = std::nullopt;
    std::optional<uint32_t> flags = std::nullopt;
    // Dates compare as doubles, so a request built with a NaN date is not even equal to itself.
    // Decode never yields one, as it refuses dates that are not finite.
    bool operator==(const DriveSetAttributesRequest&) const = default;
    template <typename Self, typename Fields>
    static void fields(Self& m, Fields& f) {
        f.value(m.operationID);
        f.value(m.shareID);
        f.value(m.nodeID);
        // Each optional costs one byte when absent. With all four absent the payload is 8 + 16 + 8
        // + 4 = 36 bytes, and setting only the size makes it 44.
        f.optional(m.size, "size");
        // Dates need their own visitor method: it adds the check for a finite value, and the
        // general one has no branch for a double.
        f.optionalDate(m.creationDate, "creationDate");
        f.optionalDate(m.modificationDate, "modificationDate");
        f.optional(m.flags, "flags");
    }
};

struct DriveSetAttributesResult {
    DriveOperationID operationID;
    UUID shareID;
    DriveNodeAttributesWire attributes;
    bool operator==(const DriveSetAttributesResult&) const = default;
    template <typename Self, typename Fields>
    static void fields(Self& m, Fields& f) {
        f.value(m.operationID);
        f.value(m.shareID);
        // Always present, so a successful change returns a full set of attributes, whichever
        // fields the request set.
        f.value(m.attributes);
    }
};

struct DriveListXattrRequest {
    DriveOperationID operationID;
    UUID shareID;
    uint64_t nodeID = 0;
    bool operator==(const DriveListXattrRequest&) const = default;
    template <typename Self, typename Fields>
    static void fields(Self& m, Fields& f) {
        f.value(m.operationID);
        f.value(m.shareID);
        f.value(m.nodeID);
    }
};

struct DriveListXattrResult {
    DriveOperationID operationID;
    std::vector<std::string> names;  // in the host's order; a name sent twice is kept twice
    // Compares the lists name by name under canonical equivalence, which the vector's own
    // comparison would not do.
    bool operator==(const DriveListXattrResult& o) const;
    template <typename Self, typename Fields>
    static void fields(Self& m, Fields& f) {
        f.value(m.operationID);
        // Uses its own visitor method because each name must pass the extended-attribute name
        // checks. The count is tested first, then the names one at a time, so one bad name rejects
        // the whole list.
        f.xattrNames(m.names, DriveWireLimits::maxXattrCount);
    }
};

// Read or remove the extended attribute `name` of a node.
struct DriveReadXattrRequest {
    DriveOperationID operationID;
    UUID shareID;
    uint64_t nodeID = 0;
    std::string name;
    bool operator==(const DriveReadXattrRequest& o) const {
        return operationID == o.operationID && shareID == o.shareID && nodeID == o.nodeID &&
               driveTextEqual(name, o.name);
    }
    template <typename Self, typename Fields>
    static void fields(Self& m, Fields& f) {
        f.value(m.operationID);
        f.value(m.shareID);
        f.value(m.nodeID);
        // Attribute names follow looser rules than entry names: "." is accepted here, although the
        // length limit is shorter.
        f.xattrName(m.name);
    }
};

struct DriveRemoveXattrRequest {
    DriveOperationID operationID;
    UUID shareID;
    uint64_t nodeID = 0;
    std::string name;
    bool operator==(const DriveRemoveXattrRequest& o) const {
        return operationID == o.operationID && shareID == o.shareID && nodeID == o.nodeID &&
               driveTextEqual(name, o.name);
    }
    template <typename Self, typename Fields>
    static void fields(Self& m, Fields& f) {
        f.value(m.operationID);
        f.value(m.shareID);
        f.value(m.nodeID);
        // The layout equals DriveReadXattrRequest, so tag 32 instead of 28 is all that turns a
        // read into a removal.
        f.xattrName(m.name);
    }
};

struct DriveReadXattrResult {
    DriveOperationID operationID;
    // Raw bytes with no text check, compared exactly.
    Bytes value;
    bool operator==(const DriveReadXattrResult&) const = default;
    template <typename Self, typename Fields>
    static void fields(Self& m, Fields& f) {
        f.value(m.operationID);
        f.data(m.value, DriveWireLimits::maxXattrValueBytes);
    }
};

struct DriveSetXattrRequest {
    DriveOperationID operationID;
    UUID shareID;
    uint64_t nodeID = 0;
    std::string name;
    Bytes value;
    // The name compares as text and the value as bytes: two spellings of an accented name are
    // equal, while two such spellings inside the value are not.
    bool operator==(const DriveSetXattrRequest& o) const {
        return operationID == o.operationID && shareID == o.shareID && nodeID == o.nodeID &&
               driveTextEqual(name, o.name) && value == o.value;
    }
    template <typename Self, typename Fields>
    static void fields(Self& m, Fields& f) {
        f.value(m.operationID);
        f.value(m.shareID);
        f.value(m.nodeID);
        f.xattrName(m.name);
        // The value follows the name, each with its own length, so an invalid name is reported
        // before the value is looked at.
        f.data(m.value, DriveWireLimits::maxXattrValueBytes);
    }
};

// MARK: the message

// One drive message: one case per tag, in tag order (the variant's index is the tag minus one).
struct DriveMessage {
    using Payload =
        std::variant<DriveManifestRequest, DriveManifest, DriveEnumerateRequest, DriveEnumerateResult,
                     DriveStatRequest, DriveStatResult, DriveOpenRequest, DriveOpenResult, DriveCloseRequest,
                     DriveCloseResult, DriveReadRequest, DriveReadResult, DriveError, DriveWriteRequest,
                     DriveWriteResult, DriveCreateFileRequest, DriveCreateFileResult,
                     DriveCreateDirectoryRequest, DriveCreateDirectoryResult, DriveRemoveRequest,
                     DriveRemoveResult, DriveRenameRequest, DriveRenameResult, DriveSetAttributesRequest,
                     DriveSetAttributesResult, DriveListXattrRequest, DriveListXattrResult,
                     DriveReadXattrRequest, DriveReadXattrResult, DriveSetXattrRequest, DriveSetXattrResult,
                     DriveRemoveXattrRequest, DriveRemoveXattrResult>;
    // Holds exactly one record. Moving an alternative renumbers it and those after it, and with
    // them the tags they are sent under.
    Payload payload;

    template <typename T>
    static constexpr bool isCase = [] {
        // The null pointer is never dereferenced; it only lets the compiler deduce the list of
        // alternatives. The fold then asks whether T is exactly one of them: true for DriveError,
        // false for int.
        return []<typename... Cases>(std::variant<Cases...>*) {
            return (std::is_same_v<T, Cases> || ...);
        }(static_cast<Payload*>(nullptr));
    }();

    // A manifest request; defined out of line, as is tag(): every session header includes this one.
    DriveMessage();
    // The constraint keeps this template from taking over copies, since DriveMessage is not one of
    // its own cases. Naming the alternative avoids the variant's own conversion rules, and
    // forwarding moves a temporary record instead of copying it. The constructor is not explicit,
    // so a function returning DriveMessage can return a bare record.
    template <typename Case>
    requires isCase<std::decay_t<Case>> DriveMessage(Case&& c)
        : payload(std::in_place_type<std::decay_t<Case>>, std::forward<Case>(c)) {}
    // Same case and every field equal (strings under canonical equivalence, dates as doubles).
    bool operator==(const DriveMessage&) const = default;

    // Derived from the alternative held, so it cannot disagree with the payload.
    DriveTag tag() const;
    // The identifier that pairs a request with its answer: the first field of every record but the
    // manifest request and the manifest, which carry none.
    std::optional<DriveOperationID> operationID() const;

    // The payload when the message is of that case, else null.
    template <typename Case>
    const Case* as() const {
        // The pointer refers into this message, so it is good only while the message lives and
        // keeps the same payload.
        return std::get_if<Case>(&payload);
    }

    // The record's bytes. Checks no limit: senders keep their fields within DriveWireLimits.
    Bytes encode() const;
    // One whole record. Throws WireError at the first problem (limits are tested before the bytes
    // left, and nothing may follow the payload); never returns a partly filled message.
    static DriveMessage decode(ByteView record);
};

}  // namespace ferrovel
