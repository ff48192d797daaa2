#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/Network/NetworkTypes.h"

namespace ferrovel::platform {

// One interface's link-layer entry as getifaddrs lists it (AF_PACKET), with what /sys/class/net says
// of its kind.
struct LinkLayerInterface {
    std::string name;
    uint32_t flags = 0;                         // the interface flags (IFF_UP 0x1, IFF_LOOPBACK 0x8, ...)
    std::vector<uint8_t> address;               // sll_addr[0, sll_halen): as many bytes as the system reports
    InterfaceType type = InterfaceType::other;  // classifyInterface under the same sysfs root
    bool hasDevice = false;                     // <sysfsRoot>/<name>/device exists: not veth, bridge, tunnel
    bool operator==(const LinkLayerInterface&) const = default;
};

// Every link-layer entry of getifaddrs, in its order; nothing when the call fails.
std::optional<std::vector<LinkLayerInterface>> readLinkLayerInterfaces(
    const std::string& sysfsRoot = "/sys/class/net");

}  // namespace ferrovel::platform
