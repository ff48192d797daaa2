#pragma once
// The counters that bound the RPC server's work: connections held at once, requests and record bytes
// of one connection running at once (in the order each call's scheduling class allows), and requests
// of all connections running at once. Waits are callbacks, always called after the lock is released.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include "FerrovelDriveLegacySpike/RPC/RPCService.h"

namespace ferrovel {

// Called once with true (the caller now holds its share and releases it exactly once) or false (the
// connection is closing; nothing is held).
using BudgetResume = std::function<void(bool admitted)>;

// How many connections the server holds at once.
class ConnectionAdmission {
public:
    explicit ConnectionAdmission(int64_t limit) : limit_(std::max<int64_t>(1, limit)) {}
    bool tryAdmit();
    void release();  // never below 0
    int64_t count() const;

private:
    mutable std::mutex mutex_;
    const int64_t limit_;
    int64_t count_ = 0;
};

// Per connection: at most maximumCount requests and maximumBytes record bytes at once (a request
// alone may exceed the bytes), exclusive keys never twice, a barrier alone; first come, first served.
class InFlightBudget {
public:
    InFlightBudget(int64_t maximumCount, int64_t maximumBytes);
    void acquire(int64_t bytes, const RPCRequestSerialisation& serialisation, BudgetResume resume);
    // The share when acquire would admit at once (true: held, release it once); false leaves nothing
    // held and nothing queued.
    bool tryAcquire(int64_t bytes, const RPCRequestSerialisation& serialisation);
    void release(int64_t bytes, const RPCRequestSerialisation& serialisation);
    // The connection is closing: queued acquisitions get false, later ones too.
    void drain();

private:
    struct Waiter {
        int64_t bytes;
        RPCRequestSerialisation serialisation;
        BudgetResume resume;
    };
    bool canAdmit(int64_t bytes, const RPCRequestSerialisation& s) const;
    void admit(int64_t bytes, const RPCRequestSerialisation& s);
    // Under the lock: admits when nothing is queued and the limits allow.
    bool admitAtOnce(int64_t bytes, const RPCRequestSerialisation& s);

    std::mutex mutex_;
    const int64_t maximumCount_;
    const int64_t maximumBytes_;
    int64_t activeCount_ = 0;
    int64_t activeBytes_ = 0;
    bool barrierActive_ = false;
    std::multiset<Bytes> activeKeys_;
    std::deque<Waiter> waiters_;
    bool drained_ = false;
};

// Server-wide: at most limit requests of all connections at once; connections wait in the order they
// started waiting, and each release hands its slot to the longest-waiting one.
class ServerInFlightBudget {
public:
    // One per connection, reused for each of its requests.
    class Ticket {
    private:
        friend class ServerInFlightBudget;
        bool retired_ = false;
        BudgetResume resume_;
    };

    explicit ServerInFlightBudget(int64_t limit) : limit_(std::max<int64_t>(1, limit)) {}
    void acquire(const std::shared_ptr<Ticket>& ticket, BudgetResume resume);
    // A slot when acquire would give one at once (true: release it once); false holds and queues
    // nothing.
    bool tryAcquire(const std::shared_ptr<Ticket>& ticket);
    void release();
    // The ticket's connection is closing: a pending acquisition gets false, and so will every later one.
    void retire(const std::shared_ptr<Ticket>& ticket);
    int64_t active() const;
    int64_t peak() const;

private:
    // Under the lock: a slot for a ticket not retired when nobody waits and one is free.
    bool admitAtOnce(const Ticket& ticket);

    mutable std::mutex mutex_;
    const int64_t limit_;
    int64_t active_ = 0;
    int64_t peak_ = 0;
    std::deque<std::shared_ptr<Ticket>> waiters_;
};

}  // namespace ferrovel
