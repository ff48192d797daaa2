/*
 * Judges whether the file promises on a pasteboard name usable files, and writes what it found to
 * the debug trace. Items are first paired with the board's receivers by position; the pairing's
 * file names and the item's marker types then decide whether the item is refused. The guards are
 * free functions without state, and the dump calls the same ones, so its verdict follows the same
 * rules. The dump alone remembers something: the keys of boards it has traced, kept under its
 * lock.
 */
#include "FerrovelApp/DropRouter/FilePromiseGuards.h"

#include <algorithm>
#include <cctype>

#include "FerrovelApp/DragDetection/DragEnvironment.h"
#include "FerrovelApp/DragDetection/LocalGhostDragPasteboardStamp.h"
#include "FerrovelCore/Support/DebugTrace.h"
#include "FerrovelCore/Support/UnicodeText.h"

namespace ferrovel {

namespace {

// Counted in bytes, not characters: 128 two-byte characters make 256 and are refused.
constexpr size_t maximumNameBytes = 255;
constexpr size_t quotedCharacters = 120;

std::vector<std::string> itemTypes(const platform::PasteboardItem& item) {
    std::vector<std::string> types;
    // A linear search keeps first-seen order while dropping repeats: values A, B and provided
    // types B, C give A, B, C.
    auto add = [&](const std::string& type) {
        if (std::find(types.begin(), types.end(), type) == types.end())
            types.push_back(type);
    };
    for (const auto& [type, bytes] : item.values)
        add(type);
    for (const auto& type : item.providedTypes)
        add(type);
    return types;
}

// A stored value wins over the provider, which is asked only for types the item lists as provided.
// Nothing is kept, so each call for a provided type asks the provider again. A stored empty value
// comes back as empty data, which callers tell apart from none.
std::optional<Bytes> itemData(const platform::PasteboardItem& item, const std::string& type) {
    for (const auto& [valueType, bytes] : item.values)
        if (valueType == type)
            return bytes;
    if (item.provider &&
        std::find(item.providedTypes.begin(), item.providedTypes.end(), type) != item.providedTypes.end())
        return item.provider->dataForType(type, 0);
    return std::nullopt;
}

// The item's text for a type: its data when that is valid UTF-8.
std::optional<std::string> itemString(const platform::PasteboardItem& item, const std::string& type) {
    auto data = itemData(item, type);
    if (!data || !isValidUTF8(ByteView(*data)))
        return std::nullopt;
    return std::string(data->begin(), data->end());
}

// The limit counts characters: 120 are shown whole, while a longer value is cut and gets an
// ellipsis inside the quotes.
std::string quotedValue(const std::string& value) {
    if (UnicodeText::characterCount(value) > quotedCharacters)
        return "\"" + UnicodeText::prefix(value, quotedCharacters) + "…\"";
    return "\"" + value + "\"";
}

// The one local path a file URL's data names, or none.
std::optional<std::string> urlDataPath(ByteView data) {
    const auto paths = SystemDragEnvironment::filePathsFromURIList(data);
    // A list naming two files is as unusable here as one naming none, since a promise item stands
    // for a single file.
    if (paths.size() != 1)
        return std::nullopt;
    return paths.front();
}

// The root stays "/", "/a/b" gives "b", and a path ending in a slash gives an empty name.
std::string lastComponent(const std::string& path) {
    if (path == "/")
        return path;
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool endsWith(const std::string& text, const std::string& suffix) {
    // The size test must come first, because the unsigned subtraction after it would wrap for a
    // text shorter than the suffix.
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

std::vector<std::string> pasteboardItemTypes(const platform::PasteboardItem& item) {
    return itemTypes(item);
}

std::vector<std::string> FilePromiseItemPairing::fileNames() const {
    return receiver ? receiver->fileNames() : std::vector<std::string>{};
}

std::string filePromiseListForm(const std::vector<std::string>& elements) {
    std::string text = "[";
    for (size_t i = 0; i < elements.size(); ++i) {
        if (i > 0)
            text += ", ";
        text += "\"" + elements[i] + "\"";
    }
    return text + "]";
}

bool isFilePromiseItem(const platform::PasteboardItem& item) {
    const auto& readable = platform::FilePromiseType::readableTypes();
    for (const auto& type : itemTypes(item))
        if (std::find(readable.begin(), readable.end(), type) != readable.end())
            return true;
    return false;
}

// Only promise items use up a receiver: with promise, plain, promise and receivers r0, r1, the
// pairs are r0, none, r1. Receivers left over are dropped. The pairings point into board.items, so
// the board must outlive them and its items must not be changed meanwhile.
std::vector<FilePromiseItemPairing> pairFilePromiseItems(const FilePromiseBoard& board) {
    std::vector<FilePromiseItemPairing> pairings;
    size_t nextReceiver = 0;
    for (const auto& item : board.items) {
        FilePromiseItemPairing pairing;
        pairing.item = &item;
        if (isFilePromiseItem(item) && nextReceiver < board.receivers.size())
            pairing.receiver = board.receivers[nextReceiver++];
        pairings.push_back(std::move(pairing));
    }
    return pairings;
}

bool isUsableFileName(const std::string& name) {
    if (!isValidUTF8(name))
        return false;
    // The tests below look at the trimmed name, so " .. " is refused just as ".." is.
    const std::string trimmed = UnicodeText::trimmingWhiteSpace(name);
    if (trimmed.empty() || trimmed == "." || trimmed == ".." || trimmed.size() > maximumNameBytes)
        return false;
    return trimmed.find('/') == std::string::npos && trimmed.find('\0') == std::string::npos;
}

bool urlDataNamesFile(ByteView data) {
    const auto path = urlDataPath(data);
    // A path ending in "/" has no last component to judge and is refused here.
    if (!path || path->empty() || path->back() == '/')
        return false;
    // An escaped "/" inside the last component would make the decoded path name another folder.
    std::string raw(data.begin(), data.end());
    const auto slash = raw.find_last_of('/');
    std::string segment = slash == std::string::npos ? raw : raw.substr(slash + 1);
    for (auto& c : segment)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (segment.find("%2f") != std::string::npos)
        return false;
    return isUsableFileName(lastComponent(*path));
}

// An absent name and an unusable one both give none; unusablePromiseType() tells them apart by
// asking for the data itself.
std::optional<std::string> promisedFileName(const platform::PasteboardItem& item) {
    auto name = itemString(item, platform::FilePromiseType::promisedFileName);
    if (name && isUsableFileName(*name))
        return name;
    return std::nullopt;
}

std::optional<std::string> unusablePromiseType(const platform::PasteboardItem& item,
                                               const std::vector<std::string>& fileNames) {
    // Names from the receiver settle the matter, and the markers are then not read.
    if (!fileNames.empty())
        return std::nullopt;
    // A URL that names no file is forgiven when the item also promises a usable name; otherwise
    // the URL marker is the one reported. A good URL does not end the check: the name is judged
    // next, so a good URL beside a name of ".." is refused for the name.
    if (auto urlData = itemData(item, platform::FilePromiseType::promisedFileURL);
        urlData && !urlDataNamesFile(ByteView(*urlData))) {
        if (promisedFileName(item))
            return std::nullopt;
        return std::string(platform::FilePromiseType::promisedFileURL);
    }
    // An item with no name marker passes, which is how ordinary items that promise nothing get
    // through.
    if (!itemData(item, platform::FilePromiseType::promisedFileName))
        return std::nullopt;
    if (promisedFileName(item))
        return std::nullopt;
    return std::string(platform::FilePromiseType::promisedFileName);
}

std::optional<std::string> firstRefusedPromiseType(const FilePromiseBoard& board) {
    // Stops at the first refusal in item order, so the providers of later items are not asked.
    for (const auto& pairing : pairFilePromiseItems(board))
        if (auto refused = unusablePromiseType(*pairing.item, pairing.fileNames()))
            return refused;
    return std::nullopt;
}

bool allFilePromisesUsable(const FilePromiseBoard& board) {
    return !firstRefusedPromiseType(board).has_value();
}

std::string promiseValueDescription(const platform::PasteboardItem& item, const std::string& type) {
    const auto data = itemData(item, type);
    if (!data)
        return "absent";
    std::string text = "bytes=" + std::to_string(data->size());
    if (auto string = itemString(item, type))
        text += " string=" + quotedValue(*string);
    // Matching the suffix covers each type that ends this way, not just the promised URL marker.
    if (endsWith(type, "file-url")) {
        const auto path = urlDataPath(ByteView(*data));
        if (path) {
            std::string absolute(data->begin(), data->end());
            // Trailing line ends are removed so that the quoted URL stays on one trace line.
            while (!absolute.empty() && (absolute.back() == '\n' || absolute.back() == '\r'))
                absolute.pop_back();
            text +=
                " url=" + quotedValue(absolute) + " lastPathComponent=" + quotedValue(lastComponent(*path));
        } else {
            text += " url=" + quotedValue("<nil>") + " lastPathComponent=" + quotedValue("<nil>");
        }
    }
    return text;
}

void FilePromiseDump::traceFilePromiseDump(const FilePromiseBoard& board, const std::string& site,
                                           const std::string& context) {
    // Tested before a key is stored, so a board met while tracing is off can still be dumped once
    // tracing is on.
    if (!DebugTrace::isEnabled())
        return;
    const std::string prefix = "promise dump site=" + site + " cc=" + std::to_string(board.changeCount);
    // This comes before the key is stored, so the skip line is written on each call, not once per
    // board.
    if (stamp_ && stamp_->owns(board.changeCount)) {
        DebugTrace::log(context, prefix + " SKIPPED — our own retired ghost still owns this board");
        return;
    }
    {
        // The lock covers the key set alone; logging and the item reads below, which may call
        // providers, run after it is released.
        std::lock_guard guard(lock_);
        const std::string key = site + "#" + std::to_string(board.changeCount);
        if (!keys_.insert(key).second)
            return;
        // The 65th key empties the set down to itself. The current board still counts as dumped,
        // while boards seen earlier may be dumped once more.
        if (keys_.size() > maximumKeys)
            keys_ = {key};
    }
    DebugTrace::log(context, prefix + " items=" + std::to_string(board.items.size()) +
                                 " receivers=" + std::to_string(board.receivers.size()));
    const auto pairings = pairFilePromiseItems(board);
    // The index is the item's position on the board, and items that are no promise are listed too,
    // with empty name and type lists.
    for (size_t i = 0; i < pairings.size(); ++i) {
        const auto& pairing = pairings[i];
        const std::string item = "promise dump item=" + std::to_string(i);
        // Read once and used for both the trace and the verdict below, so the two lines rest on
        // the same names.
        const auto fileNames = pairing.fileNames();
        DebugTrace::log(context, item + " types=" + filePromiseListForm(itemTypes(*pairing.item)));
        DebugTrace::log(context, item + " fileNames=" + filePromiseListForm(fileNames) + " fileTypes=" +
                                     filePromiseListForm(pairing.receiver ? pairing.receiver->fileTypes()
                                                                          : std::vector<std::string>{}));
        for (const char* marker :
             {platform::FilePromiseType::promisedFileURL, platform::FilePromiseType::promisedFileName,
              platform::FilePromiseType::promisedFileContentType})
            DebugTrace::log(context,
                            item + " " + marker + " → " + promiseValueDescription(*pairing.item, marker));
        const auto refused = unusablePromiseType(*pairing.item, fileNames);
        DebugTrace::log(context,
                        item + " guard=" + (refused ? "REFUSED(" + *refused + ")" : std::string("ok")));
    }
}

}  // namespace ferrovel
