#pragma once
// Which version of a program file is on disk, so that the daemon notices when an update replaced its
// own program while it runs; and what a program file holds, so that two copies of one build at
// different places count as the same helper.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/CryptoKit/Crypto.h"

namespace ferrovel {

class PreLoginBinaryIdentity {
public:
    // The SHA-256 of the file's bytes, in lowercase hex; none when it cannot be read.
    static std::optional<std::string> contentDigestOf(const std::filesystem::path& path);
    // The SHA-256 of what is left to read from an open file; none when a read fails.
    static std::optional<platform::SHA256Digest> digestOfOpenFile(int fd);

    // The file's status as stat(2) gives it, symbolic links followed.
    struct Stamp {
        int32_t device = 0;
        uint64_t inode = 0;
        int64_t size = 0;
        int64_t mtime = 0;       // whole seconds since 1970
        int64_t mtimeNanos = 0;  // nanoseconds part of the modification time
        bool operator==(const Stamp&) const = default;
    };

    // Keeps the path and takes its stamp now.
    explicit PreLoginBinaryIdentity(std::filesystem::path url);

    // The stamp of the file at path now; none when it cannot be taken.
    static std::optional<Stamp> stampOf(const std::filesystem::path& path);

    const std::filesystem::path& url() const { return url_; }
    const std::optional<Stamp>& stamp() const { return stamp_; }

    // False when no stamp was taken at the start; otherwise true when the file is gone or any field
    // of its stamp changed.
    bool replacedOnDisk() const;

private:
    std::filesystem::path url_;
    std::optional<Stamp> stamp_;
};

}  // namespace ferrovel
