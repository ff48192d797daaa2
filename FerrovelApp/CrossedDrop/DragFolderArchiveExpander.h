#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "FerrovelCore/Drag/DragHostAccessProbe.h"
#include "platform/Foundation/Clock.h"
#include "platform/Foundation/FileCalls.h"
#include "platform/Foundation/ProcessRunner.h"

namespace ferrovel {

// Puts the item at `from` in place at `to` in one step: a folder on either side is swapped in
// (RENAME_EXCHANGE) and the old item then removed, so nothing is merged; a file replaces a file (or
// a link) with one rename; with nothing at `to` the item is moved. Throws std::system_error, leaving
// `to` as it was.
void replaceOrMoveItem(platform::FileCalls& files, const std::filesystem::path& from,
                       const std::filesystem::path& to);

// Unpacks a received zip archive of a folder into place, or refuses it with nothing left beside the
// destination: the central directory is checked first (sizes, counts and that every entry stays inside
// the folder as a plain file or folder), then the space it declares, and the unpacking tool is watched
// against a deadline and against writing more blocks than declared. Blocks the calling thread while the
// tool runs.
class DragFolderArchiveExpander {
public:
    // Free space on the volume holding a path; none when it cannot be read.
    using AvailableBytes = std::function<std::optional<uint64_t>(const std::filesystem::path&)>;
    // Seconds the unpacking may run, for the declared uncompressed bytes and entry count.
    using ExpansionTimeout = std::function<double(uint64_t uncompressedBytes, uint64_t entries)>;

    static constexpr uint64_t bytesPerEntry = 4096;
    static constexpr uint64_t runningAllowanceBytes =
        67'108'864;  // what the tool may use beyond its declaration
    static constexpr uint64_t pollNanos = 10'000'000;
    static constexpr uint64_t spaceCheckNanos = 250'000'000;
    static constexpr uint64_t terminateGraceNanos = 500'000'000;

    struct Parts {
        std::shared_ptr<DragHostAccessProbe> hostAccess;
        std::shared_ptr<platform::FileCalls> files;
        std::shared_ptr<platform::ProcessRunner> processRunner;
        std::shared_ptr<platform::Clock> clock;  // its uptime times the deadline
        AvailableBytes availableBytes;
        ExpansionTimeout expansionTimeout;
    };

    explicit DragFolderArchiveExpander(Parts parts);

    // 30 s + 1 s per 20 MB + 1 s per 200 entries.
    static double defaultExpansionTimeout(uint64_t uncompressedBytes, uint64_t entries);

    // Unpacks the archive (which lies in destination's folder) into a hidden folder beside the
    // destination, checks that it holds exactly one real folder (besides "__MACOSX") with nothing but
    // files and folders in it, and puts that folder in place at destination. The archive and the
    // hidden folder are removed whatever happens. Throws DragPayloadVaultError
    // directoryExpansionFailed for a refused or failed unpacking, the probe's refusal, and
    // std::system_error when the tool cannot start or the folder cannot be put in place.
    void expand(const std::filesystem::path& archive, const std::filesystem::path& destination) const;

private:
    Parts parts_;
};

}  // namespace ferrovel
