#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace ferrovel {

// The kind of network link a Mac is connected over.
enum class NetworkLinkKind : uint8_t { unknown = 0, wifi = 1, ethernet = 2, other = 3 };

// Accepts 0 to 3 only.
std::optional<NetworkLinkKind> NetworkLinkKindFromRaw(uint8_t raw);

// Over which link a Mac is connected and, on Wi-Fi, the network's name; reported to peers with the
// `networkContext` control message and shown with each paired Mac.
struct NetworkLinkContext {
    NetworkLinkKind kind = NetworkLinkKind::unknown;
    std::optional<std::string> ssid;  // meaningful only for wifi
    bool operator==(const NetworkLinkContext&) const = default;

    // The value used before a Mac knows its link.
    static NetworkLinkContext unknown() { return {}; }

    // The SSID trimmed of Unicode white space and line breaks at both ends, when the kind is wifi and the
    // trimmed name is not empty; none otherwise.
    std::optional<std::string> comparableSSID() const;

    // True only when both Macs are on Wi-Fi with non-blank names and those names differ; canonically
    // equivalent spellings ("Café" precomposed or with a combining accent) are one name.
    static bool wifiNetworksDiffer(const NetworkLinkContext& local, const NetworkLinkContext& peer);
};

}  // namespace ferrovel
