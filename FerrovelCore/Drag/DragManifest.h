#pragma once
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "FerrovelCore/Bytes.h"
#include "FerrovelCore/Codec/DecodeError.h"
#include "FerrovelCore/Drag/DragOperation.h"
#include "FerrovelCore/Drag/DragSessionID.h"
#include "FerrovelCore/Geometry/MachineID.h"

namespace ferrovel {

// Fixed bounds of a native drag handoff.
namespace DragHandoffLimits {
inline constexpr int maximumManifestBytes = 262144;
inline constexpr int maximumItems = 256;
inline constexpr int maximumRepresentationsPerItem = 32;
inline constexpr int maximumInlineBytes = 262144;
// Largest in-memory representation answered inline on the control channel: a legacy inline record of
// this many data bytes is 4085 bytes, the most one control frame of 4096 bytes carries.
inline constexpr int maximumInlineControlFrameBytes = 4012;
inline constexpr int maximumOpaqueRepresentationBytes = 8388608;
inline constexpr uint64_t maximumPromisedFileBytes = 68719476736ull;
inline constexpr int maximumOpaqueSessionBytes = 33554432;
inline constexpr int maximumNameBytes = 1024;
}  // namespace DragHandoffLimits

// Names one representation within its item.
struct DragRepresentationID {
    uint32_t rawValue = 0;
    bool operator==(const DragRepresentationID&) const = default;
    auto operator<=>(const DragRepresentationID&) const = default;
};

// Names one representation request within a session; chosen by the requesting side.
struct DragProviderRequestID {
    uint64_t rawValue = 0;
    bool operator==(const DragProviderRequestID&) const = default;
    auto operator<=>(const DragProviderRequestID&) const = default;
};

// Where a representation's bytes live on the source.
enum class DragStorageClass : uint8_t { boundedValue = 1, directFile = 2, promisedFile = 3 };
std::optional<DragStorageClass> DragStorageClassFromRaw(uint8_t raw);

struct DragPreviewDescriptor {
    uint16_t itemCount = 0;
    std::optional<std::string> primaryUTI;
    bool operator==(const DragPreviewDescriptor&) const = default;
};

// One typed flavour of one item's data.
struct DragRepresentationDescriptor {
    DragRepresentationID id;
    std::string uti;
    DragStorageClass storage = DragStorageClass::boundedValue;
    std::optional<uint64_t> declaredByteCount;
    std::optional<std::string> suggestedFilename;
    std::optional<Bytes> sha256;  // 32 bytes when present
    bool operator==(const DragRepresentationDescriptor&) const = default;
};

struct DragManifestItem {
    uint32_t itemID = 0;
    std::optional<std::string> suggestedName;
    std::vector<DragRepresentationDescriptor> representations;
    bool operator==(const DragManifestItem&) const = default;
};

// Why a manifest is refused; a decoder that reads one throws it as its own.
class DragManifestValidationError : public DecodeError {
public:
    enum class Kind : uint8_t {
        invalidItemCount,
        invalidRepresentationCount,
        duplicateItemID,
        duplicateRepresentationID,
        unsafeUTI,
        invalidDigestLength,
        representationTooLarge,
        sessionValuesTooLarge,
        invalidOperation,
        encodedManifestTooLarge,
        zeroGeneration,
        nameTooLong,
    };

    static DragManifestValidationError invalidItemCount(int64_t count);
    static DragManifestValidationError invalidRepresentationCount(uint32_t itemID, int64_t count);
    static DragManifestValidationError duplicateItemID(uint32_t itemID);
    static DragManifestValidationError duplicateRepresentationID(uint32_t itemID, DragRepresentationID id);
    static DragManifestValidationError unsafeUTI(std::string uti);
    static DragManifestValidationError invalidDigestLength(int64_t length);
    static DragManifestValidationError representationTooLarge(uint64_t declared);
    static DragManifestValidationError sessionValuesTooLarge(uint64_t total);
    static DragManifestValidationError invalidOperation(DragOperation operation);
    static DragManifestValidationError encodedManifestTooLarge(int64_t size);
    static DragManifestValidationError zeroGeneration();
    static DragManifestValidationError nameTooLong();

    Kind kind() const { return kind_; }
    // Counts, lengths and sizes (invalidItemCount, invalidRepresentationCount, invalidDigestLength,
    // representationTooLarge, sessionValuesTooLarge, encodedManifestTooLarge).
    uint64_t value() const { return value_; }
    // duplicateItemID, invalidRepresentationCount, duplicateRepresentationID.
    uint32_t itemID() const { return itemID_; }
    DragRepresentationID representationID() const { return representationID_; }
    const std::string& uti() const { return uti_; }
    DragOperation operation() const { return operation_; }

    // The case and its payload, e.g. "invalidItemCount(0)".
    const char* what() const noexcept override { return text_.c_str(); }
    bool operator==(const DragManifestValidationError& other) const {
        return kind_ == other.kind_ && value_ == other.value_ && itemID_ == other.itemID_ &&
               representationID_ == other.representationID_ && uti_ == other.uti_ &&
               operation_ == other.operation_;
    }

private:
    explicit DragManifestValidationError(Kind kind) : kind_(kind) {}
    void describe();
    Kind kind_;
    uint64_t value_ = 0;
    uint32_t itemID_ = 0;
    DragRepresentationID representationID_;
    std::string uti_;
    DragOperation operation_ = DragOperation::none;
    std::string text_;
};

// What the source of a native drag offers: the items and, per item, its typed representations.
struct DragManifest {
    DragSessionID sessionID;
    uint64_t generation = 0;  // never 0 in a valid manifest
    MachineID sourceMachineID;
    DragPreviewDescriptor preview;
    std::vector<DragManifestItem> items;
    DragOperation allowedOperation = DragOperation::copy;
    bool operator==(const DragManifest&) const = default;

    DragManifest withGeneration(uint64_t newGeneration) const;
    // Throws the first DragManifestValidationError the manifest breaks; never changes it.
    void validate() const;
    // Throws encodedManifestTooLarge when the byte count is above 262,144.
    static void validateEncodedSize(int64_t byteCount);
};

// The destination's request for one representation.
struct DragRepresentationRequest {
    DragSessionID sessionID;
    uint64_t generation = 0;
    DragProviderRequestID requestID;
    uint32_t itemID = 0;
    DragRepresentationID representationID;
    bool operator==(const DragRepresentationRequest&) const = default;
};

// The source's binding of one request to the place its bytes come from.
struct DragPayloadLease {
    struct Memory {
        Bytes bytes;
        bool operator==(const Memory&) const = default;
    };
    // Opaque tokens by which the source's payload store finds a captured file or file promise.
    struct ProductionFileToken {
        uint64_t token = 0;
        bool operator==(const ProductionFileToken&) const = default;
    };
    struct ProductionPromiseToken {
        uint64_t token = 0;
        bool operator==(const ProductionPromiseToken&) const = default;
    };
    struct LocalFile {
        std::filesystem::path url;
        bool operator==(const LocalFile&) const = default;
    };
    using Source = std::variant<Memory, ProductionFileToken, ProductionPromiseToken, LocalFile>;

    DragRepresentationRequest request;
    Source source;
    std::optional<uint64_t> declaredByteCount;
    std::optional<Bytes> sha256;
    bool operator==(const DragPayloadLease&) const = default;
};

}  // namespace ferrovel
