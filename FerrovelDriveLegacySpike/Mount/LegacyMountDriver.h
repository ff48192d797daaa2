#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "FerrovelDriveLegacySpike/Mount/FerrovelMountSweepLock.h"
#include "FerrovelDriveLegacySpike/Mount/LegacyMountConfiguration.h"
#include "FerrovelDriveLegacySpike/Mount/SubprocessRunner.h"
#include "FerrovelDriveLegacySpike/Mount/SystemMountTable.h"

namespace ferrovel {

// What the indexing service says of a volume.
struct SpotlightIndexingState {
    enum class Kind : uint8_t { unknown, enabled, disabled };
    Kind kind = Kind::unknown;
    // For unknown: what the tool said, on one line.
    std::string detail;

    bool operator==(const SpotlightIndexingState&) const = default;
    static SpotlightIndexingState unknown(std::string detail) { return {Kind::unknown, std::move(detail)}; }
    static SpotlightIndexingState enabled() { return {Kind::enabled, {}}; }
    static SpotlightIndexingState disabled() { return {Kind::disabled, {}}; }
};

// Which of this system's own loopback exports a sweep takes away.
struct FerrovelExportSweepScope {
    enum class Kind : uint8_t {
        // The automounter's entries and own entries at or below the path: a mount that holds the
        // sweep authority.
        automountsAndOwnMountPoint,
        // Every own entry but those mounted exactly at the path, when one is given.
        everyExport,
        // Only the automounter's entries.
        automounts,
    };
    Kind kind = Kind::automounts;
    std::optional<std::string> path;

    bool operator==(const FerrovelExportSweepScope&) const = default;
    static FerrovelExportSweepScope automountsAndOwnMountPoint(std::string path) {
        return {Kind::automountsAndOwnMountPoint, std::move(path)};
    }
    static FerrovelExportSweepScope everyExport(std::optional<std::string> preserving) {
        return {Kind::everyExport, std::move(preserving)};
    }
    static FerrovelExportSweepScope automounts() { return {Kind::automounts, std::nullopt}; }
};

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

    // --- Operations ---

    // Mounts the export at the configuration's mount point: clears away exports of earlier runs in
    // the way, prepares and marks the directory, runs mount_nfs (once more after status 16 with
    // nothing mounted, on a rebuilt directory), checks the table, switches indexing off and sweeps
    // the automounter's entries. Any failure after the directory was prepared unmounts what appeared
    // and puts the directory back as it was found.
    void mount(const LegacyMountConfiguration& configuration, Duration timeout, std::stop_token stop);

    // Unmounts with umount (forced: -f) and checks that the table no longer lists the path.
    void unmount(const std::filesystem::path& mountPoint, bool force, Duration timeout, std::stop_token stop);
    // True when anything is mounted at the path or its canonical form.
    bool isMounted(const std::filesystem::path& mountPoint);
    // Before a mount: reuses an answering mount, forces away one that does not answer, accepts a
    // missing or empty directory; refuses a link, a file or a directory with anything in it.
    void recoverStaleMount(const std::filesystem::path& mountPoint, std::stop_token stop);

    // Removes a mount-point directory the driver prepared (it holds the marker) and that holds
    // nothing else.
    void removeMountPointDirectory(const std::filesystem::path& mountPoint);
    // Asks the indexing service to leave the volume alone and reports its state.
    SpotlightIndexingState disableSpotlightIndexing(const std::string& path, std::stop_token stop);
    static SpotlightIndexingState spotlightIndexingState(const std::string& statusText);

    // Unmounts the own loopback exports the scope selects (plainly, then forced), then removes
    // stale aliases in the allowed roots.
    void sweepFerrovelLoopbackExports(const FerrovelExportSweepScope& scope, Duration timeout,
                                      std::stop_token stop);
    // Sweeps every own export when this process holds the sweep authority; false when it does not.
    bool recoverOrphanedFerrovelExports(Duration timeout, std::stop_token stop);

    // A name of exactly 32 lower-case hexadecimal digits: an export's secret.
    static bool isFerrovelExportSecretDirectoryName(const std::string& name);
    // "127.0.0.1:/ferrovel/<secret>..." sources.
    static bool isFerrovelLoopbackNFSSource(const std::string& source);
    // The export path as the drive's FUSE mount lists it in the mount table, which every user
    // reads: the secret replaced by a digest of it (32 hex digits too), so a listed mount is known
    // as ours without showing what opens it. Any other path is listed as it is.
    static std::string listedExportPath(const std::string& exportPath);
    // The own loopback NFS entries, longest mount point first (table order among equals).
    static std::vector<MountTableEntry> ferrovelLoopbackNFSEntries(
        const std::vector<MountTableEntry>& entries);
    // Those of them the automounter made under /net/127.0.0.1/ferrovel/.
    static std::vector<MountTableEntry> netAutomountFerrovelLoopbackEntries(
        const std::vector<MountTableEntry>& entries);
    static std::vector<MountTableEntry> ferrovelLoopbackNFSEntriesToUnmount(
        const std::vector<MountTableEntry>& entries, const FerrovelExportSweepScope& scope);
    // The export-alias names in a directory, sorted; empty when it cannot be listed.
    static std::vector<std::string> staleHomeDirectoryExportAliasNames(const std::string& directory);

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
    // What preparing the mount point found and changed, so a failure can undo it.
    struct PreparedMountPoint {
        bool createdByThisMount = false;
        std::optional<unsigned> permissionsBefore;
    };
    enum class Rebuild { rebuilt, notRebuilt };

    void performUnmount(const std::string& path, bool force, Duration timeout, std::stop_token stop);
    bool mountIsAnswering(const std::string& path, std::stop_token stop);
    void unmountFerrovelLoopbackExports(const FerrovelExportSweepScope& scope, Duration timeout,
                                        std::stop_token stop);
    void removeStaleExportAliases();
    void removeStaleExportAliases(const std::string& directory);
    PreparedMountPoint prepareMountPoint(const std::string& path);
    Rebuild rebuildMountPoint(const std::string& path);
    void backOutMount(const std::string& path, Duration timeout);
    void restoreMountPoint(const std::string& path, const PreparedMountPoint& prepared);
    // isMountedPath with an unreadable table taken as "something may be mounted".
    bool mountedOrUnknown(const std::string& path) const;
    // The text with the redactions applied, cut to the log's 400 characters.
    std::string redactedCut(const std::string& text) const;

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
