/*
 * Turns the size of a mounted volume into a capacity that allows no writes. On first use
 * defaultDriveCapacity measures the volume of "/", builds the capacity from that size or from its
 * absence, and hands the stored result to later callers.
 */
#include "FerrovelDrive/Client/DefaultDriveCapacity.h"

#include <fcntl.h>
#include <sys/statvfs.h>

#include <limits>

#include "FerrovelCore/Drive/DriveWire.h"

namespace ferrovel {

DriveCapacity driveCapacityForVolume(std::optional<uint64_t> volumeTotalBytes) {
    const uint64_t total = volumeTotalBytes && *volumeTotalBytes > minimumDefaultCapacityBytes
                               ? *volumeTotalBytes
                               : minimumDefaultCapacityBytes;
    return DriveCapacity{
        total, total, 1'000'000, 1'000'000, static_cast<uint32_t>(DriveWireLimits::maximumReadBytes), 0};
}

std::optional<uint64_t> volumeTotalBytes(platform::FileCalls& files, const char* path) {
    const int fd = files.openAt(AT_FDCWD, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0)
        return std::nullopt;
    struct statvfs info {};
    const bool read = files.fstatvfs(fd, &info) == 0;
    files.close(fd);
    // A zero fragment size counts as unreadable, which also keeps the division below from dividing
    // by zero.
    if (!read || info.f_frsize == 0)
        return std::nullopt;
    const uint64_t blocks = info.f_blocks;
    const uint64_t blockBytes = info.f_frsize;
    // Dividing first detects overflow without causing it: a product past 64 bits is reported as
    // the largest uint64_t instead of wrapping to a small size.
    if (blocks > std::numeric_limits<uint64_t>::max() / blockBytes)
        return std::numeric_limits<uint64_t>::max();
    return blocks * blockBytes;
}

const DriveCapacity& defaultDriveCapacity() {
    // A value read once from the system, not a live object: the calls are made on first use only.
    static const DriveCapacity capacity = [] {
        platform::PosixFileCalls files;
        return driveCapacityForVolume(volumeTotalBytes(files, "/"));
    }();
    return capacity;
}

}  // namespace ferrovel
