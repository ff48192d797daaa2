#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "FerrovelCore/Codec/BinaryReader.h"
#include "FerrovelCore/Support/UnicodeText.h"
#include "FerrovelCore/Support/UniformTypeTable.h"
#include "FerrovelNet/Bulk/BulkSender.h"

namespace ferrovel {
namespace {

constexpr std::string_view kDataType = "public.data";

// The sort key of a valid UTF-8 name when it differs from the name itself: its NFC form, or nothing
// when the name is its own key. ASCII text is its own NFC form, which spares most names the trip
// through ICU and the copy.
std::string composedKey(std::string_view name) {
    if (UnicodeText::isASCII(name))
        return {};
    auto composed = UnicodeText::nfc(name);
    if (!composed || *composed == name)
        return {};
    return std::move(*composed);
}

// One entry of a folder listing with its sort key.
struct ListedName {
    std::string name;
    std::string composed;  // the NFC form when it differs from name, else empty
    unsigned char type = DT_UNKNOWN;
    std::string_view key() const { return composed.empty() ? std::string_view(name) : composed; }
};

// The order of a listing sorted by key (key(i) of entry i), equal keys in listing order. The index
// breaks ties, which makes a plain sort stable without a scratch buffer, and only indices move.
template <typename Key>
std::vector<size_t> nameOrder(size_t count, const Key& key) {
    std::vector<size_t> order(count);
    for (size_t i = 0; i < count; ++i)
        order[i] = i;
    std::sort(order.begin(), order.end(), [&key](size_t a, size_t b) {
        const int c = key(a).compare(key(b));
        return c < 0 || (c == 0 && a < b);
    });
    return order;
}

// The type identifier for a file name (or a path: only its last component counts).
std::string_view typeForName(std::string_view name) {
    if (const size_t slash = name.rfind('/'); slash != std::string_view::npos)
        name.remove_prefix(slash + 1);
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size())
        return kDataType;
    return UniformTypeTable::identifierForExtension(name.substr(dot + 1)).value_or(kDataType);
}

// A folder holding files found by the walk: the prefixes its entries' two paths begin with.
struct FoundFolder {
    std::string url;      // ends with the separator, unless empty
    std::string relPath;  // ends with "/", unless empty
};

// A file found by the walk: its folder's prefixes, then the tails of its two paths (a name inside a
// folder, the chosen path and its name at the top) as places in the walk's store of names.
struct FoundFile {
    size_t folder = 0;
    size_t urlTail = 0;
    size_t urlTailLength = 0;
    size_t relTail = 0;
    size_t relTailLength = 0;
    std::string_view uti;
    uint64_t size = 0;
};

// The depth-first walk of one batch. The paths of the folder in hand are kept once per folder and
// the names of the files found are appended to one store, so the walk allocates little; the items,
// whose path objects are dear to build and to move, are made once at the end, each in its place.
class Walk {
public:
    Walk() : folders_{FoundFolder{}} {}

    // One chosen path: url is its full path, name its last component (already checked).
    void chosen(const std::string& url, const std::string& name) {
        folder_ = 0;
        urlTail_ = url;
        entry(AT_FDCWD, url.c_str(), name, DT_UNKNOWN);
    }

    std::vector<BulkSendItem> items() const {
        std::vector<BulkSendItem> items;
        items.reserve(found_.size());
        const std::string_view names = names_;
        std::string url;
        for (const auto& file : found_) {
            const FoundFolder& folder = folders_[file.folder];
            url.assign(folder.url).append(names.substr(file.urlTail, file.urlTailLength));
            std::string relPath;
            relPath.reserve(folder.relPath.size() + file.relTailLength);
            relPath.append(folder.relPath).append(names.substr(file.relTail, file.relTailLength));
            items.push_back(BulkSendItem{std::filesystem::path(url), std::move(relPath),
                                         std::string(file.uti), file.size});
        }
        return items;
    }

private:
    // One entry named at (relative to parentFd) whose last component is name; type is its kind as
    // the listing gave it, DT_UNKNOWN when unknown. A regular file becomes an item, a folder is walked
    // through a descriptor opened without following links, anything else contributes nothing.
    void entry(int parentFd, const char* at, std::string_view name, unsigned char type) {
        if (type == DT_DIR)
            return folder(parentFd, at, name);  // the open itself refuses a link or a non-folder
        if (type != DT_REG && type != DT_UNKNOWN)
            return;  // links and special files are never items
        struct stat info {};
        if (::fstatat(parentFd, at, &info, AT_SYMLINK_NOFOLLOW) != 0)
            return;
        if (S_ISREG(info.st_mode)) {
            FoundFile file{
                folder_, names_.size(), 0, 0, 0, typeForName(name), static_cast<uint64_t>(info.st_size)};
            if (folder_ == 0) {
                // A chosen file: its url is the whole chosen path, its relPath its name.
                names_ += urlTail_;
                file.urlTailLength = urlTail_.size();
            } else {
                file.urlTailLength = name.size();
            }
            file.relTail = names_.size();
            names_ += name;
            file.relTailLength = name.size();
            if (folder_ != 0)
                file.urlTail = file.relTail;
            found_.push_back(file);
        } else if (S_ISDIR(info.st_mode))
            folder(parentFd, at, name);
    }

    // Opens and walks the folder at (relative to parentFd); its subfolders are opened relative to it,
    // so a folder swapped for a link after its listing is not followed.
    void folder(int parentFd, const char* at, std::string_view name) {
        const int fd = ::openat(parentFd, at, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return;
        DIR* dir = ::fdopendir(fd);
        if (!dir) {
            ::close(fd);
            return;
        }
        std::vector<ListedName> names;
        while (dirent* listed = ::readdir(dir)) {
            const std::string_view entryName = listed->d_name;
            if (entryName == "." || entryName == "..")
                continue;
            // A name that is not UTF-8 cannot travel in a record the peer will decode.
            if (!UnicodeText::isASCII(entryName) && !isValidUTF8(entryName))
                continue;
            names.push_back(ListedName{std::string(entryName), composedKey(entryName), listed->d_type});
        }
        // This folder's prefixes: the path that named it, with a separator after it.
        FoundFolder prefixes;
        if (folder_ == 0) {
            prefixes.url = urlTail_;
            prefixes.relPath = std::string(name);
        } else {
            prefixes.url = folders_[folder_].url;
            prefixes.url.append(name);
            prefixes.relPath = folders_[folder_].relPath;
            prefixes.relPath.append(name);
        }
        if (!prefixes.url.empty() && prefixes.url.back() != '/')
            prefixes.url += '/';
        prefixes.relPath += '/';
        const size_t parent = folder_;
        folders_.push_back(std::move(prefixes));
        const size_t self = folders_.size() - 1;
        for (size_t i : nameOrder(names.size(), [&names](size_t i) { return names[i].key(); })) {
            const ListedName& listed = names[i];
            folder_ = self;
            entry(::dirfd(dir), listed.name.c_str(), listed.name, listed.type);
        }
        folder_ = parent;
        ::closedir(dir);
    }

    std::vector<FoundFolder> folders_;  // the first stands for the chosen paths themselves
    std::vector<FoundFile> found_;
    std::string names_;
    size_t folder_ = 0;    // the folder whose entry is in hand
    std::string urlTail_;  // the chosen path in hand
};

}  // namespace

std::vector<BulkSendItem> BulkSender::enumerate(const std::vector<std::filesystem::path>& urls) {
    Walk walk;
    for (const auto& chosen : urls) {
        std::filesystem::path url = chosen;
        if (!url.has_filename())
            url = url.parent_path();
        const std::string name = url.filename().string();
        if (name.empty() || name == "." || name == ".." || !isValidUTF8(std::string_view(name)))
            continue;
        walk.chosen(url.string(), name);
    }
    return walk.items();
}

void BulkSender::sortedByName(std::vector<std::filesystem::path>& listing) {
    std::vector<ListedName> names;
    names.reserve(listing.size());
    for (const auto& path : listing) {
        std::string name = path.filename().string();
        std::string composed = composedKey(name);
        names.push_back(ListedName{std::move(name), std::move(composed), DT_UNKNOWN});
    }
    std::vector<std::filesystem::path> sorted;
    sorted.reserve(listing.size());
    for (size_t i : nameOrder(names.size(), [&names](size_t i) { return names[i].key(); }))
        sorted.push_back(std::move(listing[i]));
    listing = std::move(sorted);
}

std::string BulkSender::uniformTypeIdentifier(const std::filesystem::path& url) {
    return std::string(typeForName(url.filename().native()));
}

}  // namespace ferrovel
