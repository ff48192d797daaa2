#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "FerrovelApp/QuickShare/DriveMountSupervisor.h"

namespace ferrovel {

// The result of a drive mount or unmount request, and of the drive's supervision.
struct QuickShareMountOutcome {
    enum class Kind : uint8_t { mounted, failed, mounting, unmounted, cancelled };
    Kind kind = Kind::unmounted;
    std::filesystem::path mountPoint;  // mounted only
    std::string message;               // failed only: a message for the user
    // failed only: why the drive cannot mount on this system at all (no FUSE device, the mount tool
    // missing), in one line; empty when the attempt itself failed.
    std::string reason;

    static QuickShareMountOutcome mounted(std::filesystem::path mountPoint) {
        return {Kind::mounted, std::move(mountPoint), {}, {}};
    }
    static QuickShareMountOutcome failed(std::string message, std::string reason = {}) {
        return {Kind::failed, {}, std::move(message), std::move(reason)};
    }
    static QuickShareMountOutcome mounting() { return {Kind::mounting, {}, {}, {}}; }
    static QuickShareMountOutcome unmounted() { return {Kind::unmounted, {}, {}, {}}; }
    static QuickShareMountOutcome cancelled() { return {Kind::cancelled, {}, {}, {}}; }

    // What the controller hears of a supervision event; none for a failed remount attempt.
    static std::optional<QuickShareMountOutcome> fromSupervisionEvent(const DriveMountSupervisionEvent& event,
                                                                      const std::filesystem::path& mountPoint);

    bool operator==(const QuickShareMountOutcome&) const = default;
};

}  // namespace ferrovel
