/*
 * Decides how a manifest item is offered for dragging, as cached values or as one promised file,
 * and works out what its image is drawn from. The projection splits the representations by storage
 * class, refuses combinations that do not fit one dragged item, and copies what it keeps into a
 * variant. kind() is that variant's index, so the alternatives and the Kind values must stay in
 * the same order. The presentation helpers are independent of the projection and read the manifest
 * item directly.
 */
#include "FerrovelApp/RemoteDragProxy/DragNativeItemProjection.h"

#include <algorithm>

#include "FerrovelApp/CrossedDrop/SafeDropFilename.h"
#include "FerrovelCore/Support/UnicodeText.h"
#include "FerrovelCore/Support/UniformTypeTable.h"

namespace ferrovel {

DragNativeItemProjectionError DragNativeItemProjectionError::mixedValueAndFile(uint32_t itemID) {
    DragNativeItemProjectionError error(Kind::mixedValueAndFile, itemID);
    error.text_ = "mixedValueAndFile(" + std::to_string(itemID) + ")";
    return error;
}

DragNativeItemProjectionError DragNativeItemProjectionError::multipleFileRepresentations(uint32_t itemID,
                                                                                         int64_t count) {
    DragNativeItemProjectionError error(Kind::multipleFileRepresentations, itemID);
    error.count_ = count;
    error.text_ =
        "multipleFileRepresentations(" + std::to_string(itemID) + ", " + std::to_string(count) + ")";
    return error;
}

DragNativeItemProjectionError DragNativeItemProjectionError::unsupportedFileType(uint32_t itemID,
                                                                                 DragRepresentationID id,
                                                                                 std::string uti) {
    DragNativeItemProjectionError error(Kind::unsupportedFileType, itemID);
    error.representationID_ = id;
    // The text is built before uti is moved into the error below; after the move its content would
    // be unspecified.
    error.text_ = "unsupportedFileType(" + std::to_string(itemID) + ", " + std::to_string(id.rawValue) +
                  ", " + uti + ")";
    error.uti_ = std::move(uti);
    return error;
}

// The value starts as CachedValues, so each plain return below keeps that form, also for an item
// with no representations at all.
DragNativeItemProjection::DragNativeItemProjection(const DragManifestItem& item) : value(CachedValues{item}) {
    std::vector<const DragRepresentationDescriptor*> values;
    std::vector<const DragRepresentationDescriptor*> files;
    // Everything that is not a bounded value counts as a file.
    for (const auto& representation : item.representations)
        (representation.storage == DragStorageClass::boundedValue ? values : files)
            .push_back(&representation);
    // Tested before the file count: one value with two files reports mixedValueAndFile, not
    // multipleFileRepresentations.
    if (!values.empty() && !files.empty())
        throw DragNativeItemProjectionError::mixedValueAndFile(item.itemID);
    if (!files.empty()) {
        if (files.size() > 1)
            throw DragNativeItemProjectionError::multipleFileRepresentations(
                item.itemID, static_cast<int64_t>(files.size()));
        const auto& file = *files.front();
        // Both types are asked for because a folder type need not conform to public.data.
        if (!UniformTypeTable::conforms(file.uti, "public.data") &&
            !UniformTypeTable::conforms(file.uti, "public.directory"))
            throw DragNativeItemProjectionError::unsupportedFileType(item.itemID, file.id, file.uti);
        value = File{item, file};
        return;
    }
    if (values.empty())
        return;
    const auto& first = *values.front();
    // All values are searched, not just the first: an image followed by plain text stays
    // CachedValues, while the same image alone becomes a promised file.
    const bool carriesTextOrURL = std::any_of(values.begin(), values.end(), [](const auto* representation) {
        return UniformTypeTable::conforms(representation->uti, "public.text") ||
               UniformTypeTable::conforms(representation->uti, "public.url");
    });
    if (UniformTypeTable::conforms(first.uti, "public.data") && !carriesTextOrURL)
        value = ValueAsFilePromise{item, first};
}

const DragManifestItem& DragNativeItemProjection::item() const {
    // Works for each alternative because all three have an item member; the reference is into this
    // projection and lives no longer than it.
    return std::visit([](const auto& projection) -> const DragManifestItem& { return projection.item; },
                      value);
}

std::optional<std::string> DragProxyItemPresentation::extensionFor(
    const std::optional<std::string>& suggestedName, const std::vector<DragRepresentationDescriptor>& reps) {
    std::optional<std::string> candidate = suggestedName;
    // The first suggested filename replaces the item's name even when it has no extension: "notes"
    // on a representation of an item named "a.pdf" gives none.
    for (const auto& representation : reps)
        if (representation.suggestedFilename) {
            candidate = representation.suggestedFilename;
            break;
        }
    if (!candidate)
        return std::nullopt;
    const auto safe = safeDropFilename(*candidate);
    if (!safe)
        return std::nullopt;
    // The part after the last dot, when the name is more than that part ("archive.tar.gz" gives "gz",
    // ".profile" gives none).
    const size_t dot = safe->rfind('.');
    // Besides a missing or leading dot, this refuses a trailing one, so "name." gives none.
    if (dot == std::string::npos || dot == 0 || dot + 1 == safe->size())
        return std::nullopt;
    const std::string extension = safe->substr(dot + 1);
    // "Photo.JPG" gives "jpg"; when lower-casing yields nothing, the extension is kept as written.
    return UnicodeText::lowercased(extension).value_or(extension);
}

std::optional<std::string> DragProxyItemPresentation::typeIdentifierFor(
    const std::vector<DragRepresentationDescriptor>& reps, const std::optional<std::string>& fallbackType) {
    // A file representation wins wherever it stands in the list; order decides only among files,
    // or when there are none.
    for (const auto& representation : reps)
        if (representation.storage != DragStorageClass::boundedValue)
            return representation.uti;
    if (!reps.empty())
        return reps.front().uti;
    return fallbackType;
}

double DragProxyItemPresentation::cascadeFor(size_t index) {
    // Index 3 gives 21; index 5 and index 9 both give 35.
    return cascadeStep * static_cast<double>(std::min(index, cascadeItems));
}

DragProxyItemPresentation DragProxyItemPresentation::of(const DragManifestItem& item, size_t index,
                                                        const std::optional<std::string>& fallbackType) {
    return {extensionFor(item.suggestedName, item.representations),
            typeIdentifierFor(item.representations, fallbackType), cascadeFor(index)};
}

}  // namespace ferrovel
