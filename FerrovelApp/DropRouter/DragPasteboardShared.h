#pragma once
// What the drop reader shares with the seam capture's reading of the drag pasteboard: the item
// classification, the drive-mount skip trace, the placeholder check and the mount point reading.
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace ferrovel {

// The drive's mount point as last recorded by the mounting code; none while no drive is mounted.
class DropMountPointReading {
public:
    virtual ~DropMountPointReading() = default;
    virtual std::optional<std::string> mountPoint() const = 0;
};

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

// The item's own content types as classifyItemRepresentations normalises them, in order.
std::vector<std::string> normalizedContentTypes(const std::vector<std::string>& types);

// The trace of a dropped file left out because it lies on the drive's mount.
std::string mountSkipTrace(const std::string& path);

// Whether the file is a cloud placeholder whose bytes are not downloaded. This platform has no cloud
// placeholders: always false.
bool isUndownloadedUbiquitousItem(const std::string& path);

}  // namespace ferrovel
