#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "FerrovelApp/DropRouter/FilePromiseGuards.h"
#include "FerrovelCore/Bytes.h"
#include "platform/AppKit/Pasteboard.h"
#include "platform/CoreGraphics/DragSelection.h"

class QMimeData;

namespace ferrovel {

// What a drag in progress offers, copied out of Qt at once (Qt deletes a drag's mime data when the
// drag ends, possibly while a wait turns the event loop): the MIME types in the source's order, each
// with its bytes.
struct DragPasteboardContent {
    std::vector<std::pair<std::string, Bytes>> forms;
    bool operator==(const DragPasteboardContent&) const = default;

    // Copies every form the mime data offers. GUI thread.
    static DragPasteboardContent copy(const QMimeData& mime);
    // Reads the forms of the drag pasteboard that pasteboardItems() and fileURLs() use, in the
    // owner's order (in a fixed order when the owner lists none), within timeoutNanos in all; a form
    // the owner does not hand over in that time is left out. Any thread.
    static DragPasteboardContent read(platform::DragSelection& selection, uint64_t timeoutNanos);

    // The drag as pasteboard items, under this system's type names. Each URL of the URI list is an
    // item of its own, "public.file-url" for a local file and "public.url" otherwise; the text, HTML,
    // RTF and image forms belong to the first item, in the source's order. A drag without URLs is one
    // item. Other forms, and lines of the URI list that are not URIs, are left out.
    std::vector<platform::PasteboardItem> pasteboardItems() const;
    // The local files the drag names, in order.
    std::vector<std::filesystem::path> fileURLs() const;
    // The items as the promise guards and the capturable-content test read them. A drag between
    // programs here carries no file promises.
    FilePromiseBoard board(int64_t changeCount) const;
};

}  // namespace ferrovel
