#pragma once
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace ferrovel::platform {

// A named, detached thread with a chosen stack size and a cancellation flag that its body polls.
// The full name is kept here; the kernel's copy is cut to the 15 characters Linux allows.
class Thread : public std::enable_shared_from_this<Thread> {
public:
    // stackSize 0 takes the system's default.
    static std::shared_ptr<Thread> make(std::string name, size_t stackSize, std::function<void()> body);

    // Starts the body on a new thread; false when the system refuses to create it. Once only.
    bool start();
    // Asks the body to end; it sees the request through isCancelled().
    void cancel() { cancelled_.store(true, std::memory_order_release); }
    bool isCancelled() const { return cancelled_.load(std::memory_order_acquire); }
    const std::string& name() const { return name_; }
    size_t stackSize() const { return stackSize_; }

    // The Thread whose body the caller runs in; null on threads not made here.
    static std::shared_ptr<Thread> current();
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
};

}  // namespace ferrovel::platform
