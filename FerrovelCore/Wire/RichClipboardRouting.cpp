#include "FerrovelCore/Wire/RichClipboardRouting.h"

#include "FerrovelCore/Wire/CapabilityFlags.h"

namespace ferrovel {

const char* richClipboardSendPlanName(RichClipboardSendPlan plan) {
    switch (plan) {
        case RichClipboardSendPlan::inlineBundle:
            return "inlineBundle";
        case RichClipboardSendPlan::bulkOffer:
            return "bulkOffer";
        case RichClipboardSendPlan::plainFallback:
            return "plainFallback";
        case RichClipboardSendPlan::drop:
            return "drop";
        case RichClipboardSendPlan::inlineBundleV2:
            return "inlineBundleV2";
        case RichClipboardSendPlan::bulkOfferV2:
            return "bulkOfferV2";
    }
    return "unknown";
}

RichClipboardSendPlan RichClipboardRouting::planSend(
    uint64_t peerCaps, bool bulkReady, const ClipboardBundleRoute& route, bool legacyFits,
    const std::optional<ClipboardCompressedBundle>& compressed) {
    const auto fallback = legacyFits ? RichClipboardSendPlan::plainFallback : RichClipboardSendPlan::drop;
    if (!CapabilityFlags::supports(peerCaps, CapabilityFlags::richClipboardText))
        return fallback;
    if (route.kind == ClipboardBundleRoute::Kind::inlineMessage)
        return RichClipboardSendPlan::inlineBundle;
    bool v2 = compressed && CapabilityFlags::supports(peerCaps, CapabilityFlags::compressedClipboardText);
    if (v2 && compressed->inlineFits)
        return RichClipboardSendPlan::inlineBundleV2;
    if (bulkReady)
        return v2 ? RichClipboardSendPlan::bulkOfferV2 : RichClipboardSendPlan::bulkOffer;
    // No bulk channel, and nothing that fits inline for this peer (also a compressed bundle that would
    // fit but that the peer cannot read).
    return fallback;
}

}  // namespace ferrovel
