#include "FerrovelApp/Transfers/ReceiveDestination.h"

#include <system_error>

#include "FerrovelApp/Settings/FerrovelSettings.h"

namespace ferrovel::ReceiveDestination {

std::filesystem::path resolvedFolder(const platform::DefaultsStore& defaults) {
    const std::filesystem::path folder(FerrovelSettings::transferDestinationPath(defaults));
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    // An existing folder is no error; anything else in the way is, even when nothing had to be made.
    if (error || !std::filesystem::is_directory(folder))
        throw std::filesystem::filesystem_error(
            "cannot create the receive folder", folder,
            error ? error : std::make_error_code(std::errc::not_a_directory));
    return folder;
}

}  // namespace ferrovel::ReceiveDestination
