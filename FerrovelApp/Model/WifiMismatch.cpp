/*
 * Walks the paired Macs in a fixed order and words the notice for the first that passes every
 * test, skipping those that lack a session, a network report or a label.
 */
#include "FerrovelApp/Model/WifiMismatch.h"

#include <algorithm>

#include "FerrovelApp/Pairing/NetworkLabels.h"

namespace ferrovel {

std::optional<std::string> wifiMismatchNotice(const NetworkLinkContext& local,
                                              const std::vector<PinnedPeer>& pairedPeers,
                                              const PeerStatusMap& statuses,
                                              const PeerNetworkLookup& peerNetwork,
                                              const PairedNameLookup& name) {
    const std::optional<std::string> localLabel = networkKindLabel(local);
    if (!localLabel)
        return std::nullopt;
    // Pointers into the caller's list, so sorting neither copies the peers nor disturbs their
    // order there.
    std::vector<const PinnedPeer*> sorted;
    for (const PinnedPeer& peer : pairedPeers)
        sorted.push_back(&peer);
    // With m-a and m-b both on other networks, m-a is named however the list is ordered.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const PinnedPeer* a, const PinnedPeer* b) { return a->machineID < b->machineID; });
    for (const PinnedPeer* peer : sorted) {
        const auto status = statuses.find(peer->machineID);
        if (status == statuses.end())
            continue;
        if (status->second != PeerStatus::connected && status->second != PeerStatus::inputReady &&
            status->second != PeerStatus::remote)
            continue;
        // Calling an empty std::function throws, so a missing lookup is treated as no report.
        const std::optional<NetworkLinkContext> context =
            peerNetwork ? peerNetwork(peer->machineID) : std::nullopt;
        if (!context || !NetworkLinkContext::wifiNetworksDiffer(local, *context))
            continue;
        // A peer without a label is passed over rather than ending the search, so a later one can
        // still give the notice.
        const std::optional<std::string> peerLabel = networkKindLabel(*context);
        if (!peerLabel)
            continue;
        return wifiMismatchNoticeText(name(*peer), *peerLabel, *localLabel);
    }
    return std::nullopt;
}

}  // namespace ferrovel
