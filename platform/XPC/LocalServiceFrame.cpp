#include "platform/XPC/LocalServiceFrame.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace ferrovel::platform::localservice {

namespace {

int millisecondsUntil(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
        return 0;
    // Rounded up, so a wait never ends just short of the deadline and spins.
    return static_cast<int>(std::min<int64_t>(left.count() + 1, 60'000));
}

// Reads exactly size bytes into out.
FrameStatus readExactly(int socket, uint8_t* out, size_t size,
                        std::chrono::steady_clock::time_point deadline) {
    size_t have = 0;
    while (have < size) {
        const ssize_t n = ::recv(socket, out + have, size - have, 0);
        if (n > 0) {
            have += static_cast<size_t>(n);
            continue;
        }
        if (n == 0)
            return FrameStatus::closed;
        if (errno == EINTR)
            continue;
        if (errno == ECONNRESET)
            return FrameStatus::closed;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return FrameStatus::failed;
        if (std::chrono::steady_clock::now() >= deadline)
            return FrameStatus::timedOut;
        if (!waitReady(socket, POLLIN, deadline))
            return std::chrono::steady_clock::now() >= deadline ? FrameStatus::timedOut : FrameStatus::failed;
    }
    return FrameStatus::complete;
}

}  // namespace

bool waitReady(int socket, short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        pollfd wait{socket, events, 0};
        const int timeout = millisecondsUntil(deadline);
        if (timeout == 0)
            return false;
        const int ready = ::poll(&wait, 1, timeout);
        if (ready > 0)
            return true;  // ready, or an error or hang-up the next call reports
        if (ready == 0)
            continue;  // the deadline is checked again above
        if (errno != EINTR)
            return false;
    }
}

FrameStatus readFrame(int socket, std::chrono::steady_clock::time_point deadline, size_t maxBytes,
                      std::vector<uint8_t>& payload) {
    payload.clear();
    uint8_t header[4];
    if (const FrameStatus status = readExactly(socket, header, sizeof header, deadline);
        status != FrameStatus::complete)
        return status;
    const uint64_t length = (uint64_t{header[0]} << 24) | (uint64_t{header[1]} << 16) |
                            (uint64_t{header[2]} << 8) | uint64_t{header[3]};
    if (length > maxBytes)
        return FrameStatus::tooLarge;
    // Grown in steps as the bytes come, so a short frame that announces much costs little.
    constexpr size_t step = 65'536;
    while (payload.size() < length) {
        const size_t offset = payload.size();
        const size_t chunk = std::min<size_t>(step, static_cast<size_t>(length) - offset);
        payload.resize(offset + chunk);
        if (const FrameStatus status = readExactly(socket, payload.data() + offset, chunk, deadline);
            status != FrameStatus::complete) {
            payload.clear();
            return status;
        }
    }
    return FrameStatus::complete;
}

bool writeFrame(int socket, std::span<const uint8_t> payload,
                std::chrono::steady_clock::time_point deadline) {
    if (payload.size() > 0xFFFF'FFFFu)
        return false;
    const auto length = static_cast<uint32_t>(payload.size());
    const uint8_t header[4] = {static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                               static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
    for (const std::span<const uint8_t> part : {std::span<const uint8_t>(header), payload}) {
        size_t sent = 0;
        while (sent < part.size()) {
            const ssize_t n = ::send(socket, part.data() + sent, part.size() - sent, MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (!waitReady(socket, POLLOUT, deadline))
                    return false;
                continue;
            }
            return false;
        }
    }
    return true;
}

}  // namespace ferrovel::platform::localservice
