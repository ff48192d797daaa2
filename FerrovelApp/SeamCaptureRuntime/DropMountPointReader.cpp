#include "FerrovelApp/SeamCaptureRuntime/DropMountPointReader.h"

#include "FerrovelDrive/Volume/IncomingDropMount.h"

namespace ferrovel {

std::optional<std::filesystem::path> IncomingDropMountPointReader::dropMountPoint() const {
    if (!mount_)
        return std::nullopt;
    auto point = mount_->mountPoint();
    if (!point)
        return std::nullopt;
    return std::filesystem::path(*point);
}

}  // namespace ferrovel
