/*
 * Reads the pasteboard's type list afresh for each question and each save. snapshot() and
 * restore() hang together through two distinct results: an empty value when there is nothing to
 * keep, and no value at all for content that must not be read, which restore() then leaves
 * untouched.
 */
#include "FerrovelApp/Clipboard/PasteboardTextProbe.h"

#include <algorithm>
#include <set>

#include "FerrovelApp/Clipboard/LazyPullRegistry.h"
#include "FerrovelApp/Clipboard/PasteboardAdapter.h"

namespace ferrovel {

namespace {

bool containsAnyType(platform::SystemPasteboard& pb, const std::set<std::string>& wanted) {
    auto types = pb.types();
    if (!types)
        return false;
    return std::any_of(types->begin(), types->end(),
                       [&](const std::string& type) { return wanted.count(type) != 0; });
}

}  // namespace

const std::set<std::string>& PasteboardTextProbe::fileURLTypes() {
    static const std::set<std::string> types = {platform::PasteboardType::fileURL, "NSFilenamesPboardType",
                                                "Apple URL pasteboard type"};
    return types;
}

bool PasteboardTextProbe::hasConcealedMarker() const {
    return containsAnyType(*pb, PasteboardAdapter::concealedMarkerTypes());
}

bool PasteboardTextProbe::hasFileURLType() const {
    return containsAnyType(*pb, fileURLTypes());
}

std::optional<PasteboardTextProbe::Snapshot> PasteboardTextProbe::snapshot() const {
    auto types = pb->types();
    if (!types)
        return Snapshot{};
    // Tested before any data() call, since a single lazy type among many is enough to give up the
    // whole snapshot.
    if (std::find(types->begin(), types->end(), lazyFilePasteboardType) != types->end())
        return std::nullopt;
    Snapshot out;
    // A type without data is left out, so a pasteboard whose types all lack data also gives an
    // empty snapshot, which restore() turns into a clear.
    for (const auto& type : *types)
        if (auto data = pb->data(type))
            out.emplace_back(type, std::move(*data));
    return out;
}

void PasteboardTextProbe::restore(const std::optional<Snapshot>& snapshot) const {
    if (!snapshot)
        return;
    if (snapshot->empty()) {
        pb->clearContents();
        return;
    }
    platform::PasteboardItem item;
    item.values = *snapshot;
    pb->replaceContents(item);
}

}  // namespace ferrovel
