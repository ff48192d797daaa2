// The host lookups that read this machine's live interface list.
#include "FerrovelNet/Motion/MotionDatagramChannel.h"
#include "FerrovelNet/Policy/UndiscoveredPeerDial.h"

namespace ferrovel {

std::optional<std::string> awdlLinkLocalAddress() {
    auto addresses = platform::readInterfaceAddresses();
    if (!addresses || addresses->empty())
        return std::nullopt;
    return awdlLinkLocalAddress(*addresses);
}

std::optional<std::string> defaultLocalInfraHost() {
    const auto snapshot = platform::readInterfaceSnapshot();
    if (snapshot.addresses.empty())
        return std::nullopt;
    return defaultLocalInfraHost(snapshot.addresses, [&](const std::string& name) {
        const auto* interface = snapshot.interfaceNamed(name);
        return interface && platform::isDirectHostInterface(*interface);
    });
}

}  // namespace ferrovel
