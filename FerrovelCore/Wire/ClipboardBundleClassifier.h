#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "FerrovelCore/Clipboard/ClipboardRepresentationBundle.h"
#include "FerrovelCore/Clipboard/WireClipboard.h"

namespace ferrovel {

// How a first-version bundle travels: inline in one control message, or as an offer whose bytes the
// peer pulls over the bulk channel.
struct ClipboardBundleRoute {
    enum class Kind : uint8_t { inlineMessage, needsBulk };
    Kind kind = Kind::inlineMessage;
    ClipboardRepresentationBundle bundle;
    bool operator==(const ClipboardBundleRoute&) const = default;
};

// The second-version (compressed) form of a bundle and whether its message fits one control frame.
struct ClipboardCompressedBundle {
    std::vector<WireClipboardTextRepV2> representations;  // in the bundle's canonical order
    bool inlineFits = false;
    int64_t encodedInlineByteCount = 0;  // the length of the encoded clipboardBundleV2 message
    int64_t originalByteCount = 0;       // the sum of the uncompressed lengths
    int64_t compressedByteCount = 0;     // the sum of the payload lengths as sent
    bool operator==(const ClipboardCompressedBundle&) const = default;
};

// What of a rich copy is sent to a peer, and how. Pure functions; none throws.
struct ClipboardBundleClassifier {
    // The representations of at most maxBytes bytes each, as a valid bundle (plain text may be gone),
    // or nothing when none is left.
    static std::optional<ClipboardRepresentationBundle> filter(const ClipboardRepresentationBundle& bundle,
                                                               int64_t maxBytes);
    // Inline when the encoded clipboardBundle message is at most maxTLSFrame bytes, else needsBulk.
    static ClipboardBundleRoute routeDecision(const ClipboardRepresentationBundle& filtered,
                                              int64_t maxTLSFrame);
    // The compressed representations and the size of their clipboardBundleV2 message; nothing when a
    // representation is empty or larger than 64 MiB, or the message cannot be encoded.
    static std::optional<ClipboardCompressedBundle> compressForV2(
        const ClipboardRepresentationBundle& filtered, int64_t maxTLSFrame);
};

}  // namespace ferrovel
