#pragma once
// The drop area: where the drag side puts crossed drops into the volume's "Incoming" folder and learns
// the path an application can open each one under. Publishing always stores the drop; a path is handed
// out only while a volume is mounted, otherwise the caller offers the item without one and the
// installed observer is told. The application model makes the one instance and hands it down; its
// store, and so its drops, outlive every mount.
//
// Any thread may call anything. Two small locks (mount point, observer), never both at once and never
// held while the store is called, a line is logged or the observer runs.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "FerrovelDrive/Volume/IncomingDropDriveStore.h"
#include "platform/Log/Logger.h"

namespace ferrovel {

class IncomingDropMount {
public:
    // How long a read of the shared area's store waits for bytes still arriving: 100 ms.
    static constexpr uint64_t sharedReadGraceNanos = 100'000'000;

    static std::shared_ptr<IncomingDropMount> make(std::shared_ptr<IncomingDropDriveStore> store);
    IncomingDropMount(const IncomingDropMount&) = delete;
    IncomingDropMount& operator=(const IncomingDropMount&) = delete;

    const std::shared_ptr<IncomingDropDriveStore>& store() const { return store_; }
    // The mount point of the volume serving the store as "Incoming"; none while nothing is mounted.
    std::optional<std::string> mountPoint() const;
    void noteMounted(const std::string& mountPoint);
    void noteUnmounted();

    // Called (on the publishing thread) when a published drop gets no path for want of a mount.
    std::function<void()> onMountlessFallback() const;
    void setOnMountlessFallback(std::function<void()> observer);

    // Publishes the drop; returns mountPoint/Incoming/visibleName, or none when the store refused
    // it or nothing is mounted. Never throws.
    std::optional<std::string> publishDrop(const std::string& session, const std::string& name,
                                           const std::string& filePath, std::shared_ptr<DropWatermark> watermark);
    void armDropRemoval(std::shared_ptr<IncomingDropRemoving> removal, const std::string& session,
                        const std::string& name);
    void retireDrops(const std::string& session);
    void retireDrop(const std::string& session, const std::string& name);
    bool dropWasServed(const std::string& session, const std::string& name) const;
    void noteDragEnded(const std::string& session);

private:
    explicit IncomingDropMount(std::shared_ptr<IncomingDropDriveStore> store);

    const std::shared_ptr<IncomingDropDriveStore> store_;
    mutable std::mutex mountLock_;
    std::optional<std::string> mount_;
    mutable std::mutex observerLock_;
    std::shared_ptr<const std::function<void()>> observer_;
    const platform::Logger log_{"app.ferrovel", "drive-mount"};
};

}  // namespace ferrovel
