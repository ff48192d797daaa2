#pragma once
// The capacity that drive stores without one of their own report: the size of the volume that holds
// the root folder, never below 64 GiB, and no writes.

#include <cstdint>
#include <optional>

#include "FerrovelDriveMountKit/Store/DriveStoreTypes.h"
#include "platform/Foundation/FileCalls.h"

namespace ferrovel {

// The least total size reported: 64 GiB.
inline constexpr uint64_t minimumDefaultCapacityBytes = 68'719'476'736;

// The capacity built from the volume's total size (none when it could not be read): total and free
// bytes the larger of that size and 64 GiB, 1,000,000 files, 1 MiB reads and maximumWriteBytes 0.
DriveCapacity driveCapacityForVolume(std::optional<uint64_t> volumeTotalBytes);
// The total size (blocks times fragment size) of the volume holding `path`; none when it cannot be read.
std::optional<uint64_t> volumeTotalBytes(platform::FileCalls& files, const char* path);
// The capacity of the volume holding "/", read once for the process on first use; thread-safe.
const DriveCapacity& defaultDriveCapacity();

}  // namespace ferrovel
