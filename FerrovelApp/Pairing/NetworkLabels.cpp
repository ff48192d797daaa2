/*
 * Turns a link context into the localized words shown for it. networkKindLabel picks the label by
 * link kind; the local line wraps it in "This Mac · …" while the peer subtitle carries it bare,
 * and both add the same two Wi-Fi flags. A missing label is passed on as nullopt, so an unknown
 * link yields no local line. The mismatch notice stands apart and only fills in names its caller
 * supplies.
 */
#include "FerrovelApp/Pairing/NetworkLabels.h"

#include "FerrovelApp/Design/Localized.h"

namespace ferrovel {

namespace {

constexpr const char* context = "NetworkLabels";

std::string wifiPlaceholder() {
    //: Paired row network subtitle when SSID is unavailable
    return localized(context, "Wi-Fi").toStdString();
}

}  // namespace

std::optional<std::string> networkKindLabel(const NetworkLinkContext& link) {
    switch (link.kind) {
        case NetworkLinkKind::wifi:
            // A usable SSID is returned untranslated; without one the placeholder steps in, so a
            // Wi-Fi link still has a label.
            if (std::optional<std::string> ssid = link.comparableSSID())
                return ssid;
            return wifiPlaceholder();
        case NetworkLinkKind::ethernet:
            //: Paired row network subtitle
            return localized(context, "Ethernet").toStdString();
        case NetworkLinkKind::other:
            //: Paired row network subtitle
            return localized(context, "Other network").toStdString();
        case NetworkLinkKind::unknown:
            return std::nullopt;
    }
    // Reached only by a kind that no case lists, which is then treated like an unknown link.
    return std::nullopt;
}

std::optional<std::string> localNetworkLineText(const NetworkLinkContext& link) {
    const std::optional<std::string> label = networkKindLabel(link);
    if (!label)
        return std::nullopt;
    //: Paired section local network line
    return localized(context, "This Mac \u00B7 %1", QString::fromStdString(*label)).toStdString();
}

std::optional<LocalNetworkLine> localNetworkLine(const NetworkLinkContext& link) {
    std::optional<std::string> text = localNetworkLineText(link);
    if (!text)
        return std::nullopt;
    const bool isWiFi = link.kind == NetworkLinkKind::wifi;
    // Repeats the SSID test networkKindLabel made, so the flag agrees with the text: Wi-Fi without
    // an SSID gives "This Mac · Wi-Fi", true, true. Comparing the text instead would misjudge a
    // network really named "Wi-Fi".
    return LocalNetworkLine{std::move(*text), isWiFi, isWiFi && !link.comparableSSID()};
}

PeerNetworkSubtitle peerNetworkSubtitle(const std::optional<NetworkLinkContext>& link) {
    if (!link)
        return {};
    const bool isWiFi = link->kind == NetworkLinkKind::wifi;
    // An unknown link gets here with no label and both flags false, equal to the default returned
    // above.
    return PeerNetworkSubtitle{networkKindLabel(*link), isWiFi, isWiFi && !link->comparableSSID()};
}

std::string wifiMismatchNoticeText(const std::string& peerName, const std::string& peerNetwork,
                                   const std::string& localNetwork) {
    //: Wi‑Fi mismatch warning in the menu-bar panel
    return localized(
               context,
               "%1 is on %2 and this Mac is on %3. Different Wi\u2011Fi networks can slow pointer motion "
               "and file sharing \u2014 put both Macs on the same network when you can.",
               QString::fromStdString(peerName), QString::fromStdString(peerNetwork),
               QString::fromStdString(localNetwork))
        .toStdString();
}

}  // namespace ferrovel
