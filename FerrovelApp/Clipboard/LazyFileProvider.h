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
// does anything. A request that blocks its thread waits only for a small file (waitsForBytes), at most
// the backstop, and the paste gets its URL when it lands in time; a large one is only requested, and a
// later paste gets its URL once it has landed. A request that does not block waits for any file, as
// long as its asker lets it. Any thread; shared by whatever holds the pasteboard item.
class LazyFileProvider {
public:
    using RequestSender = std::function<void(uint64_t offerID, int64_t fileIndex)>;
    // Waits for the semaphore at most boundNanos; true when it was signalled.
    using Wait = std::function<bool(PullSemaphore& semaphore, uint64_t boundNanos)>;
    // Receives the landed file, or none.
    using Answer = std::function<void(std::optional<std::filesystem::path>)>;

    // A request answered without blocking, until its answer has run.
    class PendingFile {
    public:
        // Stops waiting: the answer runs now, with the file if it has just landed, else with none. A
        // small file's request is forgotten then, so that a later paste asks again (as after a
        // blocking wait that ran out). Nothing once the answer has run.
        void giveUp();

    private:
        friend class LazyFileProvider;
        PendingFile(std::shared_ptr<LazyPullRegistry> registry, PullKey2 key, uint64_t waker, bool forgets,
                    Answer answer);
        const std::shared_ptr<LazyPullRegistry> registry_;
        const PullKey2 key_;
        const uint64_t waker_;
        const bool forgets_;
        Answer answer_;
    };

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
    // that asks several providers for one paste shares one bound among them). A zero bound does not
    // wait at all: the file is requested when nobody has yet, and given if it has landed.
    std::optional<std::filesystem::path> provideData(std::string_view type, uint64_t maxWaitNanos);
    // The same without blocking: answer runs exactly once, on any thread, with the landed file once it
    // lands, or with none when its pull ends without it or the request is given up. None comes back
    // when the answer ran at once (a type other than the file URL, or a file that has landed).
    std::shared_ptr<PendingFile> requestData(std::string_view type, Answer answer);

private:
    LazyFileProvider(PullKey2 key, std::shared_ptr<LazyPullRegistry> registry, RequestSender requestSender,
                     double localBackstopSeconds, bool waitsForBytes, Wait wait,
                     std::function<bool()> isMainThread);
    void request() const;
    void noteFired() const;

    const PullKey2 key_;
    const std::shared_ptr<LazyPullRegistry> registry_;
    const RequestSender requestSender_;
    const double localBackstopSeconds_;
    const bool waitsForBytes_;
    const Wait wait_;
    const std::function<bool()> isMainThread_;
};

}  // namespace ferrovel
