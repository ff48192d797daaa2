#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>

#include "FerrovelCore/Bytes.h"
#include "FerrovelCore/Drag/DragHostAccessProbe.h"
#include "platform/Foundation/Clock.h"
#include "platform/Foundation/FileCalls.h"
#include "platform/Foundation/PrivateFolder.h"
#include "platform/Foundation/ProcessRunner.h"

namespace ferrovel {

// A file's measured length and the SHA-256 of exactly those bytes.
struct DragStagedFileMeasurement {
    uint64_t byteCount = 0;
    Bytes sha256;  // 32 bytes
    bool operator==(const DragStagedFileMeasurement&) const = default;
};

// The staging area of captured drags and the file work done on it. Every operation asks the host
// access probe first; a refusal is thrown before anything is touched. All calls block.
class DragStagingFileSystem {
public:
    virtual ~DragStagingFileSystem() = default;
    // A new, empty staging folder under the staging root.
    virtual std::filesystem::path createStagingDirectory() = 0;
    // True only for a directory that is not a symbolic link; false when it cannot be read.
    virtual bool isDirectory(const std::filesystem::path& path) = 0;
    // Reads the file in 1 MiB chunks, at most limit bytes when a limit is given.
    virtual DragStagedFileMeasurement measure(const std::filesystem::path& path, std::optional<uint64_t> limit) = 0;
    // Zips the folder (itself as the single top-level entry) into destination/"payload.zip" and returns
    // that path; a tool that fails or runs out of time is directoryArchiveFailed.
    virtual std::filesystem::path archiveFolder(const std::filesystem::path& folder,
                                                const std::filesystem::path& destination) = 0;
    // Removes the staging root's visible entries last modified more than olderThanNanos ago, except
    // those kept; entries that cannot be dated or removed are left.
    virtual void sweepStagingRoot(uint64_t olderThanNanos, const std::set<std::filesystem::path>& keeping) = 0;
    // Removes a staging folder (or file) with everything in it, links removed, never followed.
    virtual void removeItem(const std::filesystem::path& path) = 0;
    // Creates the empty private folder `name` (one path component) inside a staging folder.
    virtual std::filesystem::path createSubfolder(const std::filesystem::path& parent, const std::string& name) = 0;
    // Writes the bytes as a new file at the path, whole or not at all; a link there is replaced.
    virtual void writeFile(const std::filesystem::path& path, std::span<const uint8_t> bytes) = 0;
};

// The staging area as real files: the root is the child "Ferrovel-NativeDrag" of this user's private
// temporary root (mode 0700, owner checked, no link followed), one folder per capture named by a fresh
// upper-case UUID.
class SystemDragStagingFileSystem final : public DragStagingFileSystem {
public:
    static constexpr const char* rootName = "Ferrovel-NativeDrag";
    static constexpr const char* archiveName = "payload.zip";
    static constexpr uint64_t chunkBytes = 1048576;
    static constexpr uint64_t archiveTimeoutNanos = 30'000'000'000ull;
    static constexpr uint64_t terminateGraceNanos = 500'000'000ull;

    // temporaryRoot opens this user's private temporary root (PrivateFolder::temporaryRoot() in the
    // application); wallClock dates the sweep's cutoff.
    SystemDragStagingFileSystem(std::shared_ptr<DragHostAccessProbe> hostAccess,
                                std::shared_ptr<platform::FileCalls> files,
                                std::shared_ptr<platform::ProcessRunner> processRunner,
                                std::shared_ptr<platform::Clock> wallClock,
                                std::function<platform::PrivateFolder()> temporaryRoot);

    std::filesystem::path createStagingDirectory() override;
    bool isDirectory(const std::filesystem::path& path) override;
    DragStagedFileMeasurement measure(const std::filesystem::path& path, std::optional<uint64_t> limit) override;
    std::filesystem::path archiveFolder(const std::filesystem::path& folder,
                                        const std::filesystem::path& destination) override;
    void sweepStagingRoot(uint64_t olderThanNanos, const std::set<std::filesystem::path>& keeping) override;
    void removeItem(const std::filesystem::path& path) override;
    std::filesystem::path createSubfolder(const std::filesystem::path& parent, const std::string& name) override;
    void writeFile(const std::filesystem::path& path, std::span<const uint8_t> bytes) override;

private:
    const std::shared_ptr<DragHostAccessProbe> hostAccess_;
    const std::shared_ptr<platform::FileCalls> files_;
    const std::shared_ptr<platform::ProcessRunner> processRunner_;
    const std::shared_ptr<platform::Clock> wallClock_;
    const std::function<platform::PrivateFolder()> temporaryRoot_;
};

}  // namespace ferrovel
