#include "FerrovelApp/Clipboard/LazyFileProvider.h"

#include <fmt/format.h>

#include <algorithm>

#include "FerrovelApp/Clipboard/ClipboardPollLoop.h"
#include "FerrovelCore/Support/DebugTrace.h"
#include "platform/Log/Logger.h"

namespace ferrovel {

namespace {

const platform::Logger& providerLog() {
    static const platform::Logger log{"app.ferrovel", "clipboard"};
    return log;
}

}  // namespace

LazyFileProvider::Wait LazyFileProvider::blockingWait() {
    return [](PullSemaphore& semaphore, uint64_t boundNanos) { return semaphore.waitFor(boundNanos); };
}

std::shared_ptr<LazyFileProvider> LazyFileProvider::make(PullKey2 key,
                                                         std::shared_ptr<LazyPullRegistry> registry,
                                                         RequestSender requestSender,
                                                         double localBackstopSeconds, bool waitsForBytes,
                                                         Wait wait, std::function<bool()> isMainThread) {
    return std::shared_ptr<LazyFileProvider>(
        new LazyFileProvider(key, std::move(registry), std::move(requestSender), localBackstopSeconds,
                             waitsForBytes, std::move(wait), std::move(isMainThread)));
}

LazyFileProvider::LazyFileProvider(PullKey2 key, std::shared_ptr<LazyPullRegistry> registry,
                                   RequestSender requestSender, double localBackstopSeconds,
                                   bool waitsForBytes, Wait wait, std::function<bool()> isMainThread)
    : key_(key),
      registry_(std::move(registry)),
      requestSender_(std::move(requestSender)),
      localBackstopSeconds_(localBackstopSeconds),
      waitsForBytes_(waitsForBytes),
      wait_(std::move(wait)),
      isMainThread_(std::move(isMainThread)) {}

void LazyFileProvider::request() const {
    if (requestSender_)
        requestSender_(key_.offerID, key_.fileIndex);
}

std::optional<std::filesystem::path> LazyFileProvider::provideData(std::string_view type) {
    return provideData(type, SystemClipboardPollScheduler::delayNanos(localBackstopSeconds_));
}

std::optional<std::filesystem::path> LazyFileProvider::provideData(std::string_view type,
                                                                   uint64_t maxWaitNanos) {
    if (type != fileURLPasteboardType)
        return std::nullopt;
    const bool isMain = isMainThread_ && isMainThread_();
    const std::string fired =
        fmt::format("provider FIRED offerID={} idx={} isMain={}", key_.offerID, key_.fileIndex, isMain);
    providerLog().notice("Ferrovel lazyPaste: {}", fired);
    DebugTrace::log("clip", fired);

    if (!waitsForBytes_) {
        auto probe = registry_->probe(key_);
        if (auto* cached = std::get_if<LazyPullRegistry::Cached>(&probe))
            return cached->url;
        if (std::holds_alternative<LazyPullRegistry::RequestNow>(probe))
            request();
        return std::nullopt;
    }

    auto registration = registry_->registerWaiter(key_);
    if (auto* cached = std::get_if<LazyPullRegistry::Cached>(&registration))
        return cached->url;
    auto& waiting = std::get<LazyPullRegistry::Waiting>(registration);
    if (waiting.shouldRequest)
        request();
    const bool signalled =
        wait_ &&
        wait_(*waiting.semaphore,
              std::min(maxWaitNanos, SystemClipboardPollScheduler::delayNanos(localBackstopSeconds_)));
    if (!signalled)
        // Wakes any other waiter and forgets the request, so a later paste asks again.
        registry_->resolve(key_, std::nullopt);
    return registry_->cachedResult(key_);
}

}  // namespace ferrovel
