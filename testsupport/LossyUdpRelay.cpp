/*
 * The constructor binds a loopback socket and starts a thread, which receives datagrams, asks the
 * schedule about each one and sends to the target through the same socket. The delayed and held
 * lists belong to that thread alone; other threads steer it and follow its progress through
 * atomics.
 */
#include "testsupport/LossyUdpRelay.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <utility>
#include <vector>

namespace ferrovel::testsupport {

LossyUdpRelay::LossyUdpRelay(uint16_t targetPort, Schedule schedule) : schedule_(std::move(schedule)) {
    socket_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (socket_ < 0)
        throw std::runtime_error("relay socket");
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof local;
    if (::bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        ::close(socket_);
        throw std::runtime_error("relay bind");
    }
    port_ = ntohs(local.sin_port);
    target_.sin_family = AF_INET;
    target_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    target_.sin_port = htons(targetPort);
    // Started last, because run() uses the socket, the target address and the schedule at once.
    thread_ = std::thread([this] { run(); });
}

LossyUdpRelay::~LossyUdpRelay() {
    // The loop notices this after at most one 20 ms poll. The join comes before the close so the
    // thread never touches a closed descriptor; whatever is still delayed or held is discarded.
    stop_ = true;
    thread_.join();
    ::close(socket_);
}

void LossyUdpRelay::run() {
    auto forward = [this](const std::vector<uint8_t>& datagram) {
        ::sendto(socket_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&target_),
                 sizeof target_);
        ++forwarded_;
    };
    std::vector<std::pair<std::vector<uint8_t>, int>> delayed;  // datagram, forwards left before it goes
    std::vector<std::vector<uint8_t>> held;
    size_t index = 0;
    while (!stop_) {
        // Runs once, delayed datagrams first and then held ones, each in arrival order. The flag
        // is set after the sends, so a test that sees it knows they were made.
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
        // With datagram 1 set to delayTwo and the rest to forward, 0 to 3 leave as 0, 2, 3, 1:
        // datagram 2 lowers the count to 1, datagram 3 to 0. Late ones go out through forward(),
        // so they don't count as a step for the others still waiting.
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
                // The second copy skips onForward(), so a duplicated datagram counts once against
                // the delayed ones.
                forward(datagram);
                break;
            case Action::delayTwo:
                delayed.emplace_back(datagram, 2);
                break;
            case Action::holdToEnd:
                held.push_back(datagram);
                break;
        }
        // Raised after the action, so a count of N means the sends for those N were made.
        ++handled_;
    }
}

}  // namespace ferrovel::testsupport
