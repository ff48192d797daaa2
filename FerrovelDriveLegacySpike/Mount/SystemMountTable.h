#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ferrovel {

// One mounted file system.
struct MountTableEntry {
    // The directory it is mounted on, as the kernel reports it.
    std::string mountPoint;
    // What is mounted; for a loopback export of this system "127.0.0.1:" and the export path.
    std::string source;
    // "nfs4", "ext4", "proc", ...
    std::string filesystemType;
    // The device of the mounted file system, "MAJOR:MINOR" (empty where the table does not say):
    // one file system's, however many mounts show it, and no other's while it is mounted.
    std::string device;

    bool operator==(const MountTableEntry&) const = default;
};

// Reads the table of mounted file systems.
class MountTableReading {
public:
    virtual ~MountTableReading() = default;
    // Every entry, in the system's order. Throws LegacyMountError::mountTableUnavailable.
    virtual std::vector<MountTableEntry> entries() const = 0;
};

// The kernel's table for this process, /proc/self/mountinfo, or a file of the same format.
class SystemMountTable final : public MountTableReading {
public:
    static constexpr const char* processMountInfo = "/proc/self/mountinfo";

    SystemMountTable();
    explicit SystemMountTable(std::filesystem::path mountInfo);

    std::vector<MountTableEntry> entries() const override;

    // The entries of mountinfo text: the device (field 3), the mount point (field 5) and, after the
    // " - " separator, the type and the source, with the kernel's octal escapes (\040 for a space) undone. Throws
    // mountTableUnavailable (EINVAL) for a line that is not of that form.
    static std::vector<MountTableEntry> parseMountInfo(std::string_view text);

private:
    std::filesystem::path mountInfo_;
};

// Two texts of the mount table or of paths are the same when they are canonically equivalent
// Unicode (no case folding); bytes that are not UTF-8 must match exactly.
bool sameMountText(std::string_view a, std::string_view b);

// The last piece of a mount source split at its first ":", empty pieces dropped ("127.0.0.1:/x"
// gives "/x", a source without ":" itself); empty when nothing is left.
std::string mountSourcePath(const std::string& source);

}  // namespace ferrovel
