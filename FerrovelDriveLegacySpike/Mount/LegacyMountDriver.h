#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "FerrovelDriveLegacySpike/Mount/FerrovelMountSweepLock.h"
#include "FerrovelDriveLegacySpike/Mount/LegacyMountConfiguration.h"
#include "FerrovelDriveLegacySpike/Mount/SubprocessRunner.h"
#include "FerrovelDriveLegacySpike/Mount/SystemMountTable.h"

namespace ferrovel {

// Mounts the loopback NFS export at a chosen directory with the system tools, unmounts it, recovers
// mounts left behind by earlier runs and cleans up after the automounter. Operations run on the
// caller's thread and take a stop token; the driver holds no open files, processes or mounts
// between them. Its only changing state is the list of texts kept out of its log lines.
class LegacyMountDriver {
public:
    using Duration = std::chrono::nanoseconds;
    // Receives every line the driver emits; callable from any thread, never calls back in.
    using Log = std::function<void(const std::string& line)>;

    // The system tools, as the product's own system names them (the platform maps them).
    static constexpr const char* mountNFS = "/sbin/mount_nfs";
    static constexpr const char* umount = "/sbin/umount";
    static constexpr const char* mdutil = "/usr/bin/mdutil";
    static constexpr const char* stat = "/usr/bin/stat";

    static constexpr Duration defaultRecoveryUnmountTimeout = std::chrono::seconds(20);
    static constexpr Duration responsivenessProbeTimeout = std::chrono::seconds(5);
    static constexpr Duration spotlightTimeout = std::chrono::seconds(15);

    // The file that marks a mount-point directory as one the driver prepared, and its content.
    static constexpr const char* mountPointMarkerName = ".ferrovel-spike-mount-point";
    static constexpr const char* mountPointMarkerContent = "ferrovel drive legacy spike mount point\n";
    // A directory holding only these counts as empty.
    static bool isIgnorableEntry(const std::string& name);

    static constexpr const char* logPrefix = "ferrovel-drive-legacy-spike: ";
    static constexpr size_t logMessageCharacters = 400;

    LegacyMountDriver(std::shared_ptr<ProcessRunning> runner,
                      std::shared_ptr<const MountTableReading> mountTable,
                      std::vector<std::filesystem::path> allowedRoots, Duration probeTimeout,
                      Duration recoveryUnmountTimeout,
                      std::shared_ptr<FerrovelMountSweepAuthorizing> sweepAuthority, Log log);
    // Waits for the tool runs that outlived their limits (they have been told to stop).
    ~LegacyMountDriver();
    LegacyMountDriver(const LegacyMountDriver&) = delete;
    LegacyMountDriver& operator=(const LegacyMountDriver&) = delete;

    // The log the developer command line uses: the line and a line feed on standard error.
    static Log standardErrorLog();
    // The log the application uses: each line to the debug trace under "drive".
    static Log debugTraceLog();

    // The mount_nfs arguments (without the program) for a configuration and the checked mount
    // point path; checks nothing itself.
    static std::vector<std::string> mountNFSArguments(const LegacyMountConfiguration& configuration,
                                                      const std::string& mountPointPath);

    const std::vector<std::filesystem::path>& allowedRoots() const { return allowedRoots_; }
    Duration probeTimeout() const { return probeTimeout_; }
    Duration recoveryUnmountTimeout() const { return recoveryUnmountTimeout_; }

    // --- Steps the operations share ---

    // Writes one line: the message with every registered redaction replaced by "<redacted>", cut
    // to 400 user-perceived characters, after the prefix.
    void logLine(const std::string& message);
    // Keeps the export path and each secret-looking component of it (32 or more lower-case hex
    // digits) out of later log lines.
    void registerRedactions(const std::string& exportPath);
    // The same for the export of every loopback mount the table shows at the path; a table that
    // cannot be read changes nothing.
    void registerRedactionsForMountAt(const std::string& path);
    std::vector<std::string> redactions() const;

    // The mount point's path, standardized, when it lies strictly below an allowed root both as
    // written and with its parent's symbolic links resolved. Throws mountPointNotAbsolute,
    // mountPointUnusable (a NUL or line feed) or mountPointOutsideAllowedRoots.
    std::string validatedMountPointPath(const std::filesystem::path& mountPoint) const;
    // True when anything is mounted at the path or its canonical form. Throws mountTableUnavailable.
    bool isMountedPath(const std::string& path) const;

    // The path with its parent resolved by realpath (kept as written when that fails); the last
    // component itself is not resolved.
    static std::string canonicalMountPointPath(const std::string& path);
    // True when both the path and its canonical form lie strictly below a form of the root (as
    // written, or resolved).
    static bool isInsideAllowedRoot(const std::filesystem::path& root, const std::string& path,
                                    const std::string& canonicalPath);
    // Throws invalidExportPath unless the path is "/ferrovel/<lower-case hex>/<volume name>".
    static void validateExportPath(const std::string& exportPath);
    // Writes the marker into the mount-point directory: a fresh regular file of one link, mode 0600.
    // Throws mountPointUnusable("the mount point marker could not be written").
    static void writeMountPointMarker(const std::string& mountPointPath);
    // A tool's output on one line: error text, then output text, split at line breaks, trimmed,
    // joined with "; "; "(no output)" when nothing is left.
    static std::string outputSummary(const SubprocessResult& result);

    // Runs a tool under a time limit. Returns its result whatever its status; throws what the runner
    // throws (commandUnavailable), or commandTimedOut(label, timeout) once the limit passes, when
    // the program is told to stop and the call returns without waiting for it. A stop request ends
    // the program and returns the ended program's result.
    SubprocessResult run(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                         Duration timeout, const std::string& label, std::stop_token stop);

private:
    struct RunRelay;
    struct Worker {
        std::thread thread;
        std::shared_ptr<RunRelay> relay;
    };
    void joinFinishedWorkers();

    std::shared_ptr<ProcessRunning> runner_;
    std::shared_ptr<const MountTableReading> mountTable_;
    std::vector<std::filesystem::path> allowedRoots_;
    Duration probeTimeout_;
    Duration recoveryUnmountTimeout_;
    std::shared_ptr<FerrovelMountSweepAuthorizing> sweepAuthority_;
    Log log_;

    mutable std::mutex redactionsLock_;
    std::vector<std::string> redactions_;

    std::mutex workersLock_;
    std::list<Worker> workers_;
};

}  // namespace ferrovel
