#pragma once
#include <cstdint>
#include <exception>
#include <string>
#include <unordered_map>
#include <vector>

#include "FerrovelApp/CrossedDrop/DragRepresentationKey.h"
#include "FerrovelApp/SeamCaptureRuntime/DragInventory.h"
#include "FerrovelCore/Drag/DragManifest.h"

namespace ferrovel {

// A snapshot made ready to cross: the checked manifest, the provider of every representation in it,
// and per manifest item the positions in the snapshot item of the representations it kept.
struct DragNormalizedInventory {
    DragManifest manifest;
    std::unordered_map<DragRepresentationKey, DragInventoryProvider> providers;
    std::vector<std::vector<int64_t>> retainedSourceIndices;
};

// Why a snapshot cannot become a manifest.
class DragInventoryNormalizationError : public std::exception {
public:
    enum class Kind : uint8_t { invalidItemCount, tooManyRepresentations, emptyItem };

    static DragInventoryNormalizationError invalidItemCount(int64_t count);
    static DragInventoryNormalizationError tooManyRepresentations(int64_t sourceIndex, int64_t count);
    static DragInventoryNormalizationError emptyItem(int64_t sourceIndex);

    Kind kind() const { return kind_; }
    // The snapshot item's position (tooManyRepresentations, emptyItem).
    int64_t sourceIndex() const { return sourceIndex_; }
    // The item count (invalidItemCount) or the representations kept (tooManyRepresentations).
    int64_t count() const { return count_; }
    // The case and its payload, e.g. "emptyItem(sourceIndex: 2)".
    const char* what() const noexcept override { return text_.c_str(); }
    bool operator==(const DragInventoryNormalizationError& other) const {
        return kind_ == other.kind_ && sourceIndex_ == other.sourceIndex_ && count_ == other.count_;
    }

private:
    DragInventoryNormalizationError(Kind kind, int64_t sourceIndex, int64_t count, std::string text)
        : kind_(kind), sourceIndex_(sourceIndex), count_(count), text_(std::move(text)) {}
    Kind kind_;
    int64_t sourceIndex_;
    int64_t count_;
    std::string text_;
};

}  // namespace ferrovel
