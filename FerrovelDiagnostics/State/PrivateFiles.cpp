#include "FerrovelDiagnostics/State/PrivateFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

namespace ferrovel {

namespace {

// Sets mode on what the path names when it is of the wanted type, without following a final link.
void setModeNoFollow(const std::filesystem::path& path, int openFlags, mode_t type, mode_t mode) {
    const int fd = ::open(path.c_str(), openFlags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && (st.st_mode & S_IFMT) == type)
        (void)::fchmod(fd, mode);
    ::close(fd);
}

}  // namespace

void preparePrivateDirectory(const std::filesystem::path& folder) {
    if (folder.empty())
        return;
    // Each missing component is made 0700 whatever the umask, the parents as well as the folder.
    std::filesystem::path partial;
    for (const auto& component : folder.lexically_normal()) {
        partial /= component;
        if (component.empty() || component == partial.root_path())
            continue;
        if (::mkdir(partial.c_str(), 0700) == 0)
            (void)::chmod(partial.c_str(), 0700);
    }
    setModeNoFollow(folder, O_RDONLY | O_DIRECTORY, S_IFDIR, 0700);
}

void restrictToOwner(const std::filesystem::path& file) {
    setModeNoFollow(file, O_RDONLY, S_IFREG, 0600);
}

}  // namespace ferrovel
