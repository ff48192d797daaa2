#pragma once
#include <chrono>
#include <cstdint>
#include <exception>
#include <string>

namespace ferrovel {

// The mount driver's one error. Its texts reach the application's logs unchanged.
class LegacyMountError : public std::exception {
public:
    enum class Kind : uint8_t {
        mountPointNotAbsolute,
        mountPointOutsideAllowedRoots,
        mountPointNotADirectory,
        mountPointIsASymbolicLink,
        mountPointNotEmpty,
        mountPointUnusable,
        alreadyMounted,
        mountPointHeldByAnotherFerrovelProcess,
        invalidExportPath,
        commandFailed,
        commandTimedOut,
        commandUnavailable,
        mountDidNotAppear,
        unmountDidNotTakeEffect,
        spotlightIndexingStillEnabled,
        mountTableUnavailable,
        directoryRemovalRefused,
        directoryRemovalFailed,
    };

    static LegacyMountError mountPointNotAbsolute(std::string path);
    static LegacyMountError mountPointOutsideAllowedRoots(std::string path);
    static LegacyMountError mountPointNotADirectory(std::string path);
    static LegacyMountError mountPointIsASymbolicLink(std::string path);
    static LegacyMountError mountPointNotEmpty(std::string path);
    static LegacyMountError mountPointUnusable(std::string path, std::string reason);
    static LegacyMountError alreadyMounted(std::string path);
    static LegacyMountError mountPointHeldByAnotherFerrovelProcess(std::string path);
    static LegacyMountError invalidExportPath(std::string exportPath);
    static LegacyMountError commandFailed(std::string command, int32_t status, std::string message);
    static LegacyMountError commandTimedOut(std::string command, std::chrono::nanoseconds timeout);
    static LegacyMountError commandUnavailable(std::string command, std::string reason);
    static LegacyMountError mountDidNotAppear(std::string path);
    static LegacyMountError unmountDidNotTakeEffect(std::string path);
    static LegacyMountError spotlightIndexingStillEnabled(std::string path);
    static LegacyMountError mountTableUnavailable(int32_t code);
    static LegacyMountError directoryRemovalRefused(std::string path, std::string reason);
    static LegacyMountError directoryRemovalFailed(std::string path, int32_t code);

    Kind kind() const { return kind_; }
    // The case's path (for invalidExportPath the export path); empty for cases without one.
    const std::string& path() const { return path_; }
    // reason of mountPointUnusable, commandUnavailable and directoryRemovalRefused; message of
    // commandFailed.
    const std::string& reason() const { return reason_; }
    const std::string& command() const { return command_; }
    int32_t status() const { return status_; }
    // errno of mountTableUnavailable and directoryRemovalFailed.
    int32_t code() const { return code_; }
    std::chrono::nanoseconds timeout() const { return timeout_; }

    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    // The same case with equal payloads.
    bool operator==(const LegacyMountError& other) const;

    // A duration as the driver's texts write it: seconds as a decimal number and the word seconds
    // ("20.0 seconds", "0.2 seconds").
    static std::string durationText(std::chrono::nanoseconds duration);

private:
    LegacyMountError(Kind kind, std::string path, std::string reason, std::string command, int32_t status,
                     int32_t code, std::chrono::nanoseconds timeout);
    static std::string describe(Kind kind, const std::string& path, const std::string& reason,
                                const std::string& command, int32_t status, int32_t code,
                                std::chrono::nanoseconds timeout);

    Kind kind_;
    std::string path_;
    std::string reason_;
    std::string command_;
    int32_t status_ = 0;
    int32_t code_ = 0;
    std::chrono::nanoseconds timeout_{0};
    std::string description_;
};

// Thrown when the caller's stop request ends a mount operation between its steps.
class LegacyMountCancelled : public std::exception {
public:
    const char* what() const noexcept override { return "the mount operation was cancelled"; }
};

}  // namespace ferrovel
