#pragma once
// A UDP relay for tests that need loss on loopback, which has none of its own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

namespace ferrovel::testing {

// A UDP relay between the sender and the receiver that drops, duplicates and
// delays datagrams by a fixed schedule, since loopback has no loss of its own.
class LossyRelay {
public:
    enum class Action { forward, drop, duplicate, delayTwo, holdToEnd };
    using Schedule = std::function<Action(size_t index)>;

    LossyRelay(uint16_t targetPort, Schedule schedule) : schedule_(std::move(schedule)) {
        socket_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof local);
        socklen_t length = sizeof local;
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&local), &length);
        port_ = ntohs(local.sin_port);
        target_.sin_family = AF_INET;
        target_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        target_.sin_port = htons(targetPort);
        thread_ = std::thread([this] { run(); });
    }
    ~LossyRelay() {
        stop_ = true;
        thread_.join();
        ::close(socket_);
    }
    uint16_t port() const { return port_; }
    // Datagrams the relay has handled (whatever it did with them) and sent on.
    size_t handled() const { return handled_.load(); }
    size_t forwarded() const { return forwarded_.load(); }
    // Sends what was held back for the end.
    void releaseHeld() { releaseHeld_ = true; }
    bool heldReleased() const { return heldReleased_.load(); }

private:
    void forward(const std::vector<uint8_t>& datagram) {
        ::sendto(socket_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&target_),
                 sizeof target_);
        ++forwarded_;
    }
    void run() {
        std::vector<std::pair<std::vector<uint8_t>, int>> delayed;  // datagram, forwards left before it goes
        std::vector<std::vector<uint8_t>> held;
        size_t index = 0;
        while (!stop_) {
            if (releaseHeld_ && !heldReleased_) {
                for (auto& d : delayed)
                    forward(d.first);
                delayed.clear();
                for (auto& d : held)
                    forward(d);
                held.clear();
                heldReleased_ = true;
            }
            pollfd p{socket_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            std::vector<uint8_t> datagram(2048);
            const ssize_t n = ::recv(socket_, datagram.data(), datagram.size(), 0);
            if (n < 0)
                continue;
            datagram.resize(static_cast<size_t>(n));
            const Action action = schedule_(index++);
            auto onForward = [&](const std::vector<uint8_t>& d) {
                forward(d);
                for (auto it = delayed.begin(); it != delayed.end();) {
                    if (--it->second == 0) {
                        auto late = std::move(it->first);
                        it = delayed.erase(it);
                        forward(late);
                    } else {
                        ++it;
                    }
                }
            };
            switch (action) {
                case Action::forward:
                    onForward(datagram);
                    break;
                case Action::drop:
                    break;
                case Action::duplicate:
                    onForward(datagram);
                    forward(datagram);
                    break;
                case Action::delayTwo:
                    delayed.emplace_back(datagram, 2);
                    break;
                case Action::holdToEnd:
                    held.push_back(datagram);
                    break;
            }
            ++handled_;
        }
    }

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

}  // namespace ferrovel::testing
