#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "FerrovelApp/SeamCaptureRuntime/SeamCaptureAwait.h"
#include "platform/Foundation/FileCalls.h"

namespace ferrovel {

// Whether a dragged file's bytes can be had: on disk, on their way from a cloud store, or not at all.
enum class DragDirectFileAvailability : uint8_t { readable, downloading, unreadable };

// What probing found of one dragged file.
struct DragProbedDirectFile {
    std::string uti;
    // True for readable and downloading.
    bool isReadable = false;
    // The size of a regular file; none for anything else, and always none when unreadable.
    std::optional<uint64_t> byteCount;
    DragDirectFileAvailability availability = DragDirectFileAvailability::unreadable;
    bool operator==(const DragProbedDirectFile&) const = default;
};

// What changed between two probes of the same files.
struct DragDirectFileDrift {
    // The probes have different numbers of entries.
    struct FileCount {
        int64_t probed = 0;
        int64_t current = 0;
        bool operator==(const FileCount&) const = default;
    };
    // The file is smaller now (current given), or unreadable or no regular file any more (none).
    struct Changed {
        int64_t file = 0;
        uint64_t probed = 0;
        std::optional<uint64_t> current;
        bool operator==(const Changed&) const = default;
    };
    // The file is readable and larger than it was.
    struct Grew {
        int64_t file = 0;
        uint64_t probed = 0;
        uint64_t current = 0;
        bool operator==(const Grew&) const = default;
    };
    std::variant<FileCount, Changed, Grew> change;
    bool operator==(const DragDirectFileDrift&) const = default;

    // The drift as trace lines show it ("file=0 probed=4 current=6 (still being written; ...)").
    std::string description() const;
};

// The mount point of this Mac's shared drive while it is mounted. Any thread.
class DropMountPointReading {
public:
    virtual ~DropMountPointReading() = default;
    virtual std::optional<std::filesystem::path> dropMountPoint() const = 0;
};

// What probing dragged files needs: the file calls, the drive's mount point and the wait.
struct DirectFileProbeContext {
    std::shared_ptr<platform::FileCalls> files;
    std::shared_ptr<const DropMountPointReading> mount;
    SeamCaptureAwaitContext await;
};

// The trace category of the probe and of the capture waits.
inline constexpr const char* nativeDragGateCategory = "native-drag-gate";
// How long the main thread waits for a probe of dragged files.
inline constexpr uint64_t directFileProbeTimeoutNanos = 2'000'000'000;

// Probes every dragged file off the main thread while the main thread waits (at most 2.0 s, letting
// its queued work run); one entry per URL, in order. On a time-out every entry is unreadable, typed
// by its extension alone. Main thread; never fails.
std::vector<DragProbedDirectFile> probeDirectFiles(const DirectFileProbeContext& context,
                                                   const std::vector<std::filesystem::path>& urls);
// Probes one file at once, on the calling thread: a URL that is no absolute path (or holds a NUL),
// lies on the drive mount (traced), or cannot be opened read-only is unreadable; a readable regular
// file has its size.
DragProbedDirectFile probeDirectFile(platform::FileCalls& files,
                                     const std::optional<std::filesystem::path>& mount,
                                     const std::filesystem::path& url);
// True when the URL lies on the drive mounted at mountPoint (the mount point itself or below it);
// a sibling whose name only starts with the mount point's name is not on it.
bool isOnDropMount(const std::filesystem::path& url, const std::filesystem::path& mountPoint);
// Writes the trace line of a file skipped because it lies on the drive mount.
void mountSkipTrace(const std::filesystem::path& url);
// Whether the file is a cloud store's placeholder whose bytes are not on this Mac: no such store
// exists here, so never.
bool isUndownloadedUbiquitousItem(const std::filesystem::path& url);
// The type identifier of a dragged file: by its extension (the file's content type when the
// platform knows one), lifted to its most specific "public." data type, else "public.data".
std::string directFileUTI(const std::filesystem::path& url);

// The first difference between two probes of the same URLs, or none; types and availability are
// not compared, and an entry probed without a byte count never drifts.
std::optional<DragDirectFileDrift> directFileDrift(const std::vector<DragProbedDirectFile>& probed,
                                                   const std::vector<DragProbedDirectFile>& current);

}  // namespace ferrovel
