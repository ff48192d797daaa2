#pragma once
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "FerrovelApp/CrossedDrop/DragRepresentationCache.h"
#include "FerrovelApp/RemoteDragProxy/DeferredDragValueLoader.h"

namespace ferrovel {

class DragValueProviderRetention;

// Serves one type of one item of the ghost drag's pasteboard when an application asks for it.
class DragValueProviding {
public:
    virtual ~DragValueProviding() = default;
    // The one type this provider serves.
    virtual const std::string& type() const = 0;
    // The bytes for the requested type, or none; never throws. May block while the value comes.
    virtual std::optional<HeldBytes> provideData(const std::string& requestedType) = 0;
    // The pasteboard is done with this provider: it leaves the retention.
    virtual void pasteboardFinished() = 0;
};

// A value whose bytes were already in the drag's cache when the items were built.
class CachedDragValueProvider final : public DragValueProviding,
                                      public std::enable_shared_from_this<CachedDragValueProvider> {
public:
    // Throws std::invalid_argument without a cache, a type or a retention.
    static std::shared_ptr<CachedDragValueProvider> make(
        std::shared_ptr<DragRepresentationCache> cache, DragRepresentationKey key, std::string type,
        const std::shared_ptr<DragValueProviderRetention>& retention);
    const std::string& type() const override { return type_; }
    std::optional<HeldBytes> provideData(const std::string& requestedType) override;
    void pasteboardFinished() override;

private:
    CachedDragValueProvider(std::shared_ptr<DragRepresentationCache> cache, DragRepresentationKey key,
                            std::string type, std::weak_ptr<DragValueProviderRetention> retention);
    const std::shared_ptr<DragRepresentationCache> cache_;
    const DragRepresentationKey key_;
    const std::string type_;
    const std::weak_ptr<DragValueProviderRetention> retention_;
};

// A value still on its way: its loader requests it and waits for it.
class DeferredDragValueProvider final : public DragValueProviding {
public:
    // Throws std::invalid_argument without a loader, a type or a retention.
    static std::shared_ptr<DeferredDragValueProvider> make(
        std::shared_ptr<DeferredDragValueLoader> loader, std::string type,
        const std::shared_ptr<DragValueProviderRetention>& retention);
    const std::string& type() const override { return type_; }
    const std::shared_ptr<DeferredDragValueLoader>& loader() const { return loader_; }
    std::optional<HeldBytes> provideData(const std::string& requestedType) override;
    // The same with the loader's other bound and abandonment (the X11 selection answer).
    std::optional<HeldBytes> provideData(const std::string& requestedType, uint64_t timeoutNanos,
                                         const std::function<bool()>& abandoned);
    void pasteboardFinished() override;

private:
    DeferredDragValueProvider(std::shared_ptr<DeferredDragValueLoader> loader, std::string type,
                              std::weak_ptr<DragValueProviderRetention> retention);
    const std::shared_ptr<DeferredDragValueLoader> loader_;
    const std::string type_;
    const std::weak_ptr<DragValueProviderRetention> retention_;
};

// Keeps the providers of the ghost drag alive until the pasteboard is finished with them: `live`
// while their drag runs, `retired` after it ended. Any thread; a provider let go of is destroyed after
// the lock is released.
class DragValueProviderRetention {
public:
    struct Held {
        std::shared_ptr<DragValueProviding> provider;
    };

    static std::shared_ptr<DragValueProviderRetention> make() {
        return std::make_shared<DragValueProviderRetention>();
    }

    // Holds the provider in `live`, replacing an entry of the same identity.
    void keep(std::shared_ptr<DragValueProviding> provider);
    // Forgets every provider (a new item building starts).
    void reset();
    // Moves every live provider to `retired` (the drag ended or the ghost went).
    void retireAll();
    // Forgets the provider in both maps.
    void release(const DragValueProviding* provider);

    bool isLive(const DragValueProviding* provider) const;
    bool isRetired(const DragValueProviding* provider) const;

private:
    using Map = std::unordered_map<const DragValueProviding*, Held>;
    struct State {
        Map live;
        Map retired;
    };
    mutable std::mutex mutex_;
    State state_;
};

}  // namespace ferrovel
