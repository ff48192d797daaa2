#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelCore/Bytes.h"
#include "FerrovelCore/Arrangement/WireDisplay.h"

namespace ferrovel {

// One network interface as the system reports it, before any filtering.
struct WakeInterfaceCandidate {
    std::string name;                       // "eth0"
    uint32_t flags = 0;                     // the interface flags
    Bytes mac;                              // the link-layer address as reported (empty if none)
    std::optional<WakeInterfaceKind> kind;  // absent for anything neither Ethernet nor Wi-Fi
    bool operator==(const WakeInterfaceCandidate&) const = default;
};

// Where this Mac's wake endpoints come from.
class LocalWakeEndpointProviding {
public:
    virtual ~LocalWakeEndpointProviding() = default;
    virtual std::vector<WireWakeEndpoint> currentEndpoints() const = 0;
};

// This Mac's wake endpoints: the hardware addresses of its up, non-loopback Ethernet and Wi-Fi
// interfaces, Ethernet first, then by address, at most eight. Keeps no state between calls.
class LocalWakeEndpointProvider final : public LocalWakeEndpointProviding {
public:
    using CandidateSource = std::function<std::vector<WakeInterfaceCandidate>()>;

    // Over the live system: getifaddrs link-layer entries, kinds from /sys/class/net.
    LocalWakeEndpointProvider();
    explicit LocalWakeEndpointProvider(CandidateSource candidateSource)
        : candidateSource_(std::move(candidateSource)) {}

    // Never fails; empty when this Mac has no usable wake endpoint.
    std::vector<WireWakeEndpoint> currentEndpoints() const override;

    // The live source under a sysfs root: a link-layer interface of Ethernet type backed by a device
    // is Wi-Fi when sysfs says wireless, else Ethernet; virtual links (veth, bridges, tunnels) get no
    // kind. A failing getifaddrs gives no candidates.
    static std::vector<WakeInterfaceCandidate> systemCandidates(const std::string& sysfsRoot);

private:
    CandidateSource candidateSource_;
};

}  // namespace ferrovel
