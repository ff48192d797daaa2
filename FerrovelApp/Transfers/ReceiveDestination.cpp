#include "FerrovelApp/Transfers/ReceiveDestination.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "FerrovelApp/Settings/FerrovelSettings.h"

namespace ferrovel::ReceiveDestination {

std::filesystem::path resolvedFolder(const platform::DefaultsStore& defaults) {
    const std::filesystem::path folder(FerrovelSettings::transferDestinationPath(defaults));
    std::error_code error;
    // The bulk receiver takes only a folder private to this user, so the folder itself is made 0700
    // from the start; its missing parents are made as usual.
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

}  // namespace ferrovel::ReceiveDestination
