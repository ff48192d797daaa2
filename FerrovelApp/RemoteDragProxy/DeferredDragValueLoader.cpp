/*
 * Fetches one value through the registry at most once and lets readers wait for it. The first read
 * or an explicit requestIfNeeded starts the request, the registry's completion passes the bytes to
 * finishWith, and that fills the cache before it marks the loader finished. Waiting readers poll
 * that mark and then look in the loader's own state and the cache.
 */
#include "FerrovelApp/RemoteDragProxy/DeferredDragValueLoader.h"

#include <stdexcept>
#include <variant>

#include "FerrovelApp/RemoteDragProxy/InMemoryDragValueReceiver.h"

namespace ferrovel {

std::shared_ptr<DeferredDragValueLoader> DeferredDragValueLoader::make(Parts parts) {
    if (!parts.cache || !parts.registry || !parts.requestHandler || !parts.waiter || !parts.clock)
        throw std::invalid_argument(
            "a deferred value loader needs its cache, registry, handler, waiter and clock");
    // The constructor is private, which std::make_shared could not reach. Shared ownership is
    // needed for weak_from_this later.
    return std::shared_ptr<DeferredDragValueLoader>(new DeferredDragValueLoader(std::move(parts)));
}

DeferredDragValueLoader::DeferredDragValueLoader(Parts parts)
    : cache_(std::move(parts.cache)),
      registry_(std::move(parts.registry)),
      key_(parts.key),
      generation_(parts.generation),
      requestHandler_(std::move(parts.requestHandler)),
      waiter_(std::move(parts.waiter)),
      clock_(std::move(parts.clock)) {}

void DeferredDragValueLoader::requestIfNeeded() {
    // Read before taking the lock, so the cache is not called with mutex_ held.
    auto cached = cache_->value(key_);
    {
        std::lock_guard lock(mutex_);
        if (state_.requested)
            return;
        // Set under the same lock as the test above, so of several threads arriving together only
        // one goes on to send the request.
        state_.requested = true;
        if (cached) {
            state_.value = std::move(cached);
            state_.finished = true;
            return;
        }
    }

    auto receiver = InMemoryDragValueReceiver::make();
    // The completion holds the loader weakly, so a pending request does not keep it alive, but
    // holds the receiver strongly, so the collected bytes last until they are read.
    std::weak_ptr<DeferredDragValueLoader> weak = weak_from_this();
    auto completion = [weak, receiver](const DragRepresentationProviderResult& result) {
        const auto loader = weak.lock();
        if (!loader)
            return;
        std::optional<HeldBytes> bytes;
        if (const auto* lease = std::get_if<DragPayloadLease>(&result)) {
            const auto* memory = std::get_if<DragPayloadLease::Memory>(&lease->source);
            // Streamed bytes count only once complete; otherwise an inline lease supplies them. A
            // lease with neither, or an error result, finishes the loader without a value.
            if (receiver->isComplete())
                bytes = HeldBytes::own(receiver->bytes());
            else if (memory)
                bytes = HeldBytes::own(memory->bytes);  // an empty inline value is a value too
        }
        loader->finishWith(std::move(bytes));
    };

    try {
        const DragRepresentationRequest request = registry_->request(
            key_.sessionID, generation_, key_.itemID, key_.representationID, std::move(completion));
        // The receiver is attached before the request goes out, so it is in place for the first
        // bytes to arrive.
        if (registry_->attachReceiver(receiver, request.requestID))
            requestHandler_(request);
        else
            registry_->fail(request.requestID,
                            DragRepresentationProviderError(DragRepresentationProviderError::Kind::io));
    } catch (const DragRepresentationProviderError&) {
        // Marks the end here, or readers would sit out their whole timeout for a request that was
        // never accepted.
        std::lock_guard lock(mutex_);
        state_.finished = true;
    }
}

void DeferredDragValueLoader::finishWith(std::optional<HeldBytes> bytes) {
    if (bytes) {
        try {
            cache_->store(*bytes, key_);
        } catch (const DragRepresentationCacheError&) {
            // Over the cache's caps: this read still gets the bytes.
        }
    }
    std::lock_guard lock(mutex_);
    // Kept here as well as in the cache, so a value the cache turned down can still be read.
    state_.value = std::move(bytes);
    state_.finished = true;
}

std::optional<HeldBytes> DeferredDragValueLoader::value() {
    return value(defaultTimeoutNanos, {});
}

std::optional<HeldBytes> DeferredDragValueLoader::value(uint64_t timeoutNanos,
                                                        const std::function<bool()>& abandoned) {
    requestIfNeeded();
    if (auto cached = cache_->value(key_))
        return cached;
    const uint64_t start = clock_->uptimeNanos();
    if (!isFinished()) {
        waiter_->wait({[this] { return isFinished(); }, start + timeoutNanos, abandoned});
        // The wait does not report why it ended, so abandonment is asked again; it wins even if
        // the bytes have just arrived.
        if (abandoned && abandoned())
            return std::nullopt;
    }
    {
        std::lock_guard lock(mutex_);
        if (state_.value)
            return state_.value;
    }
    // Reached after a timeout or an end without bytes. Late bytes are still stored by finishWith,
    // so a later call can return them although no second request is sent.
    return cache_->value(key_);
}

bool DeferredDragValueLoader::isFinished() const {
    std::lock_guard lock(mutex_);
    return state_.finished;
}

}  // namespace ferrovel
