/*
 * Lists the AF_PACKET entries of getifaddrs and adds to each the interface type from
 * classifyInterface() and whether sysfs shows a device behind it.
 */
#include "platform/Network/LinkLayerAddresses.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>

#include <filesystem>

#include "platform/Network/Interfaces.h"

namespace ferrovel::platform {

std::optional<std::vector<LinkLayerInterface>> readLinkLayerInterfaces(const std::string& sysfsRoot) {
    struct ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return std::nullopt;
    std::vector<LinkLayerInterface> out;
    for (struct ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // The address pointer may be null, so it is tested before its family is read; IPv4 and
        // IPv6 entries are skipped.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET ||
            entry->ifa_name == nullptr) {
            continue;
        }
        const auto* link = reinterpret_cast<const struct sockaddr_ll*>(entry->ifa_addr);
        LinkLayerInterface interface;
        interface.name = entry->ifa_name;
        interface.flags = entry->ifa_flags;
        // sll_addr has 8 bytes while sll_halen can report more: a length of 20 is cut to 8, which
        // keeps the copy inside the field.
        const size_t length = std::min<size_t>(link->sll_halen, sizeof link->sll_addr);
        interface.address.assign(link->sll_addr, link->sll_addr + length);
        interface.type = classifyInterface(interface.name, (entry->ifa_flags & IFF_LOOPBACK) != 0, sysfsRoot);
        std::error_code ec;
        interface.hasDevice =
            std::filesystem::exists(std::filesystem::path(sysfsRoot) / interface.name / "device", ec);
        out.push_back(std::move(interface));
    }
    ::freeifaddrs(list);
    return out;
}

}  // namespace ferrovel::platform
