#include "FerrovelNet/Policy/UndiscoveredPeerDial.h"

#include <algorithm>
#include <cmath>

#include "FerrovelNet/Discovery/DirectHost.h"

namespace ferrovel {

namespace UndiscoveredPeerDial {

double delay(int64_t n) {
    if (n <= 0)
        return firstDelay;
    const int e = static_cast<int>(std::min<int64_t>(n, 20));
    return std::min(firstDelay * std::ldexp(1.0, e), maxDelay);
}

Decision decision(double now, std::optional<double> absentSince, double recordedAt, const State& state) {
    const double age = now - recordedAt;
    if (!(age <= staleAfter))
        return Decision::stale;
    if (state.failedCampaigns >= maxCampaigns)
        return Decision::dormant;
    if (!absentSince)
        return Decision::wait;
    const double reference = state.lastAttemptAt ? *state.lastAttemptAt : *absentSince;
    const double since = now - reference;
    return since >= delay(state.failedCampaigns) ? Decision::dial : Decision::wait;
}

bool shouldAbandon(double now, std::optional<double> inFlightSince) {
    return inFlightSince && now - *inFlightSince >= campaignBound;
}

bool isDialableHost(std::string_view host) {
    return DirectHost::isDialableHost(host);
}

}  // namespace UndiscoveredPeerDial

bool isEnInterfaceName(std::string_view name) {
    if (name.size() < 3 || name.substr(0, 2) != "en")
        return false;
    return std::all_of(name.begin() + 2, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::string> defaultLocalInfraHost(
    const std::vector<platform::InterfaceAddress>& addresses,
    const std::function<bool(const std::string&)>& isEligibleInterface) {
    return DirectHost::localInfraHost(addresses, isEligibleInterface);
}

}  // namespace ferrovel
