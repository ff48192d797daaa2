#include "FerrovelApp/Transfers/ReceiveDestination.h"

#include <sys/stat.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <system_error>

#include "FerrovelApp/Settings/FerrovelSettings.h"
#include "FerrovelCore/Support/UUID.h"
#include "platform/Foundation/PrivateFolder.h"

namespace ferrovel::ReceiveDestination {

std::filesystem::path resolvedFolder(const platform::DefaultsStore& defaults) {
    const std::filesystem::path folder(FerrovelSettings::transferDestinationPath(defaults));
    std::error_code error;
    // A folder made here is private to this user from the start (the bulk receiver also takes one of
    // the user's own that others may only read); its missing parents are made as usual.
    if (folder.has_parent_path())
        std::filesystem::create_directories(folder.parent_path(), error);
    if (!error && ::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        error = std::error_code(errno, std::generic_category());
    // An existing folder is no error; anything else in the way is, even when nothing had to be made.
    if (error || !std::filesystem::is_directory(folder))
        throw std::filesystem::filesystem_error(
            "cannot create the receive folder", folder,
            error ? error : std::make_error_code(std::errc::not_a_directory));
    return folder;
}

bool isTCCProtected(const std::filesystem::path& folder, const std::filesystem::path& home) {
    const std::string path = folder.lexically_normal().string();
    std::string base = home.lexically_normal().string();
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    for (const char* guarded : {"/Downloads", "/Desktop", "/Documents"}) {
        if (path.starts_with(base + guarded))
            return true;
    }
    return false;
}

bool isTCCProtected(const std::filesystem::path& folder) {
    try {
        return isTCCProtected(folder, platform::homeFolder());
    } catch (const std::exception&) {
        return false;  // no home folder: nothing lies inside it
    }
}

std::optional<std::string> filesAndFoldersSettingsURL() {
    return std::nullopt;
}

bool probeWritable(const std::filesystem::path& folder) {
    const std::filesystem::path probe = folder / (".ferrovel_probe_" + UUID::random().uuidString());
    // A new name each time: nothing that exists is opened, followed or truncated.
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    ::close(fd);
    ::unlink(probe.c_str());
    return true;
}

bool probeReadable(const std::filesystem::path& folder, platform::FileCalls& files) {
    const int fd = files.openAt(AT_FDCWD, folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0)
        return false;
    struct stat info {};
    const bool readable =
        files.fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) && files.listDirectory(fd).has_value();
    files.close(fd);
    return readable;
}

}  // namespace ferrovel::ReceiveDestination
