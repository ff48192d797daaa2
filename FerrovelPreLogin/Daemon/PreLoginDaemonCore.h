#pragma once
// What the pre-login daemon does for one request of the application, once its service has admitted
// the caller: the status record, installing and removing the login-window agent, storing the
// enrolment (creating the login-window key on the first one) and arming one authenticated restart.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "FerrovelPreLogin/Log/PreLoginLogger.h"
#include "FerrovelPreLogin/Store/PreLoginStore.h"
#include "FerrovelPreLogin/System/PreLoginAuthRestart.h"
#include "FerrovelPreLogin/Wire/PreLoginMessages.h"
#include "platform/Foundation/AtomicFile.h"
#include "platform/Foundation/Clock.h"

namespace ferrovel {

// Why the daemon refuses to install a program file as the agent.
class PreLoginInstallError : public std::runtime_error {
public:
    enum class Case { signatureRejected, notARegularFile };
    PreLoginInstallError(Case which, const std::filesystem::path& path);
    Case which() const { return which_; }
    const std::filesystem::path& path() const { return path_; }

private:
    Case which_;
    std::filesystem::path path_;
};

class PreLoginDaemonCore {
public:
    // FileVault's counterpart here: whether the root file system is encrypted; none when unknown.
    using FileVaultProbe = std::function<std::optional<bool>()>;
    // Whether a program file may be run as root as the agent.
    using HelperVerifier = std::function<bool(const std::filesystem::path&)>;
    // Runs the unlock tool with arguments and optional standard input.
    using UnlockTool = std::function<PreLoginAuthRestart::RunResult(const std::vector<std::string>&,
                                                                    const std::optional<std::string>&)>;
    // Whether a folder is a mount point.
    using MountCheck = std::function<bool(const std::filesystem::path&)>;

    // The answer to a restart that the unlock tool cannot arm: no such tool on a Debian system, for
    // the passphrase of an encrypted root is asked in the initramfs, before the greeter starts.
    static constexpr std::string_view cannotUnlockForRestart =
        "This computer cannot unlock its encrypted disk for a restart: a LUKS root disk asks for its "
        "passphrase in the initramfs, before any login screen runs. Type the passphrase at this computer "
        "when it starts again.";

    // The store carries the paths and the file calls; the clock dates a new login-window key. The
    // functions must be callable from any thread.
    PreLoginDaemonCore(PreLoginStore store, std::filesystem::path program,
                       std::shared_ptr<const PreLoginLogger> logger, FileVaultProbe fileVaultProbe,
                       HelperVerifier verifyHelper, int32_t pid, UnlockTool fdesetup,
                       std::shared_ptr<const platform::Clock> clock);

    // One request's answer; never throws, every failure is a `failure` response.
    PreLoginResponse handle(const PreLoginRequest& request) const;

    // The status record from the files as they are now; daemonRunsCurrentBuild left absent.
    PreLoginStatus statusRecord() const;

    // Stores the enrolment whole, creating the login-window key first when there is none. Throws.
    void enroll(const PreLoginEnrollment& enrollment) const;
    PreLoginResponse armAuthRestart(const std::string& username, const std::string& password) const;

    // Copies the program to the installed helper, checks the copy, writes the greeter hook and the
    // greeter's drop-in and records where the copy came from. Throws PreLoginInstallError,
    // platform::FileError or std::runtime_error.
    void installAgent() const;

    // Copies a regular file (never through a final symbolic link) to a new file of mode 0700.
    // Throws PreLoginInstallError(notARegularFile) or platform::FileError.
    static void copyHelper(platform::FileCalls& files, const std::filesystem::path& from,
                           const std::filesystem::path& to);

    // Removes the greeter's drop-in, the hook, the helper copy, the support folder, the log folder and
    // the legacy copies, in that order; failures are skipped.
    static void removeInstallation(const PreLoginPaths& paths);

    // Whether the program the agent was installed from is gone for good. The recorded path is read
    // below the paths' root. A program on a removable volume (below "media" or "mnt") counts as gone
    // only while a volume is mounted there; false without a trusted install record.
    static bool installationOrphaned(const PreLoginStore& store, const MountCheck& isMountPoint);
    // The live check: the folder's device differs from its parent's.
    static bool isMountPoint(const std::filesystem::path& folder);

    // The first four bytes of a fingerprint in lower-case hex, then "…".
    static std::string shortFingerprint(ByteView fingerprint);

private:
    void writeAgentFile(const std::filesystem::path& path, const std::string& text, mode_t mode) const;

    PreLoginStore store_;
    std::filesystem::path program_;
    std::shared_ptr<const PreLoginLogger> logger_;
    FileVaultProbe fileVaultProbe_;
    HelperVerifier verifyHelper_;
    int32_t pid_;
    UnlockTool fdesetup_;
    std::shared_ptr<const platform::Clock> clock_;
};

}  // namespace ferrovel
