#include "FerrovelNet/Policy/UndiscoveredPeerDial.h"

#include <sys/socket.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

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

namespace {

// The four octets of a canonical dotted quad, or nothing.
std::optional<std::array<int, 4>> parseDottedQuad(std::string_view host) {
    std::array<int, 4> octets{};
    size_t part = 0;
    size_t start = 0;
    for (;;) {
        const size_t dot = host.find('.', start);
        const std::string_view text =
            host.substr(start, dot == std::string_view::npos ? host.npos : dot - start);
        if (part >= 4)
            return std::nullopt;
        if (text.empty() || text.size() > 3)
            return std::nullopt;
        if (text.size() > 1 && text[0] == '0')
            return std::nullopt;
        int value = 0;
        for (char c : text) {
            if (c < '0' || c > '9')
                return std::nullopt;
            value = value * 10 + (c - '0');
        }
        if (value > 255)
            return std::nullopt;
        octets[part++] = value;
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    if (part != 4)
        return std::nullopt;
    return octets;
}

bool isAdvertisableIPv4(int first, int second) {
    if (first == 0 || first == 127 || first >= 224)
        return false;
    if (first == 169 && second == 254)
        return false;
    return true;
}

}  // namespace

bool isDialableHost(std::string_view host) {
    auto octets = parseDottedQuad(host);
    return octets && isAdvertisableIPv4((*octets)[0], (*octets)[1]);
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
    const platform::InterfaceAddress* best = nullptr;
    for (const auto& entry : addresses) {
        if (entry.family != AF_INET || !entry.isUp)
            continue;
        if (!isEligibleInterface(entry.interfaceName))
            continue;
        if (!UndiscoveredPeerDial::isAdvertisableIPv4(entry.bytes[0], entry.bytes[1]))
            continue;
        if (!best || entry.interfaceName < best->interfaceName)
            best = &entry;
    }
    if (!best)
        return std::nullopt;
    return fmt::format("{}.{}.{}.{}", best->bytes[0], best->bytes[1], best->bytes[2], best->bytes[3]);
}

}  // namespace ferrovel
