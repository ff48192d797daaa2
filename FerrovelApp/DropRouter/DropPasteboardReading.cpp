/*
 * Works out what a drag offers (web links, local files, images, text, promised files) and fetches
 * it at the drop. The inventory and the later reads go through the same file and image checks, so
 * both judge the same content alike. A drag whose change count the stamp owns yields nothing. The
 * change count also keys the shared memory, which holds one inventory and limits repeated traces.
 * Reading can wait on the drag's source and mimeData_ can become null meanwhile, so it is tested
 * again after reads.
 */
#include "FerrovelApp/DropRouter/DropPasteboardReading.h"

#include <fcntl.h>

#include <QMimeData>
#include <QStringList>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>

#include "FerrovelApp/DragDetection/LocalGhostDragPasteboardStamp.h"
#include "FerrovelCore/Support/DebugTrace.h"
#include "FerrovelCore/Support/FileURIList.h"
#include "FerrovelCore/Support/UnicodeText.h"
#include "platform/AppKit/FilePromise.h"
#include "platform/AppKit/QtPasteboard.h"

namespace ferrovel {

namespace {

constexpr const char* traceCategory = "notch";
bool startsWith(ByteView bytes, std::initializer_list<uint8_t> prefix) {
    // The size test comes first, because std::equal would otherwise read past the end of a shorter
    // input.
    return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

bool isWebURI(const std::string& uri) {
    std::string lower = uri.substr(0, 8);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0;
}

// How a trace shows a text a foreign drag gave.
std::string traceable(const std::string& text) {
    return isValidUTF8(text) ? text : "<not UTF-8>";
}

}  // namespace

// MARK: - Memory

std::optional<DropInventory> DropReadingMemory::cachedInventory(const std::string& board,
                                                                int64_t changeCount) const {
    std::lock_guard guard(lock_);
    // Both the board and the change count must match, so an inventory from an earlier drag is not
    // served for a new one. The result is copied out while the lock is held.
    if (inventory_ && inventory_->board == board && inventory_->changeCount == changeCount)
        return inventory_->inventory;
    return std::nullopt;
}

void DropReadingMemory::storeInventory(const std::string& board, int64_t changeCount,
                                       DropInventory inventory) {
    std::lock_guard guard(lock_);
    // There is one slot: storing for another board or change count replaces what was there.
    inventory_ = Entry{board, changeCount, std::move(inventory)};
}

void DropReadingMemory::clearInventory() {
    std::lock_guard guard(lock_);
    inventory_.reset();
}

// Compares with the last count seen for this kind of trace only, so counts 5, 5, 6 answer true,
// false, true, and a return to 5 answers true again. Test and update share one lock, so two
// callers cannot both be first for the same count.
bool DropReadingMemory::firstTrace(Trace trace, int64_t changeCount) {
    std::lock_guard guard(lock_);
    auto& last = traced_[static_cast<size_t>(trace)];
    if (last == changeCount)
        return false;
    last = changeCount;
    return true;
}

// MARK: - Rules

int64_t filePromiseCount(const FilePromiseBoard& board, bool hasURLString) {
    // Without receivers the answer is zero, whatever promise types the items declare.
    if (board.receivers.empty())
        return 0;
    const auto& readable = platform::FilePromiseType::readableTypes();
    const std::set<std::string> promiseTypes(readable.begin(), readable.end());
    int64_t total = 0;
    for (const auto& pairing : pairFilePromiseItems(board)) {
        const bool promiseItem = isFilePromiseItem(*pairing.item);
        const auto fileNames = pairing.fileNames();
        const auto fileTypes = pairing.receiver ? pairing.receiver->fileTypes() : std::vector<std::string>{};
        // A promise item without file names adds nothing when the drag also has a web link or when
        // no file types are known; a missing receiver counts as no types. With names {}, one type
        // and no link, the item goes on to the counts below.
        if (promiseItem && fileNames.empty() && (hasURLString || fileTypes.empty()))
            continue;
        const auto types = pasteboardItemTypes(*pairing.item);
        const auto representations = classifyItemRepresentations(types, {}, fileTypes, promiseTypes);
        const auto promised =
            std::count_if(representations.begin(), representations.end(),
                          [](const auto& r) { return r.kind == DragItemRepresentationKind::promisedFile; });
        // Representations classified as promised files settle the item's count, two of them adding
        // 2, and the estimate below is skipped so that nothing is counted twice.
        if (promised > 0) {
            total += promised;
            continue;
        }
        // An ordinary item counts only through its representations; the estimate below is for
        // promise items.
        if (!promiseItem)
            continue;
        // Estimates a promise item that had no promised representation. If the item itself already
        // provides one of the receiver's types it adds nothing; otherwise it adds one per file
        // name and at least one, so no names add 1 and three names add 3.
        const auto own = normalizedContentTypes(types);
        const bool sharesType = std::any_of(fileTypes.begin(), fileTypes.end(), [&](const std::string& type) {
            return std::find(own.begin(), own.end(), type) != own.end();
        });
        if (!sharesType)
            total += std::max<int64_t>(1, static_cast<int64_t>(fileNames.size()));
    }
    return total;
}

std::vector<std::string> readableDropFileURLs(const std::vector<std::string>& paths,
                                              const std::optional<std::filesystem::path>& mountPoint,
                                              platform::FileCalls& files) {
    // Keeps the order and any duplicates of the input.
    std::vector<std::string> kept;
    for (const auto& path : paths) {
        // Only absolute paths are accepted. A path with a NUL inside is refused because c_str()
        // would end there, and the open would test a different file from the one named.
        if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos)
            continue;
        // Tested before the open below, so a file on the drop mount is skipped without being
        // opened.
        if (mountPoint && isOnDropMount(path, *mountPoint)) {
            mountSkipTrace(path);
            continue;
        }
        // Kept without the open test, so whether it can be read is not known at this point.
        if (isUndownloadedUbiquitousItem(path)) {
            kept.push_back(path);
            continue;
        }
        // Non-blocking: a dropped FIFO or device must not hold the main queue in open.
        const int fd = files.openAt(AT_FDCWD, path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0);
        // The open is only a test: a missing file or one without read permission is left out,
        // while a directory opens for reading and is kept. It holds for this moment only; the file
        // can still vanish before it is sent.
        if (fd < 0)
            continue;
        files.close(fd);
        kept.push_back(path);
    }
    return kept;
}

// Compares only the leading signature and decodes nothing, so a truncated image with a good start
// passes. A type not listed here is refused.
bool bytesAreImageOfType(ByteView bytes, const std::string& typeIdentifier) {
    if (typeIdentifier == platform::PasteboardType::png)
        return startsWith(bytes, {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'});
    if (typeIdentifier == platform::PasteboardType::jpeg)
        return startsWith(bytes, {0xff, 0xd8, 0xff});
    // TIFF has two byte orders: "II" stores 42 low byte first, "MM" high byte first.
    if (typeIdentifier == platform::PasteboardType::tiff)
        return startsWith(bytes, {'I', 'I', 42, 0}) || startsWith(bytes, {'M', 'M', 0, 42});
    if (typeIdentifier == platform::PasteboardType::heic) {
        // An ISO media file whose first box is "ftyp" with one of the HEIF brands.
        if (bytes.size() < 12 || std::memcmp(bytes.data() + 4, "ftyp", 4) != 0)
            return false;
        // Bytes 0 to 3 are the box size, 4 to 7 the box type and 8 to 11 the major brand, which is
        // why 12 bytes are required. The compatible brands that follow are not looked at.
        const std::string brand(reinterpret_cast<const char*>(bytes.data() + 8), 4);
        for (const char* heif : {"heic", "heix", "hevc", "hevx", "heim", "heis", "mif1", "msf1"})
            if (brand == heif)
                return true;
        return false;
    }
    return false;
}

// MARK: - Reader

SystemDropPasteboardReader::SystemDropPasteboardReader(const QMimeData* mimeData,
                                                       std::shared_ptr<platform::DragSelection> selection,
                                                       Services services)
    : mimeData_(mimeData), selection_(std::move(selection)), services_(std::move(services)) {}

// The common gate for reads at the drop: no value means the drag is the app's own or its data is
// gone, and the callers then return nothing.
std::optional<int64_t> SystemDropPasteboardReader::foreignChangeCount() {
    const int64_t changeCount = selection_->changeCount();
    if (services_.stamp->owns(changeCount) || !mimeData_)
        return std::nullopt;
    return changeCount;
}

std::vector<std::string> SystemDropPasteboardReader::types() const {
    std::vector<std::string> out;
    if (!mimeData_)
        return out;
    for (const QString& format : mimeData_->formats()) {
        // Several MIME formats may map to one type; it is listed once, where it first appeared.
        auto type = platform::QtPasteboard::typeForMimeType(format.toStdString());
        if (std::find(out.begin(), out.end(), type) == out.end())
            out.push_back(std::move(type));
    }
    return out;
}

std::optional<Bytes> SystemDropPasteboardReader::dataFor(const std::string& type) const {
    if (!mimeData_)
        return std::nullopt;
    const QStringList formats = mimeData_->formats();
    for (const QString& format : formats) {
        const std::string mime = format.toStdString();
        // The first format that maps to the wanted type supplies the data; later ones for the same
        // type are not tried.
        if (platform::QtPasteboard::typeForMimeType(mime) != type)
            continue;
        // The file URLs are the URI list, not the file manager's copy of it.
        if (type == platform::PasteboardType::fileURL &&
            mime != platform::QtPasteboard::mimeTypesFor(type).front())
            continue;
        const QByteArray bytes = mimeData_->data(format);
        // The data may have gone while Qt waited for the source.
        if (!mimeData_)
            return std::nullopt;
        // An offered format with no bytes yields empty Bytes, which callers see as present, unlike
        // the nullopt for a type that is not offered.
        return Bytes(bytes.begin(), bytes.end());
    }
    return std::nullopt;
}

FilePromiseBoard SystemDropPasteboardReader::promiseBoard(int64_t changeCount) const {
    // One drag is one item here, and no drag of this platform promises files.
    platform::PasteboardItem item;
    item.providedTypes = types();
    return FilePromiseBoard{changeCount, {std::move(item)}, {}};
}

// Makes no ownership check of its own; inventory has done that before calling. Entries other than
// http and https are passed over, so a mailto: link is not reported.
std::vector<std::string> SystemDropPasteboardReader::explicitURLStrings() const {
    std::vector<std::string> urls;
    if (const auto list = dataFor(platform::PasteboardType::fileURL))
        for (auto& entry : uriListEntries(*list))
            if (entry.kind == URIListEntry::Kind::otherURI && isWebURI(entry.text))
                urls.push_back(std::move(entry.text));
    return urls;
}

std::optional<std::string> SystemDropPasteboardReader::plainText(int64_t changeCount) {
    const auto bytes = dataFor(platform::PasteboardType::plainText);
    if (!bytes)
        return std::nullopt;
    // Invalid text is refused whole, with no repair of the bad bytes, so text that is returned is
    // valid UTF-8.
    if (!isValidUTF8(*bytes)) {
        if (services_.memory->firstTrace(DropReadingMemory::Trace::unreadableText, changeCount))
            DebugTrace::log(traceCategory, "plain text skipped — not UTF-8");
        return std::nullopt;
    }
    return std::string(bytes->begin(), bytes->end());
}

std::optional<Bytes> SystemDropPasteboardReader::checkedImage(const std::string& type, int64_t changeCount) {
    auto bytes = dataFor(type);
    if (!bytes)
        return std::nullopt;
    // The declared type is only the source's claim, so the bytes must bear it out. Both inventory
    // and imageData come through here, so an image refused on hover is refused at the drop too.
    if (!bytesAreImageOfType(*bytes, type)) {
        if (services_.memory->firstTrace(DropReadingMemory::Trace::unreadableImage, changeCount))
            DebugTrace::log(traceCategory, [&] { return "image skipped — the bytes are not " + type; });
        return std::nullopt;
    }
    return bytes;
}

DropInventory SystemDropPasteboardReader::inventory() {
    const int64_t changeCount = selection_->changeCount();
    if (services_.stamp->owns(changeCount)) {
        // Drops the inventory kept from an earlier drag, which must not outlive the start of the
        // app's own.
        services_.memory->clearInventory();
        return {};
    }
    if (!mimeData_)
        return {};
    // A repeated call for the same change count ends here, without reading the data or dumping the
    // promises again.
    if (auto cached = services_.memory->cachedInventory(boardName, changeCount))
        return *cached;
    const FilePromiseBoard board = promiseBoard(changeCount);
    services_.promiseDump->traceFilePromiseDump(board, "notch-hover", "notch");

    DropInventory inventory;
    // Read before the promise count, which depends on whether there is a web link.
    inventory.explicitURLStrings = explicitURLStrings();
    inventory.fileURLCount = static_cast<int64_t>(fileURLs().size());
    inventory.promiseCount = filePromiseCount(board, !inventory.explicitURLStrings.empty());
    const auto present = types();
    // Results follow the route's order of image types, not the order the drag lists them in. The
    // cheap presence test runs first, because checkedImage fetches the whole image.
    for (const auto& type : DropRoute::imageTypeOrder())
        if (std::find(present.begin(), present.end(), type) != present.end() &&
            checkedImage(type, changeCount))
            inventory.imageTypes.push_back(type);
    inventory.plainText = plainText(changeCount);
    // The data may have gone during any read above, leaving a partial inventory. Storing it would
    // serve the gaps for the rest of this change count, so it is neither kept nor returned.
    if (!mimeData_)
        return {};
    services_.memory->storeInventory(boardName, changeCount, inventory);
    return inventory;
}

std::vector<std::string> SystemDropPasteboardReader::fileURLs() {
    const auto changeCount = foreignChangeCount();
    if (!changeCount)
        return {};
    std::vector<std::string> candidates;
    std::vector<std::string> removed;
    if (const auto list = dataFor(platform::PasteboardType::fileURL)) {
        for (auto& entry : uriListEntries(*list)) {
            // Local files are candidates and invalid entries are only noted for the trace; other
            // URIs are ignored here and left to explicitURLStrings.
            if (entry.kind == URIListEntry::Kind::localFile)
                candidates.push_back(std::move(entry.text));
            else if (entry.kind == URIListEntry::Kind::invalid)
                removed.push_back(traceable(entry.text));
        }
    }
    auto kept = readableDropFileURLs(candidates, services_.mountPoint->dropMountPoint(), *services_.files);
    // Finds what the check left out: candidates {/a, /b} with /b unreadable give kept {/a} and
    // removed {/b}.
    for (const auto& candidate : candidates)
        if (std::find(kept.begin(), kept.end(), candidate) == kept.end())
            removed.push_back(candidate);
    // The emptiness test must come first: firstTrace records the change count, and calling it with
    // nothing to report would use up the trace for this drag.
    if (!removed.empty() &&
        services_.memory->firstTrace(DropReadingMemory::Trace::unreadableFiles, *changeCount))
        DebugTrace::log(traceCategory, [&] {
            return "file url unreadable " + filePromiseListForm(removed) +
                   " — not a file drop; routing on what else the item carries";
        });
    return kept;
}

// Every path returns an empty list; the work in between serves the traces. For DropMaterializer
// this means that a files route sends its URLs alone and a promises route falls back to the drag's
// other content.
std::vector<std::shared_ptr<FilePromiseReceiving>> SystemDropPasteboardReader::filePromiseReceivers() {
    const auto changeCount = foreignChangeCount();
    if (!changeCount)
        return {};
    const FilePromiseBoard board = promiseBoard(*changeCount);
    services_.promiseDump->traceFilePromiseDump(board, "notch-drop", "notch");
    if (const auto refused = firstRefusedPromiseType(board)) {
        if (services_.memory->firstTrace(DropReadingMemory::Trace::refusedPromise, *changeCount))
            DebugTrace::log(traceCategory, [&] { return "promise REFUSED — no filename in " + *refused; });
        return {};
    }
    // The board holds no promise: a drag of this platform carries none to receive.
    return {};
}

// Reads and checks the bytes again at the drop, since the inventory keeps only type names. It can
// therefore give nothing for a type listed on hover, which prepareImage reports as missingData.
std::optional<Bytes> SystemDropPasteboardReader::imageData(const std::string& typeIdentifier) {
    const auto changeCount = foreignChangeCount();
    if (!changeCount)
        return std::nullopt;
    return checkedImage(typeIdentifier, *changeCount);
}

}  // namespace ferrovel
