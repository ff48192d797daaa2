#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelDriveLegacySpike/Mount/SystemMountTable.h"

namespace ferrovel {

// Whose drive is mounted at a mount point.
enum class DriveMountOwnership : uint8_t { ours, foreign, absent, unknown };

// What the probe looked for and what the table held, for a log line.
struct DriveMountDiagnostics {
    // The paths the probe looked for, sorted.
    std::vector<std::string> candidates;
    // Every mount point of the table, in table order; empty when the table cannot be read.
    std::vector<std::string> mountedOn;

    bool operator==(const DriveMountDiagnostics&) const = default;
};

// Asks whether the drive at a mount point is still the one this application mounted.
class DriveMountProbing {
public:
    virtual ~DriveMountProbing() = default;
    virtual DriveMountOwnership ownership(const std::filesystem::path& mountPoint,
                                          const std::string& expectedExportPath) const = 0;
    virtual DriveMountDiagnostics diagnostics(const std::filesystem::path& mountPoint) const = 0;
};

// The production probe: reads the mount table afresh on every call and never fails.
class SystemDriveMountProbe final : public DriveMountProbing {
public:
    using ParentResolver = std::function<std::optional<std::string>(const std::string& path)>;

    SystemDriveMountProbe(std::shared_ptr<const MountTableReading> mountTable,
                          ParentResolver resolveParentDirectory);

    // The C library's realpath of the path; none when it fails (a missing directory, say).
    static std::optional<std::string> realpath(const std::string& path);

    // ours when every entry mounted there comes from the expected export; foreign when another (or
    // any, with no export expected) is mounted there; absent when nothing is; unknown when the
    // table cannot be read.
    DriveMountOwnership ownership(const std::filesystem::path& mountPoint,
                                  const std::string& expectedExportPath) const override;
    DriveMountDiagnostics diagnostics(const std::filesystem::path& mountPoint) const override;

    // The mount point's path, and the same path below its parent's resolved form when that differs.
    std::vector<std::string> candidatePaths(const std::filesystem::path& mountPoint) const;

private:
    std::shared_ptr<const MountTableReading> mountTable_;
    ParentResolver resolveParentDirectory_;
};

}  // namespace ferrovel
