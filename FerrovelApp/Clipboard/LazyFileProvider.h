#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "FerrovelApp/Clipboard/LazyPullRegistry.h"

namespace ferrovel {

// Answers the pasteboard's data requests for one lazily pulled file: only a request for the file URL
// does anything. A small file (waitsForBytes) is waited for, at most the backstop, and the paste gets
// its URL when it lands in time; a large one is only requested, and a later paste gets its URL once
// it has landed. Any thread; shared by whatever holds the pasteboard item.
class LazyFileProvider {
public:
    using RequestSender = std::function<void(uint64_t offerID, int64_t fileIndex)>;
    // Waits for the semaphore at most boundNanos; true when it was signalled.
    using Wait = std::function<bool(PullSemaphore& semaphore, uint64_t boundNanos)>;

    static constexpr double defaultLocalBackstopSeconds = 2;

    // The live wait: blocks the calling thread on the semaphore alone. Nothing the wait needs runs on
    // the thread that asks (files land from the session's queue), and serving that thread's events
    // meanwhile could replace the clipboard under the request.
    static Wait blockingWait();

    static std::shared_ptr<LazyFileProvider> make(PullKey2 key, std::shared_ptr<LazyPullRegistry> registry,
                                                  RequestSender requestSender, double localBackstopSeconds,
                                                  bool waitsForBytes, Wait wait,
                                                  std::function<bool()> isMainThread);

    const PullKey2& key() const { return key_; }
    bool waitsForBytes() const { return waitsForBytes_; }
    double localBackstopSeconds() const { return localBackstopSeconds_; }

    // One data request for a pasteboard type: the landed file to give as the item's file URL, or
    // nothing.
    std::optional<std::filesystem::path> provideData(std::string_view type);
    // The same, waiting no longer than maxWaitNanos even when the backstop is longer (a pasteboard
    // that asks several providers for one paste shares one bound among them).
    std::optional<std::filesystem::path> provideData(std::string_view type, uint64_t maxWaitNanos);

private:
    LazyFileProvider(PullKey2 key, std::shared_ptr<LazyPullRegistry> registry, RequestSender requestSender,
                     double localBackstopSeconds, bool waitsForBytes, Wait wait,
                     std::function<bool()> isMainThread);
    void request() const;

    const PullKey2 key_;
    const std::shared_ptr<LazyPullRegistry> registry_;
    const RequestSender requestSender_;
    const double localBackstopSeconds_;
    const bool waitsForBytes_;
    const Wait wait_;
    const std::function<bool()> isMainThread_;
};

}  // namespace ferrovel
