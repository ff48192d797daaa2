/*
 * Seeding turns the composed plane into seats and wraps them in a stamped document, while merging
 * folds several documents into one seat list. The two paths are independent and keep no state.
 */
#include "FerrovelCore/Mesh/MeshMigration.h"

#include <algorithm>

namespace ferrovel {

std::optional<std::string> MeshMigration::seeder(const std::vector<std::string>& machineIDs) {
    if (machineIDs.empty())
        return std::nullopt;
    // IDs compare as strings, not numbers, so "9" wins over "10".
    return *std::max_element(machineIDs.begin(), machineIDs.end());
}

std::optional<std::vector<MeshSeat>> MeshMigration::seats(const LayoutPlacement& composed,
                                                          const std::map<DisplayRef, ScreenID>& screenIDs) {
    std::vector<MeshSeat> result;
    for (const VirtualDisplay& display : composed.virtualDisplays()) {
        const auto found = screenIDs.find(DisplayRef{display.machine, display.display});
        // A display without a screen identity is left out rather than failing the whole list.
        if (found != screenIDs.end())
            result.push_back(MeshSeat{found->second, display.rect.origin.x, display.rect.origin.y});
    }
    if (result.empty())
        return std::nullopt;
    return result;
}

std::optional<MeshArrangement> MeshMigration::seed(const LayoutPlacement& composed,
                                                   const std::map<DisplayRef, ScreenID>& screenIDs,
                                                   const std::string& editor) {
    std::optional<std::vector<MeshSeat>> list = seats(composed, screenIDs);
    if (!list)
        return std::nullopt;
    // The hash is computed from the finished document, so the stamp starts with an empty one that
    // is filled in next.
    MeshArrangement document(std::move(*list), MeshStamp{1, editor, ""});
    document.stamp.contentHash = document.computedContentHash();
    return document;
}

std::vector<MeshSeat> MeshMigration::merge(const std::vector<MeshArrangement>& legacy) {
    std::vector<const MeshArrangement*> ordered;
    for (const MeshArrangement& document : legacy)
        ordered.push_back(&document);
    // Stable, so of two documents with equal stamps the later one in the input wins.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const MeshArrangement* a, const MeshArrangement* b) { return a->stamp < b->stamp; });
    // Keyed by sortKey, whose byte order is the canonical seat order.
    std::map<std::string, MeshSeat> bySortKey;
    for (const MeshArrangement* document : ordered) {
        for (const MeshSeat& seat : document->seats()) {
            if (seat.screen.uuid.empty() && seat.screen.fallback == "legacy")
                continue;
            // Later stamps overwrite: a screen at x 0 in the older document and 1440 in the newer
            // one ends at 1440.
            bySortKey.insert_or_assign(seat.screen.sortKey(), seat);
        }
    }
    std::vector<MeshSeat> result;
    result.reserve(bySortKey.size());
    for (auto& [key, seat] : bySortKey)
        result.push_back(std::move(seat));
    return result;
}

}  // namespace ferrovel
