#pragma once
// What the volume's mount bridge asks of the mount driver: mount and unmount the loopback export,
// ask the mount table, remove the prepared mount-point directory and sweep exports left behind. The
// live form forwards to the system's mount driver; tests script each answer.

#include <chrono>
#include <filesystem>
#include <memory>
#include <stop_token>

#include "FerrovelDriveLegacySpike/Mount/LegacyMountConfiguration.h"
#include "FerrovelDriveLegacySpike/Mount/LegacyMountDriver.h"

namespace ferrovel {

class DriveMountDriving {
public:
    using Duration = std::chrono::nanoseconds;
    virtual ~DriveMountDriving() = default;

    // Each throws what the driver throws (LegacyMountError, LegacyMountCancelled, ...).
    virtual void mount(const LegacyMountConfiguration& configuration, Duration timeout,
                       std::stop_token stop) = 0;
    virtual void unmount(const std::filesystem::path& mountPoint, bool force, Duration timeout,
                         std::stop_token stop) = 0;
    virtual bool isMounted(const std::filesystem::path& mountPoint) = 0;
    virtual void removeMountPointDirectory(const std::filesystem::path& mountPoint) = 0;
    virtual void sweepFerrovelLoopbackExports(const FerrovelExportSweepScope& scope, Duration timeout,
                                              std::stop_token stop) = 0;
    virtual bool recoverOrphanedFerrovelExports(Duration timeout, std::stop_token stop) = 0;
};

// The system's mount driver.
class LegacyDriveMountDriving final : public DriveMountDriving {
public:
    explicit LegacyDriveMountDriving(std::shared_ptr<LegacyMountDriver> driver)
        : driver_(std::move(driver)) {}

    void mount(const LegacyMountConfiguration& configuration, Duration timeout,
               std::stop_token stop) override {
        driver_->mount(configuration, timeout, std::move(stop));
    }
    void unmount(const std::filesystem::path& mountPoint, bool force, Duration timeout,
                 std::stop_token stop) override {
        driver_->unmount(mountPoint, force, timeout, std::move(stop));
    }
    bool isMounted(const std::filesystem::path& mountPoint) override {
        return driver_->isMounted(mountPoint);
    }
    void removeMountPointDirectory(const std::filesystem::path& mountPoint) override {
        driver_->removeMountPointDirectory(mountPoint);
    }
    void sweepFerrovelLoopbackExports(const FerrovelExportSweepScope& scope, Duration timeout,
                                      std::stop_token stop) override {
        driver_->sweepFerrovelLoopbackExports(scope, timeout, std::move(stop));
    }
    bool recoverOrphanedFerrovelExports(Duration timeout, std::stop_token stop) override {
        return driver_->recoverOrphanedFerrovelExports(timeout, std::move(stop));
    }

private:
    const std::shared_ptr<LegacyMountDriver> driver_;
};

}  // namespace ferrovel
