/*
 * Presents one local folder as a store of numbered nodes. Lookups and listings bind a path to an
 * ID; later calls turn the ID back into a path, confine it to the root again, and only then ask
 * the file system. An ID is therefore accepted only once it is bound, the root's being bound at
 * construction. Listings page through a sorted list of names that is kept between calls and
 * checked against the folder's stamp and a change counter. One lock guards the node, handle and
 * listing tables, and the file calls here are made outside it.
 */
#include "FerrovelDrive/Serving/LocalFolderDriveStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <span>
#include <system_error>

#include "FerrovelCore/Support/DebugTrace.h"
#include "FerrovelCore/Support/UnicodeText.h"
#include "FerrovelDrive/Serving/DriveName.h"
#include "FerrovelDrive/Serving/HostErrno.h"
#include "platform/CryptoKit/Crypto.h"

namespace ferrovel {
namespace {

using Kind = DriveStoreError::Kind;

// Uniform in [2, 2^62 - 1]: the low 62 bits of a random word, drawn again when they are 0 or 1.
uint64_t randomFirstNodeID() {
    // The bytes are folded in most significant first and then cut to 62 bits. Only two of the 2^62
    // possible values cause another draw, so the loop nearly always ends on its first pass.
    constexpr uint64_t mask = (uint64_t{1} << 62) - 1;
    for (;;) {
        std::array<uint8_t, 8> bytes{};
        platform::secureRandomFill(bytes);
        uint64_t value = 0;
        for (uint8_t b : bytes)
            value = (value << 8) | b;
        value &= mask;
        if (value >= 2)
            return value;
    }
}

// A failure this store does not translate (reading metadata by path) travels as the system's error.
[[noreturn]] void passOn(int error, const char* what) {
    throw std::system_error(error, std::generic_category(), what);
}

// The path made absolute and lexically normal, without a trailing separator.
std::string standardised(const std::filesystem::path& path) {
    // On failure std::filesystem::absolute gives an empty path, and the path is then used as it
    // was passed in.
    std::error_code ignored;
    std::filesystem::path absolute = std::filesystem::absolute(path, ignored);
    if (absolute.empty())
        absolute = path;
    // This works on the text alone, without asking the file system: "/srv/a/../b/" becomes
    // "/srv/b". The length test below keeps "/" from being stripped to nothing.
    std::string text = absolute.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

}  // namespace

// Refuses with notFound whatever the cause, so a caller cannot tell a missing folder from a link
// or a plain file. The descriptor opened at the end passes to the store, whose destructor closes
// it.
std::shared_ptr<LocalFolderDriveStore> LocalFolderDriveStore::make(
    const std::filesystem::path& folderPath, bool readOnly, Trash trash, Sync sync,
    std::shared_ptr<platform::FileCalls> files) {
    const auto notFound = [] { return DriveStoreError(Kind::notFound); };
    const std::string folder = standardised(folderPath);
    struct stat info {};
    // The last component is looked at without following it, because the resolving step below would
    // hide that it was a link. A folder that does not exist gets past this test and is refused
    // further down.
    if (files->fstatAt(AT_FDCWD, folder.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode))
        throw notFound();
    // A folder reached through a symbolic link in a parent resolves to another path: refused.
    std::error_code error;
    const std::string resolved = std::filesystem::weakly_canonical(folder, error).string();
    // With "/srv/link" pointing to "/data", the folder "/srv/link/docs" resolves to "/data/docs",
    // which is neither the folder nor below it, so it is refused.
    if (error || !(resolved == folder || resolved.starts_with(folder + "/")))
        throw notFound();
    if (files->fstatAt(AT_FDCWD, resolved.c_str(), &info, 0) != 0 || !S_ISDIR(info.st_mode))
        throw notFound();
    const int rootFD = files->openAt(AT_FDCWD, resolved.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (rootFD < 0)
        throw notFound();
    return std::shared_ptr<LocalFolderDriveStore>(new LocalFolderDriveStore(
        readOnly, resolved, rootFD, std::move(trash), std::move(sync), std::move(files)));
}

// The resolver borrows a raw pointer from files_, as the parameter has already been moved from.
// Members are initialised in declaration order, so files_ must stay declared ahead of resolver_.
LocalFolderDriveStore::LocalFolderDriveStore(bool readOnly, std::string rootPath, int rootFD, Trash trash,
                                             Sync sync, std::shared_ptr<platform::FileCalls> files)
    : readOnly_(readOnly),
      rootPath_(std::move(rootPath)),
      rootFD_(rootFD),
      trash_(std::move(trash)),
      sync_(std::move(sync)),
      files_(std::move(files)),
      resolver_{rootFD, files_.get()} {
    std::lock_guard lock(stateLock_);
    state_.nextID = randomFirstNodeID();
    // The root has an empty component list, and the components of other nodes are counted from it.
    // Both maps get the entry, so binding the root's path again finds this ID.
    state_.nodes.emplace(root(), Node{rootPath_, true, {}});
    state_.idsByPath.emplace(rootPath_, root());
}

// Descriptors are collected under the lock and closed after it is released. Handles without a
// descriptor are skipped, and the root's descriptor goes last.
LocalFolderDriveStore::~LocalFolderDriveStore() {
    std::vector<int> open;
    {
        std::lock_guard lock(stateLock_);
        for (auto& [id, handle] : state_.handles)
            if (handle.fd)
                open.push_back(*handle.fd);
        state_.handles.clear();
    }
    for (int fd : open)
        files_->close(fd);
    files_->close(rootFD_);
}

// Does nothing on a writable store and throws readOnly otherwise, so it protects only what a
// caller does after calling it.
void LocalFolderDriveStore::guardMutation() const {
    if (!readOnly_)
        return;
    DebugTrace::log("drive", "host store refused a mutation: constructed read-only");
    throw DriveStoreError(Kind::readOnly);
}

// Returns a copy, which stays usable after the lock is released even if another thread forgets the
// node.
LocalFolderDriveStore::Node LocalFolderDriveStore::node(DriveNodeID id) const {
    std::lock_guard lock(stateLock_);
    const auto it = state_.nodes.find(id);
    if (it == state_.nodes.end())
        throw DriveStoreError(Kind::notFound);
    return it->second;
}

std::vector<std::string> LocalFolderDriveStore::components(DriveNodeID id) const {
    std::lock_guard lock(stateLock_);
    const auto it = state_.nodes.find(id);
    if (it == state_.nodes.end())
        throw DriveStoreError(Kind::notFound);
    return it->second.components;
}

// A path that is already bound keeps its ID and its first record, so repeated listings name an
// item by the same ID. Search and insertion share one lock; otherwise two threads could give one
// path two IDs.
DriveNodeID LocalFolderDriveStore::bind(const std::string& path, bool isDirectory,
                                        std::vector<std::string> components) {
    std::lock_guard lock(stateLock_);
    if (const auto it = state_.idsByPath.find(path); it != state_.idsByPath.end())
        return it->second;
    const DriveNodeID id{state_.nextID++};
    state_.nodes.emplace(id, Node{path, isDirectory, std::move(components)});
    state_.idsByPath.emplace(path, id);
    return id;
}

// Drops the item at the prefix and everything below it. Whole components are compared: {"a", "b"}
// removes a/b and a/b/c but keeps a and a/bc. An empty prefix removes nothing, so the root stays
// bound. A forgotten path gets a new ID when it is next bound.
void LocalFolderDriveStore::forget(const std::vector<std::string>& prefix) {
    std::lock_guard lock(stateLock_);
    for (auto it = state_.nodes.begin(); it != state_.nodes.end();) {
        const auto& c = it->second.components;
        // The size test must come first, since std::equal reads as many components from the node
        // as the prefix has.
        if (!prefix.empty() && c.size() >= prefix.size() &&
            std::equal(prefix.begin(), prefix.end(), c.begin())) {
            // The path lives inside the node, so its entry in the other map has to go before the
            // node is erased.
            state_.idsByPath.erase(it->second.path);
            it = state_.nodes.erase(it);
        } else {
            ++it;
        }
    }
}

// Refuses a path that is itself a link, resolves links in its parents, and returns the resolved
// form if it is the root or lies below it. An item that does not exist passes, because
// weakly_canonical accepts a missing tail; callers find that out from their own file call.
std::string LocalFolderDriveStore::confinedPath(const std::string& path) const {
    struct stat info {};
    if (files_->fstatAt(AT_FDCWD, path.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode))
        throw DriveStoreError(Kind::notFound);
    std::error_code error;
    std::string resolved = std::filesystem::weakly_canonical(path, error).string();
    if (error)
        resolved = standardised(path);
    // The added slash makes the match end at a component: with the root "/srv/share", the path
    // "/srv/share2/x" is outside.
    if (resolved == rootPath_ || resolved.starts_with(rootPath_ + "/"))
        return resolved;
    throw DriveStoreError(Kind::notFound);
}

// Any failure to read the item counts as "not a directory", so a missing path gives false instead
// of an error.
bool LocalFolderDriveStore::isDirectoryAt(const std::string& path) const {
    struct stat info {};
    return files_->fstatAt(AT_FDCWD, path.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
}

ScopedDescriptor LocalFolderDriveStore::openDirectory(const std::vector<std::string>& components) const {
    return ScopedDescriptor(*files_, resolver_.openDirectory(components));
}

// Needs at least one component, so the root cannot be passed. For {"a", "b", "c"} it opens a/b and
// sets the leaf to "c"; the leaf is left untouched if opening or validation throws.
ScopedDescriptor LocalFolderDriveStore::openParent(const std::vector<std::string>& components,
                                                   std::string& leaf) const {
    const std::vector<std::string> parent(components.begin(), components.end() - 1);
    ScopedDescriptor fd = openDirectory(parent);
    drive::DriveName::validateStructure(components.back());
    leaf = components.back();
    return fd;
}

DriveCapacity LocalFolderDriveStore::capacity() {
    struct statvfs info {};
    if (files_->fstatvfs(rootFD_, &info) != 0)
        passOn(errno, "capacity of the shared folder");
    DriveCapacity c;
    // Block counts are in units of f_frsize: 1000 blocks of 4096 bytes give 4,096,000. Free space
    // uses f_bavail, which leaves out blocks reserved for privileged users.
    c.totalBytes = static_cast<uint64_t>(info.f_blocks) * info.f_frsize;
    c.freeBytes = static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
    // The file counts are fixed figures, not measurements of the file system.
    c.totalFiles = 1'000'000;
    c.freeFiles = 1'000'000;
    c.maximumReadBytes = maximumTransferBytes;
    c.maximumWriteBytes = readOnly_ ? 0 : maximumTransferBytes;
    return c;
}

DriveNodeAttributes LocalFolderDriveStore::attributesOf(const struct statx& info) {
    // Seconds are counted from the reference instant and may be negative. A time half a second
    // before it has a difference of -1 and 500,000,000 nanoseconds, which gives -0.5.
    const auto storeDate = [](const struct statx_timestamp& t) {
        return static_cast<double>(t.tv_sec - referenceDateUnixSeconds) +
               static_cast<double>(t.tv_nsec) / 1e9;
    };
    DriveNodeAttributes a;
    // Whatever is not a directory is reported as a file, but only regular files carry a size; a
    // directory or a socket reports 0.
    a.kind = S_ISDIR(info.stx_mode) ? DriveNodeKind::directory : DriveNodeKind::file;
    a.size = S_ISREG(info.stx_mode) ? info.stx_size : 0;
    // Not every file system records a creation date: the reference instant stands in.
    a.creationDate = (info.stx_mask & STATX_BTIME) ? storeDate(info.stx_btime) : 0.0;
    a.modificationDate = storeDate(info.stx_mtime);
    a.flags = 0;  // no BSD flags here
    a.linkCount = 1;
    return a;
}

// The path is confined anew on each call, since the disk may have changed after the ID was bound.
// An item that has vanished typically surfaces as a system error from statx, not as notFound.
DriveNodeAttributes LocalFolderDriveStore::attributes(DriveNodeID id) {
    const std::string path = confinedPath(node(id).path);
    struct statx info {};
    if (files_->statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &info) !=
        0)
        passOn(errno, "attributes of a shared item");
    return attributesOf(info);
}

DriveDirectoryEntry LocalFolderDriveStore::lookup(std::string_view name, DriveNodeID directory) {
    drive::DriveName::validateStructure(name);
    const std::string directoryPath = confinedPath(node(directory).path);
    if (!isDirectoryAt(directoryPath))
        throw DriveStoreError(Kind::notDirectory);
    // A child that is a symbolic link is refused here, before it can be given an ID.
    const std::string childPath = confinedPath(directoryPath + "/" + std::string(name));
    struct stat info {};
    if (files_->fstatAt(AT_FDCWD, childPath.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            throw DriveStoreError(Kind::notFound);
        passOn(errno, "lookup of a shared item");
    }
    // Reads the directory's entry a second time, so this throws notFound if the directory was
    // forgotten in the meantime.
    std::vector<std::string> path = components(directory);
    path.emplace_back(name);
    const DriveNodeID id = bind(childPath, S_ISDIR(info.st_mode), std::move(path));
    return DriveDirectoryEntry{id, std::string(name), attributes(id)};
}

// The cursor is an index into the sorted names, not a name, so a page continues by position in
// whatever list the folder has at that call.
DriveDirectoryPage LocalFolderDriveStore::enumerate(DriveNodeID directory,
                                                    std::optional<DriveDirectoryCursor> after,
                                                    int64_t limit) {
    const std::string directoryPath = confinedPath(node(directory).path);
    if (!isDirectoryAt(directoryPath))
        throw DriveStoreError(Kind::notDirectory);
    const int fd =
        files_->openAt(AT_FDCWD, directoryPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0)
        passOn(errno, "listing of a shared folder");
    ScopedDescriptor listing(*files_, fd);
    const std::shared_ptr<const std::vector<std::string>> sorted = sortedNames(fd, directoryPath);
    const std::vector<std::string>& names = *sorted;

    size_t start = 0;
    if (after) {
        // Values from 2^63 up are refused as stale. A smaller value beyond the end is cut to the
        // number of names and gives an empty last page.
        if (after->rawValue >= (uint64_t{1} << 63))
            throw DriveStoreError(Kind::staleCursor);
        start = static_cast<size_t>(std::min<uint64_t>(after->rawValue, names.size()));
    }
    // A negative limit becomes 0; cast directly, -1 would turn into an enormous page size.
    const size_t take = static_cast<size_t>(std::max<int64_t>(limit, 0));
    DriveDirectoryPage page;
    // Copied once before the loop, which saves a locked lookup of the directory for each entry.
    const std::vector<std::string> directoryComponents = components(directory);
    // The folder itself was confined above and stays open: each entry is one look at the name under
    // its descriptor, which never follows a link. A symbolic link, or an item gone since the listing,
    // is left out, so that one such entry does not make the whole folder unreadable; the names after
    // it fill its place, so that a page comes back short (or empty) only at the end of the listing,
    // where its readers take it to end.
    size_t next = start;
    for (; next < names.size() && page.entries.size() < take; ++next) {
        const std::string& name = names[next];
        drive::DriveName::validateStructure(name);
        struct statx info {};
        if (files_->statx(listing.get(), name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME,
                          &info) != 0) {
            if (errno == ENOENT || errno == ENOTDIR)
                continue;
            passOn(errno, "lookup of a shared item");
        }
        if (S_ISLNK(info.stx_mode))
            continue;
        std::vector<std::string> path = directoryComponents;
        path.push_back(name);
        // The directory path is already resolved and the entry is not a link, so this is the same
        // path lookup() binds, and both give the item one ID.
        const DriveNodeID id = bind(directoryPath + "/" + name, S_ISDIR(info.stx_mode), std::move(path));
        page.entries.push_back(DriveDirectoryEntry{id, name, attributesOf(info)});
    }
    // The cursor counts the names passed over, not the entries returned. With a, a link, b and c
    // and a limit of 2, the page holds a and b, and the cursor is 3, pointing at c.
    if (next < names.size())
        page.nextCursor = DriveDirectoryCursor{next};
    return page;
}

void LocalFolderDriveStore::noteNamesChanged() {
    std::lock_guard lock(stateLock_);
    // Clearing alone would not be enough: a sortedNames() call that is reading the folder now
    // could store its old names afterwards. The raised counter makes it keep none.
    ++state_.changes;
    state_.listings.clear();
}

// `fd` must be open on the folder that `path` names, because the path serves as the key of the
// kept listing. The result is shared, so a caller can go on reading it after the listing is
// dropped.
std::shared_ptr<const std::vector<std::string>> LocalFolderDriveStore::sortedNames(int fd,
                                                                                   const std::string& path) {
    // The folder's stamp is read before its names, so that a change made while they are read shows
    // as a stamp that no longer holds at the next call.
    struct stat info {};
    if (files_->fstat(fd, &info) != 0)
        passOn(errno, "listing of a shared folder");
    // Device and inode reveal another folder at the same path; the two times reveal changed
    // contents.
    const FolderStamp stamp{info.st_dev,          info.st_ino,         info.st_mtim.tv_sec,
                            info.st_mtim.tv_nsec, info.st_ctim.tv_sec, info.st_ctim.tv_nsec};
    uint64_t generation = 0;
    {
        std::lock_guard lock(stateLock_);
        generation = state_.changes;
        const auto kept = state_.listings.find(path);
        if (kept != state_.listings.end()) {
            if (kept->second.stamp == stamp && kept->second.generation == generation) {
                kept->second.lastUse = ++state_.listingUses;
                return kept->second.names;
            }
            state_.listings.erase(kept);
        }
    }
    // The folder is read and sorted without the lock, so a large one does not hold up other
    // requests. The counter noted above is compared again before the names are kept.
    std::optional<std::vector<std::string>> listed = files_->listDirectory(fd);
    if (!listed)
        passOn(errno, "listing of a shared folder");
    // Names that are not UTF-8 cannot be named in a drive message: they are not served.
    auto names = std::make_shared<std::vector<std::string>>();
    names->reserve(listed->size());
    for (std::string& n : *listed)
        if (isValidUTF8(n))
            names->push_back(std::move(n));
    // Cursors are positions, so successive pages fit together only if each call sorts in the same
    // order.
    UnicodeText::sortInFileBrowserOrder(*names);

    std::lock_guard lock(stateLock_);
    if (state_.changes != generation)
        return names;  // a change went through meanwhile: serve these names, keep none
    // Makes room before inserting by dropping the listing used longest ago: of last uses 4, 9 and
    // 7, the one with 4 goes.
    if (state_.listings.size() >= keptListingLimit) {
        auto oldest = state_.listings.begin();
        for (auto it = state_.listings.begin(); it != state_.listings.end(); ++it)
            if (it->second.lastUse < oldest->second.lastUse)
                oldest = it;
        state_.listings.erase(oldest);
    }
    // Another thread may have stored a listing for this path while the lock was free; it is
    // replaced.
    state_.listings.insert_or_assign(path, KeptListing{stamp, generation, ++state_.listingUses, names});
    return names;
}

}  // namespace ferrovel
