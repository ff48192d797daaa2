#pragma once
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "FerrovelApp/SeamCaptureRuntime/DragInventory.h"

namespace ferrovel {

// The provider the capture took for one representation of the probed snapshot.
struct DragCapturedProviderBinding {
    int64_t sourceItemIndex = 0;
    int64_t sourceRepresentationIndex = 0;
    DragInventoryProvider provider;
};

// Why captured providers do not fit the probed snapshot.
class DragInventoryCaptureBindingError : public std::exception {
public:
    enum class Kind : uint8_t { outOfBounds, duplicate, missing };

    DragInventoryCaptureBindingError(Kind kind, int64_t item, int64_t representation);
    Kind kind() const { return kind_; }
    int64_t item() const { return item_; }
    int64_t representation() const { return representation_; }
    // The case and its indices, e.g. "duplicate(item: 0, representation: 0)".
    const char* what() const noexcept override { return text_.c_str(); }
    bool operator==(const DragInventoryCaptureBindingError& other) const {
        return kind_ == other.kind_ && item_ == other.item_ && representation_ == other.representation_;
    }

private:
    Kind kind_;
    int64_t item_;
    int64_t representation_;
    std::string text_;
};

// Puts the captured providers into the probed snapshot.
struct DragInventoryCaptureBinder {
    // The snapshot with every representation's provider replaced by its captured one, all else
    // unchanged; throws DragInventoryCaptureBindingError unless the bindings cover every
    // representation exactly once (unavailable ones included).
    static DragInventorySnapshot bind(const DragInventorySnapshot& snapshot,
                                      const std::vector<DragCapturedProviderBinding>& captured);
};

}  // namespace ferrovel
