#pragma once
// How one peer gets one rich clipboard bundle, from what the peer advertises, whether a bulk channel
// is up, the bundle's route and its compressed form.
#include <cstdint>
#include <optional>

#include "FerrovelCore/Wire/ClipboardBundleClassifier.h"

namespace ferrovel {

enum class RichClipboardSendPlan : uint8_t {
    inlineBundle,
    bulkOffer,
    plainFallback,
    drop,
    inlineBundleV2,
    bulkOfferV2,
};

// The case name ("inlineBundle", ...).
const char* richClipboardSendPlanName(RichClipboardSendPlan plan);

struct RichClipboardRouting {
    // The largest control frame a peer accepts, against which inline fit is measured.
    static constexpr int64_t maxTLSFrame = 4096;

    // legacyFits: the plain-text representation alone fits one control frame as a clipboardUpdate.
    // Whatever cannot go inline or by bulk falls back to that plain text, or is dropped.
    static RichClipboardSendPlan planSend(uint64_t peerCaps, bool bulkReady,
                                          const ClipboardBundleRoute& route, bool legacyFits,
                                          const std::optional<ClipboardCompressedBundle>& compressed);
};

}  // namespace ferrovel
