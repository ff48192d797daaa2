#pragma once
#include <optional>
#include <string>

#include "FerrovelCore/Wire/NetworkLinkContext.h"

namespace ferrovel {

// The words the interface shows about networks, from a link context alone. Each reads the context's
// comparable SSID (trimmed, Wi-Fi only), never the raw one. Texts are localized; an SSID is shown as it is.

// The pairing section's line about this Mac's own network.
struct LocalNetworkLine {
    std::string text;
    bool isWiFi = false;
    bool ssidMissing = false;  // on Wi-Fi without a usable name: the line ends in the "Wi-Fi" placeholder
    bool operator==(const LocalNetworkLine&) const = default;
};

// The network shown under a paired Mac's row.
struct PeerNetworkSubtitle {
    std::optional<std::string> label;
    bool showsWiFiIcon = false;
    bool isPlaceholder = false;  // the label stands in for an unknown Wi-Fi name
    bool operator==(const PeerNetworkSubtitle&) const = default;
};

// Wi-Fi: the SSID, else "Wi-Fi"; "Ethernet"; "Other network"; none for an unknown link.
std::optional<std::string> networkKindLabel(const NetworkLinkContext& context);
// "This Mac · <label>"; none for an unknown link.
std::optional<std::string> localNetworkLineText(const NetworkLinkContext& context);
std::optional<LocalNetworkLine> localNetworkLine(const NetworkLinkContext& context);
// No context and an unknown link both give the empty subtitle (none, false, false).
PeerNetworkSubtitle peerNetworkSubtitle(const std::optional<NetworkLinkContext>& context);
// The warning that a paired Mac is on another Wi-Fi network: the Mac's name, its network's label and
// this Mac's, each in its own place even when two are equal.
std::string wifiMismatchNoticeText(const std::string& peerName, const std::string& peerNetwork,
                                   const std::string& localNetwork);

}  // namespace ferrovel
