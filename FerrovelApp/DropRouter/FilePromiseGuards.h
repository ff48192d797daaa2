#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "FerrovelCore/Bytes.h"
#include "platform/AppKit/FilePromise.h"
#include "platform/AppKit/Pasteboard.h"

namespace ferrovel {

class LocalGhostDragPasteboardStamp;

// What the promise guards read of a drag pasteboard: its change count, its items in order and its
// file promises in order.
struct FilePromiseBoard {
    int64_t changeCount = 0;
    std::vector<platform::PasteboardItem> items;
    std::vector<std::shared_ptr<platform::PlatformFilePromise>> receivers;
};

// One item beside the file promise it takes: promise items take the board's promises in order, and
// an item left without one (or that is no promise item) has no file names.
struct FilePromiseItemPairing {
    const platform::PasteboardItem* item = nullptr;
    std::shared_ptr<platform::PlatformFilePromise> receiver;
    std::vector<std::string> fileNames() const;
};

// The usual bracketed list with every element in double quotes: ["a", "b"].
std::string filePromiseListForm(const std::vector<std::string>& elements);

// The item's types, each once: its values' in order, then its provided ones.
std::vector<std::string> pasteboardItemTypes(const platform::PasteboardItem& item);
// Whether the item carries one of the types a file promise is read from.
bool isFilePromiseItem(const platform::PasteboardItem& item);
// Walks the board's items beside its promises.
std::vector<FilePromiseItemPairing> pairFilePromiseItems(const FilePromiseBoard& board);

// A name a foreign source promised is usable only as one path component: after trimming white
// space it is valid UTF-8, not empty, not "." or "..", holds no "/" or NUL and is at most 255 bytes.
bool isUsableFileName(const std::string& name);
// Whether promised-file URL data is one file URL whose last path component is a usable name.
bool urlDataNamesFile(ByteView data);
// The item's promised file name when it is usable.
std::optional<std::string> promisedFileName(const platform::PasteboardItem& item);
// The marker type that makes the item's promise unusable, or none when it is usable.
std::optional<std::string> unusablePromiseType(const platform::PasteboardItem& item,
                                               const std::vector<std::string>& fileNames);
// The first refusal over the board's items, or none.
std::optional<std::string> firstRefusedPromiseType(const FilePromiseBoard& board);
// True when no item of the board is refused (also for a board without items).
bool allFilePromisesUsable(const FilePromiseBoard& board);
// How the dump shows one marker type's value of an item.
std::string promiseValueDescription(const platform::PasteboardItem& item, const std::string& type);

// Writes a debug trace of every promise item of a board, once per site and board contents. One per
// process, made by the composition root beside the ghost stamp and handed to every reader that dumps.
class FilePromiseDump {
public:
    // Most keys (site and change count) remembered before the set starts over.
    static constexpr size_t maximumKeys = 64;

    explicit FilePromiseDump(std::shared_ptr<const LocalGhostDragPasteboardStamp> stamp)
        : stamp_(std::move(stamp)) {}

    // Traces under the category given as context; nothing unless tracing is on.
    void traceFilePromiseDump(const FilePromiseBoard& board, const std::string& site,
                              const std::string& context);

private:
    const std::shared_ptr<const LocalGhostDragPasteboardStamp> stamp_;
    std::mutex lock_;
    std::unordered_set<std::string> keys_;
};

}  // namespace ferrovel
