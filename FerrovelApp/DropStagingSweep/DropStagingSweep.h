#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "FerrovelApp/CrossedDrop/IncomingDropPublishing.h"
#include "FerrovelCore/Drag/DragHostAccessProbe.h"
#include "FerrovelCore/Drag/DragSessionID.h"
#include "platform/Dispatch/DispatchQueue.h"
#include "platform/Foundation/Clock.h"
#include "platform/Foundation/FileCalls.h"

namespace ferrovel {

// Reclaims the staging folders of crossed drags that outlived their drag: one folder per drag below
// the staging root, removed once nothing in it changed for a while (longer once something of it was
// delivered), after its drive nodes were retired. The folder of the drag in progress is never touched,
// and neither is anything outside the root: the walk never follows a link, and a link planted in the
// root is removed as a link. Dates are modification times in nanoseconds since 1970.
//
// The file work runs on whatever thread calls it (the pass on a utility queue).
struct DropStagingSweep {
    static constexpr uint64_t idleAgeSeconds = 600;
    static constexpr uint64_t deliveredAgeSeconds = 604'800;
    static constexpr const char* deliveredMarkerName = ".ferrovel-delivered";
    static constexpr const char* legacyFolderName = ".ferrovel-incoming";
    // Folders below a drag folder whose dates are read; deeper ones are passed over.
    static constexpr int maximumDepth = 64;

    // Removes every drag folder of the root that is old enough and not the spared drag's; the folders
    // removed. A root that cannot be listed removes nothing. `drive` may be none.
    static std::vector<std::filesystem::path> sweepAgedStaging(
        const std::filesystem::path& root, std::optional<DragSessionID> sparing, int64_t nowNanos,
        uint64_t idleAge, uint64_t deliveredAge, IncomingDropRetiring* drive, platform::FileCalls& files);
    // The latest modification date of the folder and everything below it; none when the folder's own
    // date cannot be read. Entries whose dates cannot be read are passed over.
    static std::optional<int64_t> newestModificationDate(const std::filesystem::path& folder,
                                                         platform::FileCalls& files);
    // Removes the ".ferrovel-incoming" folder an older build left in the folder; its path, or none when
    // there was none (a link of that name is no folder) or it could not be removed.
    static std::optional<std::filesystem::path> reclaimLegacyIncomingFolder(
        const std::filesystem::path& folder, platform::FileCalls& files);
};

// One staging pass as the drag machinery runs it: authorize the file system, sweep the staging root
// sparing the current drag, reclaim the legacy folder of the receive folder, and trace what went.
class DropStagingSweepPass {
public:
    struct Parts {
        std::shared_ptr<DragHostAccessProbe> hostAccess;
        std::filesystem::path stagingRoot;
        std::function<std::optional<DragSessionID>()> currentSession;  // may be empty: nothing spared
        std::function<std::filesystem::path()> receiveFolder;          // may be empty: no legacy folder
        std::shared_ptr<IncomingDropRetiring> drive;                   // may be none
        std::shared_ptr<platform::FileCalls> files;
        std::shared_ptr<platform::Clock> clock;  // its wall clock dates the pass
    };

    explicit DropStagingSweepPass(Parts parts) : parts_(std::move(parts)) {}

    // Runs the pass on the calling thread; how many folders went.
    size_t run() const;
    // The loop's sweep: each call runs one pass on the queue (a utility queue).
    static std::function<void()> onQueue(std::shared_ptr<platform::DispatchQueue> queue,
                                         std::shared_ptr<const DropStagingSweepPass> pass);

private:
    const Parts parts_;
};

}  // namespace ferrovel
