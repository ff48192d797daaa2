#pragma once
// Tells the login-window agent each time the user at the console may have changed: seat0's active
// session switched, or a session came or went.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace ferrovel {

namespace platform {
class DispatchQueue;
class DispatchQueueFactory;
class LogindSeatWatcher;
}  // namespace platform

class SeatWatch {
public:
    static constexpr std::string_view queueLabel = "prelogin.console-user";

    // A watch of logind on the bus at this address; onChange runs on the serial queue
    // "prelogin.console-user" made from the factory. None when the bus or logind is absent.
    static std::unique_ptr<SeatWatch> create(const std::string& busAddress,
                                             platform::DispatchQueueFactory& queues,
                                             std::function<void()> onChange);
    ~SeatWatch();
    SeatWatch(const SeatWatch&) = delete;
    SeatWatch& operator=(const SeatWatch&) = delete;

    // Ends the watch: the bus reader is joined, and once this returns no onChange runs (from onChange
    // itself, none after it). Safe to call twice.
    void stop();

private:
    struct Shared;
    SeatWatch(std::shared_ptr<Shared> shared, std::shared_ptr<platform::DispatchQueue> queue);

    std::shared_ptr<Shared> shared_;
    std::shared_ptr<platform::DispatchQueue> queue_;
    std::unique_ptr<platform::LogindSeatWatcher> watcher_;
};

}  // namespace ferrovel
