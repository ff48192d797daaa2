/*
 * Passes each call on to the mount for as long as the mount exists. Every method first turns the
 * weak pointer into a strong one and holds it until the call returns, so the mount cannot be
 * destroyed halfway through, whichever thread lets it go.
 */
#include "FerrovelApp/CrossedDrop/IncomingDropMountPublisher.h"

#include <utility>

namespace ferrovel {

std::optional<std::filesystem::path> IncomingDropMountPublisher::publishDrop(
    const std::string& session, const std::string& name, const std::filesystem::path& fileURL,
    std::shared_ptr<DropWatermark> watermark) {
    const auto mount = mount_.lock();
    if (!mount)
        return std::nullopt;
    // The mount takes and gives paths as strings, so the path is converted on the way in and again
    // on the way out.
    const std::optional<std::string> path =
        mount->publishDrop(session, name, fileURL.string(), std::move(watermark));
    if (!path)
        return std::nullopt;
    return std::filesystem::path(*path);
}

bool IncomingDropMountPublisher::dropWasServed(const std::string& session, const std::string& name) {
    const auto mount = mount_.lock();
    return mount && mount->dropWasServed(session, name);
}

void IncomingDropMountPublisher::armRemoval(std::shared_ptr<IncomingDropRemoving> removal,
                                            const std::string& session, const std::string& name) {
    // With the mount gone, nothing keeps the removal object: this call's reference is dropped on
    // return.
    if (const auto mount = mount_.lock())
        mount->armDropRemoval(std::move(removal), session, name);
}

void IncomingDropMountPublisher::retire(const std::string& session) {
    if (const auto mount = mount_.lock())
        mount->retireDrops(session);
}

void IncomingDropMountPublisher::retire(const std::string& session, const std::string& name) {
    if (const auto mount = mount_.lock())
        mount->retireDrop(session, name);
}

void IncomingDropMountPublisher::noteDragEnded(const std::string& session) {
    if (const auto mount = mount_.lock())
        mount->noteDragEnded(session);
}

}  // namespace ferrovel
