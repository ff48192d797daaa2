/*
 * Brings the volume up and takes it down as a fixed sequence of calls on the mount driver, the
 * loopback server and the drop area. Going up, a store is wrapped, served on a fresh server,
 * mounted, left to settle and swept of automount aliases, and only then is the drop area told.
 * Going down, the drop area is told first and the server stops last, so the export still answers
 * while the driver works on it. A failure after the mount has landed goes through one back-out
 * path that ends by throwing the original error. The secret drawn at construction is shared by
 * every mount, and the settle queue also times the forced unmount at quit.
 */
#include "FerrovelDrive/Volume/DriveMountBridge.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <utility>

#include "FerrovelCore/Support/DebugTrace.h"
#include "FerrovelDrive/Volume/CompositeDriveStore.h"
#include "FerrovelDriveLegacySpike/Mount/LegacyMountError.h"

namespace ferrovel {

namespace {

// A path ending in a separator has an empty last component, so its parent is taken first:
// "/Volumes/Drive/" becomes "/Volumes/Drive" and gives "Drive", the same as without the slash. The
// root "/" gives an empty name.
std::string volumeNameOf(const std::filesystem::path& mountPoint) {
    std::filesystem::path path = mountPoint;
    if (!path.has_filename() && path.has_parent_path())
        path = path.parent_path();
    return path.filename().string();
}

bool somethingExistsAt(const std::filesystem::path& path) {
    std::error_code error;
    // The link itself is examined, not its target, so a dangling symbolic link counts as something
    // that exists.
    const auto status = std::filesystem::symlink_status(path, error);
    // A path that cannot be looked at may still hold something.
    if (error && error != std::errc::no_such_file_or_directory && error != std::errc::not_a_directory)
        return true;
    return std::filesystem::exists(status);
}

// Rethrowing is the only way to get at the type behind an exception_ptr. The pointer must not be
// null; callers pass one taken inside a catch block.
std::string descriptionOf(std::exception_ptr error) {
    try {
        std::rethrow_exception(std::move(error));
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "an unknown error";
    }
}

}  // namespace

DriveMountBridge::DriveMountBridge(std::shared_ptr<DriveMountDriving> driver,
                                   const std::function<Bytes()>& makeMountSecret,
                                   uint64_t dispatchTimeoutNanos, std::shared_ptr<IncomingDropMount> drops,
                                   Environment environment)
    : driver_(std::move(driver)),
      dispatchTimeoutNanos_(dispatchTimeoutNanos),
      drops_(std::move(drops)),
      serverEnvironment_(std::move(environment.server)),
      settleQueue_(environment.timers->makeQueue("app.ferrovel.drive-mount")) {
    // The secret names the export: a guessable one would open the volume to any local user, so a
    // failing secure source leaves the bridge without one rather than with a weaker one.
    try {
        mountSecret_ = makeMountSecret();
    } catch (const std::exception& error) {
        // Kept so that each mount can throw this same error. After construction either the secret
        // or this failure is set, which is what lets mount dereference the secret once it has
        // checked the failure.
        mountSecretFailure_ = std::current_exception();
        log_.error("mount secret: the secure random source failed ({}); Ferrovel Drive cannot be mounted",
                   error.what());
    }
}

std::shared_ptr<DriveStore> DriveMountBridge::composedStore(std::shared_ptr<DriveStore> store,
                                                            const std::shared_ptr<IncomingDropMount>& drops) {
    if (!drops)
        return store;
    return CompositeDriveStore::make(std::move(store), drops->store());
}

DriveMountBridge::Mounted DriveMountBridge::mount(std::shared_ptr<DriveStore> store,
                                                  const std::filesystem::path& mountPoint, Duration timeout,
                                                  std::stop_token stop) {
    if (mountSecretFailure_)
        std::rethrow_exception(mountSecretFailure_);
    if (serverEnvironment_.attributeTrace)
        serverEnvironment_.attributeTrace->install(
            [](const std::string& line) { DebugTrace::log("drive", line); });
    const std::string path = mountPoint.string();
    auto server = std::make_shared<LoopbackNFSServer>(composedStore(std::move(store), drops_), *mountSecret_,
                                                      volumeNameOf(mountPoint), false, dispatchTimeoutNanos_,
                                                      serverEnvironment_);
    log_.notice("Ferrovel Drive mount starting at {}.", platform::priv(path));
    DebugTrace::log("drive", [&] { return "mount starting \u2014 point=" + path; });

    // The server has to start before the configuration is built, because the port the driver
    // mounts from is known only from this call's result.
    const LoopbackNFSServer::Ports ports = server->start(std::nullopt);
    const LegacyMountConfiguration configuration{mountPoint, ports.nfs, server->exportPath(), true};

    try {
        driver_->mount(configuration, timeout, stop);
    } catch (...) {
        const std::exception_ptr cause = std::current_exception();
        // A driver error does not prove that nothing was mounted, so the driver is asked. If that
        // question throws as well, this stays false and only the server is stopped; the error
        // reported is still the one from the mount.
        bool landed = false;
        try {
            landed = driver_->isMounted(mountPoint);
        } catch (...) {
        }
        if (landed)
            backOut(*server, path, timeout, cause);
        server->stop();
        std::rethrow_exception(cause);
    }

    // settle returns false only for a stop request, so the cause handed on is a cancellation. By
    // now the volume is mounted, so leaving without backOut would strand it.
    if (!settle(stop))
        backOut(*server, path, timeout, std::make_exception_ptr(LegacyMountCancelled()));

    try {
        driver_->sweepFerrovelLoopbackExports(FerrovelExportSweepScope::automounts(), timeout, stop);
    } catch (...) {
        backOut(*server, path, timeout, std::current_exception());
    }

    log_.notice("Ferrovel Drive mount ready at {} on port {}.", platform::priv(path), ports.nfs);
    DebugTrace::log("drive", [&] {
        return "mount ready \u2014 point=" + path + " nfsPort=" + std::to_string(ports.nfs);
    });
    // Comes after the last step that backs out, so the drop area is not pointed at a volume that
    // is about to be removed again.
    if (drops_)
        drops_->noteMounted(path);
    return Mounted{std::move(server), configuration};
}

bool DriveMountBridge::settle(std::stop_token stop) {
    // A mount cancelled before its settle began is cancelled, however soon the settle would end.
    if (stop.stop_requested())
        return false;
    struct Settled {
        std::mutex mutex;
        std::condition_variable_any changed;
        bool done = false;
    };
    // Shared with the timer's callback, which may still hold or run on it after a stop request has
    // made this method return; locals captured by reference would be gone by then.
    const auto settled = std::make_shared<Settled>();
    const auto timer = settleQueue_->makeTimer(settleNanos, 0, 0, [settled] {
        {
            // The flag changes under the mutex, so the waiter cannot check it, miss the
            // notification and then sleep on.
            std::lock_guard lock(settled->mutex);
            settled->done = true;
        }
        settled->changed.notify_all();
    });
    bool done = false;
    {
        std::unique_lock lock(settled->mutex);
        // The wait returns the predicate's value, not whether a stop was requested. If the timer
        // has already set the flag when a stop arrives, the result is true and the mount goes on
        // to the sweep, which gets the same token.
        done = settled->changed.wait(lock, stop, [&] { return settled->done; });
    }
    timer->cancel();
    return done;
}

// Callers rely on this not returning: in mount, the code after each call assumes the volume did
// not land or did settle. The forced unmount gets the full timeout afresh, whatever the failed
// step already used.
void DriveMountBridge::backOut(LoopbackNFSServer& server, const std::string& path, Duration timeout,
                               std::exception_ptr cause) {
    log_.error("Ferrovel Drive mount at {} failed after landing; backing it out.", platform::priv(path));
    DebugTrace::log("drive", "mount failed after landing \u2014 backing it out");
    try {
        // Not the caller's stop token: a cancelled mount is exactly one that must still come off.
        driver_->unmount(path, true, timeout, std::stop_token());
    } catch (...) {
    }
    server.stop();
    std::rethrow_exception(std::move(cause));
}

// The timeout applies to each driver call separately: with 10 s, a plain unmount, a forced one and
// the sweep may take 30 s together, plus the directory removal. Any exception on the way skips the
// server stop, so the caller can try again with the same server.
void DriveMountBridge::unmount(const std::shared_ptr<LoopbackNFSServer>& server,
                               const std::filesystem::path& mountPoint, Duration timeout,
                               std::stop_token stop) {
    const std::string path = mountPoint.string();
    if (drops_)
        drops_->noteUnmounted();
    try {
        driver_->unmount(mountPoint, false, timeout, stop);
    } catch (...) {
        const std::string refusal = descriptionOf(std::current_exception());
        log_.error("Unmount of Ferrovel Drive at {} was refused ({}); forcing.", platform::priv(path),
                   platform::priv(refusal));
        DebugTrace::log("drive", [&] {
            return "unmount of " + path + " was refused (" + refusal +
                   ") \u2014 forcing, because a mount left behind blocks every later mount";
        });
        // Reached after any error, a timeout or cancellation included. It runs under the caller's
        // own token, so a stop already requested applies here too, unlike in unmountForQuit.
        driver_->unmount(mountPoint, true, timeout, stop);
    }

    removeMountPointAfterUnmount(mountPoint);

    driver_->sweepFerrovelLoopbackExports(FerrovelExportSweepScope::automounts(), timeout, stop);
    server->stop();
}

void DriveMountBridge::removeMountPointAfterUnmount(const std::filesystem::path& mountPoint) {
    const std::string path = mountPoint.string();
    try {
        driver_->removeMountPointDirectory(mountPoint);
    } catch (...) {
        // Saved because the checks below run try blocks of their own, and the driver's original
        // error must still be there to throw at the end.
        const std::exception_ptr failure = std::current_exception();
        const std::string description = descriptionOf(failure);
        if (!somethingExistsAt(mountPoint)) {
            log_.notice("Mount-point directory at {} was already gone ({}); continuing the unmount.",
                        platform::priv(path), platform::priv(description));
        } else {
            // The driver removes only a directory it prepared and that holds nothing of anyone else's;
            // one it will not or cannot remove, with nothing mounted on it any more, stays where it is
            // and must not keep every later unmount from stopping the server.
            bool kept = false;
            // Rethrown only to learn its type and kind. A refused removal with nothing mounted
            // sets kept and the unmount continues; the same refusal with the volume still mounted,
            // a mount check that throws, or any other error leaves kept false and the failure goes
            // to the caller.
            try {
                std::rethrow_exception(failure);
            } catch (const LegacyMountError& error) {
                const bool keptKind = error.kind() == LegacyMountError::Kind::directoryRemovalRefused ||
                                      error.kind() == LegacyMountError::Kind::directoryRemovalFailed;
                try {
                    kept = keptKind && !driver_->isMounted(mountPoint);
                } catch (...) {
                }
            } catch (...) {
            }
            if (!kept)
                std::rethrow_exception(failure);
            log_.notice("Mount-point directory at {} stays in place ({}); continuing the unmount.",
                        platform::priv(path), platform::priv(description));
        }
    }
}

void DriveMountBridge::unmountForQuit(const std::shared_ptr<LoopbackNFSServer>& server,
                                      const std::filesystem::path& mountPoint, Duration timeout,
                                      std::stop_token stop, Duration forcedBound) {
    const std::string path = mountPoint.string();
    if (drops_)
        drops_->noteUnmounted();
    bool unmounted = false;
    try {
        driver_->unmount(mountPoint, false, timeout, stop);
        unmounted = true;
    } catch (...) {
        const std::string refusal = descriptionOf(std::current_exception());
        log_.error("Unmount of Ferrovel Drive at {} did not end ({}); forcing before quitting.",
                   platform::priv(path), platform::priv(refusal));
        DebugTrace::log("drive", [&] {
            return "quit unmount of " + path + " did not end (" + refusal + ") \u2014 forcing";
        });
    }
    if (!unmounted) {
        // The caller's token may be the very reason the plain unmount ended: the forced one gets a
        // token and a bound of its own, so quitting still takes the volume off when it can.
        std::stop_source forced;
        // Copies of a stop_source share one stop state, so the callback's copy stops the token
        // given to the driver below. The bound must not be negative, since the cast to unsigned
        // would turn it into an enormous delay.
        const auto bound = settleQueue_->makeTimer(static_cast<uint64_t>(forcedBound.count()), 0, 0,
                                                   [forced]() mutable { forced.request_stop(); });
        try {
            // The smaller limit wins: a 30 s timeout with a 5 s bound gives the driver 5 s.
            driver_->unmount(mountPoint, true, std::min(timeout, forcedBound), forced.get_token());
            unmounted = true;
        } catch (...) {
            const std::string failure = descriptionOf(std::current_exception());
            log_.error("Forced unmount of Ferrovel Drive at {} failed at quit ({}).", platform::priv(path),
                       platform::priv(failure));
        }
        // Once the driver has returned, the timer has nothing left to stop.
        bound->cancel();
    }
    // The directory is touched only after an unmount succeeded; otherwise it may still be the live
    // mount point. Failures here are traced and swallowed, so they cannot keep the server from
    // being stopped.
    if (unmounted) {
        try {
            removeMountPointAfterUnmount(mountPoint);
            driver_->sweepFerrovelLoopbackExports(FerrovelExportSweepScope::automounts(), timeout, stop);
        } catch (...) {
            DebugTrace::log("drive", [&] {
                return "quit unmount of " + path + " left its directory or aliases \u2014 " +
                       descriptionOf(std::current_exception());
            });
        }
    }
    // A server left running at quit would outlive every client it was for.
    if (server)
        server->stop();
}

// Takes a null server, in which case only the drop area is told. The drop area hears first, so it
// stops resolving drops to the volume before the server behind it goes away.
void DriveMountBridge::relinquish(const std::shared_ptr<LoopbackNFSServer>& server) {
    if (drops_)
        drops_->noteUnmounted();
    if (server)
        server->stop();
}

bool DriveMountBridge::cleanupStaleFerrovelExports(Duration timeout, std::stop_token stop) {
    return driver_->recoverOrphanedFerrovelExports(timeout, std::move(stop));
}

}  // namespace ferrovel
