#pragma once
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "FerrovelCore/Bytes.h"
#include "FerrovelNet/Power/WakePacketSender.h"

namespace ferrovel {

// One datagram a wake packet sender handed to its transport.
struct SentWakeDatagram {
    Bytes bytes;
    uint32_t destination;  // network byte order
    uint16_t port;
    uint32_t interfaceIndex;
    bool operator==(const SentWakeDatagram&) const = default;
};

// A wake datagram transport that sends nothing: it records every datagram and answers `failWith`
// (set it before the first send). Safe to send through from any thread.
class RecordingWakeTransport final : public WakeDatagramTransport {
public:
    std::optional<WakeSocketError> failWith;

    std::optional<WakeSocketError> send(ByteView bytes, uint32_t destination, uint16_t port,
                                        uint32_t interfaceIndex) override {
        std::lock_guard guard(lock_);
        sent_.push_back({Bytes(bytes.begin(), bytes.end()), destination, port, interfaceIndex});
        return failWith;
    }
    std::vector<SentWakeDatagram> sent() const {
        std::lock_guard guard(lock_);
        return sent_;
    }

private:
    mutable std::mutex lock_;
    std::vector<SentWakeDatagram> sent_;
};

}  // namespace ferrovel
