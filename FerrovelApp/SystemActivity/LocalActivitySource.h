#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "FerrovelInput/UnfairLock.h"

namespace ferrovel {

// Where news of the local user's activity goes: the remote control sink reports each local event
// that shows intent, with an uptime instant in nanoseconds, to whoever installed onActivity.
class LocalActivitySource {
public:
    using Handler = std::function<void(uint64_t uptimeNanos)>;

    void setOnActivity(Handler handler) {
        auto box = handler ? std::make_shared<const Handler>(std::move(handler)) : nullptr;
        std::shared_ptr<const Handler> old;
        {
            std::lock_guard lock(lock_);
            old = std::exchange(onActivity_, std::move(box));
        }
    }
    // Calls the handler, if any, outside the lock.
    void report(uint64_t uptimeNanos) const {
        std::shared_ptr<const Handler> handler;
        {
            std::lock_guard lock(lock_);
            handler = onActivity_;
        }
        if (handler)
            (*handler)(uptimeNanos);
    }

private:
    mutable UnfairLock lock_;
    std::shared_ptr<const Handler> onActivity_;
};

}  // namespace ferrovel
