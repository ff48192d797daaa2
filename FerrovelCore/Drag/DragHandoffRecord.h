#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "FerrovelCore/Bytes.h"
#include "FerrovelCore/Drag/DragManifest.h"
#include "FerrovelCore/Drag/DragOperation.h"
#include "FerrovelCore/Drag/DragSessionID.h"
#include "FerrovelCore/Geometry/Point.h"
#include "FerrovelCore/Codec/BinaryReader.h"
#include "FerrovelCore/Codec/BinaryWriter.h"

namespace ferrovel {

// The kind of a handoff record; its raw value is the record's kind byte.
enum class DragHandoffRecordKind : uint8_t {
    prepare = 0,
    ready = 1,
    activate = 2,
    sessionBegan = 3,
    migratePrepare = 4,
    migrateReady = 5,
    migrateCommit = 6,
    cancel = 7,
    dropEnded = 8,
    providerFinished = 9,
    representationRequest = 10,
    representationInline = 11,
    representationBulk = 12,
    representationFailed = 13,
};
std::optional<DragHandoffRecordKind> DragHandoffRecordKindFromRaw(uint8_t raw);
// The case name, used in logs and trace lines.
std::string traceLabel(DragHandoffRecordKind kind);

// The byte form of a handoff payload: legacy has no prefix; versioned forms start FE and the version.
enum class DragHandoffWireFormat : uint8_t { legacy = 0, v1 = 1 };
std::optional<DragHandoffWireFormat> DragHandoffWireFormatFromRaw(uint8_t raw);
namespace DragHandoffWire {
inline constexpr DragHandoffWireFormat current = DragHandoffWireFormat::v1;
inline constexpr uint8_t versionedMarker = 0xFE;
// Largest handoff payload the encoder writes and the decoder reads.
inline constexpr int maximumPayloadBytes = 262144;
}  // namespace DragHandoffWire

// One step of a native drag handoff between two Macs, as carried by one control message.
struct DragHandoffRecord {
    struct Prepare {
        DragManifest manifest;
        bool operator==(const Prepare&) const = default;
    };
    struct Ready {
        DragSessionID sessionID;
        uint64_t generation = 0;
        bool operator==(const Ready&) const = default;
    };
    struct Activate {
        DragManifest manifest;
        bool operator==(const Activate&) const = default;
    };
    struct SessionBegan {
        DragSessionID sessionID;
        uint64_t generation = 0;
        bool operator==(const SessionBegan&) const = default;
    };
    struct MigratePrepare {
        DragManifest manifest;
        bool operator==(const MigratePrepare&) const = default;
    };
    struct MigrateReady {
        DragSessionID sessionID;
        uint64_t generation = 0;
        bool operator==(const MigrateReady&) const = default;
    };
    struct MigrateCommit {
        DragSessionID sessionID;
        uint64_t generation = 0;
        bool operator==(const MigrateCommit&) const = default;
    };
    struct Cancel {
        DragSessionID sessionID;
        uint64_t generation = 0;
        DragCancelReason reason = DragCancelReason::user;
        bool operator==(const Cancel&) const = default;
    };
    struct DropEnded {
        DragSessionID sessionID;
        uint64_t generation = 0;
        DragOperation operation = DragOperation::none;
        std::optional<Point> cursor;  // travels as two saturated, rounded Int32 values
        bool operator==(const DropEnded&) const = default;
    };
    struct ProviderFinished {
        DragSessionID sessionID;
        uint64_t generation = 0;
        DragProviderRequestID requestID;
        bool succeeded = false;
        bool operator==(const ProviderFinished&) const = default;
    };
    struct RepresentationRequest {
        DragSessionID sessionID;
        uint64_t generation = 0;
        DragProviderRequestID requestID;
        uint32_t itemID = 0;
        DragRepresentationID representationID;
        bool operator==(const RepresentationRequest&) const = default;
    };
    struct RepresentationInline {
        DragSessionID sessionID;
        uint64_t generation = 0;
        DragProviderRequestID requestID;
        Bytes data;
        Bytes sha256;  // exactly 32 bytes
        bool operator==(const RepresentationInline&) const = default;
    };
    struct RepresentationBulk {
        DragSessionID sessionID;
        uint64_t generation = 0;
        DragProviderRequestID requestID;
        uint64_t transferID = 0;  // the bulk-channel transfer that carries the bytes
        uint64_t totalBytes = 0;
        Bytes sha256;  // exactly 32 bytes
        bool operator==(const RepresentationBulk&) const = default;
    };
    struct RepresentationFailed {
        DragSessionID sessionID;
        uint64_t generation = 0;
        DragProviderRequestID requestID;
        DragRepresentationFailure reason = DragRepresentationFailure::unknownRequest;
        bool operator==(const RepresentationFailed&) const = default;
    };

    // Alternatives in kind order: the index is the kind byte.
    using Value = std::variant<Prepare, Ready, Activate, SessionBegan, MigratePrepare, MigrateReady,
                               MigrateCommit, Cancel, DropEnded, ProviderFinished, RepresentationRequest,
                               RepresentationInline, RepresentationBulk, RepresentationFailed>;
    Value value;

    bool operator==(const DragHandoffRecord&) const = default;

    DragHandoffRecordKind kind() const;

    // The payload in the given form: format 0 is the legacy form, any other byte writes FE and that byte
    // first. Throws WireError (limits, digests, zero generation, long strings) or
    // DragManifestValidationError (a manifest that fails validation or encodes above 262,144 bytes).
    Bytes encodePayload(uint8_t format = 0) const;
    Bytes encodePayload(DragHandoffWireFormat format) const {
        return encodePayload(static_cast<uint8_t>(format));
    }
    // Reads the legacy form or any versioned form. Throws WireError or DragManifestValidationError.
    static DragHandoffRecord decodePayload(ByteView bytes);
    // The version a payload declares: byte 1 when it has two bytes and starts FE, else 0 (legacy).
    static uint8_t declaredFormatVersion(ByteView bytes);

    // The manifest's byte form, shared with the gesture messages. The writer validates first and
    // refuses a writer buffer above 262,144 bytes after the manifest; on failure the writer holds
    // partial bytes and is to be discarded.
    static void writeManifest(const DragManifest& manifest, BinaryWriter& writer);
    // Reads one manifest and validates it; encodedSize is the enclosing payload's length, checked
    // against 262,144 bytes.
    static DragManifest readManifest(BinaryReader& reader, int64_t encodedSize);
};

}  // namespace ferrovel
