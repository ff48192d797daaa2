#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ferrovel::platform {

// One IPv4 address of an interface that can broadcast: up, broadcast-capable, not loopback.
struct IPv4BroadcastRoute {
    uint32_t interfaceIndex = 0;     // if_nametoindex of the interface
    uint32_t directedBroadcast = 0;  // address | ~netmask, network byte order
    bool operator==(const IPv4BroadcastRoute&) const = default;
};

// Every such address, in getifaddrs order (an interface with two addresses gives two); none when
// the call fails.
std::vector<IPv4BroadcastRoute> readIPv4BroadcastRoutes();

// A failed system call and its errno.
struct DatagramSendError {
    std::string call;
    int32_t code = 0;
    bool operator==(const DatagramSendError&) const = default;
};

// Sends one UDP datagram to an IPv4 address (network byte order) and port out of the given
// interface, broadcast allowed, through a socket of its own that is always closed. None when the
// whole datagram was handed to the system; otherwise the failing call ("socket",
// "setsockopt(SO_BROADCAST)", "setsockopt(SO_BINDTOIFINDEX)", "sendto") and its errno.
std::optional<DatagramSendError> sendIPv4DatagramOutOfInterface(std::span<const uint8_t> bytes,
                                                                uint32_t destination, uint16_t port,
                                                                uint32_t interfaceIndex);

}  // namespace ferrovel::platform
