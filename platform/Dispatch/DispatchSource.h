#pragma once
#include <memory>

#include "platform/Dispatch/DispatchQueue.h"

namespace ferrovel::platform {

// An event source: readiness of a descriptor to read or to write, or the arrival of a signal. Its
// handlers run on the queue it was made for. The event handler runs once for each event while the
// source is resumed (a level-triggered descriptor source fires again while the condition holds, once
// its handler has returned, without a fresh wait on the descriptor); the cancel handler runs exactly once,
// after the last event handler, and by then the source no longer watches the descriptor, so the cancel
// handler may close it.
class DispatchSource {
public:
    virtual ~DispatchSource() = default;
    // Set both handlers before resume().
    virtual void setEventHandler(DispatchTask handler) = 0;
    virtual void setCancelHandler(DispatchTask handler) = 0;
    // Starts delivering events, or starts again after suspend().
    virtual void resume() = 0;
    // Holds back events until the next resume(); an event not yet handed to the handler is held back
    // too (a descriptor source that is still ready fires again on resume). Suspends do not nest.
    virtual void suspend() = 0;
    // Stops delivering events; safe to call any number of times, from any thread and from its handlers.
    virtual void cancel() = 0;
    virtual bool isCancelled() const = 0;
    // From now on the event handler runs on the thread that saw the event, holding the queue, when
    // the queue is idle (DispatchQueue::asyncInlineWhenIdle), and on the queue as before otherwise:
    // a source whose every event is work spares a thread hand-off per event. Only for a handler that
    // never blocks long. Sources that cannot do it ignore it.
    virtual void handleOnWatchingThreadWhenIdle() {}
};

// Makes sources. Injected like the queue factory; only a composition root makes the live one.
class DispatchSourceFactory {
public:
    virtual ~DispatchSourceFactory() = default;
    // The descriptor stays the caller's: the source never closes it.
    virtual std::shared_ptr<DispatchSource> makeReadSource(int descriptor,
                                                           std::shared_ptr<DispatchQueue> queue) = 0;
    virtual std::shared_ptr<DispatchSource> makeWriteSource(int descriptor,
                                                            std::shared_ptr<DispatchQueue> queue) = 0;
    // Catches the signal for the process while the source lives (its default action no longer runs).
    virtual std::shared_ptr<DispatchSource> makeSignalSource(int signal,
                                                             std::shared_ptr<DispatchQueue> queue) = 0;
};

// Watches descriptors and signals on one thread of its own, which shutDown() (or the destructor) joins.
// Sources made by it keep working as inert objects after that.
class LiveDispatchSourceFactory final : public DispatchSourceFactory {
public:
    LiveDispatchSourceFactory();
    ~LiveDispatchSourceFactory() override;
    LiveDispatchSourceFactory(const LiveDispatchSourceFactory&) = delete;
    LiveDispatchSourceFactory& operator=(const LiveDispatchSourceFactory&) = delete;

    // Stops the watching thread and joins it; only the first call acts.
    void shutDown();

    std::shared_ptr<DispatchSource> makeReadSource(int descriptor,
                                                   std::shared_ptr<DispatchQueue> queue) override;
    std::shared_ptr<DispatchSource> makeWriteSource(int descriptor,
                                                    std::shared_ptr<DispatchQueue> queue) override;
    std::shared_ptr<DispatchSource> makeSignalSource(int signal,
                                                     std::shared_ptr<DispatchQueue> queue) override;

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

}  // namespace ferrovel::platform
