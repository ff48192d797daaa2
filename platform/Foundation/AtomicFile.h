#pragma once
#include <sys/types.h>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ferrovel::platform {

class FileCalls;

// A file could not be written or read; the message names the file and the system error.
class FileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    // step: what failed ("create temporary file", "write", "rename", ...); errorNumber: its errno.
    FileError(const std::string& message, std::string step, int errorNumber)
        : std::runtime_error(message), step_(std::move(step)), errorNumber_(errorNumber) {}
    const std::string& step() const { return step_; }
    int errorNumber() const { return errorNumber_; }

private:
    std::string step_;
    int errorNumber_ = 0;
};

// How writeFileAtomically names and protects its temporary file.
struct AtomicWriteOptions {
    // The mode the new file gets, whatever the umask.
    mode_t mode = 0600;
    // The temporary file's name for the target's file name; a fresh random ".<name>.tmp-<hex>" when
    // empty. Called again if a name is taken.
    std::function<std::string(const std::string& targetName)> temporaryName;
};

// Replaces path with contents so that a reader (or the next start after a crash) sees either the
// old file or the complete new one: the bytes go to a new temporary file in the same folder, which
// is given mode, flushed to disk and renamed over path; then the folder itself is flushed. A
// symbolic link at path is replaced, not followed. Throws FileError; on failure path is untouched
// and no temporary file is left behind.
void writeFileAtomically(const std::filesystem::path& path, std::span<const uint8_t> contents,
                         mode_t mode = 0600);
void writeFileAtomically(const std::filesystem::path& path, std::string_view contents, mode_t mode = 0600);
// The same through the given file calls, with the given options.
void writeFileAtomically(FileCalls& files, const std::filesystem::path& path, std::span<const uint8_t> contents,
                         const AtomicWriteOptions& options);

}  // namespace ferrovel::platform
