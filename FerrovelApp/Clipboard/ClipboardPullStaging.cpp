/*
 * Gathers the pasteboard's file paths that lie below the pull folder and has ClipboardPullStore
 * remove the finished files that are not among them. Links are resolved on both sides first,
 * because the store compares paths as strings built from the canonical folder.
 */
#include "FerrovelApp/Clipboard/ClipboardPullStaging.h"

#include <algorithm>
#include <set>

#include "FerrovelApp/Clipboard/ClipboardPullStore.h"
#include "FerrovelApp/Clipboard/LazyPullRegistry.h"
#include "FerrovelApp/Clipboard/PasteboardAdapter.h"

namespace ferrovel {

namespace {

std::filesystem::path resolved(const std::filesystem::path& path) {
    std::error_code error;
    auto canonical = std::filesystem::weakly_canonical(path, error);
    return error ? path.lexically_normal() : canonical;
}

// Whether path lies below root, compared component by component.
bool isBelow(const std::filesystem::path& path, const std::filesystem::path& root) {
    const auto rootEnd = std::distance(root.begin(), root.end());
    const auto pathEnd = std::distance(path.begin(), path.end());
    // Comparing components keeps /a/bc from counting as below /a/b, and the length test keeps
    // std::equal from running past the end of path.
    return pathEnd > rootEnd && std::equal(root.begin(), root.end(), path.begin());
}

}  // namespace

void ClipboardPullStaging::reclaim(const std::optional<std::filesystem::path>& pullRoot,
                                   platform::SystemPasteboard& pasteboard, PasteboardReading& reader) {
    if (!mayHoldFiles_ || !pullRoot)
        return;
    if (auto types = pasteboard.types();
        types && std::find(types->begin(), types->end(), lazyFilePasteboardType) != types->end())
        return;
    auto* adapter = dynamic_cast<PasteboardAdapter*>(&reader);
    if (!adapter)
        return;
    auto paths = adapter->allFileURLPaths();
    // An unavailable list must not pass for an empty one, which would let the sweep remove files
    // still referenced.
    if (!paths)
        return;
    const auto root = resolved(*pullRoot);
    std::set<std::string> keeping;
    for (const auto& path : *paths) {
        const auto candidate = resolved(path);
        if (isBelow(candidate, root))
            keeping.insert(candidate.string());
    }
    if (ClipboardPullStore::reclaimUnreferenced(keeping, *files_, root).emptied)
        mayHoldFiles_ = false;
}

}  // namespace ferrovel
