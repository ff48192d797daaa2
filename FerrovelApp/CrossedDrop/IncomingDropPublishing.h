#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "FerrovelDrive/Volume/DropWatermark.h"
#include "FerrovelDrive/Volume/IncomingDropDriveStore.h"

namespace ferrovel {

// What the staging sweep needs of the drive's incoming-drop area: a drag's nodes go before its
// staging folder does. Calls may come from any thread.
class IncomingDropRetiring {
public:
    virtual ~IncomingDropRetiring() = default;
    // Every node of the drag (its session folder string) disappears from the drive.
    virtual void retire(const std::string& session) = 0;
};

// How crossed drops and their coordinator reach the drive's incoming-drop area. Sessions are the
// drag's session hex; names are unique within a drag. Calls may come from any thread.
class IncomingDropPublishing : public IncomingDropRetiring {
public:
    // Publishes the staged file as a node whose reads wait on the watermark; the node's path in the
    // mounted volume, or none when no node could be published (or nothing is mounted).
    virtual std::optional<std::filesystem::path> publishDrop(const std::string& session,
                                                             const std::string& name,
                                                             const std::filesystem::path& fileURL,
                                                             std::shared_ptr<DropWatermark> watermark) = 0;
    // True once a read of the node was served.
    virtual bool dropWasServed(const std::string& session, const std::string& name) = 0;
    // The drive tells the object when the node is deleted, read in full, or its drag ends.
    virtual void armRemoval(std::shared_ptr<IncomingDropRemoving> removal, const std::string& session,
                            const std::string& name) = 0;
    using IncomingDropRetiring::retire;
    // That one node disappears.
    virtual void retire(const std::string& session, const std::string& name) = 0;
    // The drag's gesture ended with a drop here: nodes nobody reads may go once their grace is over.
    virtual void noteDragEnded(const std::string& session) = 0;
};

}  // namespace ferrovel
