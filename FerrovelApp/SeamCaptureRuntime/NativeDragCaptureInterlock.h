#pragma once
#include <cstdint>
#include <memory>
#include <mutex>

#include "FerrovelInput/UnfairLock.h"

namespace ferrovel {

// A count of native drag captures in progress at a seam; while it is above 0, injected remote pointer
// motion is dropped so it cannot drag the captured item away. One is shared by the whole application.
class NativeDragCaptureInterlock : public std::enable_shared_from_this<NativeDragCaptureInterlock> {
public:
    // One hold of the count: released once, by release() or when the token goes.
    class Token {
    public:
        ~Token() { release(); }
        Token(const Token&) = delete;
        Token& operator=(const Token&) = delete;
        void release() {
            {
                std::lock_guard lock(lock_);
                if (released_)
                    return;
                released_ = true;
            }
            if (auto interlock = interlock_.lock())
                interlock->add(-1);
        }

    private:
        friend class NativeDragCaptureInterlock;
        explicit Token(std::weak_ptr<NativeDragCaptureInterlock> interlock)
            : interlock_(std::move(interlock)) {}
        UnfairLock lock_;
        bool released_ = false;
        std::weak_ptr<NativeDragCaptureInterlock> interlock_;
    };

    static std::shared_ptr<NativeDragCaptureInterlock> make() {
        return std::shared_ptr<NativeDragCaptureInterlock>(new NativeDragCaptureInterlock());
    }
    std::unique_ptr<Token> acquire() {
        add(1);
        return std::unique_ptr<Token>(new Token(weak_from_this()));
    }
    int64_t activeCount() const {
        std::lock_guard lock(lock_);
        return activeCount_;
    }

private:
    NativeDragCaptureInterlock() = default;
    void add(int64_t delta) {
        std::lock_guard lock(lock_);
        activeCount_ += delta;
    }
    mutable UnfairLock lock_;
    int64_t activeCount_ = 0;
};

}  // namespace ferrovel
