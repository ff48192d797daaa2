// The payloads of the mutation and extended-attribute cases, tags 14 to 33.

#include <bit>
#include <string>

#include "FerrovelCore/Codec/BinaryReader.h"
#include "FerrovelCore/Codec/BinaryWriter.h"
#include "FerrovelCore/Drive/DriveCodecSteps.h"

namespace ferrovel::drivecodec {
namespace {

// Writes a presence byte, then the value only when there is one: an absent size takes the single
// byte 0, a size of 0 takes the byte 1 and a full 64-bit zero. That keeps "leave unset" distinct
// from "set to zero". readOptionalUInt64 is the matching reader.
void writeOptionalUInt64(BinaryWriter& w, const std::optional<uint64_t>& v) {
    w.writeUInt8(v ? 1 : 0);
    if (v)
        w.writeUInt64(*v);
}

// Accepts only 0 and 1, so each optional field has one encoding for absent and one for present. A
// byte of 2 before the size throws "size presence 2"; std::to_string promotes the byte to int, so
// the message shows a number and not a character.
uint8_t readPresence(BinaryReader& r, std::string_view field) {
    const uint8_t presence = r.readUInt8();
    if (presence > 1)
        throw WireError::invalidValue(std::string(field) + " presence " + std::to_string(presence));
    return presence;
}

// Nothing follows a 0 byte, so the early return leaves the reader at the next field. Besides the
// size, this reads the dates of a setAttributes request, as raw bits.
std::optional<uint64_t> readOptionalUInt64(BinaryReader& r, std::string_view field) {
    if (readPresence(r, field) == 0)
        return std::nullopt;
    return r.readUInt64();
}

// Same layout with a value half as wide; reading flags through the 64-bit version would take four
// bytes too many.
std::optional<uint32_t> readOptionalUInt32(BinaryReader& r, std::string_view field) {
    if (readPresence(r, field) == 0)
        return std::nullopt;
    return r.readUInt32();
}

// Unlike an entry name: at most 127 bytes, "." and ".." allowed, NUL reported before '/'.
std::string readXattrName(BinaryReader& r) {
    // The limit counts UTF-8 bytes, not characters: 127 ASCII letters fit, but only 63 two-byte
    // letters do.
    std::string name = readText(r, DriveWireLimits::maxXattrNameUTF8Bytes, "xattrName");
    if (name.empty())
        throw WireError::invalidValue("empty xattrName");
    if (name.find('\0') != std::string::npos)
        throw WireError::invalidValue("xattrName contains NUL");
    if (name.find('/') != std::string::npos)
        throw WireError::invalidValue("xattrName contains '/'");
    return name;
}

// Shared by readXattrResult and setXattr, so a value has the same limit in both directions:
// 131,072 bytes are accepted, one more is not.
Bytes readXattrValue(BinaryReader& r) {
    return r.readData(static_cast<uint64_t>(DriveWireLimits::maxXattrValueBytes), "data");
}

// Serves createFile, createDirectory and remove, whose payloads are identical on the wire; only
// the message tag tells them apart. The statements must stay in the order in which
// writeMutationPayload writes the fields, since nothing in the payload labels them.
template <typename Request>
Request readEntryNameRequest(BinaryReader& r) {
    Request q;
    q.operationID = DriveOperationID{r.readUInt64()};
    q.shareID = readUUID(r);
    q.directoryNodeID = r.readUInt64();
    q.name = readName(r, "name");
    return q;
}

// Reads the results of createFile and createDirectory, which return the complete entry, node ID
// and attributes included, and not just an acknowledgement.
template <typename Result>
Result readCreatedEntry(BinaryReader& r) {
    Result q;
    q.operationID = DriveOperationID{r.readUInt64()};
    q.shareID = readUUID(r);
    q.entry = readEntry(r);
    return q;
}

// Reads the prefix common to the requests that address a node by ID instead of by directory and
// name. For listXattr it is the whole payload; setAttributes and the xattr requests that carry a
// name read on from where it stops.
template <typename Request>
Request readNodeRequest(BinaryReader& r) {
    Request q;
    q.operationID = DriveOperationID{r.readUInt64()};
    q.shareID = readUUID(r);
    q.nodeID = r.readUInt64();
    return q;
}

// Completes readXattr and removeXattr; setXattr has its value still to come after the name.
template <typename Request>
Request readXattrNameRequest(BinaryReader& r) {
    Request q = readNodeRequest<Request>(r);
    q.name = readXattrName(r);
    return q;
}

// For results that carry nothing but the operation ID. Neither share nor node is repeated, so the
// requester can tell what was completed only by the ID it chose.
template <typename Ack>
Ack readAcknowledgement(BinaryReader& r) {
    return Ack{DriveOperationID{r.readUInt64()}};
}

DriveWriteResult readWriteResult(BinaryReader& r) {
    DriveWriteResult q;
    q.operationID = DriveOperationID{r.readUInt64()};
    q.bytesWritten = r.readUInt32();
    // The limit is inclusive: 1,048,576 passes and 1,048,577 throws. The unsigned 32-bit count is
    // widened to the limit's signed 64-bit type, so the comparison cannot wrap.
    if (q.bytesWritten > DriveWireLimits::maximumWriteBytes) {
        throw WireError::invalidValue("bytesWritten " + std::to_string(q.bytesWritten));
    }
    // Absent attributes are written as nothing at all; a single 0 byte is read as absent too.
    if (r.atEnd())
        return q;
    // Reached only when bytes remain after the count. Because absence is recognised by the end of
    // the input, the attributes must stay the last field of this payload.
    const uint8_t presence = r.readUInt8();
    if (presence > 1)
        throw WireError::invalidValue("writeResult attributes presence " + std::to_string(presence));
    if (presence == 1)
        q.attributes = readAttributes(r);
    return q;
}

}  // namespace

// Writes the fields only, not the tag. The visitor is instantiated once per payload type, and a
// type that matches no branch writes nothing. Field order here is the wire format, so a change to
// a branch needs the same change in readMutationPayload.
void writeMutationPayload(BinaryWriter& w, const DriveMessage& message) {
    std::visit(
        [&w](const auto& p) {
            using T = std::decay_t<decltype(p)>;
            // It has to be "if constexpr": the payload types have different members, and a plain
            // if would make every branch compile for every type.
            if constexpr (std::is_same_v<T, DriveWriteRequest>) {
                w.writeUInt64(p.operationID.rawValue);
                writeUUID(w, p.shareID);
                w.writeUInt64(p.handleID);
                w.writeUInt64(p.generation);
                w.writeUInt64(p.offset);
                w.writeData(p.data);
            } else if constexpr (std::is_same_v<T, DriveWriteResult>) {
                w.writeUInt64(p.operationID.rawValue);
                w.writeUInt32(p.bytesWritten);
                // Unlike the other optional fields, absence gets no 0 byte here; the payload
                // simply ends after bytesWritten.
                if (p.attributes) {
                    w.writeUInt8(1);
                    writeAttributes(w, *p.attributes);
                }
            } else if constexpr (std::is_same_v<T, DriveCreateFileRequest> ||
                                 std::is_same_v<T, DriveCreateDirectoryRequest> ||
                                 std::is_same_v<T, DriveRemoveRequest>) {
                w.writeUInt64(p.operationID.rawValue);
                writeUUID(w, p.shareID);
                w.writeUInt64(p.directoryNodeID);
                w.writeString(p.name);
            } else if constexpr (std::is_same_v<T, DriveCreateFileResult> ||
                                 std::is_same_v<T, DriveCreateDirectoryResult>) {
                w.writeUInt64(p.operationID.rawValue);
                writeUUID(w, p.shareID);
                writeEntry(w, p.entry);
            } else if constexpr (std::is_same_v<T, DriveRemoveResult> ||
                                 std::is_same_v<T, DriveRenameResult> ||
                                 std::is_same_v<T, DriveSetXattrResult> ||
                                 std::is_same_v<T, DriveRemoveXattrResult>) {
                w.writeUInt64(p.operationID.rawValue);
            } else if constexpr (std::is_same_v<T, DriveRenameRequest>) {
                // The source and destination halves have the same shape, so swapping them on one
                // side only would still decode, with the rename reversed.
                w.writeUInt64(p.operationID.rawValue);
                writeUUID(w, p.shareID);
                w.writeUInt64(p.sourceDirectoryNodeID);
                w.writeString(p.sourceName);
                w.writeUInt64(p.destinationDirectoryNodeID);
                w.writeString(p.destinationName);
            } else if constexpr (std::is_same_v<T, DriveSetAttributesRequest>) {
                w.writeUInt64(p.operationID.rawValue);
                writeUUID(w, p.shareID);
                w.writeUInt64(p.nodeID);
                writeOptionalUInt64(w, p.size);
                // The four optionals each have their own presence byte, and all four bytes are
                // always sent. A request that sets only the size ends in 12 bytes after the node
                // ID: 1 and the 8-byte size, then 0, 0, 0.
                w.writeUInt8(p.creationDate ? 1 : 0);
                if (p.creationDate)
                    w.writeDouble(*p.creationDate);
                w.writeUInt8(p.modificationDate ? 1 : 0);
                if (p.modificationDate)
                    w.writeDouble(*p.modificationDate);
                w.writeUInt8(p.flags ? 1 : 0);
                if (p.flags)
                    w.writeUInt32(*p.flags);
            } else if constexpr (std::is_same_v<T, DriveSetAttributesResult>) {
                w.writeUInt64(p.operationID.rawValue);
                writeUUID(w, p.shareID);
                writeAttributes(w, p.attributes);
            } else if constexpr (std::is_same_v<T, DriveListXattrRequest>) {
                w.writeUInt64(p.operationID.rawValue);
                writeUUID(w, p.shareID);
                w.writeUInt64(p.nodeID);
            } else if constexpr (std::is_same_v<T, DriveListXattrResult>) {
                w.writeUInt64(p.operationID.rawValue);
                // The count goes ahead of the names because the reader needs it to know when to
                // stop.
                w.writeUInt32(static_cast<uint32_t>(p.names.size()));
                for (const auto& name : p.names)
                    w.writeString(name);
            } else if constexpr (std::is_same_v<T, DriveReadXattrRequest> ||
                                 std::is_same_v<T, DriveRemoveXattrRequest>) {
                w.writeUInt64(p.operationID.rawValue);
                writeUUID(w, p.shareID);
                w.writeUInt64(p.nodeID);
                w.writeString(p.name);
            } else if constexpr (std::is_same_v<T, DriveReadXattrResult>) {
                w.writeUInt64(p.operationID.rawValue);
                w.writeData(p.value);
            } else if constexpr (std::is_same_v<T, DriveSetXattrRequest>) {
                w.writeUInt64(p.operationID.rawValue);
                writeUUID(w, p.shareID);
                w.writeUInt64(p.nodeID);
                w.writeString(p.name);
                w.writeData(p.value);
            }
        },
        message.payload);
}

// Each case returns its own payload struct, which converts to DriveMessage. The tag must already
// be known, as the payload bytes do not identify their type. Out-of-range values throw WireError,
// so no partly filled message is returned.
DriveMessage readMutationPayload(DriveTag tag, BinaryReader& r) {
    switch (tag) {
        case DriveTag::write: {
            DriveWriteRequest q;
            q.operationID = DriveOperationID{r.readUInt64()};
            q.shareID = readUUID(r);
            q.handleID = r.readUInt64();
            q.generation = r.readUInt64();
            q.offset = r.readUInt64();
            q.data = r.readData(static_cast<uint64_t>(DriveWireLimits::maximumWriteBytes), "data");
            return q;
        }
        case DriveTag::writeResult:
            return readWriteResult(r);
        case DriveTag::createFile:
            return readEntryNameRequest<DriveCreateFileRequest>(r);
        case DriveTag::createFileResult:
            return readCreatedEntry<DriveCreateFileResult>(r);
        case DriveTag::createDirectory:
            return readEntryNameRequest<DriveCreateDirectoryRequest>(r);
        case DriveTag::createDirectoryResult:
            return readCreatedEntry<DriveCreateDirectoryResult>(r);
        case DriveTag::remove:
            return readEntryNameRequest<DriveRemoveRequest>(r);
        case DriveTag::removeResult:
            return readAcknowledgement<DriveRemoveResult>(r);
        case DriveTag::rename: {
            DriveRenameRequest q;
            q.operationID = DriveOperationID{r.readUInt64()};
            q.shareID = readUUID(r);
            q.sourceDirectoryNodeID = r.readUInt64();
            q.sourceName = readName(r, "sourceName");
            q.destinationDirectoryNodeID = r.readUInt64();
            q.destinationName = readName(r, "destinationName");
            return q;
        }
        case DriveTag::renameResult:
            return readAcknowledgement<DriveRenameResult>(r);
        case DriveTag::setAttributes: {
            auto q = readNodeRequest<DriveSetAttributesRequest>(r);
            q.size = readOptionalUInt64(r, "size");
            // The condition tests whether a date was sent, not whether it is nonzero: a date of
            // 0.0 has all bits clear and is still stored. The bits are reinterpreted, not
            // converted, so 0x3FF0000000000000 becomes 1.0.
            if (const auto bits = readOptionalUInt64(r, "creationDate"))
                q.creationDate = checkedDate(std::bit_cast<double>(*bits), "creationDate");
            if (const auto bits = readOptionalUInt64(r, "modificationDate")) {
                q.modificationDate = checkedDate(std::bit_cast<double>(*bits), "modificationDate");
            }
            q.flags = readOptionalUInt32(r, "flags");
            return q;
        }
        case DriveTag::setAttributesResult: {
            DriveSetAttributesResult q;
            q.operationID = DriveOperationID{r.readUInt64()};
            q.shareID = readUUID(r);
            q.attributes = readAttributes(r);
            return q;
        }
        case DriveTag::listXattr:
            return readNodeRequest<DriveListXattrRequest>(r);
        case DriveTag::listXattrResult: {
            DriveListXattrResult q;
            q.operationID = DriveOperationID{r.readUInt64()};
            const uint32_t count = r.readUInt32();
            // Must come before the reserve, or a count of 4,294,967,295 would ask for room for
            // that many strings before a single name had been read. 512 is accepted, and 0 gives
            // an empty list.
            if (count > DriveWireLimits::maxXattrCount) {
                throw WireError::invalidValue("xattr count " + std::to_string(count) + " > 512");
            }
            q.names.reserve(count);
            for (uint32_t i = 0; i < count; ++i)
                q.names.push_back(readXattrName(r));
            return q;
        }
        case DriveTag::readXattr:
            return readXattrNameRequest<DriveReadXattrRequest>(r);
        case DriveTag::readXattrResult:
            // The two reads may share one expression because a braced list is evaluated left to
            // right. As arguments in parentheses they would have no fixed order, and the value
            // could be read before the ID.
            return DriveReadXattrResult{DriveOperationID{r.readUInt64()}, readXattrValue(r)};
        case DriveTag::setXattr: {
            auto q = readXattrNameRequest<DriveSetXattrRequest>(r);
            q.value = readXattrValue(r);
            return q;
        }
        case DriveTag::setXattrResult:
            return readAcknowledgement<DriveSetXattrResult>(r);
        case DriveTag::removeXattr:
            return readXattrNameRequest<DriveRemoveXattrRequest>(r);
        case DriveTag::removeXattrResult:
            return readAcknowledgement<DriveRemoveXattrResult>(r);
        // Tags 1 to 13 end up here as well, although they are valid DriveTag values: stat, for
        // example, is reported as unknown tag 5. The caller has to route only tags 14 to 33 to
        // this function.
        default:
            throw WireError::unknownTag(static_cast<uint8_t>(tag));
    }
}

}  // namespace ferrovel::drivecodec
