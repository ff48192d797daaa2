#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "FerrovelCore/Codec/BinaryReader.h"
#include "FerrovelCore/Support/UnicodeText.h"
#include "FerrovelCore/Support/UniformTypeTable.h"
#include "FerrovelNet/Bulk/BulkSender.h"

namespace ferrovel {
namespace {

constexpr std::string_view kDataType = "public.data";

bool isASCII(const std::string& name) {
    for (char c : name)
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    return true;
}

// The sort key of a name: its NFC form, or the name itself when it has none. ASCII text is its own
// NFC form, which spares most names the trip through ICU.
std::string nameKey(const std::string& name) {
    if (isASCII(name))
        return name;
    auto composed = UnicodeText::nfc(name);
    return composed ? std::move(*composed) : name;
}

struct ListedEntry {
    std::string name;
    std::string key;
    struct stat info {};
};

// The entries of one open folder with their kinds and sizes, in name order. The folder's own
// descriptor stays open and owned by the caller.
std::optional<std::vector<ListedEntry>> listFolder(int fd) {
    int listing = ::dup(fd);
    if (listing < 0)
        return std::nullopt;
    DIR* dir = ::fdopendir(listing);
    if (!dir) {
        ::close(listing);
        return std::nullopt;
    }
    std::vector<ListedEntry> entries;
    while (dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        // A name that is not UTF-8 cannot travel in a record the peer will decode.
        if (!isASCII(name) && !isValidUTF8(std::string_view(name)))
            continue;
        ListedEntry listed;
        if (::fstatat(fd, name.c_str(), &listed.info, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        listed.key = nameKey(name);
        listed.name = std::move(name);
        entries.push_back(std::move(listed));
    }
    ::closedir(dir);
    std::stable_sort(entries.begin(), entries.end(),
                     [](const ListedEntry& a, const ListedEntry& b) { return a.key < b.key; });
    return entries;
}

// A file found by the walk. Paths stay plain text until the items are made, because building a
// path object splits it into components, and the list is moved as it grows.
struct FoundFile {
    std::string url;
    std::string relPath;
    std::string_view uti;
    uint64_t size = 0;
};

void walkFolder(int fd, const std::string& url, const std::string& relPath, std::vector<FoundFile>& found);

// The type identifier for a file name (or a path: only its last component counts).
std::string_view typeForName(std::string_view name) {
    if (const size_t slash = name.rfind('/'); slash != std::string_view::npos)
        name.remove_prefix(slash + 1);
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size())
        return kDataType;
    return UniformTypeTable::identifierForExtension(name.substr(dot + 1)).value_or(kDataType);
}

// One entry whose kind is known: a regular file becomes an item, a folder is walked through a
// descriptor opened without following links, anything else contributes nothing.
void walkEntry(int parentFd, const std::string& name, const struct stat& info, std::string url,
               std::string relPath, std::vector<FoundFile>& found) {
    if (S_ISREG(info.st_mode)) {
        found.push_back(FoundFile{std::move(url), std::move(relPath), typeForName(name),
                                  static_cast<uint64_t>(info.st_size)});
    } else if (S_ISDIR(info.st_mode)) {
        int fd = ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return;
        walkFolder(fd, url, relPath, found);
    }
}

// Walks the folder open at fd (taking ownership of the descriptor); subfolders are opened relative
// to it, so a folder swapped for a link after its listing is not followed.
void walkFolder(int fd, const std::string& url, const std::string& relPath, std::vector<FoundFile>& found) {
    const std::string prefix = url.empty() || url.back() == '/' ? url : url + "/";
    if (auto entries = listFolder(fd))
        for (const auto& entry : *entries)
            walkEntry(fd, entry.name, entry.info, prefix + entry.name, relPath + "/" + entry.name, found);
    ::close(fd);
}

}  // namespace

std::vector<BulkSendItem> BulkSender::enumerate(const std::vector<std::filesystem::path>& urls) {
    std::vector<FoundFile> found;
    for (const auto& chosen : urls) {
        std::filesystem::path url = chosen;
        if (!url.has_filename())
            url = url.parent_path();
        const std::string name = url.filename().string();
        if (name.empty() || name == "." || name == ".." || !isValidUTF8(std::string_view(name)))
            continue;
        struct stat info {};
        if (::fstatat(AT_FDCWD, url.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        walkEntry(AT_FDCWD, url.string(), info, url.string(), name, found);
    }
    std::vector<BulkSendItem> items;
    items.reserve(found.size());
    for (auto& file : found)
        items.push_back(BulkSendItem{std::filesystem::path(std::move(file.url)), std::move(file.relPath),
                                     std::string(file.uti), file.size});
    return items;
}

void BulkSender::sortedByName(std::vector<std::filesystem::path>& listing) {
    std::vector<std::pair<std::string, std::filesystem::path>> keyed;
    keyed.reserve(listing.size());
    for (auto& path : listing)
        keyed.emplace_back(nameKey(path.filename().string()), std::move(path));
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t i = 0; i < keyed.size(); ++i)
        listing[i] = std::move(keyed[i].second);
}

std::string BulkSender::uniformTypeIdentifier(const std::filesystem::path& url) {
    return std::string(typeForName(url.filename().native()));
}

}  // namespace ferrovel
