#pragma once
// Where the drive's store tree becomes a mounted volume: composes the volume's store (the coordinated
// tree beside the drop area's "Incoming" folder), serves it from a new loopback NFS server, mounts the
// server's export through the mount driver, lets the mount settle and tells the drop area where drops
// now resolve; unmounting undoes the whole in reverse, forcing the unmount when the plain one is
// refused. The running server is handed to the caller, who passes it back to unmount or relinquish.
//
// Holds no state between calls beyond what it was built with; its owner never runs two operations on
// one mount point at once. Each operation runs on the caller's thread and takes its stop token.

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "FerrovelCore/Bytes.h"
#include "FerrovelDrive/Volume/DriveMountDriving.h"
#include "FerrovelDrive/Volume/IncomingDropMount.h"
#include "FerrovelDriveLegacySpike/Mount/LegacyMountConfiguration.h"
#include "FerrovelDriveLegacySpike/Server/LoopbackNFSServer.h"
#include "FerrovelDriveMountKit/Store/DriveStore.h"
#include "platform/Dispatch/DispatchQueue.h"
#include "platform/Log/Logger.h"

namespace ferrovel {

class DriveMountBridge {
public:
    using Duration = std::chrono::nanoseconds;

    // How long a fresh mount is left to settle before the automounter's aliases are swept.
    static constexpr uint64_t settleNanos = 500'000'000;
    // The limit on one dispatched store operation that the application's bridge gives its servers.
    static constexpr uint64_t applicationDispatchTimeoutNanos = 120'000'000'000ull;

    // What the bridge runs on: its servers' queues, sources, clock and attribute trace (each mount
    // points the trace at the drive trace), and the queues on whose clock a mount settles (in the
    // application, the same live factory).
    struct Environment {
        LoopbackNFSServer::Environment server;
        std::shared_ptr<platform::DispatchQueueFactory> timers;
    };

    // A mount that landed: the caller's running server and what was mounted.
    struct Mounted {
        std::shared_ptr<LoopbackNFSServer> server;
        LegacyMountConfiguration configuration;
    };

    // `makeMountSecret` (LoopbackNFSServer::makeMountSecret in the application) is drawn once, here;
    // when it throws, nothing else is drawn in its place and every mount throws its error.
    DriveMountBridge(std::shared_ptr<DriveMountDriving> driver, const std::function<Bytes()>& makeMountSecret,
                     uint64_t dispatchTimeoutNanos, std::shared_ptr<IncomingDropMount> drops,
                     Environment environment);

    // The store itself without a drop area, else a new composite of it and the area's store.
    static std::shared_ptr<DriveStore> composedStore(std::shared_ptr<DriveStore> store,
                                                     const std::shared_ptr<IncomingDropMount>& drops);

    // Serves and mounts the store at the mount point; `timeout` bounds each driver operation. Any
    // failure leaves no server running and, as far as a forced unmount can, nothing mounted; a stop
    // request during the settle throws LegacyMountCancelled.
    Mounted mount(std::shared_ptr<DriveStore> store, const std::filesystem::path& mountPoint,
                  Duration timeout, std::stop_token stop);
    // Removes the mount, its directory and any automount aliases, then stops the server. When it
    // throws, the server still runs and the volume may still be mounted.
    void unmount(const std::shared_ptr<LoopbackNFSServer>& server, const std::filesystem::path& mountPoint,
                 Duration timeout, std::stop_token stop);
    // Unmounts for quitting and never throws: the plain unmount under the caller's token; when that
    // fails (refused, or stopped because quitting ran out of time), a forced one under a token of its
    // own that ends it after `forcedBound` on the settle queue's clock; the directory and the automount
    // aliases as far as they go; and the server stopped whatever became of the mount.
    void unmountForQuit(const std::shared_ptr<LoopbackNFSServer>& server, const std::filesystem::path& mountPoint,
                        Duration timeout, std::stop_token stop, Duration forcedBound);
    // Tells the drop area the volume is gone and stops the server; touches no mount. Never throws.
    void relinquish(const std::shared_ptr<LoopbackNFSServer>& server);
    // The driver's sweep of exports earlier runs left behind: false when another process manages them.
    bool cleanupStaleFerrovelExports(Duration timeout, std::stop_token stop);

    // The secret every server of this bridge exports under; none when drawing it failed.
    const std::optional<Bytes>& mountSecret() const { return mountSecret_; }
    uint64_t dispatchTimeoutNanos() const { return dispatchTimeoutNanos_; }
    const std::shared_ptr<IncomingDropMount>& drops() const { return drops_; }

private:
    // Forces the landed mount off (its errors ignored), stops the server and rethrows `cause`.
    [[noreturn]] void backOut(LoopbackNFSServer& server, const std::string& path, Duration timeout,
                              std::exception_ptr cause);
    // Removes the mount-point directory the unmount left, or lets a directory that cannot be removed
    // stay when nothing is mounted on it any more; otherwise throws the driver's error.
    void removeMountPointAfterUnmount(const std::filesystem::path& mountPoint);
    // Waits the settle time on the settle queue's clock; false when the stop request came first.
    bool settle(std::stop_token stop);

    const std::shared_ptr<DriveMountDriving> driver_;
    std::optional<Bytes> mountSecret_;
    std::exception_ptr mountSecretFailure_;
    const uint64_t dispatchTimeoutNanos_;
    const std::shared_ptr<IncomingDropMount> drops_;
    const LoopbackNFSServer::Environment serverEnvironment_;
    const std::shared_ptr<platform::DispatchQueue> settleQueue_;
    const platform::Logger log_{"app.ferrovel", "drive-mount"};
};

}  // namespace ferrovel
