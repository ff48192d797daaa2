#include "ferrovel-drive-mount/DriveFilesystem.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

namespace ferrovel::drivemount {

namespace {

NFS4DriveClient& client() {
    return *static_cast<DriveFilesystemContext*>(fuse_get_context()->private_data)->client;
}
const DriveFilesystemContext& context() {
    return *static_cast<DriveFilesystemContext*>(fuse_get_context()->private_data);
}

// Runs one call, its errors as the negative errno FUSE answers with.
template <class Body>
int answering(Body&& body) {
    try {
        return body();
    } catch (const std::system_error& error) {
        const int code = error.code().value();
        return -(code > 0 ? code : EIO);
    } catch (const std::bad_alloc&) {
        return -ENOMEM;
    } catch (const std::exception&) {
        return -EIO;
    }
}

NFS4OpenFile& openFile(const fuse_file_info* info) {
    return *reinterpret_cast<NFS4OpenFile*>(info->fh);
}

int refuseWhenReadOnly() {
    return context().readOnly ? -EROFS : 0;
}

void* initialise(fuse_conn_info* connection, fuse_config* config) {
    const auto& c = context();
    config->use_ino = 1;
    config->hard_remove = 1;  // a removed open file leaves no hidden copy behind on the share
    config->attr_timeout = c.fileAttributesSeconds;
    config->entry_timeout = c.folderAttributesSeconds;
    // A name found missing stays missing for the folder time, as a folder's kept entries do: a file
    // manager looks for the trash folders at the drive's root once for every file it shows.
    config->negative_timeout = c.folderAttributesSeconds;
    config->kernel_cache = 0;
    connection->max_write = c.writeBytes;
    connection->max_read = c.readBytes;
    connection->max_readahead = c.readBytes;
    return fuse_get_context()->private_data;
}

int getAttributes(const char* path, struct stat* st, fuse_file_info* info) {
    return answering([&] {
        // An open file by its handle: no walk to it (a new file is asked for right after its create).
        *st = info && info->fh ? client().attributes(openFile(info)) : client().attributes(path);
        return 0;
    });
}

int listDirectory(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*,
                  fuse_readdir_flags) {
    return answering([&] {
        const auto entries = client().list(path);
        fill(buffer, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
        fill(buffer, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
        for (const auto& entry : entries)
            if (fill(buffer, entry.name.c_str(), &entry.attributes, 0, FUSE_FILL_DIR_PLUS) != 0)
                break;
        return 0;
    });
}

int openPath(const char* path, fuse_file_info* info, bool create) {
    const int access = info->flags & O_ACCMODE;
    const bool writes = access != O_RDONLY || create;
    if (writes && context().readOnly)
        return -EROFS;
    return answering([&] {
        auto file = std::make_unique<NFS4OpenFile>(
            client().open(path, access != O_WRONLY, writes, create, create && (info->flags & O_EXCL) != 0));
        info->fh = reinterpret_cast<uint64_t>(file.release());
        return 0;
    });
}

int openExisting(const char* path, fuse_file_info* info) {
    return openPath(path, info, false);
}

int createFile(const char* path, mode_t, fuse_file_info* info) {
    return openPath(path, info, true);
}

int release(const char*, fuse_file_info* info) {
    std::unique_ptr<NFS4OpenFile> file(&openFile(info));
    return answering([&] {
        client().close(*file);
        return 0;
    });
}

int readFile(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* info) {
    if (offset < 0)
        return -EINVAL;
    return answering([&] {
        return static_cast<int>(client().read(openFile(info), static_cast<uint64_t>(offset),
                                              std::span(reinterpret_cast<uint8_t*>(buffer), size)));
    });
}

int writeFile(const char*, const char* buffer, size_t size, off_t offset, fuse_file_info* info) {
    if (offset < 0)
        return -EINVAL;
    return answering([&] {
        client().write(openFile(info), static_cast<uint64_t>(offset),
                       ByteView(reinterpret_cast<const uint8_t*>(buffer), size));
        return static_cast<int>(size);
    });
}

// Each close of the file: what its writes left to report goes to the closing program.
int flushFile(const char*, fuse_file_info* info) {
    return answering([&] {
        client().settle(openFile(info));
        return 0;
    });
}

int synchronise(const char*, int, fuse_file_info* info) {
    return answering([&] {
        client().commit(openFile(info));
        return 0;
    });
}

int makeDirectory(const char* path, mode_t) {
    if (const int refused = refuseWhenReadOnly())
        return refused;
    return answering([&] {
        client().makeDirectory(path);
        return 0;
    });
}

int removeEntry(const char* path) {
    if (const int refused = refuseWhenReadOnly())
        return refused;
    return answering([&] {
        client().remove(path);
        return 0;
    });
}

int renameEntry(const char* from, const char* to, unsigned int flags) {
    if (const int refused = refuseWhenReadOnly())
        return refused;
    // Neither an exchange nor "only if the target is missing" can be asked of one RENAME.
    if (flags != 0)
        return -EINVAL;
    return answering([&] {
        client().rename(from, to);
        return 0;
    });
}

int truncateFile(const char* path, off_t size, fuse_file_info*) {
    if (const int refused = refuseWhenReadOnly())
        return refused;
    if (size < 0)
        return -EINVAL;
    return answering([&] {
        client().setSize(path, static_cast<uint64_t>(size));
        return 0;
    });
}

int setTimes(const char* path, const timespec times[2], fuse_file_info*) {
    if (const int refused = refuseWhenReadOnly())
        return refused;
    return answering([&] {
        std::optional<timespec> access;
        std::optional<timespec> modification;
        const timespec now{0, UTIME_NOW};
        if (!times) {
            access = modification = now;
        } else {
            if (times[0].tv_nsec != UTIME_OMIT)
                access = times[0];
            if (times[1].tv_nsec != UTIME_OMIT)
                modification = times[1];
        }
        client().setTimes(path, access, modification);
        return 0;
    });
}

// The store keeps no permission bits: a change of mode is taken, as the server takes it.
int changeMode(const char* path, mode_t, fuse_file_info*) {
    if (const int refused = refuseWhenReadOnly())
        return refused;
    return answering([&] {
        client().attributes(path);
        return 0;
    });
}

// The store keeps no owners: the file's own owner and group (or -1, no change) are taken as they are,
// so that a program restoring ownership (an archiver as root) goes on; any other owner is refused.
int changeOwner(const char* path, uid_t owner, gid_t group, fuse_file_info* info) {
    if (const int refused = refuseWhenReadOnly())
        return refused;
    return answering([&] {
        const struct stat st =
            info && info->fh ? client().attributes(openFile(info)) : client().attributes(path);
        const bool sameOwner = owner == static_cast<uid_t>(-1) || owner == st.st_uid;
        const bool sameGroup = group == static_cast<gid_t>(-1) || group == st.st_gid;
        return sameOwner && sameGroup ? 0 : -EPERM;
    });
}

int statistics(const char*, struct statvfs* st) {
    return answering([&] {
        *st = client().fileSystemStatistics();
        return 0;
    });
}

}  // namespace

fuse_operations driveFilesystemOperations() {
    fuse_operations operations{};
    operations.init = initialise;
    operations.getattr = getAttributes;
    operations.readdir = listDirectory;
    operations.open = openExisting;
    operations.create = createFile;
    operations.release = release;
    operations.read = readFile;
    operations.write = writeFile;
    operations.flush = flushFile;
    operations.fsync = synchronise;
    operations.mkdir = makeDirectory;
    operations.unlink = removeEntry;
    operations.rmdir = removeEntry;
    operations.rename = renameEntry;
    operations.truncate = truncateFile;
    operations.utimens = setTimes;
    operations.chmod = changeMode;
    operations.chown = changeOwner;
    operations.statfs = statistics;
    return operations;
}

}  // namespace ferrovel::drivemount
