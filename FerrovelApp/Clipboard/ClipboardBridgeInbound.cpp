/*
 * Takes clipboard content sent by a peer and puts it on the local pasteboard. Plain text goes
 * through a coalescer and is checked when the batch is applied, while bundles and bundle offers
 * are checked as they arrive. Inline bundles are collected, decompressed if need be, filtered and
 * written by applyBundle; offers go to bundleAssembler_, and applyAssembledBundle takes a finished
 * bundle to the same write on the main thread. The gates shared by these paths are the sharing
 * switch, a live session manager and admitsPeer. After each pasteboard write noteOwnWrite is
 * called.
 */
#include "FerrovelApp/Clipboard/ClipboardBridge.h"
#include "FerrovelCore/Clipboard/ClipboardPayloadCodec.h"
#include "FerrovelCore/Clipboard/ClipboardUTI.h"
#include "FerrovelCore/Support/UnicodeText.h"
#include "FerrovelCore/Wire/ClipboardBundleClassifier.h"

namespace ferrovel {

namespace {

const char* pasteboardType(ClipboardTextUTI uti) {
    switch (uti) {
        case ClipboardTextUTI::plainText:
            return platform::PasteboardType::plainText;
        case ClipboardTextUTI::rtf:
            return platform::PasteboardType::rtf;
        case ClipboardTextUTI::html:
            return platform::PasteboardType::html;
    }
    // Reached only by a value outside the listed enumerators, which is then offered as plain text.
    return platform::PasteboardType::plainText;
}

}  // namespace

// A peer without a known role is refused even when the direction is two-way. With a one-way
// direction, any role other than client gives false. Callers pass richContent as true for bundles,
// which adds the demand that the peer has advertised rich clipboard support.
bool ClipboardBridge::admitsPeer(const std::string& peer, ClipboardBridgeManager& manager,
                                 ClipboardDirection direction, bool richContent) {
    if (richContent && !manager.peerAdvertisesRichClipboard(peer))
        return false;
    auto role = manager.role(peer);
    if (!role)
        return false;
    // One way: content comes in only where this Mac is the client.
    return direction == ClipboardDirection::twoWay || *role == DeviceRole::client;
}

void ClipboardBridge::enqueueInboundClipboard(const std::string& peer, const std::string& uti,
                                              const Bytes& data, bool concealed) {
    // The peer is both part of the payload and the key it is submitted under. Nothing is checked
    // here, as the checks belong to applyInboundClipboards.
    inboundClipboardCoalescer_->submit(InboundClipboardPayload{peer, uti, data, concealed}, peer);
}

// The map is keyed by peer, so a batch holds at most one payload for each. A payload that fails a
// check is skipped with continue, so one peer's bad text does not hold up another's.
void ClipboardBridge::applyInboundClipboards(
    const std::unordered_map<std::string, InboundClipboardPayload>& batch) {
    for (const auto& [peer, payload] : batch) {
        // The switch is read here and not at enqueue time, so text still waiting when sharing is
        // turned off is dropped.
        if (payload.concealed || !clipboardShareEnabled_() || payload.uti != ClipboardUTI::plainText)
            continue;
        std::string text(payload.data.begin(), payload.data.end());
        // A payload that fails here is skipped before the pasteboard is touched, so the contents
        // already there stay.
        if (!UnicodeText::nfc(text))
            continue;
        auto manager = sessionManager_.lock();
        if (!manager || !admitsPeer(peer, *manager, clipboardDirection_(), false))
            continue;
        pasteboard_->replaceContents(platform::PasteboardItem{
            {{platform::PasteboardType::plainText, platform::PasteboardBytes(text.begin(), text.end())}},
            {},
            nullptr});
        noteOwnWrite();
    }
}

void ClipboardBridge::receiveClipboardBundle(const std::string& peer, uint64_t sequence,
                                             const std::vector<WireClipboardTextRep>& representations) {
    auto manager = sessionManager_.lock();
    if (!clipboardShareEnabled_() || !manager || !admitsPeer(peer, *manager, clipboardDirection_(), true))
        return;
    std::vector<ClipboardRepresentation> collected;
    for (const auto& rep : representations) {
        auto uti = ClipboardTextUTIFromWire(rep.uti);
        // One type that can't be mapped drops the whole bundle, not just that representation.
        if (!uti)
            return;
        collected.push_back(ClipboardRepresentation{*uti, rep.data});
    }
    applyInlineBundle(peer, sequence, std::move(collected));
}

// Differs from the first form in that each representation carries a compression algorithm and its
// original size, and is unpacked before it joins the bundle.
void ClipboardBridge::receiveClipboardBundleV2(const std::string& peer, uint64_t sequence,
                                               const std::vector<WireClipboardTextRepV2>& representations) {
    auto manager = sessionManager_.lock();
    if (!clipboardShareEnabled_() || !manager || !admitsPeer(peer, *manager, clipboardDirection_(), true))
        return;
    const int64_t cap = clipboardMaxBytes_();
    std::vector<ClipboardRepresentation> collected;
    for (const auto& rep : representations) {
        auto uti = ClipboardTextUTIFromWire(rep.uti);
        auto algorithm = ClipboardCompressionAlgorithmFromRaw(rep.algorithm);
        if (!uti || !algorithm)
            return;
        // The declared size is compared before any unpacking. Too large a representation is left
        // out and the rest go on: with a cap of 1000, declared sizes of 200 and 5000 leave the
        // first. An unknown type or algorithm, by contrast, ends the whole bundle.
        if (rep.originalByteCount > static_cast<uint64_t>(cap))
            continue;
        try {
            collected.push_back(ClipboardRepresentation{
                *uti, ClipboardPayloadCodec::decompress(rep.payload, *algorithm,
                                                        static_cast<int64_t>(rep.originalByteCount), cap)});
        } catch (const std::exception&) {
            // A failed decompression gives up the bundle, including representations already
            // collected.
            return;
        }
    }
    applyInlineBundle(peer, sequence, std::move(collected));
}

void ClipboardBridge::applyInlineBundle(const std::string& peer, uint64_t sequence,
                                        std::vector<ClipboardRepresentation> representations) {
    std::optional<ClipboardRepresentationBundle> bundle;
    try {
        // Built before admitInlineBundle is asked, so a set of representations that throws here
        // ends without its sequence being put to the assembler.
        bundle = ClipboardRepresentationBundle::filteredSubset(std::move(representations));
    } catch (const std::exception&) {
        return;
    }
    if (!bundleAssembler_->admitInlineBundle(peer, sequence))
        return;
    // The size limit comes from the assembler, and an empty result means nothing is written.
    auto filtered = ClipboardBundleClassifier::filter(*bundle, bundleAssembler_->maxBytes());
    if (!filtered)
        return;
    // Written once: a second write of the same bundle on a later turn could overwrite what the user
    // copied in between. The assembler's own road is for bundles that came as parts.
    applyBundle(*filtered);
}

void ClipboardBridge::receiveClipboardBundleOffer(const std::string& peer, uint64_t sequence,
                                                  uint64_t bundleID,
                                                  const std::vector<WireClipboardBundleMeta>& metas) {
    auto manager = sessionManager_.lock();
    if (!clipboardShareEnabled_() || !manager || !admitsPeer(peer, *manager, clipboardDirection_(), true))
        return;
    // Nothing reaches the pasteboard at this point; the assembler just learns what the peer
    // offers.
    bundleAssembler_->openOffer(peer, sequence, bundleID, metas);
}

void ClipboardBridge::receiveClipboardBundleOfferV2(const std::string& peer, uint64_t sequence,
                                                    uint64_t bundleID,
                                                    const std::vector<WireClipboardBundleMetaV2>& metas) {
    auto manager = sessionManager_.lock();
    if (!clipboardShareEnabled_() || !manager || !admitsPeer(peer, *manager, clipboardDirection_(), true))
        return;
    bundleAssembler_->openOfferV2(peer, sequence, bundleID, metas);
}

void ClipboardBridge::applyAssembledBundle(const ClipboardRepresentationBundle& bundle) {
    // The lambda holds its own copy of the bundle, so it does not depend on the caller's reference
    // still being valid when it runs.
    onMain([bundle](ClipboardBridge& self) { self.applyBundle(bundle); });
}

// All representations go into a single pasteboard item, as alternative forms of one piece of
// content. Separate items would look like several things copied.
void ClipboardBridge::applyBundle(const ClipboardRepresentationBundle& bundle) {
    platform::PasteboardItem item;
    for (const auto& rep : bundle.representations())
        item.values.emplace_back(pasteboardType(rep.uti),
                                 platform::PasteboardBytes(rep.data.begin(), rep.data.end()));
    pasteboard_->replaceContents(item);
    noteOwnWrite();
}

}  // namespace ferrovel
