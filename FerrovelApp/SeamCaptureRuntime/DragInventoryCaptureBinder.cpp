#include "FerrovelApp/SeamCaptureRuntime/DragInventoryCaptureBinder.h"

#include <map>
#include <utility>

namespace ferrovel {
namespace {

const char* caseName(DragInventoryCaptureBindingError::Kind kind) {
    switch (kind) {
        case DragInventoryCaptureBindingError::Kind::outOfBounds:
            return "outOfBounds";
        case DragInventoryCaptureBindingError::Kind::duplicate:
            return "duplicate";
        case DragInventoryCaptureBindingError::Kind::missing:
            return "missing";
    }
    return "unknown";
}

}  // namespace

DragInventoryCaptureBindingError::DragInventoryCaptureBindingError(Kind kind, int64_t item,
                                                                   int64_t representation)
    : kind_(kind),
      item_(item),
      representation_(representation),
      text_(std::string(caseName(kind)) + "(item: " + std::to_string(item) +
            ", representation: " + std::to_string(representation) + ")") {}

DragInventorySnapshot DragInventoryCaptureBinder::bind(
    const DragInventorySnapshot& snapshot, const std::vector<DragCapturedProviderBinding>& captured) {
    using Kind = DragInventoryCaptureBindingError::Kind;
    std::map<std::pair<int64_t, int64_t>, const DragInventoryProvider*> recorded;
    for (const auto& binding : captured) {
        const int64_t item = binding.sourceItemIndex, representation = binding.sourceRepresentationIndex;
        if (item < 0 || static_cast<size_t>(item) >= snapshot.items.size() || representation < 0 ||
            static_cast<size_t>(representation) >=
                snapshot.items[static_cast<size_t>(item)].representations.size())
            throw DragInventoryCaptureBindingError(Kind::outOfBounds, item, representation);
        if (!recorded.emplace(std::pair{item, representation}, &binding.provider).second)
            throw DragInventoryCaptureBindingError(Kind::duplicate, item, representation);
    }
    DragInventorySnapshot bound = snapshot;
    for (size_t i = 0; i < bound.items.size(); ++i) {
        auto& representations = bound.items[i].representations;
        for (size_t r = 0; r < representations.size(); ++r) {
            const auto found = recorded.find({static_cast<int64_t>(i), static_cast<int64_t>(r)});
            if (found == recorded.end())
                throw DragInventoryCaptureBindingError(Kind::missing, static_cast<int64_t>(i),
                                                       static_cast<int64_t>(r));
            representations[r].provider = *found->second;
        }
    }
    return bound;
}

}  // namespace ferrovel
