/*
 * Turns a pasteboard request for a file URL into a pull of that file, and answers with its local
 * path once it has landed. The registry holds the state shared by all requests for the same key:
 * it tells each one whether the file is there, and whether it is the one that must send the pull.
 * Blocking requests then wait on a semaphore, the others leave a waker behind. A paste that ends
 * without the file is reported through noteEarlyPaste.
 */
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
    // The constructor is private, so std::make_shared could not reach it.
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

void LazyFileProvider::noteFired() const {
    // Without an isMainThread function the trace reports false.
    const bool isMain = isMainThread_ && isMainThread_();
    const std::string fired =
        fmt::format("provider FIRED offerID={} idx={} isMain={}", key_.offerID, key_.fileIndex, isMain);
    providerLog().notice("Ferrovel lazyPaste: {}", fired);
    DebugTrace::log("clip", fired);
}

std::optional<std::filesystem::path> LazyFileProvider::provideData(std::string_view type,
                                                                   uint64_t maxWaitNanos) {
    if (type != fileURLPasteboardType)
        return std::nullopt;
    noteFired();

    // Nothing waits here, but probe has already marked the key as requested under the registry's
    // lock, so of several pastes at once only the one told RequestNow sends the pull.
    if (!waitsForBytes_ || maxWaitNanos == 0) {
        auto probe = registry_->probe(key_);
        if (auto* cached = std::get_if<LazyPullRegistry::Cached>(&probe))
            return cached->url;
        if (std::holds_alternative<LazyPullRegistry::RequestNow>(probe))
            request();
        registry_->noteEarlyPaste(key_);
        return std::nullopt;
    }

    // The semaphore is registered before the pull is sent. A file that lands at once then finds it
    // and signals it, and the wait below returns immediately instead of running to its bound.
    auto registration = registry_->registerWaiter(key_);
    if (auto* cached = std::get_if<LazyPullRegistry::Cached>(&registration))
        return cached->url;
    auto& waiting = std::get<LazyPullRegistry::Waiting>(registration);
    if (waiting.shouldRequest)
        request();
    // The shorter bound wins: with 5 s allowed by the caller and a backstop of 2 s the wait ends
    // after 2 s. An empty wait function counts as a wait that ran out.
    const bool signalled =
        wait_ &&
        wait_(*waiting.semaphore,
              std::min(maxWaitNanos, SystemClipboardPollScheduler::delayNanos(localBackstopSeconds_)));
    if (!signalled)
        // Wakes any other waiter and forgets the request, so a later paste asks again.
        registry_->resolve(key_, std::nullopt);
    // The signal alone does not tell whether there is a file, since resolve also signals when a
    // pull ends without one. Reading the registry settles it, and also picks up a file that landed
    // just after the wait ran out, because resolving with none leaves a stored result in place.
    auto landed = registry_->cachedResult(key_);
    if (!landed)
        registry_->noteEarlyPaste(key_);
    return landed;
}

std::shared_ptr<LazyFileProvider::PendingFile> LazyFileProvider::requestData(std::string_view type,
                                                                             Answer answer) {
    if (type != fileURLPasteboardType) {
        answer(std::nullopt);
        return nullptr;
    }
    noteFired();
    // The waker gets its own copy of the answer, because the original moves into the PendingFile
    // below. Whether resolve or giveUp runs its copy is decided by who removes the waker from the
    // registry.
    auto subscription =
        registry_->listen(key_, [answer](const std::optional<std::filesystem::path>& url) { answer(url); });
    if (auto* cached = std::get_if<LazyPullRegistry::Cached>(&subscription)) {
        answer(cached->url);
        return nullptr;
    }
    const auto& listening = std::get<LazyPullRegistry::Listening>(subscription);
    // Built before the pull is sent, since sending may run the answer before it returns. The
    // caller then still gets an object, whose giveUp does nothing.
    auto pending = std::shared_ptr<PendingFile>(
        new PendingFile(registry_, key_, listening.id, waitsForBytes_, std::move(answer)));
    // A pull that cannot start resolves the key at once, which answers the waker.
    if (listening.shouldRequest)
        request();
    return pending;
}

LazyFileProvider::PendingFile::PendingFile(std::shared_ptr<LazyPullRegistry> registry, PullKey2 key,
                                           uint64_t waker, bool forgets, Answer answer)
    : registry_(std::move(registry)),
      key_(key),
      waker_(waker),
      forgets_(forgets),
      answer_(std::move(answer)) {}

void LazyFileProvider::PendingFile::giveUp() {
    // Only the one who takes the waker back answers: resolve has not, and now will not.
    if (!registry_->stopListening(key_, waker_))
        return;
    // Must come after stopListening: with the waker still registered, this resolve would call it
    // and the answer would run twice. For a file that is not forgotten the request stays marked,
    // so a later paste does not send it again.
    if (forgets_)
        // Wakes any other waiter and forgets the request, so a later paste asks again.
        registry_->resolve(key_, std::nullopt);
    auto answer = std::move(answer_);
    // Looks once more, because the file may have landed after the waker was taken back, when
    // resolve could no longer deliver it here.
    auto landed = registry_->cachedResult(key_);
    if (!landed)
        registry_->noteEarlyPaste(key_);
    answer(std::move(landed));
}

}  // namespace ferrovel
