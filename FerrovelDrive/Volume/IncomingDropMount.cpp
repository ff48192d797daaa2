/*
 * Hands out paths for crossed drops by joining two independent facts: the name the store gave a
 * drop, and the mount point last reported by noteMounted. publishDrop runs first in a drop's life
 * and needs both. The arming, retiring and query calls that follow go straight to the store under
 * the same session and name, so they work with or without a mount. Mount point and observer are
 * copied out under their own locks and used after release.
 */
#include "FerrovelDrive/Volume/IncomingDropMount.h"

#include <utility>

#include "FerrovelCore/Support/DebugTrace.h"

namespace ferrovel {

std::shared_ptr<IncomingDropMount> IncomingDropMount::make(std::shared_ptr<IncomingDropDriveStore> store) {
    // The constructor is private, which std::make_shared cannot reach, so the object is created
    // with new here.
    return std::shared_ptr<IncomingDropMount>(new IncomingDropMount(std::move(store)));
}

IncomingDropMount::IncomingDropMount(std::shared_ptr<IncomingDropDriveStore> store) : store_(std::move(store)) {}

std::optional<std::string> IncomingDropMount::mountPoint() const {
    std::lock_guard guard(mountLock_);
    return mount_;
}

void IncomingDropMount::noteMounted(const std::string& mountPoint) {
    {
        std::lock_guard guard(mountLock_);
        mount_ = mountPoint;
    }
    DebugTrace::log("drive", [&] { return "incoming drops now resolve under " + mountPoint; });
}

void IncomingDropMount::noteUnmounted() {
    std::optional<std::string> previous;
    {
        std::lock_guard guard(mountLock_);
        // Reading and clearing in one step under the lock means that of two unmount notices in a
        // row only the first finds a value and logs.
        previous = std::exchange(mount_, std::nullopt);
    }
    if (previous)
        DebugTrace::log("drive", "incoming drops no longer resolve — the Drive is unmounted");
}

std::function<void()> IncomingDropMount::onMountlessFallback() const {
    std::shared_ptr<const std::function<void()>> held;
    {
        std::lock_guard guard(observerLock_);
        held = observer_;
    }
    if (!held)
        return nullptr;
    // The returned function shares ownership of the observer, so one that is replaced while it
    // runs stays alive until the call returns.
    return [held] { (*held)(); };
}

void IncomingDropMount::setOnMountlessFallback(std::function<void()> observer) {
    std::shared_ptr<const std::function<void()>> replaced;
    {
        std::lock_guard guard(observerLock_);
        // An empty function is stored as a null pointer. onMountlessFallback then returns an empty
        // function that callers can test, rather than a wrapper whose call would throw
        // std::bad_function_call.
        replaced = std::exchange(
            observer_, observer ? std::make_shared<const std::function<void()>>(std::move(observer)) : nullptr);
    }
    // `replaced` (and what it captured) goes here, with no lock held.
}

std::optional<std::string> IncomingDropMount::publishDrop(const std::string& session, const std::string& name,
                                                          const std::string& filePath,
                                                          std::shared_ptr<DropWatermark> watermark) {
    IncomingDropDriveStore::Publication publication;
    try {
        publication = store_->publish(session, name, filePath, std::move(watermark));
    } catch (const DriveStoreError& error) {
        const std::string description = error.what();
        DebugTrace::log("drive", [&] {
            return "incoming drop " + session + "/" + name + " could not be published (" + description +
                   ") — the ghost falls back to the promise-only path";
        });
        return std::nullopt;
    }
    // Read after the store has accepted the drop, so a volume mounted during publishing still
    // yields a path. Without one the drop stays published and must still be retired.
    const std::optional<std::string> mount = mountPoint();
    if (!mount) {
        log_.error(
            "A crossed drop fell back to the promise-only pasteboard: Ferrovel Drive is not mounted, so "
            "there is no path to advertise. The drop target is given the path of the staged copy once "
            "it is whole, within the drag's bounds.");
        DebugTrace::log("drive", [&] {
            return "incoming drop " + session + "/" + name +
                   " has no mount to be advertised on — the ghost falls back to the promise-only path";
        });
        if (const auto observer = onMountlessFallback())
            observer();
        return std::nullopt;
    }
    std::string path = *mount;
    // A separator is added only where missing: "/Volumes/A" and "/Volumes/A/" both give
    // "/Volumes/A/Incoming/photo 2.jpg". The store's visible name is used because it may differ
    // from the requested one.
    if (path.empty() || path.back() != '/')
        path += '/';
    return path + "Incoming/" + publication.visibleName;
}

void IncomingDropMount::armDropRemoval(std::shared_ptr<IncomingDropRemoving> removal, const std::string& session,
                                       const std::string& name) {
    store_->armRemoval(std::move(removal), session, name);
}

void IncomingDropMount::retireDrops(const std::string& session) { store_->retire(session); }

void IncomingDropMount::retireDrop(const std::string& session, const std::string& name) {
    store_->retire(session, name);
}

bool IncomingDropMount::dropWasServed(const std::string& session, const std::string& name) const {
    return store_->wasServed(session, name);
}

void IncomingDropMount::noteDragEnded(const std::string& session) { store_->noteDragEnded(session); }

}  // namespace ferrovel
