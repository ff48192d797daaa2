#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "FerrovelCore/Bytes.h"
#include "FerrovelCore/Input/HeldReconciler.h"
#include "FerrovelInput/Capture/SPSCRing.h"
#include "FerrovelInput/SystemDefinedKeyClassifier.h"
#include "FerrovelInput/UnfairLock.h"
#include "platform/CoreGraphics/HostTime.h"
#include "platform/Log/Logger.h"

namespace ferrovel {

// One captured event as the sink receives it.
struct CapturedEvent {
    Bytes encoded;             // the event codec's wire form
    uint32_t type = 0;         // the event type
    uint64_t sequence = 0;     // the pipeline's number of the event
    uint64_t captureTime = 0;  // host ticks when it was ingested
    bool mustDeliver = false;
    std::optional<SystemKeyClass> systemKeyClass;  // for system-defined events only
    // The tap removed the event from this Mac's stream when it saw it: only such an event may go to
    // another Mac, whatever the owner's state by the time it is drained.
    bool swallowed = false;
    bool operator==(const CapturedEvent&) const = default;
};

// Moves tapped events from the tap thread to a consumer through a bounded ring. The tap thread
// only copies and pushes; the consumer encodes and calls the sink. When the ring is full, droppable
// events are dropped at once and must-deliver events wait, yielding, up to a deadline; a
// must-deliver event dropped after all is reported to the overflow handler.
class CapturePipeline {
public:
    using Sink = std::function<void(const CapturedEvent&)>;
    using Gate = std::function<bool(uint32_t type, bool mustDeliver)>;

    CapturePipeline(long ringCapacity, Gate willSend, uint64_t mustDeliverSpinDeadlineNanos, Sink sink);

    // Nanoseconds to host ticks: nanos * denom / numer; unchanged when numer is 0.
    static uint64_t ticksFromNanos(uint64_t nanos, platform::HostTimebase timebase);

    void setOverflowHandler(std::function<void()> handler);
    // Producer (tap thread): true when the event entered the ring. swallowed: whether the tap removes
    // the event from this Mac's stream; the sink receives it unchanged.
    bool ingest(const platform::InputEvent& event, bool swallowed = false);
    // Consumer: true when an entry was taken (delivered, or dropped for a failed encoding).
    bool drainOnce();
    // Whether the event was posted by this system: this process's ID or the synthetic-event tag.
    bool isOurEvent(const platform::InputEvent& event) const;

    int64_t droppedDroppable() const { return droppedDroppable_.load(std::memory_order_relaxed); }
    int64_t droppedEncodeFailure() const { return droppedEncodeFailure_.load(std::memory_order_relaxed); }
    int64_t droppedMustDeliverOverflow() const {
        return droppedMustDeliverOverflow_.load(std::memory_order_relaxed);
    }
    int64_t ourPID() const { return ourPID_; }
    uint64_t spinDeadlineTicks() const { return spinDeadlineTicks_; }
    // Entries waiting in the ring.
    long queuedCount() const { return ring_.count(); }

private:
    struct Meta {
        uint32_t type = 0;
        uint64_t sequence = 0;
        uint64_t captureTime = 0;
        bool mustDeliver = false;
        std::optional<SystemKeyClass> systemKeyClass;
        bool swallowed = false;
    };
    struct Entry {
        platform::InputEvent event;
        Meta meta;
    };

    SPSCRing<Entry> ring_;
    Sink sink_;
    Gate willSend_;
    uint64_t sequence_ = 0;
    // Written by one thread each; atomics so readers elsewhere see whole values.
    std::atomic<int64_t> droppedDroppable_{0};
    std::atomic<int64_t> droppedEncodeFailure_{0};
    std::atomic<int64_t> droppedMustDeliverOverflow_{0};
    const int64_t ourPID_;
    const uint64_t spinDeadlineTicks_;
    mutable UnfairLock overflowLock_;
    std::shared_ptr<const ClosureRef<std::function<void()>>> overflowBox_;
    platform::Logger log_{"app.ferrovel", "input"};
};

}  // namespace ferrovel
