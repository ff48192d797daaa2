#pragma once
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "FerrovelNet/Discovery/PeerDiscovery.h"
#include "FerrovelSecurityTransport/Identity/TLSFingerprint.h"

namespace ferrovel {

// How any machine ID becomes the name the user sees, the texts built from those names, and the small
// comparisons of the paired list. Pure functions over what the app model holds; its members forward to
// them with its published lists.
namespace MacNames {

// The name a Mac last advertised, if one is remembered (the model passes its name store's lookup).
using LastAdvertisedNameLookup = std::function<std::optional<std::string>(const std::string& machineID)>;
// The display name of a Mac, or empty when there is none (or no model left to ask).
using DisplayNameLookup = std::function<std::string(const std::string& machineID)>;

// A stable anonymous label from the 64-bit FNV-1a hash of the machine ID: an adjective (bits 0-3), an
// animal (bits 8-11) and two upper-case hex digits (bits 16-23): "Rustic Crane · 41". Never empty.
std::string fallbackMacLabel(const std::string& machineID);

// The first of these that is not blank, trimmed: the name discovery shows for the Mac, the name it last
// advertised, the pinned name; else the fallback label.
std::string macName(const std::string& machineID, const std::string& pinnedName,
                    const std::vector<DiscoveredPeer>& discoveredPeers,
                    const LastAdvertisedNameLookup& lastAdvertisedName);
// The name of any Mac: through its first entry in the paired list, else (not paired, even when
// discovered) the fallback label.
std::string macName(const std::string& machineID, const std::vector<PinnedPeer>& pairedPeers,
                    const std::vector<DiscoveredPeer>& discoveredPeers,
                    const LastAdvertisedNameLookup& lastAdvertisedName);

// The notice for Macs the shared layout cannot reach: their names (a blank one replaced by the ID), in
// the order of their IDs, joined as the current locale writes a list, in the translated message. None
// for no Macs.
std::optional<std::string> meshSplitMessage(const std::set<std::string>& unreachableMachineIDs,
                                            const DisplayNameLookup& displayName);

// The reachability hint for the names the upkeep gives: none for none; for an empty list the short
// translated text; else the names joined as the current locale writes a list, in the translated long
// text.
std::optional<std::string> meshReachabilityHint(const std::optional<std::vector<std::string>>& names);

// "Accessibility", "Input Monitoring", "Local Network", in that order, for each one missing.
std::vector<std::string> missingPermissionNames(bool accessibilityGranted, bool inputMonitoringGranted,
                                                bool localNetworkDenied);

// The machine ID of the first (machine ID, service instance name) pair with that service name.
std::optional<std::string> pairedMachineID(const std::string& serviceName,
                                           const std::vector<std::pair<std::string, std::string>>& pairs);

// Whether the pins changed: true without an old list; otherwise whether the sorted machine ID and
// fingerprint keys differ. Order and device names do not count.
bool pinListChanged(const std::optional<std::vector<PinnedPeer>>& oldPins,
                    const std::vector<PinnedPeer>& newPins);

// Machine ID to pinned fingerprint; of two entries for one machine ID the first is kept.
std::map<std::string, TLSFingerprint> pinnedFingerprints(const std::vector<PinnedPeer>& pins);
// Every machine ID of the old map that the new one lacks or pins to another fingerprint, ascending.
std::vector<std::string> rekeyedOrRemovedPins(const std::map<std::string, TLSFingerprint>& oldPins,
                                              const std::map<std::string, TLSFingerprint>& newPins);

// This Mac's name for the other Macs' switchers: the localized host name, or "Mac" without one.
std::string localDisplayName(const std::optional<std::string>& localizedHostName);

}  // namespace MacNames

}  // namespace ferrovel
