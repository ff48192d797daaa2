#include "FerrovelCore/Drag/DragManifest.h"

#include <set>
#include <string_view>

namespace ferrovel {

std::optional<DragStorageClass> DragStorageClassFromRaw(uint8_t raw) {
    if (raw < 1 || raw > 3) return std::nullopt;
    return static_cast<DragStorageClass>(raw);
}

// --- DragManifestValidationError ---------------------------------------------------------------

DragManifestValidationError DragManifestValidationError::invalidItemCount(int64_t count) {
    DragManifestValidationError e(Kind::invalidItemCount);
    e.value_ = static_cast<uint64_t>(count);
    e.describe();
    return e;
}
DragManifestValidationError DragManifestValidationError::invalidRepresentationCount(uint32_t itemID,
                                                                                      int64_t count) {
    DragManifestValidationError e(Kind::invalidRepresentationCount);
    e.itemID_ = itemID;
    e.value_ = static_cast<uint64_t>(count);
    e.describe();
    return e;
}
DragManifestValidationError DragManifestValidationError::duplicateItemID(uint32_t itemID) {
    DragManifestValidationError e(Kind::duplicateItemID);
    e.itemID_ = itemID;
    e.describe();
    return e;
}
DragManifestValidationError DragManifestValidationError::duplicateRepresentationID(uint32_t itemID,
                                                                                     DragRepresentationID id) {
    DragManifestValidationError e(Kind::duplicateRepresentationID);
    e.itemID_ = itemID;
    e.representationID_ = id;
    e.describe();
    return e;
}
DragManifestValidationError DragManifestValidationError::unsafeUTI(std::string uti) {
    DragManifestValidationError e(Kind::unsafeUTI);
    e.uti_ = std::move(uti);
    e.describe();
    return e;
}
DragManifestValidationError DragManifestValidationError::invalidDigestLength(int64_t length) {
    DragManifestValidationError e(Kind::invalidDigestLength);
    e.value_ = static_cast<uint64_t>(length);
    e.describe();
    return e;
}
DragManifestValidationError DragManifestValidationError::representationTooLarge(uint64_t declared) {
    DragManifestValidationError e(Kind::representationTooLarge);
    e.value_ = declared;
    e.describe();
    return e;
}
DragManifestValidationError DragManifestValidationError::sessionValuesTooLarge(uint64_t total) {
    DragManifestValidationError e(Kind::sessionValuesTooLarge);
    e.value_ = total;
    e.describe();
    return e;
}
DragManifestValidationError DragManifestValidationError::invalidOperation(DragOperation operation) {
    DragManifestValidationError e(Kind::invalidOperation);
    e.operation_ = operation;
    e.describe();
    return e;
}
DragManifestValidationError DragManifestValidationError::encodedManifestTooLarge(int64_t size) {
    DragManifestValidationError e(Kind::encodedManifestTooLarge);
    e.value_ = static_cast<uint64_t>(size);
    e.describe();
    return e;
}
DragManifestValidationError DragManifestValidationError::zeroGeneration() {
    DragManifestValidationError e(Kind::zeroGeneration);
    e.describe();
    return e;
}
DragManifestValidationError DragManifestValidationError::nameTooLong() {
    DragManifestValidationError e(Kind::nameTooLong);
    e.describe();
    return e;
}

void DragManifestValidationError::describe() {
    const std::string v = std::to_string(value_);
    switch (kind_) {
        case Kind::invalidItemCount: text_ = "invalidItemCount(" + v + ")"; break;
        case Kind::invalidRepresentationCount:
            text_ = "invalidRepresentationCount(itemID: " + std::to_string(itemID_) + ", count: " + v + ")";
            break;
        case Kind::duplicateItemID: text_ = "duplicateItemID(" + std::to_string(itemID_) + ")"; break;
        case Kind::duplicateRepresentationID:
            text_ = "duplicateRepresentationID(itemID: " + std::to_string(itemID_) +
                    ", id: " + std::to_string(representationID_.rawValue) + ")";
            break;
        case Kind::unsafeUTI: text_ = "unsafeUTI(\"" + uti_ + "\")"; break;
        case Kind::invalidDigestLength: text_ = "invalidDigestLength(" + v + ")"; break;
        case Kind::representationTooLarge: text_ = "representationTooLarge(" + v + ")"; break;
        case Kind::sessionValuesTooLarge: text_ = "sessionValuesTooLarge(" + v + ")"; break;
        case Kind::invalidOperation: text_ = "invalidOperation(" + caseName(operation_) + ")"; break;
        case Kind::encodedManifestTooLarge: text_ = "encodedManifestTooLarge(" + v + ")"; break;
        case Kind::zeroGeneration: text_ = "zeroGeneration"; break;
        case Kind::nameTooLong: text_ = "nameTooLong"; break;
    }
}

// --- DragManifest --------------------------------------------------------------------------------

namespace {

bool isPublicUTI(std::string_view uti) { return uti.starts_with("public."); }

bool nameTooLong(const std::optional<std::string>& name) {
    return name && name->size() > static_cast<size_t>(DragHandoffLimits::maximumNameBytes);
}

}  // namespace

DragManifest DragManifest::withGeneration(uint64_t newGeneration) const {
    DragManifest copy = *this;
    copy.generation = newGeneration;
    return copy;
}

void DragManifest::validate() const {
    using E = DragManifestValidationError;
    if (generation == 0) throw E::zeroGeneration();
    if (items.empty() || items.size() > static_cast<size_t>(DragHandoffLimits::maximumItems)) {
        throw E::invalidItemCount(static_cast<int64_t>(items.size()));
    }
    if (allowedOperation != DragOperation::copy) throw E::invalidOperation(allowedOperation);
    if (preview.primaryUTI && !isPublicUTI(*preview.primaryUTI)) throw E::unsafeUTI(*preview.primaryUTI);

    std::set<uint32_t> itemIDs;
    uint64_t boundedTotal = 0;
    for (const DragManifestItem& item : items) {
        if (!itemIDs.insert(item.itemID).second) throw E::duplicateItemID(item.itemID);
        if (nameTooLong(item.suggestedName)) throw E::nameTooLong();
        const size_t count = item.representations.size();
        if (count == 0 || count > static_cast<size_t>(DragHandoffLimits::maximumRepresentationsPerItem)) {
            throw E::invalidRepresentationCount(item.itemID, static_cast<int64_t>(count));
        }
        std::set<uint32_t> representationIDs;
        for (const DragRepresentationDescriptor& rep : item.representations) {
            if (!representationIDs.insert(rep.id.rawValue).second) {
                throw E::duplicateRepresentationID(item.itemID, rep.id);
            }
            if (!isPublicUTI(rep.uti)) throw E::unsafeUTI(rep.uti);
            if (nameTooLong(rep.suggestedFilename)) throw E::nameTooLong();
            if (rep.sha256 && rep.sha256->size() != 32) {
                throw E::invalidDigestLength(static_cast<int64_t>(rep.sha256->size()));
            }
            if (!rep.declaredByteCount) continue;
            const uint64_t declared = *rep.declaredByteCount;
            if (rep.storage == DragStorageClass::boundedValue) {
                if (declared > static_cast<uint64_t>(DragHandoffLimits::maximumOpaqueRepresentationBytes)) {
                    throw E::representationTooLarge(declared);
                }
                // Both terms are at most 32 MiB here, so the sum cannot wrap.
                if (boundedTotal + declared > static_cast<uint64_t>(DragHandoffLimits::maximumOpaqueSessionBytes)) {
                    throw E::sessionValuesTooLarge(boundedTotal + declared);
                }
                boundedTotal += declared;
            } else if (declared > DragHandoffLimits::maximumPromisedFileBytes) {
                throw E::representationTooLarge(declared);
            }
        }
    }
}

void DragManifest::validateEncodedSize(int64_t byteCount) {
    if (byteCount > DragHandoffLimits::maximumManifestBytes) {
        throw DragManifestValidationError::encodedManifestTooLarge(byteCount);
    }
}

}  // namespace ferrovel
