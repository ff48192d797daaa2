#include "FerrovelPreLogin/Daemon/PreLoginDaemonCore.h"

#include "FerrovelPreLogin/Daemon/PreLoginBinaryIdentity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <algorithm>
#include <iterator>
#include <span>
#include <variant>

#include "FerrovelCore/Support/UUID.h"
#include "FerrovelCore/Support/UnicodeText.h"
#include "FerrovelPreLogin/Daemon/PreLoginAgentJob.h"
#include "FerrovelPreLogin/KeyVault/PreLoginKeyVault.h"
#include "platform/Foundation/AtomicFile.h"
#include "platform/Foundation/FileCalls.h"

namespace ferrovel {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const fs::path& path, const char* step, int error) {
    throw platform::FileError(path.string() + " (" + step + "): " + std::strerror(error), step, error);
}

std::string describe(PreLoginInstallError::Case which, const fs::path& path) {
    switch (which) {
        case PreLoginInstallError::Case::signatureRejected:
            return path.string() + " is not signed by this developer team; refusing to run it as root";
        case PreLoginInstallError::Case::notARegularFile:
            return path.string() + " is not a regular file; refusing to run it as root";
    }
    return path.string();
}

std::string trimmedText(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r\n\v\f");
    return std::string(text.substr(first, last - first + 1));
}

// A file read without any trust check (the agent's own records, the greeter hook); none when it
// cannot be read or is larger than the store ever accepts.
std::optional<std::string> readPlain(const fs::path& path) {
    std::error_code error;
    if (!fs::is_regular_file(path, error) || error)
        return std::nullopt;
    const auto size = fs::file_size(path, error);
    if (error || size > static_cast<uintmax_t>(PreLoginStore::maxTrustedBytes))
        return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Descriptor {
    platform::FileCalls& files;
    int fd;
    ~Descriptor() {
        if (fd >= 0)
            files.close(fd);
    }
};

std::optional<PreLoginInstallRecord> installRecord(const PreLoginStore& store) {
    const auto bytes = store.readTrusted(store.paths().installRecordFile());
    if (!bytes)
        return std::nullopt;
    try {
        return PreLoginWire::decode<PreLoginInstallRecord>(*bytes);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> recordedSource(const PreLoginStore& store) {
    const auto record = installRecord(store);
    return record ? std::optional(record->sourcePath) : std::nullopt;
}

// The program's path as seen from the root the store stands for: below the root, the part after it
// (so "/" is the root itself); elsewhere, the path as it is.
std::string pathBelowRoot(const fs::path& program, const fs::path& root) {
    const fs::path relative = program.lexically_normal().lexically_relative(root.lexically_normal());
    if (relative.empty() || *relative.begin() == "..")
        return program.string();
    return (fs::path("/") / relative).lexically_normal().string();
}

void removeIfPresent(const fs::path& path) {
    platform::PosixFileCalls files;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        return;
    platform::removeEntryTree(files, AT_FDCWD, path.c_str());
}

}  // namespace

PreLoginInstallError::PreLoginInstallError(Case which, const fs::path& path)
    : std::runtime_error(describe(which, path)), which_(which), path_(path) {}

PreLoginDaemonCore::PreLoginDaemonCore(PreLoginStore store, fs::path program,
                                       std::shared_ptr<const PreLoginLogger> logger, FileVaultProbe fileVaultProbe,
                                       HelperVerifier verifyHelper, int32_t pid, UnlockTool fdesetup,
                                       std::shared_ptr<const platform::Clock> clock)
    : store_(std::move(store)),
      program_(std::move(program)),
      logger_(std::move(logger)),
      fileVaultProbe_(std::move(fileVaultProbe)),
      verifyHelper_(std::move(verifyHelper)),
      pid_(pid),
      fdesetup_(std::move(fdesetup)),
      clock_(std::move(clock)) {}

// MARK: Requests

PreLoginResponse PreLoginDaemonCore::handle(const PreLoginRequest& request) const {
    try {
        return std::visit(
            [&](const auto& value) -> PreLoginResponse {
                using T = std::decay_t<decltype(value)>;
                if constexpr (std::is_same_v<T, PreLoginRequest::Status>) {
                    auto record = statusRecord();
                    record.daemonRunsCurrentBuild = true;
                    return {PreLoginResponse::Status{std::move(record)}};
                } else if constexpr (std::is_same_v<T, PreLoginRequest::InstallAgent>) {
                    try {
                        installAgent();
                    } catch (const std::exception& error) {
                        logger_->log("error", std::string("install failed: ") + error.what());
                        return {PreLoginResponse::Failure{std::string("install failed: ") + error.what()}};
                    }
                    return {PreLoginResponse::Ok{}};
                } else if constexpr (std::is_same_v<T, PreLoginRequest::Uninstall>) {
                    logger_->log("install", "removing agent plist, helper copy, store and logs");
                    removeInstallation(store_.paths());
                    return {PreLoginResponse::Ok{}};
                } else if constexpr (std::is_same_v<T, PreLoginRequest::SetDiagnostics>) {
                    return {PreLoginResponse::Failure{"Developer switches need a developer build."}};
                } else if constexpr (std::is_same_v<T, PreLoginRequest::Enroll>) {
                    try {
                        enroll(value.enrollment);
                    } catch (const std::exception& error) {
                        logger_->log("error", std::string("enroll failed: ") + error.what());
                        return {PreLoginResponse::Failure{std::string("enroll failed: ") + error.what()}};
                    }
                    return {PreLoginResponse::Ok{}};
                } else {
                    return armAuthRestart(value.username, value.password);
                }
            },
            request.value);
    } catch (const std::exception& error) {
        // Nothing above is expected to throw; a request still gets an answer.
        logger_->log("error", std::string(request.kind()) + " failed: " + error.what());
        return {PreLoginResponse::Failure{std::string(request.kind()) + " failed: " + error.what()}};
    }
}

PreLoginStatus PreLoginDaemonCore::statusRecord() const {
    const PreLoginPaths& paths = store_.paths();
    PreLoginStatus out;
    out.daemonPID = pid_;
    out.fileVaultOn = fileVaultProbe_();

    std::error_code error;
    if (fs::is_regular_file(paths.agentJobFile(), error)) {
        if (const auto hook = readPlain(paths.agentHookFile())) {
            const auto arguments = PreLoginAgentJob::programArguments(*hook);
            if (!arguments.empty())
                out.agentProgramPath = arguments.front();
        }
    }
    out.agentInstalled = out.agentProgramPath.has_value();
    if (const auto record = installRecord(store_)) {
        out.agentSourcePath = record->sourcePath;
        out.agentSourceDigest = record->sourceDigest;
    }
    out.diagnostics = PreLoginDiagnostics::load(store_);

    if (const auto state = readPlain(paths.agentStateFile())) {
        try {
            out.lastAgentStart =
                PreLoginWire::decode<PreLoginAgentState>(ByteView(
                                                             reinterpret_cast<const uint8_t*>(state->data()),
                                                             state->size()))
                    .lastStart;
        } catch (const std::exception&) {
        }
    }

    if (const auto enrollment = PreLoginEnrollment::load(store_, true)) {
        for (const auto& peer : enrollment->peers)
            out.enrolledPeers.push_back(peer.deviceName);
        out.enrolledAt = enrollment->created;
    }
    if (const auto key = PreLoginKeyVault::load(store_))
        out.loginKeyFingerprint = key->fingerprint().bytes;
    return out;
}

std::string PreLoginDaemonCore::shortFingerprint(ByteView fingerprint) {
    std::string out;
    char hex[3];
    for (size_t i = 0; i < fingerprint.size() && i < 4; ++i) {
        std::snprintf(hex, sizeof hex, "%02x", fingerprint[i]);
        out += hex;
    }
    return out + "\u2026";
}

void PreLoginDaemonCore::enroll(const PreLoginEnrollment& enrollment) const {
    std::string keyLine;
    std::string storedLine;
    {
        // One lock with the key's creation and the rewrite of an older enrolment, so that an older
        // enrolment never replaces this one.
        PreLoginWriteLock held;
        const auto key = PreLoginKeyVault::loadOrCreate(store_, *clock_, held);
        keyLine = "login-window key kind=" + std::string(PreLoginKeyVault::rawValue(key.kind)) +
                  " fp=" + shortFingerprint(key.fingerprint().bytes);
        const Bytes document = PreLoginWire::encode(enrollment);
        store_.write(document, store_.paths().enrollmentFile());
        storedLine = "stored machineID=" + enrollment.machineID + " peers=[";
        for (size_t i = 0; i < enrollment.peers.size(); ++i)
            storedLine += (i ? ", \"" : "\"") + enrollment.peers[i].deviceName + "\"";
        storedLine += "]";
    }
    logger_->log("enroll", keyLine);
    logger_->log("enroll", storedLine);
}

PreLoginResponse PreLoginDaemonCore::armAuthRestart(const std::string& username, const std::string& password) const {
    if (fileVaultProbe_() == std::optional<bool>(false)) {
        logger_->log(
            "restart",
            "the root disk is not encrypted: an ordinary restart reaches the login screen, nothing to arm");
        return {PreLoginResponse::Ok{}};
    }
    const auto support = fdesetup_(PreLoginAuthRestart::supportArguments, std::nullopt);
    if (support.status != 0 || trimmedText(support.output) != "true") {
        logger_->log("restart",
                     "no unlock tool arms a restart here (" + UnicodeText::prefix(support.output, 80) + ")");
        return {PreLoginResponse::Failure{std::string(cannotUnlockForRestart)}};
    }
    const auto armed =
        fdesetup_(PreLoginAuthRestart::armArguments, PreLoginAuthRestart::inputPlist(username, password));
    if (armed.status == 0) {
        logger_->log("restart", "authrestart armed for " + username +
                                    ": the next restart unlocks the encrypted disk once");
        return {PreLoginResponse::Ok{}};
    }
    const std::string text = UnicodeText::prefix(PreLoginAuthRestart::scrub(trimmedText(armed.output), password), 160);
    logger_->log("restart",
                 "authrestart refused for " + username + ": status " + std::to_string(armed.status) + " " + text);
    const std::string detail = text.empty() ? "status " + std::to_string(armed.status) : text;
    return {
        PreLoginResponse::Failure{"The encrypted disk was not set to unlock at the next restart: " + detail}};
}

// MARK: Installation

void PreLoginDaemonCore::copyHelper(platform::FileCalls& files, const fs::path& from, const fs::path& to) {
    Descriptor source{files, files.openAt(AT_FDCWD, from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0)};
    if (source.fd < 0) {
        if (errno == ELOOP)
            throw PreLoginInstallError(PreLoginInstallError::Case::notARegularFile, from);
        fail(from, "open", errno);
    }
    // Non-blocking, so that a FIFO in the program's place is refused rather than waited on.
    struct stat info {};
    if (files.fstat(source.fd, &info) != 0 || !S_ISREG(info.st_mode))
        throw PreLoginInstallError(PreLoginInstallError::Case::notARegularFile, from);
    Descriptor target{files, files.openAt(AT_FDCWD, to.c_str(),
                                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0700)};
    if (target.fd < 0)
        fail(to, "create", errno);
    std::vector<uint8_t> chunk(65'536);
    while (true) {
        const ssize_t got = files.read(source.fd, chunk.data(), chunk.size());
        if (got < 0) {
            if (errno == EINTR)
                continue;
            fail(from, "read", errno);
        }
        if (got == 0)
            break;
        size_t written = 0;
        while (written < static_cast<size_t>(got)) {
            const ssize_t put = files.write(target.fd, chunk.data() + written, static_cast<size_t>(got) - written);
            if (put < 0 && errno == EINTR)
                continue;
            if (put <= 0)
                fail(to, "write", put < 0 ? errno : EIO);
            written += static_cast<size_t>(put);
        }
    }
}

void PreLoginDaemonCore::writeAgentFile(const fs::path& path, const std::string& text, mode_t mode) const {
    platform::FileCalls& files = store_.files();
    if (const int error = platform::makeDirectories(files, path.parent_path(), 0755))
        fail(path.parent_path(), "create folder", error);
    platform::AtomicWriteOptions options;
    options.mode = mode;
    options.temporaryName = [](const std::string& name) {
        return "." + name + "." + UUID::random().uuidString();
    };
    platform::writeFileAtomically(
        files, path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()), options);
    store_.setOwnership(path, mode);
}

void PreLoginDaemonCore::installAgent() const {
    const PreLoginPaths& paths = store_.paths();
    platform::FileCalls& files = store_.files();
    const fs::path installed = paths.installedHelper();

    // Refuse before anything changes when a later configuration file would override our hook.
    const auto others = PreLoginAgentJob::otherSetupScripts(paths);
    if (others.later)
        throw std::runtime_error("another greeter-setup-script is configured in " + others.later->string());
    const auto jobFiles = PreLoginAgentJob::make(installed, paths);

    const fs::path folder = installed.parent_path();
    if (const int error = platform::makeDirectories(files, folder, 0755))
        fail(folder, "create folder", error);
    const fs::path temporary = folder / (".dev.torvek.ferrovel.prelogin-agent." + UUID::random().uuidString());
    std::optional<std::string> installedDigest;
    try {
        copyHelper(files, program_, temporary);
        installedDigest = PreLoginBinaryIdentity::contentDigestOf(temporary);
        store_.setOwnership(temporary, 0755);
        if (!verifyHelper_(temporary))
            throw PreLoginInstallError(PreLoginInstallError::Case::signatureRejected, program_);
        // Renamed over the earlier copy (or a link in its place) in one step: until then the earlier
        // helper stays whole, and a failed rename leaves it in place.
        if (files.renameAt(AT_FDCWD, temporary.c_str(), AT_FDCWD, installed.c_str()) != 0)
            fail(installed, "rename", errno);
        if (!store_.isFileType(PreLoginFileType::regular, installed))
            throw PreLoginInstallError(PreLoginInstallError::Case::notARegularFile, installed);
    } catch (...) {
        files.unlinkAt(AT_FDCWD, temporary.c_str(), 0);
        throw;
    }
    for (const auto& legacy : paths.legacyInstalledHelpers()) {
        struct stat info {};
        if (files.fstatAt(AT_FDCWD, legacy.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0)
            platform::removeEntryTree(files, AT_FDCWD, legacy.c_str());
    }

    for (const auto& earlier : others.earlier)
        logger_->log("install", "our greeter-setup-script overrides the one configured in " + earlier.string());
    // The hook first, so the greeter's configuration never names a missing one.
    writeAgentFile(paths.agentHookFile(), jobFiles.hookFile, 0755);
    writeAgentFile(paths.agentJobFile(), jobFiles.jobFile, 0644);

    // The source as the orphan check reads it, below the same root; and what was installed, which is
    // how the application knows its own helper wherever the copy came from.
    store_.write(PreLoginWire::encode(PreLoginInstallRecord{pathBelowRoot(program_, paths.root()), installedDigest}),
                 paths.installRecordFile());
    logger_->log("install", "helper copied to " + installed.string() + " from " + program_.string() +
                                "; agent plist written");
}

void PreLoginDaemonCore::removeInstallation(const PreLoginPaths& paths) {
    removeIfPresent(paths.agentJobFile());
    removeIfPresent(paths.agentHookFile());
    removeIfPresent(paths.installedHelper());
    removeIfPresent(paths.supportDirectory());
    removeIfPresent(paths.logDirectory());
    for (const auto& legacy : paths.legacyInstalledHelpers())
        removeIfPresent(legacy);
}

bool PreLoginDaemonCore::isMountPoint(const fs::path& folder) {
    struct stat self {};
    struct stat parent {};
    if (::stat(folder.c_str(), &self) != 0 || !S_ISDIR(self.st_mode))
        return false;
    if (::stat((folder / "..").c_str(), &parent) != 0)
        return false;
    return self.st_dev != parent.st_dev || self.st_ino == parent.st_ino;
}

bool PreLoginDaemonCore::installationOrphaned(const PreLoginStore& store, const MountCheck& isMountPointAt) {
    const auto source = recordedSource(store);
    if (!source)
        return false;
    const fs::path relative = fs::path(*source).relative_path();
    const fs::path root = store.paths().root();
    std::error_code error;
    if (fs::exists(fs::symlink_status(root / relative, error)))
        return false;

    std::vector<std::string> components;
    for (const auto& component : relative)
        if (!component.empty() && component != ".")
            components.push_back(component.string());
    if (components.size() >= 2 && (components[0] == "media" || components[0] == "mnt")) {
        // A removable volume: the program is gone for good only when a volume is mounted where it
        // lay ("/media/<label>", "/media/<user>/<label>", "/mnt/<name>") and it is not there.
        fs::path folder = root / components[0];
        const size_t end = std::max<size_t>(components.size() - 1, 2);
        for (size_t i = 1; i < end; ++i) {
            folder /= components[i];
            if (isMountPointAt(folder))
                return true;
        }
        return false;
    }
    return true;
}

}  // namespace ferrovel
