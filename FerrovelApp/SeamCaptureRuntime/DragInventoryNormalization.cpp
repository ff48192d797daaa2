#include "FerrovelApp/SeamCaptureRuntime/DragInventoryNormalization.h"

#include <algorithm>

namespace ferrovel {
namespace {

// A representation accepted for its item: where it was in the snapshot item, what crosses, and the
// provider of its bytes.
struct DragNormalizedRepresentation {
    int64_t sourceIndex = 0;
    DragRepresentationDescriptor descriptor;
    DragInventoryProvider provider;
};

constexpr uint64_t valueLimit = static_cast<uint64_t>(DragHandoffLimits::maximumOpaqueRepresentationBytes);
constexpr uint64_t sessionValueLimit = static_cast<uint64_t>(DragHandoffLimits::maximumOpaqueSessionBytes);

// The type a file representation crosses as, when its metadata lets it cross as a file at all.
std::optional<std::string> safeFileUTI(const DragInventorySnapshot::Representation& representation) {
    if (!representation.safeFileMetadata || !isUsableItemFilename(representation.safeFileMetadata->filename))
        return std::nullopt;
    const std::string& content = representation.safeFileMetadata->contentUTI;
    std::string uti = content.empty() ? representation.uti : content;
    if (!uti.starts_with("public."))
        return std::nullopt;
    return uti;
}

}  // namespace

DragInventoryNormalizationError DragInventoryNormalizationError::invalidItemCount(int64_t count) {
    return {Kind::invalidItemCount, 0, count, "invalidItemCount(" + std::to_string(count) + ")"};
}
DragInventoryNormalizationError DragInventoryNormalizationError::tooManyRepresentations(int64_t sourceIndex,
                                                                                        int64_t count) {
    return {Kind::tooManyRepresentations, sourceIndex, count,
            "tooManyRepresentations(sourceIndex: " + std::to_string(sourceIndex) +
                ", count: " + std::to_string(count) + ")"};
}
DragInventoryNormalizationError DragInventoryNormalizationError::emptyItem(int64_t sourceIndex) {
    return {Kind::emptyItem, sourceIndex, 0, "emptyItem(sourceIndex: " + std::to_string(sourceIndex) + ")"};
}

DragNormalizedInventory DragInventorySnapshot::normalized() const {
    const auto itemCount = static_cast<int64_t>(items.size());
    if (itemCount < 1 || itemCount > DragHandoffLimits::maximumItems)
        throw DragInventoryNormalizationError::invalidItemCount(itemCount);

    DragNormalizedInventory result;
    uint64_t total = 0;  // bounded-value bytes kept so far, over the whole drag
    for (size_t k = 0; k < items.size(); ++k) {
        const Item& item = items[k];
        const auto itemID = static_cast<uint32_t>(k + 1);
        uint64_t subtotal = 0;  // bounded-value bytes accepted so far in this item
        std::vector<DragNormalizedRepresentation> accepted;
        for (size_t r = 0; r < item.representations.size(); ++r) {
            const Representation& representation = item.representations[r];
            const uint64_t used = total + subtotal;
            const uint64_t limit =
                std::min(valueLimit, used >= sessionValueLimit ? 0 : sessionValueLimit - used);
            if (representation.isUnavailable || !representation.uti.starts_with("public."))
                continue;
            DragRepresentationDescriptor descriptor;
            descriptor.id = DragRepresentationID{static_cast<uint32_t>(accepted.size() + 1)};
            if (representation.storage != DragStorageClass::boundedValue) {
                const auto uti = safeFileUTI(representation);
                if (!uti)
                    continue;
                descriptor.uti = *uti;
                descriptor.storage = representation.storage;
                descriptor.declaredByteCount = representation.safeFileMetadata->declaredByteCount;
                descriptor.suggestedFilename = representation.safeFileMetadata->filename;
            } else if (!representation.declaredByteCount || *representation.declaredByteCount <= limit) {
                descriptor.uti = representation.uti;
                descriptor.storage = DragStorageClass::boundedValue;
                descriptor.declaredByteCount = representation.declaredByteCount;
                if (representation.suggestedFilename &&
                    isUsableItemFilename(*representation.suggestedFilename))
                    descriptor.suggestedFilename = representation.suggestedFilename;
                subtotal += representation.declaredByteCount.value_or(0);
            } else {
                // Too large to travel as a value: it crosses as a file when it can be named as one.
                const auto uti = safeFileUTI(representation);
                if (!uti)
                    continue;
                descriptor.uti = *uti;
                descriptor.storage = DragStorageClass::promisedFile;
                descriptor.declaredByteCount = representation.declaredByteCount;
                descriptor.suggestedFilename = representation.safeFileMetadata->filename;
            }
            accepted.push_back({static_cast<int64_t>(r), std::move(descriptor), representation.provider});
        }

        // A file wins: an item that carries one keeps only the first.
        std::vector<DragNormalizedRepresentation> kept;
        for (const DragStorageClass storage :
             {DragStorageClass::directFile, DragStorageClass::promisedFile}) {
            auto file = std::find_if(accepted.begin(), accepted.end(), [&](const auto& candidate) {
                return candidate.descriptor.storage == storage;
            });
            if (file != accepted.end()) {
                kept.push_back(std::move(*file));
                break;
            }
        }
        if (kept.empty())
            kept = std::move(accepted);
        if (kept.empty())
            throw DragInventoryNormalizationError::emptyItem(static_cast<int64_t>(k));
        if (kept.size() > static_cast<size_t>(DragHandoffLimits::maximumRepresentationsPerItem))
            throw DragInventoryNormalizationError::tooManyRepresentations(static_cast<int64_t>(k),
                                                                          static_cast<int64_t>(kept.size()));

        DragManifestItem manifestItem;
        manifestItem.itemID = itemID;
        if (item.suggestedName && isUsableItemFilename(*item.suggestedName))
            manifestItem.suggestedName = item.suggestedName;
        std::vector<int64_t> sources;
        for (auto& representation : kept) {
            if (representation.descriptor.storage == DragStorageClass::boundedValue)
                total += representation.descriptor.declaredByteCount.value_or(0);
            result.providers.insert_or_assign(
                DragRepresentationKey{sessionID, itemID, representation.descriptor.id},
                std::move(representation.provider));
            sources.push_back(representation.sourceIndex);
            manifestItem.representations.push_back(std::move(representation.descriptor));
        }
        result.manifest.items.push_back(std::move(manifestItem));
        result.retainedSourceIndices.push_back(std::move(sources));
    }

    result.manifest.sessionID = sessionID;
    result.manifest.generation = generation;
    result.manifest.sourceMachineID = sourceMachineID;
    result.manifest.preview.itemCount = static_cast<uint16_t>(result.manifest.items.size());
    result.manifest.preview.primaryUTI = result.manifest.items.front().representations.front().uti;
    result.manifest.allowedOperation = DragOperation::copy;
    result.manifest.validate();
    return result;
}

}  // namespace ferrovel
