#include "platform/CoreGraphics/Thread.h"

#include <pthread.h>

namespace ferrovel::platform {

namespace {
thread_local std::weak_ptr<Thread> currentThread;
}

std::shared_ptr<Thread> Thread::make(std::string name, size_t stackSize, std::function<void()> body) {
    return std::shared_ptr<Thread>(new Thread(std::move(name), stackSize, std::move(body)));
}

void* Thread::entry(void* context) {
    // The new thread owns one reference for as long as its body runs.
    std::unique_ptr<std::shared_ptr<Thread>> self(static_cast<std::shared_ptr<Thread>*>(context));
    currentThread = *self;
    const std::string shortName = (*self)->name_.substr(0, 15);
    pthread_setname_np(pthread_self(), shortName.c_str());
    auto body = std::move((*self)->body_);
    body();
    return nullptr;
}

bool Thread::start() {
    if (started_.exchange(true))
        return false;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
        return false;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (stackSize_ > 0)
        pthread_attr_setstacksize(&attr, stackSize_);
    auto* context = new std::shared_ptr<Thread>(shared_from_this());
    pthread_t handle;
    const int rc = pthread_create(&handle, &attr, &Thread::entry, context);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete context;
        return false;
    }
    return true;
}

std::shared_ptr<Thread> Thread::current() {
    return currentThread.lock();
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
