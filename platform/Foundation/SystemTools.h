#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ferrovel::platform {

// What a system tool's command line becomes on this system. Code above the platform names the tools
// it runs as the product's own system has them (/sbin/mount_nfs, /sbin/umount, /usr/bin/stat,
// /usr/bin/mdutil, /usr/bin/log); the live process runner applies this table before it starts anything.
struct SystemToolTranslation {
    // The command to run instead; none when the tool has no counterpart here.
    std::optional<std::vector<std::string>> argv;
    // Why not, when argv is none.
    std::string unavailableReason;
    // The folder the command must run in, when its arguments are relative to one.
    std::optional<std::filesystem::path> workingDirectory;
    // What the command reads on its standard input in place of what the caller gave: an argument
    // that must not show in the process list.
    std::optional<std::string> standardInput;
};

// How the table is set for this process. Only the composition root sets anything here.
struct SystemToolTable {
    // For testing only: the program run in place of this system's NFS mount tool, with the same
    // arguments (an absolute path; the tests' stand-in, on a machine without a kernel NFS client).
    std::optional<std::filesystem::path> mountTool;
    // The drive's own FUSE mount tool (ferrovel-drive-mount, an NFS client of the loopback server that
    // a normal user mounts with fusermount3): run for the NFS mount tool unless kernelNFSMount, and
    // for umount (it unmounts a kernel mount with umount). None: mount.nfs4 and umount.
    std::optional<std::filesystem::path> driveMountProgram;
    // The kernel's NFS client mounts the drive: this process is root and the kernel has an NFSv4
    // client (kernelNFSMountUsable).
    bool kernelNFSMount = false;
};

// True when this process is root, mount.nfs4 is installed and the kernel lists an NFSv4 client.
bool kernelNFSMountUsable();

// Why the drive's FUSE mount tool cannot mount for this user, in one line; none when it can: the
// FUSE device is missing or not open to this user, fusermount3 or the program itself is missing.
// `fuseDevice` is /dev/fuse but for tests.
std::optional<std::string> driveFUSEMountUnavailableReason(const std::filesystem::path& program,
                                                           const std::filesystem::path& fuseDevice = "/dev/fuse");

// A program the table does not know runs as it stands.
SystemToolTranslation translateSystemTool(const std::vector<std::string>& argv,
                                          const SystemToolTable& table = {});

}  // namespace ferrovel::platform
