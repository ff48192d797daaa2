#include "FerrovelDrive/Serving/LocalFolderPathResolver.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string_view>

#include "FerrovelDrive/Serving/DriveName.h"
#include "FerrovelDrive/Serving/HostErrno.h"

namespace ferrovel {

int LocalFolderPathResolver::openDirectory(const std::vector<std::string>& components) const {
    int current = files->fcntl(rootFD, F_DUPFD_CLOEXEC, 0);
    if (current < 0)
        throw tracedStoreError(errno);
    for (const std::string& component : components) {
        try {
            drive::DriveName::validateStructure(component);
        } catch (...) {
            files->close(current);
            throw;
        }
        const int next =
            files->openAt(current, component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
        int error = errno;
        if (next < 0 && error == ENOTDIR) {
            // A symbolic link to a directory may fail either way: it is a link, not a directory here.
            struct stat info {};
            if (files->fstatAt(current, component.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(info.st_mode))
                error = ELOOP;
        }
        files->close(current);
        if (next < 0)
            throw tracedStoreError(error);
        current = next;
    }
    return current;
}

std::string descriptorPath(platform::FileCalls& files, int fd) {
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    std::string buffer(4096, '\0');
    const ssize_t length = files.readLink(link.c_str(), buffer.data(), buffer.size());
    if (length < 0)
        throw tracedStoreError(errno);
    // readlink cuts a longer path silently: a full buffer may be a cut one.
    if (static_cast<size_t>(length) >= buffer.size())
        throw tracedStoreError(ENAMETOOLONG);
    buffer.resize(static_cast<size_t>(length));
    // The kernel marks a vanished item by a suffix; an item that merely has such a name still has links.
    constexpr std::string_view deleted = " (deleted)";
    if (buffer.size() >= deleted.size() &&
        buffer.compare(buffer.size() - deleted.size(), deleted.size(), deleted) == 0) {
        struct stat info {};
        if (files.fstat(fd, &info) != 0)
            throw tracedStoreError(errno);
        if (info.st_nlink == 0)
            throw tracedStoreError(ENOENT);
    }
    return buffer;
}

}  // namespace ferrovel
