#pragma once
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace ferrovel::platform {

// A named thread with a chosen stack size and a cancellation flag that its body polls.
// The full name is kept here; the kernel's copy is cut to the 15 characters Linux allows.
// The thread is joined, never detached: by join(), or when the last owner lets go. An owner that
// lets go on the thread itself cannot wait for it; the thread is then joined by the process's
// thread reaper as soon as its body returns.
class Thread : public std::enable_shared_from_this<Thread> {
public:
    // stackSize 0 takes the system's default.
    static std::shared_ptr<Thread> make(std::string name, size_t stackSize, std::function<void()> body);
    // Joins the thread (see join()); the body must be able to end, so its owner cancels and wakes it first.
    ~Thread();

    // Starts the body on a new thread; false when the system refuses to create it. Once only.
    bool start();
    // Asks the body to end; it sees the request through isCancelled().
    void cancel() { cancelled_.store(true, std::memory_order_release); }
    bool isCancelled() const { return cancelled_.load(std::memory_order_acquire); }
    // Waits until the body has returned. True once the thread is joined (or was never started);
    // false on the thread itself, which cannot wait for its own end. Safe to call twice.
    bool join();
    const std::string& name() const { return name_; }
    size_t stackSize() const { return stackSize_; }

    // The Thread whose body the caller runs in; null on threads not made here. Not an owner: a body
    // that kept its own Thread alive could only ever be joined from outside by the reaper.
    static Thread* current();
    // The stack size of the calling thread as the system reports it; 0 when it cannot tell.
    static size_t currentStackSize();

private:
    Thread(std::string name, size_t stackSize, std::function<void()> body)
        : name_(std::move(name)), stackSize_(stackSize), body_(std::move(body)) {}
    static void* entry(void* context);

    std::string name_;
    size_t stackSize_;
    std::function<void()> body_;
    std::atomic<bool> cancelled_{false};
    std::atomic<bool> started_{false};
    std::mutex joinLock_;
    bool running_ = false;  // a started thread not yet joined; guarded by joinLock_
    pthread_t handle_{};
};

}  // namespace ferrovel::platform
