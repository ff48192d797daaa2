#pragma once
#include <memory>

#include "FerrovelApp/CrossedDrop/IncomingDropPublishing.h"
#include "FerrovelDrive/Volume/IncomingDropMount.h"

namespace ferrovel {

// The application's incoming-drop area: the model's one IncomingDropMount, seen by the drag stack
// and the staging sweep. Publishing and the served check are the mount's own; removal and retiring
// are its store's.
//
// The mount is held weakly: its store holds every armed materialization, and each of those holds
// this publisher, so a strong hold would keep the mount, its store and their drops alive forever.
// Once the model has let the mount go, every call answers none or false and does nothing.
class IncomingDropMountPublisher final : public IncomingDropPublishing {
public:
    static std::shared_ptr<IncomingDropMountPublisher> make(const std::shared_ptr<IncomingDropMount>& mount) {
        return std::make_shared<IncomingDropMountPublisher>(mount);
    }
    explicit IncomingDropMountPublisher(const std::shared_ptr<IncomingDropMount>& mount) : mount_(mount) {}

    std::optional<std::filesystem::path> publishDrop(const std::string& session, const std::string& name,
                                                     const std::filesystem::path& fileURL,
                                                     std::shared_ptr<DropWatermark> watermark) override;
    bool dropWasServed(const std::string& session, const std::string& name) override;
    void armRemoval(std::shared_ptr<IncomingDropRemoving> removal, const std::string& session,
                    const std::string& name) override;
    void retire(const std::string& session) override;
    void retire(const std::string& session, const std::string& name) override;
    void noteDragEnded(const std::string& session) override;

private:
    const std::weak_ptr<IncomingDropMount> mount_;
};

}  // namespace ferrovel
