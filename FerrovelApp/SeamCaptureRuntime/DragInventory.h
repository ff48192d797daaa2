#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "FerrovelApp/DragDetection/LocalGhostDragPasteboardStamp.h"
#include "FerrovelApp/DropRouter/FilePromiseGuards.h"
#include "FerrovelApp/SeamCaptureRuntime/DirectFileProbe.h"
#include "FerrovelApp/SeamCaptureRuntime/DragInventoryProvider.h"
#include "FerrovelCore/Bytes.h"
#include "FerrovelCore/Drag/DragManifest.h"
#include "FerrovelCore/Drag/DragSessionID.h"
#include "FerrovelCore/Geometry/MachineID.h"
#include "platform/AppKit/Pasteboard.h"

namespace ferrovel {

struct DragNormalizedInventory;

// The name, type and size a dragged file crosses under.
struct DragSafeFileMetadata {
    std::string filename;
    std::string contentUTI;
    std::optional<uint64_t> declaredByteCount;
    bool operator==(const DragSafeFileMetadata&) const = default;
};

// Everything the drag pasteboard offered when the drag reached the seam: its items in order, each
// with a name and its flavours in order.
struct DragInventorySnapshot {
    struct Representation {
        std::string uti;
        DragStorageClass storage = DragStorageClass::boundedValue;
        std::optional<uint64_t> declaredByteCount;
        std::optional<std::string> suggestedFilename;
        std::optional<DragSafeFileMetadata> safeFileMetadata;
        DragInventoryProvider provider = DragInventoryProvider::placeholder();
        // Listed, but its bytes cannot be had.
        bool isUnavailable = false;
    };
    struct Item {
        std::optional<std::string> suggestedName;
        std::vector<Representation> representations;
    };

    DragSessionID sessionID;
    uint64_t generation = 0;
    MachineID sourceMachineID;
    std::vector<Item> items;

    // The manifest that crosses and the providers under its keys (DragInventoryNormalization.h);
    // throws DragInventoryNormalizationError or DragManifestValidationError.
    DragNormalizedInventory normalized() const;
};

// One entry of a pasteboard item's flavour list.
struct DragPromiseProbeRepresentation {
    std::string uti;
    DragStorageClass storage = DragStorageClass::boundedValue;
    bool operator==(const DragPromiseProbeRepresentation&) const = default;
};

// A marker type of an item's promise and a reader of the item's text for it.
struct DragPromiseMarkerValueSource {
    std::string markerType;
    std::function<std::optional<std::string>()> readValue;
};

// Where on the drag pasteboard one snapshot item's bytes come from.
struct ProbeItemBinding {
    int64_t pasteboardItemIndex = 0;
    // Into the dragged file URLs and their probed files.
    std::optional<int64_t> directFileIndex;
    // Into the file promises, only when the item's flavours include a promised file.
    std::optional<int64_t> promiseReceiverIndex;
    // Into that promise's file names; 0 without one.
    int64_t promiseEntryIndex = 0;
    // That promise's file name at the entry, as given, unchecked.
    std::optional<std::string> promisedFilename;
    bool operator==(const ProbeItemBinding&) const = default;
};

// The snapshot with one binding per item, in the same order.
struct ProbedInventory {
    DragInventorySnapshot snapshot;
    std::vector<ProbeItemBinding> bindings;
};

// The drag pasteboard type of the legacy list of dragged file names (a property list of paths).
inline constexpr const char* legacyFilenamesType = "NSFilenamesPboardType";

// Turns what the probe read of the drag pasteboard into a snapshot: its items in pasteboard order,
// the dragged file URLs in order with one probed file each, and per file promise its file types and
// file names. Missing entries at an index are absent, never errors. Throws AppKitSeamCaptureError
// promiseUnmaterializable for an item whose only bytes are a promise that names no usable file.
ProbedInventory readDragInventory(const DragSessionID& sessionID, uint64_t generation,
                                  const MachineID& sourceMachineID,
                                  const std::vector<platform::PasteboardItem>& pasteboardItems,
                                  const std::vector<std::filesystem::path>& fileURLs,
                                  const std::vector<DragProbedDirectFile>& directFiles,
                                  const std::vector<std::vector<std::string>>& promiseFileTypes,
                                  const std::vector<std::vector<std::string>>& promiseFileNames);

// An item's own types as they cross, in order: only "public." ones, the legacy names of plain text as
// the UTF-8 one, each once.
std::vector<std::string> normalizedContentTypes(const std::vector<std::string>& types);
// The flavour list of one pasteboard item from its declared types (in order), the content types
// its promise declares, its promise's file types and the types a file promise is read from.
std::vector<DragPromiseProbeRepresentation> probeRepresentations(
    const std::vector<std::string>& types, const std::vector<std::string>& promisedContentTypes,
    const std::vector<std::string>& receiverFileTypes, const std::set<std::string>& promiseTypes);
// The texts read for the promised-file content type marker, in order, absent ones skipped.
std::vector<std::string> promisedContentTypes(const std::vector<DragPromiseMarkerValueSource>& sources);
// The file URLs of a legacy file-name list: every entry an absolute path other than "/", else none
// at all; empty on any failure.
std::vector<std::filesystem::path> legacyFilenameURLs(const std::optional<Bytes>& data);
// Whether a name can stand as a file's name: not empty, no "/", NUL or "\", not "." or "..", and at
// most 1024 bytes.
bool isUsableItemFilename(const std::string& name);
// The usual file-name extension of a type: its own, else that of its first supertype (by
// identifier) that has one; none for an unknown type.
std::optional<std::string> preferredFilenameExtension(const std::string& uti);
// "Ferrovel Item " and the ordinal, with the type's extension when it has one ("Ferrovel Item 3.png").
std::string fallbackItemName(int64_t ordinal, const std::optional<std::string>& uti);
// The type a file crosses as: the preferred type, else the first candidate, that begins with
// "public." and is no URL type; else "public.data".
std::string fileContentUTI(const std::optional<std::string>& preferred,
                           const std::vector<std::string>& candidates);

// Reads whether this Mac's own ghost drag holds the drag pasteboard. Any thread.
class GhostPasteboardStampReading {
public:
    virtual ~GhostPasteboardStampReading() = default;
    virtual LocalGhostDragPasteboardStamp::Claim ghostPasteboardClaim() const = 0;
};

// The stamp itself, read through the interface.
class LocalGhostPasteboardStampReader final : public GhostPasteboardStampReading {
public:
    explicit LocalGhostPasteboardStampReader(std::shared_ptr<const LocalGhostDragPasteboardStamp> stamp)
        : stamp_(std::move(stamp)) {}
    LocalGhostDragPasteboardStamp::Claim ghostPasteboardClaim() const override { return stamp_->current(); }

private:
    const std::shared_ptr<const LocalGhostDragPasteboardStamp> stamp_;
};

// Whether the drag pasteboard holds anything a seam capture can take: never while this Mac's own
// live ghost drag wrote it; else file URLs, an image, a promise naming files, or a refused promise.
bool dragPasteboardHasCapturableContent(const FilePromiseBoard& board,
                                        const GhostPasteboardStampReading& stamp);

}  // namespace ferrovel
