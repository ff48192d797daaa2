#pragma once
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace ferrovel {

// The threads that run admitted calls: services block on their store, so calls run here rather than
// on the shared queues. stop() joins every thread; work not started by then is dropped.
class RPCWorkers {
public:
    explicit RPCWorkers(size_t threads);
    ~RPCWorkers();
    RPCWorkers(const RPCWorkers&) = delete;
    RPCWorkers& operator=(const RPCWorkers&) = delete;

    // False once stopped (the work is dropped).
    bool submit(std::function<void()> work);
    // Only the first call acts.
    void stop();

private:
    void run();
    std::mutex mutex_;
    std::condition_variable available_;
    std::deque<std::function<void()>> work_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace ferrovel
