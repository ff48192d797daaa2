#pragma once
// Lets one drive mount operation run at a time, newest request first: a request that finds an older
// operation holding the gate asks it to stop, waits until it has completely ended (its clean-up
// included, since that runs inside the operation) and only then runs its own; a request that finds an
// even newer one waiting or holding gives up with OperationCancelled without running anything.
//
// Every member may be called from any thread; `run` blocks its caller (a thread of the mount
// service) for as long as it waits and the operation runs, and runs the operation on that thread.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "FerrovelCore/Support/OperationCancelled.h"

namespace ferrovel {

class QuickShareMountGate {
public:
    // Runs the operation once every older holder has ended and returns its value or rethrows its
    // error. The operation's stop token is requested when a newer request arrives, when
    // cancelCurrent() is called or when `caller` is. Throws OperationCancelled without running it
    // when a newer request came first.
    template <typename Operation>
    auto run(Operation&& operation, std::stop_token caller) {
        const Entry entry = enter();
        std::stop_callback forward(caller, [source = entry.stop] { source->request_stop(); });
        struct Leave {
            QuickShareMountGate& gate;
            uint64_t id;
            ~Leave() { gate.leave(id); }
        } leave{*this, entry.id};
        return operation(entry.stop->get_token());
    }

    // Asks the operation holding the gate, if any, to stop; neither waits nor releases the gate.
    void cancelCurrent();
    // True while an operation holds the gate.
    bool isHeld() const;
    // How many requests have been made so far.
    uint64_t requestCount() const;

private:
    struct Entry {
        uint64_t id;
        std::shared_ptr<std::stop_source> stop;
    };
    Entry enter();
    void leave(uint64_t id);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<Entry> holder_;
    uint64_t nextID_ = 0;
};

}  // namespace ferrovel
