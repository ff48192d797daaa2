#pragma once
// How far one crossed drop's staged file may be read while its bytes are still arriving. The receiving
// side records each chunk once it is written (in file order) and ends the transfer; readers take a
// snapshot and wait, with a time limit, for bytes that are not there yet. The same object watches for
// a transfer that stopped making progress.
//
// Any thread may call anything. No lock is held while a waiter is woken or a callback runs. Wait
// limits run on the timers of the injected queue, so tests move them with the manual clock.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <variant>
#include <vector>

#include "platform/Dispatch/DispatchQueue.h"

namespace ferrovel {

enum class DropTransferState : uint8_t { streaming, complete, failed };

struct DropWatermarkSnapshot {
    uint64_t durable = 0;  // bytes from offset 0 that may be read
    uint64_t total = 0;    // the size declared when the transfer began
    DropTransferState state = DropTransferState::streaming;
    bool operator==(const DropWatermarkSnapshot&) const = default;
};

// What a stall watch saw: the transfer settled (complete or failed), or `durable` did not move for a
// whole interval while it still streamed.
struct DropStallOutcome {
    struct Settled {
        DropTransferState state;
        bool operator==(const Settled&) const = default;
    };
    struct Stalled {
        uint64_t durable;
        bool operator==(const Stalled&) const = default;
    };
    std::variant<Settled, Stalled> value;
    bool operator==(const DropStallOutcome&) const = default;

    static DropStallOutcome settled(DropTransferState state) { return {Settled{state}}; }
    static DropStallOutcome stalled(uint64_t durable) { return {Stalled{durable}}; }
    bool isStalled() const { return std::holds_alternative<Stalled>(value); }
};

class DropWatermark : public std::enable_shared_from_this<DropWatermark> {
public:
    // `timers` runs the wait limits; it is held for the watermark's life.
    static std::shared_ptr<DropWatermark> make(uint64_t total, std::shared_ptr<platform::DispatchQueue> timers);
    // Stops the stall watch.
    ~DropWatermark();
    DropWatermark(const DropWatermark&) = delete;
    DropWatermark& operator=(const DropWatermark&) = delete;

    DropWatermarkSnapshot snapshot() const;
    // `count` more bytes are durable; ignored when not positive or once the transfer ended; capped at
    // the total. Returns the durable count after the call.
    uint64_t recordAccepted(int64_t count);
    // The sender finished: complete when every byte is durable, failed when it ended short.
    void markComplete();
    // The transfer is abandoned (also after it completed); final.
    void markFailed();
    // Blocks until `durable` exceeds `beyond`, the transfer leaves streaming, or `withinNanos` passes;
    // returns at once when one already holds. Read snapshot() afterwards to learn which.
    void awaitDurable(uint64_t beyond, uint64_t withinNanos);
    // Waits interval after interval while `durable` moves; settled once the transfer ends, stalled
    // when a whole interval passed without progress.
    DropStallOutcome awaitSettlement(uint64_t stallNanos);
    // Watches for a stall with the injected queue's timers, no thread of its own: each interval starts
    // when progress is seen, and `onStall` is called (on that queue) when one passes without any. Arming
    // again replaces the earlier watch, which then never calls its callback.
    void armStallBound(uint64_t stallNanos, std::function<void()> onStall);
    // Stops the watch; its callback is not called afterwards (one already running may finish). Safe
    // to repeat, and from inside the callback.
    void disarmStallBound();

    // Tests only: runs between a waiter's registration and its suspension.
    void setRegistrationHookForTesting(std::function<void()> hook);
    // Tests only: waiters registered and not yet resumed.
    size_t pendingWaiterCount() const;

private:
    // A suspended waiter's wake-up: a blocked reader's, or the stall watch's next step when `then` is
    // set (called once, outside every lock).
    struct Resumption {
        std::mutex mutex;
        std::condition_variable condition;
        bool resumed = false;
        std::function<void()> then;
        void resume();
        void wait();
    };
    struct Waiter {
        uint64_t offset = 0;
        std::shared_ptr<Resumption> continuation;  // absent until the caller suspends
        bool signalled = false;
        uint64_t watch = 0;  // the stall watch that registered it, 0 for readers
    };
    struct State {
        uint64_t durable = 0;
        uint64_t total = 0;
        DropTransferState state = DropTransferState::streaming;
        std::map<uint64_t, Waiter> waiters;
        uint64_t nextWaiterID = 1;
        uint64_t cancelledWatch = 0;  // waiters of this watch return at once
    };
    // One armed watch: the interval, the callback, the durable count its current interval started
    // from, and the timer that ends that interval.
    struct StallWatch {
        uint64_t id = 0;
        uint64_t stallNanos = 0;
        std::function<void()> onStall;
        std::mutex mutex;
        uint64_t lastSeen = 0;                           // under mutex
        std::shared_ptr<platform::DispatchTimer> timer;  // under mutex
    };

    DropWatermark(uint64_t total, std::shared_ptr<platform::DispatchQueue> timers);
    // Collects (and removes) the continuations of the selected waiters that have one, and flags the rest.
    template <typename Select>
    static std::vector<std::shared_ptr<Resumption>> sweep(State& state, Select select);
    static void resumeAll(const std::vector<std::shared_ptr<Resumption>>& continuations);
    void expire(uint64_t waiterID);
    void wait(uint64_t beyond, uint64_t withinNanos, uint64_t watch);
    DropStallOutcome settle(uint64_t stallNanos, uint64_t watch);
    // Starts the watch's next interval, or ends the watch when the transfer left streaming.
    void watchInterval(const std::shared_ptr<StallWatch>& watch);
    // The interval's waiter was woken: by progress (another interval), by the transfer's end or the
    // watch's cancel (nothing more), or by its timer with no progress (the stall).
    void watchWoke(const std::shared_ptr<StallWatch>& watch);
    void stopWatch(const std::shared_ptr<StallWatch>& watch);

    const std::shared_ptr<platform::DispatchQueue> timers_;
    mutable std::mutex lock_;
    State state_;
    std::function<void()> registrationHook_;  // under lock_
    std::mutex stallBound_;
    std::shared_ptr<StallWatch> watch_;  // under stallBound_
    uint64_t nextWatchID_ = 1;  // under stallBound_
};

// Which byte ranges of one drop were served, so its owner can tell when the whole file went out at
// least once. Bounded to 64 ranges: beyond them the highest are dropped, which can only delay a
// "covered" answer, never give a wrong one. No lock: its owner guards it.
class DropReadCoverage {
public:
    static constexpr size_t maximumRanges = 64;

    // Records [offset, offset + count); nothing for a non-positive count or an end past 2^64.
    void record(uint64_t offset, int64_t count);
    // True when the ranges cover [0, total) and total is above 0.
    bool covers(uint64_t total) const;
    size_t rangeCount() const { return ranges_.size(); }
    bool isTruncated() const { return isTruncated_; }
    // The ranges as [lower, upper) pairs, lowest first.
    const std::vector<std::pair<uint64_t, uint64_t>>& ranges() const { return ranges_; }
    bool operator==(const DropReadCoverage&) const = default;

private:
    std::vector<std::pair<uint64_t, uint64_t>> ranges_;
    bool isTruncated_ = false;
};

}  // namespace ferrovel
