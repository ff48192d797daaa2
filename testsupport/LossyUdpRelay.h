#pragma once
#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>

namespace ferrovel::testsupport {

// A UDP relay on loopback between a sender and a receiver that drops, duplicates and delays
// datagrams by a fixed schedule, since loopback has no loss of its own. Datagrams sent to port()
// go on to the target port.
class LossyUdpRelay {
public:
    enum class Action { forward, drop, duplicate, delayTwo, holdToEnd };
    // What to do with the index-th datagram (0, 1, ...); called on the relay's thread.
    using Schedule = std::function<Action(size_t index)>;

    LossyUdpRelay(uint16_t targetPort, Schedule schedule);
    ~LossyUdpRelay();
    LossyUdpRelay(const LossyUdpRelay&) = delete;
    LossyUdpRelay& operator=(const LossyUdpRelay&) = delete;

    uint16_t port() const { return port_; }
    // Datagrams the relay has handled (whatever it did with them) and sent on.
    size_t handled() const { return handled_.load(); }
    size_t forwarded() const { return forwarded_.load(); }
    // Sends what was held back for the end (and what is still delayed).
    void releaseHeld() { releaseHeld_ = true; }
    bool heldReleased() const { return heldReleased_.load(); }

private:
    void run();

    Schedule schedule_;
    int socket_ = -1;
    uint16_t port_ = 0;
    sockaddr_in target_{};
    std::atomic<bool> stop_{false};
    std::atomic<bool> releaseHeld_{false};
    std::atomic<bool> heldReleased_{false};
    std::atomic<size_t> handled_{0};
    std::atomic<size_t> forwarded_{0};
    std::thread thread_;
};

}  // namespace ferrovel::testsupport
