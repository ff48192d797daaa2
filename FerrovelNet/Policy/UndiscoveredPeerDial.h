#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Network/Interfaces.h"

namespace ferrovel {

// When to dial a paired Mac that discovery no longer sees, at the direct endpoint last learnt from
// its TXT record. Instants are wall-clock seconds (doubles); intervals are seconds.
namespace UndiscoveredPeerDial {

inline constexpr double staleAfter = 1'209'600;  // 14 days: an older endpoint record is not dialed
inline constexpr double firstDelay = 30;
inline constexpr double maxDelay = 300;
inline constexpr double campaignBound = 25;  // longest time one campaign may stay in flight
inline constexpr int64_t maxCampaigns = 4;   // failed campaigns after which the peer is left dormant

struct State {
    int64_t failedCampaigns = 0;
    std::optional<double> inFlightSince;
    std::optional<double> lastAttemptAt;
    bool operator==(const State&) const = default;
};

enum class Decision : uint8_t { dial, wait, dormant, stale };

// 30 s with none failed, doubling per failed campaign, at most 300 s.
double delay(int64_t afterFailedCampaigns);
// absentSince: since when discovery has not seen the peer (nothing while it is seen).
Decision decision(double now, std::optional<double> absentSince, double recordedAt, const State& state);
// True once the campaign in flight has run for campaignBound.
bool shouldAbandon(double now, std::optional<double> inFlightSince);
// A canonical dotted-quad unicast IPv4 address outside 0/8, loopback, link-local and 224/3; host
// names and IPv6 never pass.
bool isDialableHost(std::string_view host);

}  // namespace UndiscoveredPeerDial

// "en" followed by one or more ASCII digits.
bool isEnInterfaceName(std::string_view name);

// The address of this Mac to advertise as its direct host: among the up IPv4 addresses of eligible
// interfaces, outside 0/8, loopback, link-local and 224/3, the one of the interface whose name sorts
// first (the first listed within an interface).
std::optional<std::string> defaultLocalInfraHost(
    const std::vector<platform::InterfaceAddress>& addresses,
    const std::function<bool(const std::string&)>& isEligibleInterface);
// The same over this machine's interfaces, where an eligible interface is a physical Ethernet or
// Wi-Fi device that is up (platform::isDirectHostInterface, which tests can override).
std::optional<std::string> defaultLocalInfraHost();

}  // namespace ferrovel
