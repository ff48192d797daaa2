#include "FerrovelInput/Capture/CapturePipeline.h"

#include <sched.h>
#include <unistd.h>

#include <new>

#include "FerrovelCore/Input/EventCodec.h"
#include "FerrovelInput/InputConstants.h"

namespace ferrovel {

using platform::InputEvent;
using platform::InputEventField;

uint64_t CapturePipeline::ticksFromNanos(uint64_t nanos, platform::HostTimebase timebase) {
    if (timebase.numer == 0)
        return nanos;
    const unsigned __int128 product = static_cast<unsigned __int128>(nanos) * timebase.denom;
    return static_cast<uint64_t>(product / timebase.numer);
}

CapturePipeline::CapturePipeline(long ringCapacity, Gate willSend, uint64_t mustDeliverSpinDeadlineNanos,
                                 Sink sink)
    : ring_(ringCapacity),
      sink_(std::move(sink)),
      willSend_(std::move(willSend)),
      ourPID_(static_cast<int64_t>(getpid())),
      spinDeadlineTicks_(ticksFromNanos(mustDeliverSpinDeadlineNanos, platform::hostTimebase())) {}

void CapturePipeline::setOverflowHandler(std::function<void()> handler) {
    auto box =
        handler ? std::make_shared<const ClosureRef<std::function<void()>>>(std::move(handler)) : nullptr;
    std::lock_guard lock(overflowLock_);
    overflowBox_ = std::move(box);
}

bool CapturePipeline::ingest(const InputEvent& event, bool swallowed) {
    const uint32_t type = platform::rawValue(event.type());
    const bool mustDeliver = EventCodec::isMustDeliver(event);
    if (willSend_ && !willSend_(type, mustDeliver))
        return false;
    std::optional<SystemKeyClass> keyClass;
    if (type == kCGEventTypeSystemDefined)
        keyClass = SystemDefinedKeyClassifier::classify(event);

    std::optional<Entry> entry;
    try {
        entry.emplace(
            Entry{event, Meta{type, sequence_, platform::hostTicksNow(), mustDeliver, keyClass, swallowed}});
    } catch (const std::bad_alloc&) {
        log_.error("capture: event.copy() failed, event dropped type={}", type);
        return false;
    }

    if (!ring_.tryPushMoving(*entry)) {
        if (!mustDeliver) {
            droppedDroppable_.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        const uint64_t deadline = platform::hostTicksNow() + spinDeadlineTicks_;
        uint64_t yields = 0;
        while (!ring_.tryPushMoving(*entry)) {
            if (platform::hostTicksNow() >= deadline) {
                droppedMustDeliverOverflow_.fetch_add(1, std::memory_order_relaxed);
                log_.error(
                    "capture: must-deliver ring-full spin exceeded deadline — dropping + signaling reconcile "
                    "type={} seq={}",
                    type, entry->meta.sequence);
                std::shared_ptr<const ClosureRef<std::function<void()>>> handler;
                {
                    std::lock_guard lock(overflowLock_);
                    handler = overflowBox_;
                }
                entry.reset();
                if (handler)
                    handler->value();
                return false;
            }
            ++yields;
            sched_yield();
            if (yields % 100000 == 0)
                log_.error("capture: must-deliver ring-full, still yielding (worker starved?) type={} seq={}",
                           type, entry->meta.sequence);
        }
    }
    ++sequence_;
    return true;
}

bool CapturePipeline::drainOnce() {
    auto entry = ring_.pop();
    if (!entry)
        return false;
    std::optional<Bytes> encoded;
    try {
        encoded = EventCodec::encode(entry->event);
    } catch (const EventCodecError&) {
        if (entry->meta.type == kCGEventTypeSystemDefined && entry->meta.systemKeyClass) {
            if (const auto* key = entry->meta.systemKeyClass->heldKey()) {
                if (auto canonical = SystemDefinedKeyClassifier::canonicalEvent(
                        *key, entry->meta.systemKeyClass->isDown())) {
                    try {
                        encoded = EventCodec::encode(*canonical);
                    } catch (const EventCodecError&) {
                    }
                }
            }
        }
    }
    if (!encoded) {
        log_.error("capture: encode failed, event dropped type={} seq={}", entry->meta.type,
                   entry->meta.sequence);
        droppedEncodeFailure_.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    sink_(CapturedEvent{std::move(*encoded), entry->meta.type, entry->meta.sequence, entry->meta.captureTime,
                        entry->meta.mustDeliver, entry->meta.systemKeyClass, entry->meta.swallowed});
    return true;
}

bool CapturePipeline::isOurEvent(const InputEvent& event) const {
    if (event.integerField(InputEventField::sourceUnixProcessID) == ourPID_)
        return true;
    return event.integerField(InputEventField::sourceUserData) == InputConstants::echoMagic;
}

}  // namespace ferrovel
