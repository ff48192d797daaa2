#pragma once
// The drop reader's view of the seam capture's reading of the drag pasteboard: an item's
// representations by kind. The mount point reading, the drive-mount skip and the placeholder check
// are the direct file probe's, the normalised content types the inventory's.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "FerrovelApp/SeamCaptureRuntime/DirectFileProbe.h"
#include "FerrovelApp/SeamCaptureRuntime/DragInventory.h"

namespace ferrovel {

// How one pasteboard item offers one of its types.
enum class DragItemRepresentationKind : uint8_t { content, fileURL, promisedFile };

struct DragItemRepresentation {
    std::string typeIdentifier;
    DragItemRepresentationKind kind = DragItemRepresentationKind::content;
    bool operator==(const DragItemRepresentation&) const = default;
};

// One item's representations: its own types normalised (the three plain-text names become
// "public.utf8-plain-text", types not beginning with "public." and repeats dropped), each a content
// representation ("public.file-url" a file URL one); then the extra and promised file types that begin
// with "public." and are not among the item's own, each once, as promised files. Never fails.
std::vector<DragItemRepresentation> classifyItemRepresentations(const std::vector<std::string>& types,
                                                                const std::vector<std::string>& extraTypes,
                                                                const std::vector<std::string>& fileTypes,
                                                                const std::set<std::string>& promiseTypes);

}  // namespace ferrovel
