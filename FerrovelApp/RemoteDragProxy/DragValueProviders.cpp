/*
 * Answers pasteboard requests for one type per provider, either from the representation cache or
 * through a loader that may wait, and keeps the providers alive meanwhile. The retention owns
 * providers by shared pointer while they hold it only weakly, so no ownership cycle arises. A
 * provider enters through keep, may be moved from live to retired by retireAll, and leaves through
 * release, which pasteboardFinished calls, or through reset. A mutex guards both maps, and removed
 * entries are destroyed after it is unlocked.
 */
#include "FerrovelApp/RemoteDragProxy/DragValueProviders.h"

#include <stdexcept>
#include <vector>

#include "FerrovelCore/Support/DebugTrace.h"

namespace ferrovel {

namespace {

constexpr const char* valueTraceCategory = "drag-proxy";

void traceProvider(std::string text) {
    // The text is moved out when the lambda runs, so the lambda is good for one call only.
    DebugTrace::log(valueTraceCategory, [&] { return std::move(text); });
}

}  // namespace

std::shared_ptr<CachedDragValueProvider> CachedDragValueProvider::make(
    std::shared_ptr<DragRepresentationCache> cache, DragRepresentationKey key, std::string type,
    const std::shared_ptr<DragValueProviderRetention>& retention) {
    // Refused here so that the later methods can use the cache and the type without checking them.
    if (!cache || type.empty() || !retention)
        throw std::invalid_argument("a cached value provider needs its cache, type and retention");
    // The new provider is not entered in the retention; that takes a separate keep call.
    return std::shared_ptr<CachedDragValueProvider>(
        new CachedDragValueProvider(std::move(cache), key, std::move(type), retention));
}

CachedDragValueProvider::CachedDragValueProvider(std::shared_ptr<DragRepresentationCache> cache,
                                                 DragRepresentationKey key, std::string type,
                                                 std::weak_ptr<DragValueProviderRetention> retention)
    : cache_(std::move(cache)), key_(key), type_(std::move(type)), retention_(std::move(retention)) {}

std::optional<HeldBytes> CachedDragValueProvider::provideData(const std::string& requestedType) {
    // The match is exact, with no type conformance: a provider for public.utf8-plain-text gives
    // nothing for public.text.
    if (requestedType != type_) {
        traceProvider("pasteboard asked for " + requestedType + " \u2014 NOTHING TO GIVE");
        return std::nullopt;
    }
    auto bytes = cache_->value(key_);
    if (bytes)
        traceProvider("pasteboard served " + type_ + " (" + std::to_string(bytes->size()) + " B) from cache");
    else
        traceProvider("pasteboard asked for " + type_ + " \u2014 NOTHING TO GIVE");
    return bytes;
}

void CachedDragValueProvider::pasteboardFinished() {
    // Does nothing when the retention is already gone. The release may drop the last reference to
    // this provider, so no member may be touched after it.
    if (const auto retention = retention_.lock())
        retention->release(this);
}

std::shared_ptr<DeferredDragValueProvider> DeferredDragValueProvider::make(
    std::shared_ptr<DeferredDragValueLoader> loader, std::string type,
    const std::shared_ptr<DragValueProviderRetention>& retention) {
    if (!loader || type.empty() || !retention)
        throw std::invalid_argument("a deferred value provider needs its loader, type and retention");
    return std::shared_ptr<DeferredDragValueProvider>(
        new DeferredDragValueProvider(std::move(loader), std::move(type), retention));
}

DeferredDragValueProvider::DeferredDragValueProvider(std::shared_ptr<DeferredDragValueLoader> loader,
                                                     std::string type,
                                                     std::weak_ptr<DragValueProviderRetention> retention)
    : loader_(std::move(loader)), type_(std::move(type)), retention_(std::move(retention)) {}

std::optional<HeldBytes> DeferredDragValueProvider::provideData(const std::string& requestedType) {
    // The empty function means that the caller has no way to abandon the wait.
    return provideData(requestedType, DeferredDragValueLoader::defaultTimeoutNanos, {});
}

std::optional<HeldBytes> DeferredDragValueProvider::provideData(const std::string& requestedType,
                                                                uint64_t timeoutNanos,
                                                                const std::function<bool()>& abandoned) {
    // Tested before the loader is asked, so a request for another type never waits.
    if (requestedType != type_) {
        traceProvider("pasteboard asked for deferred " + requestedType + " \u2014 NOTHING TO GIVE");
        return std::nullopt;
    }
    auto bytes = loader_->value(timeoutNanos, abandoned);
    if (bytes)
        traceProvider("pasteboard served deferred " + type_ + " (" + std::to_string(bytes->size()) + " B)");
    else
        traceProvider("pasteboard asked for deferred " + type_ + " \u2014 NOTHING TO GIVE");
    return bytes;
}

// As with the cached provider, the release may destroy this object and has to stay the last step.
void DeferredDragValueProvider::pasteboardFinished() {
    if (const auto retention = retention_.lock())
        retention->release(this);
}

void DragValueProviderRetention::keep(std::shared_ptr<DragValueProviding> provider) {
    if (!provider)
        return;
    Held replaced;
    std::lock_guard lock(mutex_);
    // Entries are keyed by the provider's address, so keeping the same provider again replaces its
    // entry instead of adding a second one.
    auto& slot = state_.live[provider.get()];
    replaced = std::move(slot);
    slot.provider = std::move(provider);
    // `replaced` goes after the lock: it is declared before the guard.
}

void DragValueProviderRetention::reset() {
    // Declared before the guard so that it is destroyed after the unlock: the swap empties both
    // maps under the lock, and the providers' destructors run outside it.
    State gone;
    std::lock_guard lock(mutex_);
    std::swap(gone, state_);
}

void DragValueProviderRetention::retireAll() {
    std::vector<Held> replaced;
    std::lock_guard lock(mutex_);
    for (auto& [identity, held] : state_.live) {
        // A provider that was retired, kept again and now retires once more already has an entry
        // here. The old one is moved out first, since overwriting it would destroy it under the
        // lock.
        auto& slot = state_.retired[identity];
        replaced.push_back(std::move(slot));
        slot = std::move(held);
    }
    // Cleared only after the loop, because erasing entries during it would invalidate the
    // iteration.
    state_.live.clear();
}

// The pointer serves only as a key and is not dereferenced; an unknown one changes nothing. Both
// maps are searched because a provider kept again after retiring is in both.
void DragValueProviderRetention::release(const DragValueProviding* provider) {
    Held live;
    Held retired;
    std::lock_guard lock(mutex_);
    if (const auto it = state_.live.find(provider); it != state_.live.end()) {
        live = std::move(it->second);
        state_.live.erase(it);
    }
    if (const auto it = state_.retired.find(provider); it != state_.retired.end()) {
        retired = std::move(it->second);
        state_.retired.erase(it);
    }
}

// The answer holds only for the moment of the call; another thread may change the maps as soon as
// the lock is released.
bool DragValueProviderRetention::isLive(const DragValueProviding* provider) const {
    std::lock_guard lock(mutex_);
    return state_.live.contains(provider);
}

bool DragValueProviderRetention::isRetired(const DragValueProviding* provider) const {
    std::lock_guard lock(mutex_);
    return state_.retired.contains(provider);
}

}  // namespace ferrovel
