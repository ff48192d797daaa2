#include "FerrovelNet/Discovery/DirectHost.h"

#include <sys/socket.h>

#include <vector>

namespace ferrovel::DirectHost {

namespace {
bool isExcludedFirstOctets(unsigned first, unsigned second) {
    if (first == 0 || first == 127 || first >= 224)
        return true;
    return first == 169 && second == 254;
}
}  // namespace

bool isDialableHost(const std::string& host) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t dot = host.find('.', start);
        parts.push_back(host.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos)
            break;
        start = dot + 1;
    }
    if (parts.size() != 4)
        return false;
    unsigned octets[4] = {};
    for (size_t i = 0; i < 4; ++i) {
        const std::string& part = parts[i];
        if (part.empty() || part.size() > 3)
            return false;
        for (char c : part)
            if (c < '0' || c > '9')
                return false;
        if (part.size() > 1 && part[0] == '0')
            return false;
        unsigned value = static_cast<unsigned>(std::stoul(part));
        if (value > 255)
            return false;
        octets[i] = value;
    }
    return !isExcludedFirstOctets(octets[0], octets[1]);
}

std::optional<std::string> localInfraHost(const platform::InterfaceSnapshot& snapshot) {
    std::optional<std::string> bestName;
    std::optional<std::string> bestAddress;
    for (const auto& address : snapshot.addresses) {
        if (address.family != AF_INET || !address.isUp)
            continue;
        const platform::NetworkInterface* interface = snapshot.interfaceNamed(address.interfaceName);
        if (!interface || !platform::isDirectHostInterface(*interface))
            continue;
        if (isExcludedFirstOctets(address.bytes[0], address.bytes[1]))
            continue;
        // Earliest interface name wins; within one interface the first listed address.
        if (bestName && address.interfaceName >= *bestName)
            continue;
        bestName = address.interfaceName;
        bestAddress = address.text();
    }
    return bestAddress;
}

std::optional<std::string> defaultLocalInfraHost() {
    return localInfraHost(platform::readInterfaceSnapshot());
}

}  // namespace ferrovel::DirectHost
