#pragma once
#include <optional>
#include <string>

#include "FerrovelNet/Reachability/NetworkPeerReadings.h"
#include "FerrovelNet/Reachability/TrustTrouble.h"

namespace ferrovel {

// The trust banner's headline and explanation for a notice; each is one localized sentence holding
// the Mac's name as it is.
std::string trustTroubleTitle(const std::string& name, TrustTrouble::Cause cause);
std::string trustTroubleDetail(const std::string& name, TrustTrouble::Cause cause);

namespace TrustTroubleBanner {
// The title of the banner's one button: "Open Paired Macs" for a Mac that does not answer, "Pair "
// with the name and "…" for one whose identity changed.
std::string actionTitle(const std::string& name, TrustTrouble::Cause cause);
}  // namespace TrustTroubleBanner

// The banner the pairing section shows when the problem is on this Mac's own link.
struct LocalOfflineNotice {
    std::string title;
    std::string body;
    bool operator==(const LocalOfflineNotice&) const = default;
};

// None while attached.
std::optional<LocalOfflineNotice> localOfflineNotice(LocalLinkState state);

}  // namespace ferrovel
