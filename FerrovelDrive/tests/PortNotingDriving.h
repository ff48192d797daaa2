// A mount driver in front of another, noting the port each mount was asked to reach.
#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <utility>

#include "FerrovelDrive/Volume/DriveMountDriving.h"

namespace ferrovel::drivetest {

// Passes each call on to the inner driver with the same arguments and lets its results and
// exceptions through, so it can stand wherever the inner driver would.
class PortNotingDriving final : public DriveMountDriving {
public:
    // The inner driver must not be null, as the methods call through it unchecked.
    explicit PortNotingDriving(std::shared_ptr<DriveMountDriving> inner) : inner_(std::move(inner)) {}
    // Stays 0 until the first mount, and a later mount overwrites it. Atomic, so a test may read
    // it while another thread mounts.
    std::atomic<uint16_t> port{0};

    void mount(const LegacyMountConfiguration& configuration, Duration timeout, std::stop_token stop) override {
        // Noted before the inner mount starts, so the port can be read even when that mount blocks
        // or throws.
        port = configuration.nfsPort;
        inner_->mount(configuration, timeout, std::move(stop));
    }
    void unmount(const std::filesystem::path& path, bool force, Duration timeout, std::stop_token stop) override {
        inner_->unmount(path, force, timeout, std::move(stop));
    }
    bool isMounted(const std::filesystem::path& path) override { return inner_->isMounted(path); }
    void removeMountPointDirectory(const std::filesystem::path& path) override {
        inner_->removeMountPointDirectory(path);
    }
    void sweepFerrovelLoopbackExports(const FerrovelExportSweepScope& scope, Duration timeout,
                                      std::stop_token stop) override {
        inner_->sweepFerrovelLoopbackExports(scope, timeout, std::move(stop));
    }
    bool recoverOrphanedFerrovelExports(Duration timeout, std::stop_token stop) override {
        return inner_->recoverOrphanedFerrovelExports(timeout, std::move(stop));
    }

private:
    const std::shared_ptr<DriveMountDriving> inner_;
};

}  // namespace ferrovel::drivetest
