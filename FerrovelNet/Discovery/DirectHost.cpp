/*
 * Decides which IPv4 addresses qualify as a direct host, both for a host text to be dialed and for
 * the local address to be offered. Both paths share one exclusion test on the first two octets, so
 * the refused ranges cannot drift apart. The local choice narrows from the live interfaces to a
 * snapshot, then to a plain address list with an eligibility test.
 */
#include "FerrovelNet/Discovery/DirectHost.h"

#include <sys/socket.h>

namespace ferrovel::DirectHost {

namespace {
bool isExcludedFirstOctets(unsigned first, unsigned second) {
    if (first == 0 || first == 127 || first >= 224)
        return true;
    return first == 169 && second == 254;
}
}  // namespace

bool isDialableHost(std::string_view host) {
    unsigned octets[4] = {};
    size_t part = 0;
    size_t start = 0;
    for (;;) {
        const size_t dot = host.find('.', start);
        const std::string_view text = host.substr(start, dot == std::string_view::npos ? host.npos : dot - start);
        // Checked before the octet is stored, so a fifth part never writes past the array. An
        // empty text covers "", "1..2" and a trailing dot.
        if (part >= 4 || text.empty() || text.size() > 3)
            return false;
        // Some parsers read a leading zero as octal, so 010 could mean 8 or 10.
        if (text.size() > 1 && text[0] == '0')
            return false;
        unsigned value = 0;
        for (char c : text) {
            if (c < '0' || c > '9')
                return false;
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value > 255)
            return false;
        octets[part++] = value;
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    return part == 4 && !isExcludedFirstOctets(octets[0], octets[1]);
}

std::optional<std::string> localInfraHost(const std::vector<platform::InterfaceAddress>& addresses,
                                          const std::function<bool(const std::string&)>& isEligibleInterface) {
    const platform::InterfaceAddress* best = nullptr;
    for (const auto& address : addresses) {
        // The family test comes first because the octet test below reads the bytes as IPv4.
        if (address.family != AF_INET || !address.isUp)
            continue;
        if (!isEligibleInterface(address.interfaceName))
            continue;
        if (isExcludedFirstOctets(address.bytes[0], address.bytes[1]))
            continue;
        // Earliest interface name wins; within one interface the first listed address.
        if (!best || address.interfaceName < best->interfaceName)
            best = &address;
    }
    if (!best)
        return std::nullopt;
    return best->text();
}

std::optional<std::string> localInfraHost(const platform::InterfaceSnapshot& snapshot) {
    return localInfraHost(snapshot.addresses, [&](const std::string& name) {
        // A name the snapshot does not hold counts as ineligible.
        const platform::NetworkInterface* interface = snapshot.interfaceNamed(name);
        return interface && platform::isDirectHostInterface(*interface);
    });
}

std::optional<std::string> defaultLocalInfraHost() {
    return localInfraHost(platform::readInterfaceSnapshot());
}

}  // namespace ferrovel::DirectHost
