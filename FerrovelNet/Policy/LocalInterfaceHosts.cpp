// The host lookups that read this machine's live interface list.
#include "FerrovelNet/Discovery/DirectHost.h"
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
    return DirectHost::defaultLocalInfraHost();
}

}  // namespace ferrovel
