// Clipboard content between two linked Macs: the peer's clipboard messages filtered before they reach
// the manager (never concealed content, validated bundles, forward-only sequences, gated file
// requests), and one bundle turned into what this peer understands.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "FerrovelCore/Clipboard/ClipboardUTI.h"
#include "FerrovelCore/Codec/DecodeError.h"
#include "FerrovelCore/Wire/RichClipboardRouting.h"
#include "FerrovelCore/Support/UUID.h"
#include "FerrovelCore/Wire/CapabilityFlags.h"
#include "FerrovelNet/Bulk/BulkSender.h"
#include "FerrovelNet/Channels/ControlChannel.h"
#include "FerrovelNet/Session/ClipboardBundleStaging.h"
#include "FerrovelNet/Session/PeerSession.h"
#include "platform/Foundation/PrivateFolder.h"

namespace ferrovel {

namespace {

const ClipboardRepresentation* firstPlainText(const ClipboardRepresentationBundle& bundle) {
    for (const auto& r : bundle.representations())
        if (r.uti == ClipboardTextUTI::plainText)
            return &r;
    return nullptr;
}

// Whether the validator accepts the list; a peer's malformed bundle is dropped without a word.
template <typename List, typename Validate>
bool passes(const List& list, Validate validate) {
    try {
        validate(list);
        return true;
    } catch (const DecodeError&) {
        return false;
    }
}

}  // namespace

// ---- Core ----

bool PeerSessionCore::acceptInboundClipboardSequence(uint64_t sequence) {
    if (!CapabilityFlags::supports(peerCapabilities, CapabilityFlags::richClipboardText))
        return false;
    if (sequence <= latestInboundClipboardSequence ||
        sequence - latestInboundClipboardSequence > maxClipboardSequenceStep)
        return false;
    latestInboundClipboardSequence = sequence;
    return true;
}

void PeerSessionCore::resetLinkClipboard() {
    latestInboundClipboardSequence = 0;
}

// ---- Gate ----

ClipboardDirection PeerSession::currentClipboardDirection() {
    if (auto manager = ownerRole<ClipboardRole>())
        return manager->clipboardDirection().value_or(ClipboardDirection::twoWay);
    return ClipboardDirection::twoWay;
}

bool PeerSession::clipboardGateAllows(ClipboardDirection direction) {
    return outboundClipboardEligible(direction, CapabilityFlags::clipboard);
}

bool PeerSession::outboundClipboardEligible(ClipboardDirection direction, uint64_t flags) {
    auto [phase, capabilities] = withLock([](Core& core) {
        return std::pair{core.phase, core.peerCapabilities};
    });
    return phase == Phase::session && CapabilityFlags::supports(capabilities, flags) &&
           ClipboardPolicy::allows(direction, pairingRole_, ClipboardTransfer::outbound);
}

std::shared_ptr<ControlChannel> PeerSession::outboundClipboardControl(ClipboardDirection direction,
                                                                      uint64_t flags) {
    if (!ClipboardPolicy::allows(direction, pairingRole_, ClipboardTransfer::outbound))
        return nullptr;
    return withLock([&](Core& core) -> std::shared_ptr<ControlChannel> {
        if (core.phase != Phase::session || !CapabilityFlags::supports(core.peerCapabilities, flags))
            return nullptr;
        return core.control;
    });
}

// ---- Inbound ----

void PeerSession::handleClipboardUpdate(const control::ClipboardUpdate& message) {
    if (message.concealed) {
        log_.error("drop concealed clipboardUpdate — fail closed");
        return;
    }
    auto peerID = withLock([](Core& core) { return core.peerID; });
    if (auto manager = ownerRole<ClipboardRole>())
        manager->clipboardUpdate(peerID, message.uti, message.data, false);
}

void PeerSession::handleClipboardRequest(const control::ClipboardRequest& message) {
    if (!clipboardGateAllows(currentClipboardDirection())) {
        log_.error("drop clipboardRequest: outbound clipboard gate failed — fail closed");
        return;
    }
    auto peerID = withLock([](Core& core) { return core.peerID; });
    if (auto manager = ownerRole<ClipboardRole>())
        manager->clipboardRequest(peerID, message.offerID, message.fileIndex, message.offset);
}

std::shared_ptr<ClipboardRole> PeerSession::admitInboundBundle(bool concealed, const char* concealedLine,
                                                               bool valid, uint64_t sequence,
                                                               std::string& peerID) {
    if (concealed) {
        log_.error("{}", concealedLine);
        return nullptr;
    }
    if (!valid)
        return nullptr;
    bool accepted = withLock([&](Core& core) {
        peerID = core.peerID;
        return core.acceptInboundClipboardSequence(sequence);
    });
    return accepted ? ownerRole<ClipboardRole>() : nullptr;
}

void PeerSession::handleClipboardBundle(const control::ClipboardBundle& message) {
    std::string peerID;
    bool valid = passes(message.representations, ClipboardRepresentationBundle::validateWireRepresentations);
    if (auto manager = admitInboundBundle(message.concealed, "drop concealed clipboardBundle — fail closed",
                                          valid, message.sequence, peerID))
        manager->clipboardBundle(peerID, message.sequence, message.representations);
}

void PeerSession::handleClipboardBundleOffer(const control::ClipboardBundleOffer& message) {
    std::string peerID;
    bool valid = passes(message.metas, ClipboardRepresentationBundle::validateWireMetas);
    if (auto manager =
            admitInboundBundle(message.concealed, "drop concealed clipboardBundleOffer — fail closed", valid,
                               message.sequence, peerID))
        manager->clipboardBundleOffer(peerID, message.sequence, message.bundleID, message.metas);
}

void PeerSession::handleClipboardBundleV2(const control::ClipboardBundleV2& message) {
    std::string peerID;
    bool valid =
        passes(message.representations, ClipboardRepresentationBundle::validateWireRepresentationsV2);
    if (auto manager = admitInboundBundle(message.concealed, "drop concealed clipboardBundleV2 — fail closed",
                                          valid, message.sequence, peerID))
        manager->clipboardBundleV2(peerID, message.sequence, message.representations);
}

void PeerSession::handleClipboardBundleOfferV2(const control::ClipboardBundleOfferV2& message) {
    std::string peerID;
    bool valid = passes(message.metas, ClipboardRepresentationBundle::validateWireMetasV2);
    if (auto manager =
            admitInboundBundle(message.concealed, "drop concealed clipboardBundleOfferV2 — fail closed",
                               valid, message.sequence, peerID))
        manager->clipboardBundleOfferV2(peerID, message.sequence, message.bundleID, message.metas);
}

// ---- Outbound ----

bool PeerSession::plainTextFitsControlFrame(const ClipboardRepresentationBundle& bundle) {
    const auto* plain = firstPlainText(bundle);
    if (!plain)
        return false;
    return ControlChannel::fits(
        ControlMessage(control::ClipboardUpdate{ClipboardUTI::plainText, plain->data, false}));
}

uint64_t PeerSession::bulkSideBit(const std::string& selfMachineID, const std::string& peerMachineID) {
    return peerMachineID < selfMachineID ? (1ull << 63) : 0;
}

bool PeerSession::sendPlainTextFallback(const ClipboardRepresentationBundle& bundle, bool fits) {
    const auto* plain = firstPlainText(bundle);
    if (!fits || !plain)
        return false;
    sendControl(ControlMessage(control::ClipboardUpdate{ClipboardUTI::plainText, plain->data, false}));
    return true;
}

bool PeerSession::bulkChannelAvailable() {
    return withLock([](Core& core) {
        return core.phase == Phase::session && core.bulk.channel &&
               CapabilityFlags::supports(core.peerCapabilities, CapabilityFlags::bulk);
    });
}

std::optional<uint64_t> PeerSession::allocateClipboardBatchID() {
    return nextBulkID();
}

void PeerSession::sendClipboardBundleBulk(std::vector<std::pair<std::string, Bytes>> representations,
                                          uint64_t batchID) {
    // The bundle ID already announced is the batch ID; registering it supersedes the previous
    // clipboard batch on both Macs.
    auto registered = registerOutboundBatch(BulkOrigin::clipboard, std::nullopt, batchID);
    if (auto* refusal = std::get_if<BatchRefusal>(&registered)) {
        if (*refusal == BatchRefusal::channelReplaced)
            log_.notice("sendClipboardBundleBulk refused (bulk channel replaced)");
        return;
    }
    auto slot = std::get<OutboundBatchSlot>(std::move(registered));
    std::weak_ptr<PeerSession> weak = weak_from_this();
    bulkSendQueue()->async(
        [weak, representations = std::move(representations), slot = std::move(slot)]() mutable {
            if (auto self = weak.lock())
                self->stageAndSendClipboardBundle(std::move(representations), std::move(slot));
        });
}

void PeerSession::stageAndSendClipboardBundle(std::vector<std::pair<std::string, Bytes>> representations,
                                              OutboundBatchSlot slot) {
    ClipboardBundleStaging::Staged staged;
    if (auto directory = ClipboardBundleStaging::directory())
        staged = ClipboardBundleStaging::stage(*directory, representations, slot.batchID);
    uint64_t batchID = slot.batchID;
    if (staged.items.empty()) {
        // Nothing to carry: the batch closes without an outcome.
        uint64_t nowNanos = now();
        withLock([&](Core& core) { (void)core.finishOutboundBatch(batchID, nowNanos); });
        return;
    }
    // The staged copies are removed once the sender is done with them, whatever the outcome.
    runOutboundBatch(std::move(staged.items), BulkOrigin::clipboard, batchID, std::nullopt, 0,
                     std::move(slot.channel), std::move(slot.peerID),
                     [files = std::move(staged.files)] { ClipboardBundleStaging::remove(files); });
}

bool PeerSession::sendClipboardBundle(uint64_t sequence, const ClipboardRepresentationBundle& bundle,
                                      const ClipboardBundleRoute& route, ClipboardDirection direction,
                                      const std::optional<ClipboardCompressedBundle>& compressed) {
    if (!clipboardGateAllows(direction))
        return false;
    bool fits = plainTextFitsControlFrame(bundle);
    auto capabilities = withLock([](Core& core) { return core.peerCapabilities; });
    auto plan = RichClipboardRouting::planSend(capabilities, bulkChannelAvailable(), route, fits, compressed);
    switch (plan) {
        case RichClipboardSendPlan::drop:
            return false;
        case RichClipboardSendPlan::plainFallback:
            return sendPlainTextFallback(bundle, fits);
        case RichClipboardSendPlan::inlineBundle: {
            control::ClipboardBundle message{sequence, {}, false};
            for (const auto& r : bundle.representations())
                message.representations.push_back(WireClipboardTextRep{std::string(wireUTI(r.uti)), r.data});
            sendControl(ControlMessage(std::move(message)));
            return true;
        }
        case RichClipboardSendPlan::inlineBundleV2:
            sendControl(
                ControlMessage(control::ClipboardBundleV2{sequence, compressed->representations, false}));
            return true;
        case RichClipboardSendPlan::bulkOffer:
        case RichClipboardSendPlan::bulkOfferV2:
            break;
    }
    auto batchID = allocateClipboardBatchID();
    if (!batchID)
        return sendPlainTextFallback(bundle, fits);
    std::vector<std::pair<std::string, Bytes>> files;
    if (plan == RichClipboardSendPlan::bulkOfferV2) {
        control::ClipboardBundleOfferV2 offer{sequence, *batchID, {}, false};
        for (const auto& r : compressed->representations) {
            offer.metas.push_back(
                WireClipboardBundleMetaV2{r.uti, r.algorithm, r.originalByteCount, r.payload.size()});
            files.emplace_back(r.uti, r.payload);
        }
        sendControl(ControlMessage(std::move(offer)));
    } else {
        control::ClipboardBundleOffer offer{sequence, *batchID, {}, false};
        for (const auto& r : bundle.representations()) {
            offer.metas.push_back(WireClipboardBundleMeta{std::string(wireUTI(r.uti)), r.data.size()});
            files.emplace_back(std::string(wireUTI(r.uti)), r.data);
        }
        sendControl(ControlMessage(std::move(offer)));
    }
    sendClipboardBundleBulk(std::move(files), *batchID);
    return true;
}

// ---- Staging ----

std::optional<std::filesystem::path> ClipboardBundleStaging::directory(
    const std::filesystem::path& temporaryRoot) {
    try {
        return platform::PrivateFolder::openOrCreate(temporaryRoot, true).subfolder(folderName).path();
    } catch (const platform::PrivateFolderError&) {
        return std::nullopt;
    }
}

std::optional<std::filesystem::path> ClipboardBundleStaging::directory() {
    try {
        return platform::PrivateFolder::temporaryRoot().subfolder(folderName).path();
    } catch (const platform::PrivateFolderError&) {
        return std::nullopt;
    }
}

std::string ClipboardBundleStaging::relativePath(uint64_t batchID, size_t index) {
    return std::string(namePrefix) + std::to_string(batchID) + "-" + std::to_string(index);
}

ClipboardBundleStaging::Staged ClipboardBundleStaging::stage(
    const std::filesystem::path& directory, const std::vector<std::pair<std::string, Bytes>>& representations,
    uint64_t batchID) {
    Staged staged;
    for (size_t i = 0; i < representations.size(); ++i) {
        const auto& [uti, bytes] = representations[i];
        auto path = directory / UUID::random().uuidString();
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0)
            continue;
        size_t written = 0;
        bool ok = true;
        while (written < bytes.size()) {
            ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                ok = false;
                break;
            }
            written += static_cast<size_t>(n);
        }
        if (::close(fd) != 0)
            ok = false;
        if (!ok) {
            std::error_code ignored;
            std::filesystem::remove(path, ignored);
            continue;
        }
        staged.files.push_back(path);
        staged.items.push_back(BulkSendItem{path, relativePath(batchID, i), uti, bytes.size()});
    }
    return staged;
}

void ClipboardBundleStaging::remove(const std::vector<std::filesystem::path>& files) {
    for (const auto& file : files) {
        std::error_code ignored;
        std::filesystem::remove(file, ignored);
    }
}

}  // namespace ferrovel
