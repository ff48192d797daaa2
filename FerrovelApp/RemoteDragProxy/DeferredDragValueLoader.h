#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "FerrovelApp/CrossedDrop/DragRepresentationCache.h"
#include "FerrovelApp/CrossedDrop/DragRepresentationProviderRegistry.h"
#include "FerrovelApp/RemoteDragProxy/DragDeferredValueWaiting.h"
#include "platform/Foundation/Clock.h"

namespace ferrovel {

// Sends a representation request to the source Mac.
using DragRepresentationRequestHandler = std::function<void(const DragRepresentationRequest& request)>;

// Fetches one small value of a crossed drag that was not cached when the drag items were built: one
// request through the provider registry, the bytes into the cache, and a read that waits for them a
// bounded time. The cache is read before any request and again after the wait. Any thread; its lock is
// held only for its own flags, never across the registry, the handler or a wait.
class DeferredDragValueLoader final : public std::enable_shared_from_this<DeferredDragValueLoader> {
public:
    // How long value() waits for the bytes.
    static constexpr uint64_t defaultTimeoutNanos = 8'000'000'000;

    struct Parts {
        std::shared_ptr<DragRepresentationCache> cache;
        std::shared_ptr<DragRepresentationProviderRegistry> registry;
        DragRepresentationKey key;
        uint64_t generation = 0;
        DragRepresentationRequestHandler requestHandler;
        std::shared_ptr<DragDeferredValueWaiting> waiter;
        std::shared_ptr<platform::Clock> clock;  // the uptime clock the wait starts from
    };
    struct State {
        bool requested = false;
        bool finished = false;
        std::optional<HeldBytes> value;
    };

    // Throws std::invalid_argument when a part is missing.
    static std::shared_ptr<DeferredDragValueLoader> make(Parts parts);

    const DragRepresentationKey& key() const { return key_; }

    // Starts the request once; later calls do nothing. A value already cached finishes it at once,
    // and a refused request finishes it without a value.
    void requestIfNeeded();
    // The bytes, waiting up to 8 s for them; none when they did not come in time.
    std::optional<HeldBytes> value();
    // The same with another bound, giving up at once (with none) when `abandoned` holds.
    std::optional<HeldBytes> value(uint64_t timeoutNanos, const std::function<bool()>& abandoned);
    // The request has ended, with or without a value.
    bool isFinished() const;

private:
    explicit DeferredDragValueLoader(Parts parts);
    // What the registry's completion found.
    void finishWith(std::optional<HeldBytes> bytes);

    const std::shared_ptr<DragRepresentationCache> cache_;
    const std::shared_ptr<DragRepresentationProviderRegistry> registry_;
    const DragRepresentationKey key_;
    const uint64_t generation_;
    const DragRepresentationRequestHandler requestHandler_;
    const std::shared_ptr<DragDeferredValueWaiting> waiter_;
    const std::shared_ptr<platform::Clock> clock_;

    mutable std::mutex mutex_;
    State state_;  // guarded by mutex_
};

}  // namespace ferrovel
