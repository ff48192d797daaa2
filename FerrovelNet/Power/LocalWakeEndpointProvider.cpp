#include "FerrovelNet/Power/LocalWakeEndpointProvider.h"

#include <algorithm>

#include "FerrovelCore/Codec/WireError.h"
#include "platform/Network/LinkLayerAddresses.h"

namespace ferrovel {

namespace {
constexpr uint32_t interfaceUp = 0x1;
constexpr uint32_t interfaceLoopback = 0x8;
}  // namespace

LocalWakeEndpointProvider::LocalWakeEndpointProvider()
    : candidateSource_([] { return systemCandidates("/sys/class/net"); }) {}

std::vector<WakeInterfaceCandidate> LocalWakeEndpointProvider::systemCandidates(
    const std::string& sysfsRoot) {
    std::vector<WakeInterfaceCandidate> out;
    const auto interfaces = platform::readLinkLayerInterfaces(sysfsRoot);
    if (!interfaces)
        return out;
    for (const auto& interface : *interfaces) {
        std::optional<WakeInterfaceKind> kind;
        if (interface.hasDevice && interface.type == platform::InterfaceType::wifi)
            kind = WakeInterfaceKind::wifi;
        if (interface.hasDevice && interface.type == platform::InterfaceType::wiredEthernet) {
            kind = WakeInterfaceKind::ethernet;
        }
        out.push_back({interface.name, interface.flags,
                       Bytes(interface.address.begin(), interface.address.end()), kind});
    }
    return out;
}

std::vector<WireWakeEndpoint> LocalWakeEndpointProvider::currentEndpoints() const {
    std::vector<WireWakeEndpoint> endpoints;
    if (!candidateSource_)
        return endpoints;
    for (const WakeInterfaceCandidate& candidate : candidateSource_()) {
        if ((candidate.flags & (interfaceUp | interfaceLoopback)) != interfaceUp || !candidate.kind)
            continue;
        try {
            WireWakeEndpoint endpoint(candidate.mac, *candidate.kind);
            if (std::find(endpoints.begin(), endpoints.end(), endpoint) == endpoints.end()) {
                endpoints.push_back(endpoint);
            }
        } catch (const WireError&) {
            // Not a usable unicast hardware address.
        }
    }
    std::sort(endpoints.begin(), endpoints.end(), [](const WireWakeEndpoint& a, const WireWakeEndpoint& b) {
        if (a.kind() != b.kind())
            return static_cast<uint8_t>(a.kind()) < static_cast<uint8_t>(b.kind());
        return a.mac() < b.mac();
    });
    if (endpoints.size() > WireWakeEndpoint::maximumListCount) {
        endpoints.erase(endpoints.begin() + WireWakeEndpoint::maximumListCount, endpoints.end());
    }
    return endpoints;
}

}  // namespace ferrovel
