#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Network/Interfaces.h"

namespace ferrovel {

// Which addresses may be advertised and dialed as a Mac's direct host (the TXT keys "a" and "p").
namespace DirectHost {
// A canonical dotted-quad unicast IPv4 address outside 0/8, loopback, link-local and multicast or
// reserved space: four parts of 1 to 3 digits, no leading zero, each below 256. Host names and IPv6
// never pass.
bool isDialableHost(std::string_view host);
// The first address, by interface name (the first listed within an interface), among the up IPv4
// addresses of eligible interfaces that are not 0/8, loopback, link-local or 224/3.
std::optional<std::string> localInfraHost(const std::vector<platform::InterfaceAddress>& addresses,
                                          const std::function<bool(const std::string&)>& isEligibleInterface);
// This Mac's infrastructure IPv4 address: the first address, by interface name, of an up direct-host
// interface (platform::isDirectHostInterface) that is not 0/8, loopback, link-local or 224/3.
std::optional<std::string> localInfraHost(const platform::InterfaceSnapshot& snapshot);
// The same over the live interfaces.
std::optional<std::string> defaultLocalInfraHost();
}  // namespace DirectHost

}  // namespace ferrovel
