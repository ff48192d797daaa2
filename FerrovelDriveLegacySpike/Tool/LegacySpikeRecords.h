#pragma once
// What the developer drive command line's runs share: the state record the serve run publishes, the
// control record the control verbs write and the serve run acknowledges, their files beside each
// other, the process identity that guards against reused IDs and reboots, the runtime errors, and the
// standard error stream.
#include <sys/types.h>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "FerrovelCore/Bytes.h"

namespace ferrovel {

class LegacySpikeRuntimeError : public std::exception {
public:
    enum class Kind : uint8_t {
        stateFileUnreadable,
        stateFileMalformed,
        serverNotRunning,
        serverIsADifferentProcess,
        controlNotAcknowledged,
        serverIsFromAnotherBoot,
    };
    static LegacySpikeRuntimeError stateFileUnreadable(std::string path, std::string reason);
    static LegacySpikeRuntimeError stateFileMalformed(std::string path);
    static LegacySpikeRuntimeError serverNotRunning(int32_t pid);
    static LegacySpikeRuntimeError serverIsADifferentProcess(int32_t pid);
    static LegacySpikeRuntimeError controlNotAcknowledged(uint64_t generation);
    static LegacySpikeRuntimeError serverIsFromAnotherBoot();

    Kind kind() const { return kind_; }
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }
    bool operator==(const LegacySpikeRuntimeError& other) const {
        return kind_ == other.kind_ && description_ == other.description_;
    }

private:
    LegacySpikeRuntimeError(Kind kind, std::string description)
        : kind_(kind), description_(std::move(description)) {}
    Kind kind_;
    std::string description_;
};

struct LegacySpikeState {
    static constexpr int64_t currentVersion = 1;
    static constexpr std::string_view volumeName = "Ferrovel Drive";

    int64_t version = currentVersion;
    int32_t pid = 0;
    std::string startTime;
    std::string bootIdentifier;
    std::string exportSecret;  // 32 lower-case hexadecimal digits
    uint16_t nfsPort = 0;
    bool operator==(const LegacySpikeState&) const = default;

    // "/ferrovel/<secret>/Ferrovel Drive", never stored.
    std::string exportPath() const;
    // Sorted keys, compact.
    std::string json() const;
    // Throws stateFileUnreadable for a failed write.
    void write(const std::filesystem::path& path) const;
    // Throws stateFileUnreadable (also for a file that is a link or another user's) or stateFileMalformed.
    static LegacySpikeState read(const std::filesystem::path& path);
    // None for text that is not a state record.
    static std::optional<LegacySpikeState> decode(std::string_view json);
};

struct LegacySpikeControl {
    uint64_t generation = 0;
    bool online = true;
    bool frozen = false;
    bool operator==(const LegacySpikeControl&) const = default;

    std::string json() const;
    void write(const std::filesystem::path& path) const;
    // None when the file is missing, unreadable, a link, another user's or not a control record.
    static std::optional<LegacySpikeControl> read(const std::filesystem::path& path);
    static std::optional<LegacySpikeControl> decode(std::string_view json);
};

namespace LegacySpikeFiles {
// Replaces the file whole (an exclusive temporary file of a random name, renamed over it); throws
// stateFileUnreadable with "could not be created" or "rename failed with errno N".
void writeAtomically(std::string_view bytes, const std::filesystem::path& path, mode_t mode);
std::filesystem::path controlURL(const std::filesystem::path& state);
std::filesystem::path acknowledgementURL(const std::filesystem::path& state);
void removeFile(const std::filesystem::path& path);
// The whole file, read without following a link; "it belongs to another user" when this user does
// not own it. Throws stateFileUnreadable.
std::string readOwnFile(const std::filesystem::path& path);
// A leading "~" or "~user" made that home directory; a relative path taken from the current folder.
std::filesystem::path expandedPath(const std::string& path);
// $HOME, else the password database's entry of this user.
std::filesystem::path homeDirectory();
}  // namespace LegacySpikeFiles

namespace LegacySpikeProcess {
// This boot's identifier; "unknown" when the kernel does not say.
std::string bootIdentifier();
// The process's start as seconds "." microseconds since boot; none for a process that is not there.
std::optional<std::string> startTime(int32_t pid);
// Signal 0 reaches it: a process of another user counts as not running.
bool isRunning(int32_t pid);
}  // namespace LegacySpikeProcess

// Text to standard error, unbuffered, as given.
struct StandardErrorStream {
    void write(std::string_view text) const;
};

}  // namespace ferrovel
