#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <QPointer>

#include "FerrovelApp/DropRouter/DragPasteboardShared.h"
#include "FerrovelApp/DropRouter/DropRoute.h"
#include "FerrovelApp/DropRouter/FilePromiseGuards.h"
#include "FerrovelApp/DropRouter/FilePromiseReceiver.h"
#include "FerrovelCore/Bytes.h"
#include "platform/CoreGraphics/DragSelection.h"
#include "platform/Foundation/FileCalls.h"

class QMimeData;

namespace ferrovel {

class LocalGhostDragPasteboardStamp;

// What the notch panel and the drop materializer read of a drop's pasteboard. Main queue.
class DropPasteboardReading {
public:
    virtual ~DropPasteboardReading() = default;
    // The pasteboard summed up for choosing a route.
    virtual DropInventory inventory() = 0;
    // The paths of the readable dropped files, in order.
    virtual std::vector<std::string> fileURLs() = 0;
    // The receivers of the pasteboard's usable file promises, in order; none when one is refused.
    virtual std::vector<std::shared_ptr<FilePromiseReceiving>> filePromiseReceivers() = 0;
    // The bytes of one of the image types, when they are an image of that type.
    virtual std::optional<Bytes> imageData(const std::string& typeIdentifier) = 0;
};

// What the drop readers of the process remember between them: the last inventory, by board name and
// change count, and for each trace that is written once per board contents the change count it was
// last written for. One per process, made by the composition root. Any thread; nothing is called
// under its lock.
class DropReadingMemory {
public:
    enum class Trace : uint8_t { unreadableFiles, refusedPromise, unreadableText, unreadableImage };

    std::optional<DropInventory> cachedInventory(const std::string& board, int64_t changeCount) const;
    void storeInventory(const std::string& board, int64_t changeCount, DropInventory inventory);
    void clearInventory();
    // True the first time it is asked for this trace and change count in a row: the trace is written.
    bool firstTrace(Trace trace, int64_t changeCount);

private:
    struct Entry {
        std::string board;
        int64_t changeCount = 0;
        DropInventory inventory;
    };
    mutable std::mutex lock_;
    std::optional<Entry> inventory_;
    std::optional<int64_t> traced_[4];
};

// How many files the board's promises stand for: each promise item counts the promised types its
// receiver adds to the item's own content types, else (when it adds none and shares none) its file
// names but at least 1; an item whose receiver names no file counts 0 when the board carries a URL
// string or the receiver declares no file types.
int64_t filePromiseCount(const FilePromiseBoard& board, bool hasURLString);

// The dropped paths a drop may send, in order: each must be absolute, lie outside the drive's mount
// (the mount point itself and everything below it are skipped with a trace) and open read-only.
std::vector<std::string> readableDropFileURLs(const std::vector<std::string>& paths,
                                              const std::optional<std::filesystem::path>& mountPoint,
                                              platform::FileCalls& files);

// Whether the bytes begin as an image of the type ("public.png", "public.jpeg", "public.heic" or
// "public.tiff") does.
bool bytesAreImageOfType(ByteView bytes, const std::string& typeIdentifier);

// The drop reader over the data of one drag as Qt hands it to a drop target (the drag enter, move or
// drop event's QMimeData), read through the Qt pasteboard's type table the other way: file URIs of a
// "text/uri-list" are the files, its http and https URIs the explicit URL, "text/plain" (either name)
// the text, "image/png", "image/jpeg", "image/heic" and "image/tiff" the images. This platform's drags
// carry no file promises. A board this Mac's own ghost drag wrote reads as empty. What a foreign
// drag offers that cannot be read (a broken URI, an unreadable file, text that is not UTF-8, bytes
// that are no image of their type) is left out, traced once per board contents. A new reader is made
// for every look at the drag; the inventory is read once per board contents. Main queue; the data
// may be gone (Qt deletes it when the drag ends), and then everything reads as empty.
class SystemDropPasteboardReader final : public DropPasteboardReading {
public:
    // The drag pasteboard's name, part of the inventory's cache key.
    static constexpr const char* boardName = "XdndSelection";

    struct Services {
        std::shared_ptr<const LocalGhostDragPasteboardStamp> stamp;
        std::shared_ptr<FilePromiseDump> promiseDump;
        std::shared_ptr<const DropMountPointReading> mountPoint;
        std::shared_ptr<DropReadingMemory> memory;
        std::shared_ptr<platform::FileCalls> files;
    };

    // selection gives the drag pasteboard's change count.
    SystemDropPasteboardReader(const QMimeData* mimeData, std::shared_ptr<platform::DragSelection> selection,
                               Services services);

    DropInventory inventory() override;
    std::vector<std::string> fileURLs() override;
    std::vector<std::shared_ptr<FilePromiseReceiving>> filePromiseReceivers() override;
    std::optional<Bytes> imageData(const std::string& typeIdentifier) override;

private:
    // The change count, or none when the ghost drag wrote the board or the data is gone.
    std::optional<int64_t> foreignChangeCount();
    // Our type names of the data's formats, each once, in its order.
    std::vector<std::string> types() const;
    // The bytes of the first format that stands for the type.
    std::optional<Bytes> dataFor(const std::string& type) const;
    // The board's promise items and receivers: one item of the data's types, no receivers.
    FilePromiseBoard promiseBoard(int64_t changeCount) const;
    std::vector<std::string> explicitURLStrings() const;
    std::optional<std::string> plainText(int64_t changeCount);
    std::optional<Bytes> checkedImage(const std::string& type, int64_t changeCount);

    QPointer<const QMimeData> mimeData_;
    const std::shared_ptr<platform::DragSelection> selection_;
    const Services services_;
};

}  // namespace ferrovel
