#pragma once
#include <cstdint>

namespace ferrovel {

// Whether this Mac itself is on the network, as its Wi-Fi monitor reports it.
enum class LocalLinkState : uint8_t {
    attached,       // a usable link
    wifiOff,        // the Wi-Fi radio is off
    wifiNotJoined,  // the radio is on but no Wi-Fi network is joined
};

}  // namespace ferrovel
