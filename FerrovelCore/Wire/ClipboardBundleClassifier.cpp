#include "FerrovelCore/Wire/ClipboardBundleClassifier.h"

#include <exception>
#include <string>

#include "FerrovelCore/Clipboard/ClipboardPayloadCodec.h"
#include "FerrovelCore/Wire/ControlMessage.h"

namespace ferrovel {

namespace {

// The encoded length of a message, 0 when it cannot be encoded.
int64_t encodedSize(const ControlMessage& message) {
    try {
        return static_cast<int64_t>(message.encodeChecked().size());
    } catch (const std::exception&) {
        return 0;
    }
}

}  // namespace

std::optional<ClipboardRepresentationBundle> ClipboardBundleClassifier::filter(
    const ClipboardRepresentationBundle& bundle, int64_t maxBytes) {
    std::vector<ClipboardRepresentation> kept;
    for (const ClipboardRepresentation& rep : bundle.representations()) {
        if (maxBytes >= 0 && rep.data.size() <= static_cast<uint64_t>(maxBytes))
            kept.push_back(rep);
    }
    if (kept.empty())
        return std::nullopt;
    try {
        return ClipboardRepresentationBundle::filteredSubset(std::move(kept));
    } catch (const ClipboardBundleError&) {
        return std::nullopt;
    }
}

ClipboardBundleRoute ClipboardBundleClassifier::routeDecision(const ClipboardRepresentationBundle& filtered,
                                                              int64_t maxTLSFrame) {
    control::ClipboardBundle message;
    for (const ClipboardRepresentation& rep : filtered.representations())
        message.representations.push_back({std::string(wireUTI(rep.uti)), rep.data});
    const int64_t size = encodedSize(ControlMessage(std::move(message)));
    const auto kind = size > maxTLSFrame ? ClipboardBundleRoute::Kind::needsBulk
                                         : ClipboardBundleRoute::Kind::inlineMessage;
    return {kind, filtered};
}

std::optional<ClipboardCompressedBundle> ClipboardBundleClassifier::compressForV2(
    const ClipboardRepresentationBundle& filtered, int64_t maxTLSFrame) {
    ClipboardCompressedBundle result;
    for (const ClipboardRepresentation& rep : filtered.representations()) {
        if (rep.data.empty() || rep.data.size() > ClipboardRepresentationBundle::maximumDeclaredOriginalBytes)
            return std::nullopt;
        ClipboardPayloadCodec::Compressed packed = ClipboardPayloadCodec::compress(rep.data);
        result.originalByteCount += static_cast<int64_t>(rep.data.size());
        result.compressedByteCount += static_cast<int64_t>(packed.payload.size());
        result.representations.push_back({std::string(wireUTI(rep.uti)),
                                          static_cast<uint8_t>(packed.algorithm),
                                          static_cast<uint32_t>(rep.data.size()), std::move(packed.payload)});
    }
    if (result.representations.empty())
        return std::nullopt;
    const int64_t size =
        encodedSize(ControlMessage(control::ClipboardBundleV2{0, result.representations, false}));
    if (size == 0)
        return std::nullopt;
    result.inlineFits = size <= maxTLSFrame;
    result.encodedInlineByteCount = size;
    return result;
}

}  // namespace ferrovel
