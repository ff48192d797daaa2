#pragma once
#include <filesystem>
#include <memory>
#include <optional>

#include "FerrovelApp/SeamCaptureRuntime/DirectFileProbe.h"

namespace ferrovel {

class IncomingDropMount;

// The drive's incoming-drop mount read through the interface; with no mount (no drive installed)
// there is never a mount point. Any thread.
class IncomingDropMountPointReader final : public DropMountPointReading {
public:
    explicit IncomingDropMountPointReader(std::shared_ptr<const IncomingDropMount> mount)
        : mount_(std::move(mount)) {}
    std::optional<std::filesystem::path> dropMountPoint() const override;

private:
    const std::shared_ptr<const IncomingDropMount> mount_;
};

}  // namespace ferrovel
