#include "platform/CoreGraphics/Thread.h"

#include "platform/Dispatch/ThreadReaper.h"

namespace ferrovel::platform {

namespace {
thread_local Thread* currentThread = nullptr;
}

std::shared_ptr<Thread> Thread::make(std::string name, size_t stackSize, std::function<void()> body) {
    return std::shared_ptr<Thread>(new Thread(std::move(name), stackSize, std::move(body)));
}

Thread::~Thread() {
    if (join()) return;
    // The last owner let go from inside the body: hand the join to a thread that can wait for it.
    // The body goes on without its Thread, so current() answers null from here on.
    currentThread = nullptr;
    std::lock_guard g(joinLock_);
    if (running_) {
        running_ = false;
        detail::ThreadReaper::process().adopt(handle_);
    }
}

void* Thread::entry(void* context) {
    // The Thread outlives its body's start: its destruction joins this thread, unless it happens
    // on this thread, after which nothing here touches it.
    auto* self = static_cast<Thread*>(context);
    currentThread = self;
    const std::string shortName = self->name_.substr(0, 15);
    pthread_setname_np(pthread_self(), shortName.c_str());
    auto body = std::move(self->body_);
    body();
    currentThread = nullptr;
    return nullptr;
}

bool Thread::start() {
    if (started_.exchange(true))
        return false;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
        return false;
    if (stackSize_ > 0)
        pthread_attr_setstacksize(&attr, stackSize_);
    std::lock_guard g(joinLock_);
    const int rc = pthread_create(&handle_, &attr, &Thread::entry, this);
    pthread_attr_destroy(&attr);
    if (rc != 0)
        return false;
    running_ = true;
    return true;
}

bool Thread::join() {
    // Checked before the lock: an outside joiner holds it while it waits for this very body.
    if (currentThread == this)
        return false;
    std::lock_guard g(joinLock_);
    if (!running_)
        return true;
    pthread_join(handle_, nullptr);
    running_ = false;
    return true;
}

Thread* Thread::current() {
    return currentThread;
}

size_t Thread::currentStackSize() {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0)
        return 0;
    size_t size = 0;
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
    return size;
}

}  // namespace ferrovel::platform
