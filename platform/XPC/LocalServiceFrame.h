#pragma once
// The one frame each way of a local service connection: a 4-byte big-endian length, then that many
// bytes. Shared by the listener and the client; blocking calls on a non-blocking socket, each bounded
// by a deadline.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace ferrovel::platform::localservice {

// The longest request or reply either side takes.
inline constexpr size_t maxFrameBytes = 1'048'576;

enum class FrameStatus {
    complete,
    closed,    // the other side closed before a whole frame had come (none at all, or a torn one)
    tooLarge,  // the length announced more than the limit; nothing past the header was read
    timedOut,  // the deadline passed first
    failed,    // the socket failed
};

// Reads one frame of at most maxBytes into payload; the buffer grows only as the bytes arrive.
FrameStatus readFrame(int socket, std::chrono::steady_clock::time_point deadline, size_t maxBytes,
                      std::vector<uint8_t>& payload);
// Writes one frame; false when the socket failed, the other side went or the deadline passed.
bool writeFrame(int socket, std::span<const uint8_t> payload, std::chrono::steady_clock::time_point deadline);

// Waits until the socket is ready for the events (POLLIN, POLLOUT) or the deadline passes; retries
// interrupted waits. False at the deadline or on failure.
bool waitReady(int socket, short events, std::chrono::steady_clock::time_point deadline);

}  // namespace ferrovel::platform::localservice
