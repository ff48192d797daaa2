#include "FerrovelCore/Wire/NetworkLinkContext.h"

#include "FerrovelCore/Support/UnicodeText.h"

namespace ferrovel {

std::optional<NetworkLinkKind> NetworkLinkKindFromRaw(uint8_t raw) {
    if (raw <= 3)
        return static_cast<NetworkLinkKind>(raw);
    return std::nullopt;
}

std::optional<std::string> NetworkLinkContext::comparableSSID() const {
    if (kind != NetworkLinkKind::wifi || !ssid)
        return std::nullopt;
    std::string trimmed = UnicodeText::trimmingWhiteSpace(*ssid);
    if (trimmed.empty())
        return std::nullopt;
    return trimmed;
}

bool NetworkLinkContext::wifiNetworksDiffer(const NetworkLinkContext& local, const NetworkLinkContext& peer) {
    const std::optional<std::string> mine = local.comparableSSID();
    if (!mine)
        return false;
    const std::optional<std::string> theirs = peer.comparableSSID();
    if (!theirs)
        return false;
    // One network may be spelled in NFC by one Mac and NFD by the other. Names that are not valid
    // UTF-8 are compared as bytes.
    return *mine != *theirs && !UnicodeText::canonicallyEqual(*mine, *theirs);
}

}  // namespace ferrovel
