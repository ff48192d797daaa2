/*
 * Turns pasteboard items, probed files and file promises into a snapshot of what a drag offers,
 * with bindings that lead from each snapshot item back to its sources. For each pasteboard item,
 * readDragInventory claims the next promise and the next direct file, has the flavours listed and
 * ordered, settles a name, and writes one item and one binding per promised file. Snapshot item i
 * and binding i belong together. Files and promises are matched by counting, so the caller's lists
 * must follow pasteboard order.
 */
#include "FerrovelApp/SeamCaptureRuntime/DragInventory.h"

#include <algorithm>

#include "FerrovelApp/DragPayloadVault/DragPayloadVaultError.h"
#include "FerrovelApp/SeamCaptureAdapter/AppKitSeamCaptureError.h"
#include "FerrovelCore/Drag/DragManifest.h"
#include "FerrovelCore/Support/DebugTrace.h"
#include "FerrovelCore/Support/FileURIList.h"
#include "FerrovelCore/Support/PathSanitizer.h"
#include "FerrovelCore/Support/UniformTypeTable.h"
#include "platform/AppKit/FilePromise.h"
#include "platform/Foundation/PropertyList.h"
#include "platform/Foundation/TextEncoding.h"

namespace ferrovel {
namespace {

constexpr const char* plainText = "public.utf8-plain-text";

bool isPublic(const std::string& type) {
    return type.starts_with("public.");
}

// The item's declared types in order: its values, then the types its provider gives.
std::vector<std::string> declaredTypes(const platform::PasteboardItem& item) {
    // A type that is both present as a value and offered by the provider is listed once, at its
    // first place. The order matters, because the flavours follow it.
    std::vector<std::string> types;
    const auto add = [&](const std::string& type) {
        if (std::find(types.begin(), types.end(), type) == types.end())
            types.push_back(type);
    };
    for (const auto& value : item.values)
        add(value.first);
    for (const auto& type : item.providedTypes)
        add(type);
    return types;
}

std::optional<Bytes> itemValue(const platform::PasteboardItem& item, const std::string& type) {
    for (const auto& [valueType, bytes] : item.values)
        if (valueType == type)
            return bytes;
    return std::nullopt;
}

// The item's text for a type: its value when that is UTF-8. Providers are not asked.
std::optional<std::string> itemText(const platform::PasteboardItem& item, const std::string& type) {
    // An empty value is valid text and gives an empty string; none means that the type is absent
    // or its bytes are not UTF-8.
    auto value = itemValue(item, type);
    if (!value || !platform::isValidUTF8(ByteView(*value)))
        return std::nullopt;
    return std::string(value->begin(), value->end());
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// Null for a negative index or one past the end, so callers can look up a position that may not
// exist. The pointer holds only while the list is unchanged.
template <typename T>
const T* at(const std::vector<T>& list, int64_t index) {
    return index >= 0 && static_cast<size_t>(index) < list.size() ? &list[static_cast<size_t>(index)]
                                                                  : nullptr;
}

// Built once, for quick lookups. The begin and end iterators come from two separate calls, which
// works only while readableTypes returns a reference to the same list each time.
const std::set<std::string>& promiseReadableTypes() {
    static const std::set<std::string> types(platform::FilePromiseType::readableTypes().begin(),
                                             platform::FilePromiseType::readableTypes().end());
    return types;
}

}  // namespace

// Lets a representation that cannot deliver still have a provider; the error comes only when
// someone reads it.
DragInventoryProvider DragInventoryProvider::placeholder() {
    return {Value{[]() -> Bytes { throw DragPayloadVaultError(DragPayloadVaultError::Kind::unavailable); }}};
}

std::vector<std::string> normalizedContentTypes(const std::vector<std::string>& types) {
    // Only "public." types cross; the two legacy names of plain text become the UTF-8 one.
    std::vector<std::string> filtered;
    // The legacy names are mapped before the prefix check, since NSStringPboardType would fail it.
    // Both may occur in one item, hence the check for duplicates: public.plain-text,
    // NSStringPboardType, public.html becomes public.utf8-plain-text, public.html.
    for (const auto& type : types) {
        std::string mapped = type;
        if (type == "public.plain-text" || type == "NSStringPboardType")
            mapped = plainText;
        else if (!isPublic(type))
            continue;
        if (!contains(filtered, mapped))
            filtered.push_back(mapped);
    }
    return filtered;
}

// Lists the item's flavours, each type once and with one storage class, in the declared order.
// Promised types take the place of the first promise type that survives normalizing; if there is
// none, as when the promise types lack the "public." prefix, they follow the declared types.
std::vector<DragPromiseProbeRepresentation> probeRepresentations(
    const std::vector<std::string>& types, const std::vector<std::string>& promisedContent,
    const std::vector<std::string>& receiverFileTypes, const std::set<std::string>& promiseTypes) {
    const std::vector<std::string> filtered = normalizedContentTypes(types);
    // The types the promise itself names come before those of the receiver; types that are not
    // "public." are left out.
    std::vector<std::string> promised;
    for (const auto* list : {&promisedContent, &receiverFileTypes})
        for (const auto& type : *list)
            if (isPublic(type) && !contains(promised, type))
                promised.push_back(type);

    std::vector<DragPromiseProbeRepresentation> listed;
    std::set<std::string> seen;
    const auto add = [&](const std::string& uti, DragStorageClass storage) {
        // The first mention of a type fixes its storage. If an item declares public.png as a value
        // and a promise appended later offers public.png too, only the bounded value is listed.
        if (seen.insert(uti).second)
            listed.push_back({uti, storage});
    };
    bool promiseMet = false;
    for (const auto& type : filtered) {
        if (promiseTypes.contains(type)) {
            // Further promise types add nothing, since one promise may be declared under several
            // of them.
            if (!promiseMet)
                for (const auto& uti : promised)
                    add(uti, DragStorageClass::promisedFile);
            promiseMet = true;
            continue;
        }
        if (isPublic(type))
            add(type,
                type == "public.file-url" ? DragStorageClass::directFile : DragStorageClass::boundedValue);
    }
    if (!promiseMet)
        for (const auto& uti : promised)
            add(uti, DragStorageClass::promisedFile);
    // A URL can also be pasted as text. The item has no plain-text value of its own, so
    // takeSeamDrop later takes the text from the URL.
    if (seen.contains("public.url") && !seen.contains(plainText))
        add(plainText, DragStorageClass::boundedValue);
    const std::set<std::string> listedSoFar = seen;
    if (listedSoFar.contains(plainText) || listedSoFar.contains("public.rtf") ||
        listedSoFar.contains("public.html"))
        for (const char* text : {plainText, "public.rtf", "public.html"})
            if (!listedSoFar.contains(text) && contains(filtered, text))
                add(text, DragStorageClass::boundedValue);
    return listed;
}

// Only the marker for the promised content type is read; a marker without a reader, or whose
// reader finds no text, is skipped.
std::vector<std::string> promisedContentTypes(const std::vector<DragPromiseMarkerValueSource>& sources) {
    std::vector<std::string> types;
    for (const auto& source : sources)
        if (source.markerType == platform::FilePromiseType::promisedFileContentType && source.readValue)
            if (auto value = source.readValue())
                types.push_back(std::move(*value));
    return types;
}

// All or nothing: the paths are matched to items by position, so leaving one out would shift the
// others.
std::vector<std::filesystem::path> legacyFilenameURLs(const std::optional<Bytes>& data) {
    if (!data)
        return {};
    const auto paths = platform::decodePropertyListStrings(ByteView(*data));
    if (!paths || paths->empty())
        return {};
    std::vector<std::filesystem::path> urls;
    for (const auto& path : *paths) {
        // A relative path, the bare root or a path with a NUL rejects the whole list: "/a/x"
        // followed by "b" gives no URLs at all.
        if (!path.starts_with("/") || path == "/" || path.find('\0') != std::string::npos)
            return {};
        urls.emplace_back(path);
    }
    return urls;
}

// Accepts a name only if it can stand as a single path component. The limit counts bytes, not
// characters, so a UTF-8 "é" uses two of them.
bool isUsableItemFilename(const std::string& name) {
    return !name.empty() && name.find('/') == std::string::npos && name.find('\0') == std::string::npos &&
           name.find('\\') == std::string::npos && !PathComponentBytes::isTraversalToken(name) &&
           name.size() <= static_cast<size_t>(DragHandoffLimits::maximumNameBytes);
}

std::optional<std::string> preferredFilenameExtension(const std::string& uti) {
    if (!UniformTypeTable::isKnown(uti))
        return std::nullopt;
    // The type's own extension wins; otherwise the first supertype that has one provides it. A
    // type the table does not know has already been turned away.
    if (auto own = UniformTypeTable::preferredExtension(uti))
        return std::string(*own);
    for (std::string_view above : UniformTypeTable::supertypes(uti))
        if (auto extension = UniformTypeTable::preferredExtension(above))
            return std::string(*extension);
    return std::nullopt;
}

// The ordinal is used as given, and callers pass an index plus one. Ordinal 3 with a type whose
// extension is "png" gives "Ferrovel Item 3.png"; without a type or an extension it stays
// "Ferrovel Item 3".
std::string fallbackItemName(int64_t ordinal, const std::optional<std::string>& uti) {
    std::string name = "Ferrovel Item " + std::to_string(ordinal);
    if (uti)
        if (auto extension = preferredFilenameExtension(*uti))
            name += "." + *extension;
    return name;
}

// Picks the type of a file's content. The two URL types are refused because they describe a
// reference to something rather than its bytes.
std::string fileContentUTI(const std::optional<std::string>& preferred,
                           const std::vector<std::string>& candidates) {
    const auto fits = [](const std::string& uti) {
        return isPublic(uti) && uti != "public.url" && uti != "public.file-url";
    };
    if (preferred && fits(*preferred))
        return *preferred;
    for (const auto& candidate : candidates)
        if (fits(candidate))
            return candidate;
    return "public.data";
}

// Builds the snapshot without reading the bytes of values or files into it; apart from declared
// types, it reads only the text of a promise marker. An item whose sole content is an unusable
// promise throws, which ends the inventory for all items, not just that one.
ProbedInventory readDragInventory(const DragSessionID& sessionID, uint64_t generation,
                                  const MachineID& sourceMachineID,
                                  const std::vector<platform::PasteboardItem>& pasteboardItems,
                                  const std::vector<std::filesystem::path>& fileURLs,
                                  const std::vector<DragProbedDirectFile>& directFiles,
                                  const std::vector<std::vector<std::string>>& promiseFileTypes,
                                  const std::vector<std::vector<std::string>>& promiseFileNames) {
    ProbedInventory probed;
    probed.snapshot.sessionID = sessionID;
    probed.snapshot.generation = generation;
    probed.snapshot.sourceMachineID = sourceMachineID;
    const std::set<std::string>& promiseTypes = promiseReadableTypes();
    // These count the items that have a file or a promise, not all items: for a text item followed
    // by two file items, the files get direct file indices 0 and 1.
    int64_t nextDirectFile = 0;
    int64_t nextReceiver = 0;
    static const std::vector<std::string> none;

    for (size_t i = 0; i < pasteboardItems.size(); ++i) {
        const platform::PasteboardItem& item = pasteboardItems[i];
        const std::vector<std::string> types = declaredTypes(item);

        // 1. The item's promise, paired with the next file promise of the pasteboard.
        std::vector<std::string> itemPromiseTypes;
        for (const auto& type : types)
            if (promiseTypes.contains(type))
                itemPromiseTypes.push_back(type);
        std::optional<int64_t> receiverIndex;
        const std::vector<std::string>* receiverTypes = &none;
        const std::vector<std::string>* receiverNames = &none;
        if (!itemPromiseTypes.empty()) {
            // The position is used up even if the caller's lists have no entry for it, so later
            // items keep their own promise. Types and names then stay empty.
            receiverIndex = nextReceiver++;
            if (auto* fileTypes = at(promiseFileTypes, *receiverIndex))
                receiverTypes = fileTypes;
            if (auto* fileNames = at(promiseFileNames, *receiverIndex))
                receiverNames = fileNames;
        }

        // 2, 3. The flavours.
        std::vector<DragPromiseMarkerValueSource> markers;
        // The reader refers to the item instead of copying it, which is fine because it is used
        // only within this pass of the loop.
        for (const auto& type : itemPromiseTypes)
            markers.push_back({type, [&item, type] { return itemText(item, type); }});
        const auto flavours =
            probeRepresentations(types, promisedContentTypes(markers), *receiverTypes, promiseTypes);
        const auto has = [&](DragStorageClass storage) {
            return std::any_of(flavours.begin(), flavours.end(),
                               [&](const auto& flavour) { return flavour.storage == storage; });
        };
        const auto first = [&](DragStorageClass storage) -> std::optional<std::string> {
            for (const auto& flavour : flavours)
                if (flavour.storage == storage)
                    return flavour.uti;
            return std::nullopt;
        };
        const bool hasFile = has(DragStorageClass::directFile);
        const bool hasPromise = has(DragStorageClass::promisedFile);
        const bool hasValue = has(DragStorageClass::boundedValue);

        // 4. The direct file.
        std::optional<int64_t> directFileIndex;
        const std::filesystem::path* url = nullptr;
        const DragProbedDirectFile* directFile = nullptr;
        if (hasFile) {
            // An unreadable file also uses up its position, otherwise the next item would be given
            // the wrong file.
            directFileIndex = nextDirectFile++;
            url = at(fileURLs, *directFileIndex);
            directFile = at(directFiles, *directFileIndex);
        }
        // A file that could not be opened, or whose probe timed out, does not count, so the item's
        // promise and its other bytes decide what happens.
        const bool directFileAvailable = url && directFile && directFile->isReadable;

        // 5. A promise that is all the item has and names no file cannot be captured.
        if (hasPromise && !hasValue && !directFileAvailable && unusablePromiseType(item, *receiverNames))
            throw AppKitSeamCaptureError(AppKitSeamCaptureError::Kind::promiseUnmaterializable);

        // 6. A promise beside other bytes: kept for a video with thumbnails, else dropped when unusable.
        std::optional<std::string> promisedType = !receiverTypes->empty()
                                                      ? std::optional<std::string>(receiverTypes->front())
                                                      : first(DragStorageClass::promisedFile);
        bool promiseUnavailable = false;
        // Starting from true would also pass an item without any known value, which is why
        // knownValue is tracked beside it. Types the table does not know have no say.
        bool knownValue = false, allKnownValuesImages = true;
        for (const auto& flavour : flavours)
            if (flavour.storage == DragStorageClass::boundedValue && UniformTypeTable::isKnown(flavour.uti)) {
                knownValue = true;
                allKnownValuesImages =
                    allKnownValuesImages && UniformTypeTable::conforms(flavour.uti, "public.image");
            }
        // A promised movie beside PNG and TIFF values qualifies; one more value of a known type
        // that is no image, such as text, and it does not.
        const bool videoWithThumbnails =
            promisedType && UniformTypeTable::isKnown(*promisedType) &&
            UniformTypeTable::conforms(*promisedType, "public.audiovisual-content") && knownValue &&
            allKnownValuesImages;
        if (videoWithThumbnails) {
            DebugTrace::log(nativeDragGateCategory, [&] {
                return "promise has no filename but content type is audiovisual (" +
                       promisedType.value_or("?") +
                       ") — keeping the promise; bounded values are only thumbnails";
            });
        } else if (hasPromise && hasValue && !directFileAvailable &&
                   unusablePromiseType(item, *receiverNames)) {
            DebugTrace::log(
                nativeDragGateCategory,
                "promise names no file — dropping that flavour so the item's other bytes can still cross");
            // The flavour stays in the list and is only marked, so the positions of the other
            // representations do not move.
            promiseUnavailable = true;
        }

        // 7. The type the fallback name's extension comes from.
        std::optional<std::string> nameType;
        // The probed type is used because the flavour itself is public.file-url, which says
        // nothing about what the file contains.
        if (directFileAvailable)
            nameType = directFile->uti;
        else if (hasPromise && !promiseUnavailable)
            nameType = first(DragStorageClass::promisedFile);
        else
            nameType = first(DragStorageClass::boundedValue);

        // 8 to 11. One snapshot item per promised file name (one when there is none).
        const size_t entries = hasPromise ? std::max<size_t>(receiverNames->size(), 1) : 1;
        // A promise with three names gives three items with the same flavours and the same
        // receiver, told apart by entry indices 0, 1 and 2.
        for (size_t j = 0; j < entries; ++j) {
            const std::string* promisedName = j < receiverNames->size() ? &(*receiverNames)[j] : nullptr;
            // The promised name comes first, then the dragged file's, then a numbered one. The
            // number counts snapshot items, not pasteboard items, so the files of one promise do
            // not get the same fallback name.
            std::string name;
            if (promisedName && isUsableItemFilename(*promisedName))
                name = *promisedName;
            else if (directFileAvailable && isUsableItemFilename(url->filename().string()))
                name = url->filename().string();
            else
                name = fallbackItemName(static_cast<int64_t>(probed.snapshot.items.size()) + 1, nameType);

            DragInventorySnapshot::Item snapshotItem;
            snapshotItem.suggestedName = name;
            for (const auto& flavour : flavours) {
                DragInventorySnapshot::Representation representation;
                representation.uti = flavour.uti;
                representation.storage = flavour.storage;
                if (flavour.storage == DragStorageClass::directFile) {
                    representation.declaredByteCount = directFile ? directFile->byteCount : std::nullopt;
                    representation.suggestedFilename = name;
                    representation.safeFileMetadata = DragSafeFileMetadata{
                        name, directFile ? directFile->uti : flavour.uti, representation.declaredByteCount};
                    // An unavailable file keeps its place and its name in the snapshot. Bounded
                    // values get no size or file metadata here; takeSeamDrop fills those in from
                    // the bytes of the drop.
                    representation.isUnavailable = !directFileAvailable;
                } else if (flavour.storage == DragStorageClass::promisedFile) {
                    representation.suggestedFilename = name;
                    representation.safeFileMetadata = DragSafeFileMetadata{name, flavour.uti, std::nullopt};
                    representation.isUnavailable = promiseUnavailable;
                }
                snapshotItem.representations.push_back(std::move(representation));
            }
            probed.snapshot.items.push_back(std::move(snapshotItem));
            ProbeItemBinding binding;
            binding.pasteboardItemIndex = static_cast<int64_t>(i);
            binding.directFileIndex = directFileIndex;
            // An item can declare promise types and still have no promised flavour, for instance
            // when no "public." type is promised; it then gets no receiver.
            binding.promiseReceiverIndex = hasPromise ? receiverIndex : std::nullopt;
            binding.promiseEntryIndex = static_cast<int64_t>(j);
            // Keeps the name exactly as promised, even where the item shows a fallback instead, so
            // the file can still be matched to what the promise calls it.
            if (promisedName)
                binding.promisedFilename = *promisedName;
            probed.bindings.push_back(std::move(binding));
        }
    }
    return probed;
}

bool dragPasteboardHasCapturableContent(const FilePromiseBoard& board,
                                        const GhostPasteboardStampReading& stamp) {
    const auto claim = stamp.ghostPasteboardClaim();
    // A board whose change count is claimed is turned down before its items are looked at, unless
    // the claim has been retired.
    if (claim.changeCount && !claim.retired && *claim.changeCount == board.changeCount)
        return false;
    // The presence of the type is not enough: the list must decode to at least one local path. An
    // item that fails this does not end the search.
    for (const auto& item : board.items)
        if (auto list = itemValue(item, "public.file-url")) {
            auto paths = localFilePathsInURIList(ByteView(*list));
            if (paths && !paths->empty())
                return true;
        }
    for (const auto& item : board.items)
        if (auto legacy = itemValue(item, legacyFilenamesType); legacy && !legacyFilenameURLs(legacy).empty())
            return true;
    // For images the type alone decides; the bytes are not examined.
    for (const auto& item : board.items)
        for (const char* image : {"public.png", "public.jpeg", "public.heic", "public.tiff"})
            if (itemValue(item, image))
                return true;
    for (const auto& receiver : board.receivers)
        if (receiver && !receiver->fileNames().empty())
            return true;
    // A board whose promise would be refused still counts as having content. Plain text alone does
    // not: it matches none of the checks above, and the answer is then false.
    return firstRefusedPromiseType(board).has_value();
}

}  // namespace ferrovel
