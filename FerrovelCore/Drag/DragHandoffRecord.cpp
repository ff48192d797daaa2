/*
 * Turns drag handoff records into payload bytes and back, with the encoder and decoder mirroring
 * each other field by field. A payload is an optional marker and format byte, a kind byte, and
 * then either a full manifest or a session header followed by the fields of that kind. Both
 * directions enforce the size limits, nonzero generations and valid UTF-8 in strings, and they
 * report violations by throwing. The kind byte is the index of the active variant alternative, so
 * the order of the alternatives is part of the wire format. Any change to a write sequence needs
 * the same change in the matching read sequence.
 */
#include "FerrovelCore/Drag/DragHandoffRecord.h"

#include <string_view>
#include <type_traits>

#include "FerrovelCore/Geometry/WireNumbers.h"
#include "FerrovelCore/Codec/WireError.h"

namespace ferrovel {

namespace {

constexpr uint64_t kMaxPayload = DragHandoffWire::maximumPayloadBytes;
constexpr uint64_t kMaxName = DragHandoffLimits::maximumNameBytes;
// The length of a SHA-256 digest in bytes.
constexpr size_t kDigestBytes = 32;

WireError invalid(const char* reason) { return WireError::invalidValue(reason); }

// Wraps the characters without copying them, so the text must outlive the returned view.
ByteView viewOf(std::string_view text) {
    return ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// --- writing -----------------------------------------------------------------------------------

void writeBoundedString(BinaryWriter& writer, const std::string& text) {
    // Measured in bytes, not characters: a name of 10 two-byte letters counts as 20.
    if (text.size() > kMaxName) throw invalid("drag string exceeds limit");
    // The reader refuses bytes that are not UTF-8, so they are never sent.
    if (!isValidUTF8(text)) throw invalid("invalid drag utf8");
    writer.writeData(viewOf(text));
}

// A leading marker keeps a missing string apart from an empty one: missing is the single byte 0,
// while empty is 1 followed by zero-length data.
void writeOptionalString(BinaryWriter& writer, const std::optional<std::string>& text) {
    if (!text) {
        writer.writeUInt8(0);
        return;
    }
    writer.writeUInt8(1);
    writeBoundedString(writer, *text);
}

// Starts every record that carries no manifest. readHeader() refuses generation 0, so it is
// rejected here before any header field is written.
void writeHeader(BinaryWriter& writer, DragSessionID sessionID, uint64_t generation) {
    if (generation == 0) throw invalid("zero drag generation");
    writer.writeUInt64(sessionID.high);
    writer.writeUInt64(sessionID.low);
    writer.writeUInt64(generation);
}

// Does not check the length itself. encodePayload() checks the digests of representation records
// first, and manifest digests pass through validate() before they get here.
void writeDigest(BinaryWriter& writer, const Bytes& digest) {
    writer.writeData(digest);
}

// --- reading -----------------------------------------------------------------------------------

std::string readDragString(BinaryReader& reader) {
    // The view is checked first and then copied into a string, so the decoded record does not
    // depend on the payload buffer.
    ByteView bytes = reader.readDataView(kMaxName);
    if (!isValidUTF8(bytes)) throw invalid("invalid drag utf8");
    return std::string(bytes.begin(), bytes.end());
}

std::optional<std::string> readOptionalString(BinaryReader& reader) {
    const uint8_t marker = reader.readUInt8();
    if (marker == 0) return std::nullopt;
    // Any marker other than 0 or 1 is an error. Treating 2 as "present" would let one value have
    // several encodings and could hide a reader that has lost its place.
    if (marker != 1) throw invalid("drag optional string marker");
    return readDragString(reader);
}

Bytes readDigest(BinaryReader& reader) {
    Bytes digest = reader.readData(kDigestBytes);
    // The argument to readData() does not settle the exact length, so a digest of, say, 20 bytes
    // is turned away here.
    if (digest.size() != kDigestBytes) throw invalid("drag digest length");
    return digest;
}

struct Header {
    DragSessionID sessionID;
    uint64_t generation;
};

// Reads the three fields in the order writeHeader() wrote them: high half, low half, generation.
Header readHeader(BinaryReader& reader) {
    Header header;
    header.sessionID.high = reader.readUInt64();
    header.sessionID.low = reader.readUInt64();
    header.generation = reader.readUInt64();
    if (header.generation == 0) throw invalid("zero drag generation");
    return header;
}

// Picks the records whose body is a manifest. The manifest begins with its own session ID and
// generation, so these records get no separate header.
template <typename T>
constexpr bool isManifestCase = std::is_same_v<T, DragHandoffRecord::Prepare> ||
                                std::is_same_v<T, DragHandoffRecord::Activate> ||
                                std::is_same_v<T, DragHandoffRecord::MigratePrepare>;

}  // namespace

std::optional<DragHandoffRecordKind> DragHandoffRecordKindFromRaw(uint8_t raw) {
    // The fourteen kinds occupy 0 to 13, so 13 still converts and 14 gives nullopt. A new kind
    // must raise this bound, or the decoder will refuse it as an unknown tag.
    if (raw > 13) return std::nullopt;
    return static_cast<DragHandoffRecordKind>(raw);
}

std::optional<DragHandoffWireFormat> DragHandoffWireFormatFromRaw(uint8_t raw) {
    // Accepts only the formats known here, 0 and 1. decodePayload() does not go through this
    // function and is more lenient: it also reads higher versions.
    if (raw > 1) return std::nullopt;
    return static_cast<DragHandoffWireFormat>(raw);
}

std::string traceLabel(DragHandoffRecordKind kind) {
    switch (kind) {
        case DragHandoffRecordKind::prepare: return "prepare";
        case DragHandoffRecordKind::ready: return "ready";
        case DragHandoffRecordKind::activate: return "activate";
        case DragHandoffRecordKind::sessionBegan: return "sessionBegan";
        case DragHandoffRecordKind::migratePrepare: return "migratePrepare";
        case DragHandoffRecordKind::migrateReady: return "migrateReady";
        case DragHandoffRecordKind::migrateCommit: return "migrateCommit";
        case DragHandoffRecordKind::cancel: return "cancel";
        case DragHandoffRecordKind::dropEnded: return "dropEnded";
        case DragHandoffRecordKind::providerFinished: return "providerFinished";
        case DragHandoffRecordKind::representationRequest: return "representationRequest";
        case DragHandoffRecordKind::representationInline: return "representationInline";
        case DragHandoffRecordKind::representationBulk: return "representationBulk";
        case DragHandoffRecordKind::representationFailed: return "representationFailed";
    }
    return "unknown";
}

DragHandoffRecordKind DragHandoffRecord::kind() const {
    // Valid only while the variant lists its alternatives in the order of the enumerators' values.
    // encodePayload() relies on the same match when it writes the kind byte.
    return static_cast<DragHandoffRecordKind>(value.index());
}

// --- manifest ----------------------------------------------------------------------------------

void DragHandoffRecord::writeManifest(const DragManifest& manifest, BinaryWriter& writer) {
    // Comes first because the narrowing casts of the counts below depend on the limits it
    // enforces.
    manifest.validate();
    writer.writeUInt64(manifest.sessionID.high);
    writer.writeUInt64(manifest.sessionID.low);
    writer.writeUInt64(manifest.generation);
    writeBoundedString(writer, manifest.sourceMachineID.raw);
    writer.writeUInt16(manifest.preview.itemCount);
    writeOptionalString(writer, manifest.preview.primaryUTI);
    // Validation bounds items to 256 and representations to 32 per item, so the counts fit.
    writer.writeUInt16(static_cast<uint16_t>(manifest.items.size()));
    for (const DragManifestItem& item : manifest.items) {
        writer.writeUInt32(item.itemID);
        writeOptionalString(writer, item.suggestedName);
        writer.writeUInt8(static_cast<uint8_t>(item.representations.size()));
        for (const DragRepresentationDescriptor& rep : item.representations) {
            writer.writeUInt32(rep.id.rawValue);
            writeBoundedString(writer, rep.uti);
            writer.writeUInt8(static_cast<uint8_t>(rep.storage));
            // The marker separates "size not declared" from a declared size of 0. The first is a
            // lone 0, the second a 1 followed by a 64-bit zero.
            if (rep.declaredByteCount) {
                writer.writeUInt8(1);
                writer.writeUInt64(*rep.declaredByteCount);
            } else {
                writer.writeUInt8(0);
            }
            writeOptionalString(writer, rep.suggestedFilename);
            if (rep.sha256) {
                writer.writeUInt8(1);
                writeDigest(writer, *rep.sha256);
            } else {
                writer.writeUInt8(0);
            }
        }
    }
    writer.writeUInt8(static_cast<uint8_t>(manifest.allowedOperation));
    // Measures everything in the writer, not just the manifest. When called from encodePayload()
    // that includes the kind byte and, in a versioned payload, two prefix bytes. A manifest that
    // exactly reaches the limit in legacy form is therefore two bytes over it in versioned form.
    // The writer must hold nothing but this payload when it is passed in.
    const auto written = static_cast<int64_t>(writer.bytes().size());
    if (written > DragHandoffLimits::maximumManifestBytes) {
        throw DragManifestValidationError::encodedManifestTooLarge(written);
    }
}

// The reader must stand just past the kind byte. encodedSize is the length of the whole payload,
// prefix and kind byte included, which matches what writeManifest() measures.
DragManifest DragHandoffRecord::readManifest(BinaryReader& reader, int64_t encodedSize) {
    DragManifest manifest;
    manifest.sessionID.high = reader.readUInt64();
    manifest.sessionID.low = reader.readUInt64();
    manifest.generation = reader.readUInt64();
    if (manifest.generation == 0) throw invalid("zero drag generation");
    manifest.sourceMachineID = MachineID(readDragString(reader));
    manifest.preview.itemCount = reader.readUInt16();
    manifest.preview.primaryUTI = readOptionalString(reader);

    const uint16_t itemCount = reader.readUInt16();
    // Checked before the reserve, so a count taken from the wire cannot request room for more
    // items than the limit. A manifest without items is refused as well.
    if (itemCount == 0 || itemCount > DragHandoffLimits::maximumItems) throw invalid("drag item count");
    manifest.items.reserve(itemCount);
    for (uint16_t i = 0; i < itemCount; ++i) {
        DragManifestItem item;
        item.itemID = reader.readUInt32();
        item.suggestedName = readOptionalString(reader);
        const uint8_t repCount = reader.readUInt8();
        // Same order as for the items: the range check comes before the allocation, and an item
        // has to offer at least one representation.
        if (repCount == 0 || repCount > DragHandoffLimits::maximumRepresentationsPerItem) {
            throw invalid("drag representation count");
        }
        item.representations.reserve(repCount);
        for (uint8_t r = 0; r < repCount; ++r) {
            DragRepresentationDescriptor rep;
            rep.id.rawValue = reader.readUInt32();
            rep.uti = readDragString(reader);
            const auto storage = DragStorageClassFromRaw(reader.readUInt8());
            if (!storage) throw invalid("drag storage");
            rep.storage = *storage;
            const uint8_t countMarker = reader.readUInt8();
            // With values above 1 gone, the next line can treat 0 as "not declared" and leave the
            // optional empty.
            if (countMarker > 1) throw invalid("declared byte count marker");
            if (countMarker == 1) rep.declaredByteCount = reader.readUInt64();
            rep.suggestedFilename = readOptionalString(reader);
            const uint8_t digestMarker = reader.readUInt8();
            if (digestMarker > 1) throw invalid("digest marker");
            if (digestMarker == 1) rep.sha256 = readDigest(reader);
            item.representations.push_back(std::move(rep));
        }
        manifest.items.push_back(std::move(item));
    }
    const auto operation = DragOperationFromRaw(reader.readUInt8());
    if (!operation) throw invalid("drag operation");
    manifest.allowedOperation = *operation;

    // The checks above cover single fields as they are read. This one applies the manifest's own
    // rules to the finished value, the same rules the writer applies before sending.
    manifest.validate();
    DragManifest::validateEncodedSize(encodedSize);
    return manifest;
}

// --- records -----------------------------------------------------------------------------------

Bytes DragHandoffRecord::encodePayload(uint8_t format) const {
    BinaryWriter writer(64);
    // Legacy payloads start directly with the kind byte. Any other format value is written as
    // given after the marker, without a check that it is a known version.
    if (format != static_cast<uint8_t>(DragHandoffWireFormat::legacy)) {
        writer.writeUInt8(DragHandoffWire::versionedMarker);
        writer.writeUInt8(format);
    }
    // The marker must never equal a kind value, because decodePayload() tells a prefixed payload
    // from a legacy one by this position's first byte alone.
    const auto kindByte = static_cast<uint8_t>(value.index());
    std::visit(
        [&](const auto& record) {
            using T = std::decay_t<decltype(record)>;
            if constexpr (isManifestCase<T>) {
                writer.writeUInt8(kindByte);
                writeManifest(record.manifest, writer);
            } else if constexpr (std::is_same_v<T, RepresentationInline>) {
                // The decoder reads inline data under the same limit, so larger data is refused
                // before any of it is copied into the payload.
                if (record.data.size() > static_cast<size_t>(DragHandoffLimits::maximumInlineBytes)) {
                    throw invalid("inline representation exceeds limit");
                }
                if (record.sha256.size() != kDigestBytes) throw invalid("drag digest length");
                writer.writeUInt8(kindByte);
                writeHeader(writer, record.sessionID, record.generation);
                writer.writeUInt64(record.requestID.rawValue);
                writer.writeData(record.data);
                writeDigest(writer, record.sha256);
            } else if constexpr (std::is_same_v<T, RepresentationBulk>) {
                // A bulk record carries no content, only the transfer ID, total size and digest.
                // The digest length is tested here because writeDigest() does not do it.
                if (record.sha256.size() != kDigestBytes) throw invalid("drag digest length");
                writer.writeUInt8(kindByte);
                writeHeader(writer, record.sessionID, record.generation);
                writer.writeUInt64(record.requestID.rawValue);
                writer.writeUInt64(record.transferID);
                writer.writeUInt64(record.totalBytes);
                writeDigest(writer, record.sha256);
            } else {
                writer.writeUInt8(kindByte);
                writeHeader(writer, record.sessionID, record.generation);
                if constexpr (std::is_same_v<T, Cancel>) {
                    writer.writeUInt8(static_cast<uint8_t>(record.reason));
                } else if constexpr (std::is_same_v<T, DropEnded>) {
                    writer.writeUInt8(static_cast<uint8_t>(record.operation));
                    // The cursor is optional and travels as two 32-bit integers, so fractions are
                    // lost: a point with x = 10.5 does not come back with that x.
                    if (record.cursor) {
                        writer.writeUInt8(1);
                        writer.writeInt32(clampInt32(record.cursor->x));
                        writer.writeInt32(clampInt32(record.cursor->y));
                    } else {
                        writer.writeUInt8(0);
                    }
                } else if constexpr (std::is_same_v<T, ProviderFinished>) {
                    writer.writeUInt64(record.requestID.rawValue);
                    writer.writeUInt8(record.succeeded ? 1 : 0);
                } else if constexpr (std::is_same_v<T, RepresentationRequest>) {
                    writer.writeUInt64(record.requestID.rawValue);
                    writer.writeUInt32(record.itemID);
                    writer.writeUInt32(record.representationID.rawValue);
                } else if constexpr (std::is_same_v<T, RepresentationFailed>) {
                    writer.writeUInt64(record.requestID.rawValue);
                    writer.writeUInt8(static_cast<uint8_t>(record.reason));
                }
                // ready, sessionBegan, migrateReady and migrateCommit carry the header alone.
            }
        },
        value);
    // Catches payloads that pass every field limit but are too large as a whole. The decoder
    // applies the same bound before it reads anything.
    if (writer.bytes().size() > kMaxPayload) throw invalid("drag payload exceeds limit");
    return writer.take();
}

// Peeks at the format without decoding or validating the rest. A payload that is empty, has one
// byte or lacks the marker reports 0, while a marker followed by 2 reports 2 even though that
// version is not listed here.
uint8_t DragHandoffRecord::declaredFormatVersion(ByteView bytes) {
    if (bytes.size() >= 2 && bytes[0] == DragHandoffWire::versionedMarker) return bytes[1];
    return 0;
}

DragHandoffRecord DragHandoffRecord::decodePayload(ByteView bytes) {
    // Refused up front, before any parsing work is spent on the payload.
    if (bytes.size() > kMaxPayload) throw invalid("drag payload exceeds limit");
    BinaryReader reader(bytes);
    uint8_t kindByte = reader.readUInt8();
    // Stays true for payloads without a prefix, so legacy records must end exactly where their
    // fields end.
    bool checkTrailing = true;
    if (kindByte == DragHandoffWire::versionedMarker) {
        const uint8_t version = reader.readUInt8();
        // Version 0 is what declaredFormatVersion() returns for payloads without a prefix, so an
        // explicit 0 after the marker is not accepted.
        if (version == 0) throw WireError::invalidValue("drag format version " + std::to_string(version));
        kindByte = reader.readUInt8();
        // Later versions extend v1 at the end: their extra bytes are for readers that know them.
        checkTrailing = version == static_cast<uint8_t>(DragHandoffWireFormat::v1);
    }
    const auto kind = DragHandoffRecordKindFromRaw(kindByte);
    // Covers both layouts, since kindByte now holds the byte after the prefix if there was one. A
    // kind byte of 14 ends here as an unknown tag.
    if (!kind) throw WireError::unknownTag(kindByte);

    const auto encodedSize = static_cast<int64_t>(bytes.size());
    DragHandoffRecord record;
    switch (*kind) {
        case DragHandoffRecordKind::prepare:
            record.value = Prepare{readManifest(reader, encodedSize)};
            break;
        case DragHandoffRecordKind::activate:
            record.value = Activate{readManifest(reader, encodedSize)};
            break;
        case DragHandoffRecordKind::migratePrepare:
            record.value = MigratePrepare{readManifest(reader, encodedSize)};
            break;
        // The remaining kinds all begin with the same header, so it is read once here and the
        // inner switch handles only what follows it.
        default: {
            const Header h = readHeader(reader);
            switch (*kind) {
                case DragHandoffRecordKind::ready: record.value = Ready{h.sessionID, h.generation}; break;
                case DragHandoffRecordKind::sessionBegan:
                    record.value = SessionBegan{h.sessionID, h.generation};
                    break;
                case DragHandoffRecordKind::migrateReady:
                    record.value = MigrateReady{h.sessionID, h.generation};
                    break;
                case DragHandoffRecordKind::migrateCommit:
                    record.value = MigrateCommit{h.sessionID, h.generation};
                    break;
                case DragHandoffRecordKind::cancel: {
                    // Enum bytes go through a checked conversion, so a value outside the known set
                    // throws instead of becoming an enumerator that no code expects.
                    const auto reason = DragCancelReasonFromRaw(reader.readUInt8());
                    if (!reason) throw invalid("cancel reason");
                    record.value = Cancel{h.sessionID, h.generation, *reason};
                    break;
                }
                case DragHandoffRecordKind::dropEnded: {
                    const auto operation = DragOperationFromRaw(reader.readUInt8());
                    if (!operation) throw invalid("drop operation");
                    const uint8_t presence = reader.readUInt8();
                    // The marker is validated before the coordinates are read. With 0 the cursor
                    // stays empty, which keeps "no position" distinct from the point (0, 0).
                    if (presence > 1) throw invalid("drop cursor presence");
                    std::optional<Point> cursor;
                    if (presence == 1) {
                        const int32_t x = reader.readInt32();
                        const int32_t y = reader.readInt32();
                        cursor = Point{static_cast<double>(x), static_cast<double>(y)};
                    }
                    record.value = DropEnded{h.sessionID, h.generation, *operation, cursor};
                    break;
                }
                case DragHandoffRecordKind::providerFinished: {
                    const DragProviderRequestID requestID{reader.readUInt64()};
                    const uint8_t succeeded = reader.readUInt8();
                    // The encoder writes only 0 or 1, so any other byte is treated as a malformed
                    // record, not as true.
                    if (succeeded > 1) throw invalid("provider finished bool marker");
                    record.value = ProviderFinished{h.sessionID, h.generation, requestID, succeeded == 1};
                    break;
                }
                case DragHandoffRecordKind::representationRequest: {
                    const DragProviderRequestID requestID{reader.readUInt64()};
                    const uint32_t itemID = reader.readUInt32();
                    const DragRepresentationID representationID{reader.readUInt32()};
                    record.value = RepresentationRequest{h.sessionID, h.generation, requestID, itemID,
                                                         representationID};
                    break;
                }
                case DragHandoffRecordKind::representationInline: {
                    const DragProviderRequestID requestID{reader.readUInt64()};
                    // The length of the data is bounded by the inline limit while reading. The
                    // digest that follows is checked for length only and is not compared with the
                    // data here.
                    Bytes data = reader.readData(static_cast<uint64_t>(DragHandoffLimits::maximumInlineBytes));
                    Bytes digest = readDigest(reader);
                    record.value =
                        RepresentationInline{h.sessionID, h.generation, requestID, std::move(data), std::move(digest)};
                    break;
                }
                case DragHandoffRecordKind::representationBulk: {
                    const DragProviderRequestID requestID{reader.readUInt64()};
                    const uint64_t transferID = reader.readUInt64();
                    // Taken as sent: this function sets no bound on the announced size.
                    const uint64_t totalBytes = reader.readUInt64();
                    Bytes digest = readDigest(reader);
                    record.value = RepresentationBulk{h.sessionID, h.generation, requestID, transferID, totalBytes,
                                                      std::move(digest)};
                    break;
                }
                case DragHandoffRecordKind::representationFailed: {
                    const DragProviderRequestID requestID{reader.readUInt64()};
                    const auto reason = DragRepresentationFailureFromRaw(reader.readUInt8());
                    if (!reason) throw invalid("representation failure");
                    record.value = RepresentationFailed{h.sessionID, h.generation, requestID, *reason};
                    break;
                }
                // Needed because the inner switch tests the full enum again, although the outer
                // cases have already taken the three manifest kinds.
                default: break;  // the manifest kinds are handled above
            }
        }
    }
    // Runs last, once every field has been consumed. One extra byte makes a legacy or version 1
    // payload fail, while the same byte in a version 2 payload is ignored.
    if (checkTrailing && !reader.atEnd()) throw invalid("drag payload trailing bytes");
    return record;
}

}  // namespace ferrovel
