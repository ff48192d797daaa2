#include "FerrovelNet/Manager/ManagerTransfers.h"

#include <variant>

#include "FerrovelCore/Wire/CapabilityFlags.h"
#include "FerrovelNet/Bulk/BulkSender.h"
#include "FerrovelNet/Channels/ControlChannel.h"
#include "FerrovelNet/Manager/ManagerClipboardBroadcast.h"
#include "FerrovelNet/Manager/ManagerCore.h"
#include "FerrovelNet/Session/PeerSession.h"

namespace ferrovel {

namespace {

using BatchRefusal = PeerSession::BatchRefusal;

const char* refusalLine(BatchRefusal refusal) {
    switch (refusal) {
        case BatchRefusal::notReady:
            return "sendFiles refused (no bulk capability/channel)";
        case BatchRefusal::peerLacksNativeDrag:
            return "sendFiles refused (peer does not know the native drag representation origin)";
        case BatchRefusal::duplicatePull:
        case BatchRefusal::channelReplaced:
            break;
    }
    return "sendFiles refused (duplicate clipboard pull or bulk channel replaced)";
}

// The control channel of an established session whose peer advertises notchDrop.
std::shared_ptr<ControlChannel> notchDropControl(PeerSession& session) {
    return session.withLock([](PeerSession::Core& state) -> std::shared_ptr<ControlChannel> {
        if (state.phase != PeerSessionPhase::session ||
            !CapabilityFlags::supports(state.peerCapabilities, CapabilityFlags::notchDrop))
            return nullptr;
        return state.control;
    });
}

}  // namespace

std::optional<BulkSendHandle> ManagerTransfers::startEnumerated(PeerSession& session,
                                                                std::vector<BulkSendItem> items,
                                                                BulkOrigin origin,
                                                                std::optional<BulkPull> pull,
                                                                uint64_t offset) {
    auto started = session.sendFileBatch(std::move(items), origin, pull, offset);
    if (auto* refusal = std::get_if<BatchRefusal>(&started)) {
        transferLog_.notice("{}", refusalLine(*refusal));
        return std::nullopt;
    }
    return std::get<BulkSendHandle>(started);
}

std::optional<BulkSendHandle> ManagerTransfers::startBatch(PeerSession& session,
                                                           const std::vector<std::filesystem::path>& urls,
                                                           BulkOrigin origin, std::optional<BulkPull> pull,
                                                           uint64_t offset) {
    // A peer that cannot take the batch is refused before any folder is walked.
    if (auto refusal = session.outboundBatchRefusal(origin)) {
        transferLog_.notice("{}", refusalLine(*refusal));
        return std::nullopt;
    }
    auto items = BulkSender::enumerate(urls);
    if (items.empty())
        return std::nullopt;
    return startEnumerated(session, std::move(items), origin, pull, offset);
}

std::optional<BulkSendHandle> ManagerTransfers::sendFiles(const std::vector<std::filesystem::path>& urls,
                                                          BulkOrigin origin,
                                                          const std::string& peerMachineID) {
    auto session = core().sessions.session(peerMachineID);
    if (!session)
        return std::nullopt;
    return startBatch(*session, urls, origin, std::nullopt, 0);
}

void ManagerTransfers::broadcastFiles(const std::vector<std::filesystem::path>& urls, BulkOrigin origin,
                                      ClipboardDirection direction) {
    std::optional<std::vector<BulkSendItem>> items;
    for (const auto& session : core().sessions.sessions()) {
        auto refusal = session->outboundBatchRefusal(origin);
        if (refusal == BatchRefusal::notReady)
            continue;
        if (origin == BulkOrigin::clipboard && !session->outboundClipboardEligible(direction, 0))
            continue;
        // The files are walked once, for the first session that can take them.
        if (!items)
            items = BulkSender::enumerate(urls);
        if (items->empty())
            return;
        if (refusal) {
            transferLog_.notice("{}", refusalLine(*refusal));
            continue;
        }
        startEnumerated(*session, *items, origin, std::nullopt, 0);
    }
}

void ManagerTransfers::broadcastClipboardOffer(uint64_t offerID,
                                               const std::vector<WireClipboardFileMeta>& files,
                                               ClipboardDirection direction) {
    if (files.empty())
        return;
    sendToClipboardPeers(core(), ControlMessage(control::ClipboardOffer{offerID, files}), direction, [&] {
        transferLog_.error("clipboard offer not sent: {} files do not fit one control frame", files.size());
    });
}

void ManagerTransfers::sendOfferedFile(const std::filesystem::path& url, uint64_t offerID, uint32_t fileIndex,
                                       uint64_t offset, const std::string& peerMachineID) {
    if (auto session = core().sessions.session(peerMachineID))
        startBatch(*session, {url}, BulkOrigin::clipboard, BulkPull{offerID, fileIndex}, offset);
}

bool ManagerTransfers::requestOfferedFile(uint64_t offerID, uint32_t fileIndex, uint64_t offset,
                                          const std::string& peerMachineID) {
    auto session = core().sessions.session(peerMachineID);
    if (!session)
        return false;
    auto provider = core().callbacks.clipboardDirectionProvider.get();
    auto direction = provider ? provider() : ClipboardDirection::twoWay;
    // Pulling is taking clipboard content in: with one-way, only the client side may.
    if (!ClipboardPolicy::allows(direction, session->pairingRole(), ClipboardTransfer::inbound))
        return false;
    return session->requestClipboardPull(offerID, fileIndex, offset);
}

void ManagerTransfers::clearPendingClipboardPull(uint64_t offerID, uint32_t fileIndex,
                                                 const std::string& peerMachineID) {
    if (auto session = core().sessions.session(peerMachineID))
        session->cancelClipboardPull(offerID, fileIndex);
}

void ManagerTransfers::cancelBulk(uint64_t batchID, const std::string& peerMachineID) {
    if (auto session = core().sessions.session(peerMachineID))
        session->cancelBulk(batchID);
}

bool ManagerTransfers::sendNativeDragRepresentation(const std::filesystem::path& url, uint64_t transferID,
                                                    uint64_t declaredBytes, Bytes sha256,
                                                    const std::string& peerMachineID,
                                                    NativeDragProgress onProgress,
                                                    NativeDragCompletion completion) {
    auto session = core().sessions.session(peerMachineID);
    if (!session)
        return false;
    auto fail = [&](NativeDragBulkSendFailure failure) {
        if (completion)
            completion(failure);
        return true;
    };
    if (auto refusal = session->outboundBatchRefusal(BulkOrigin::nativeDragRepresentation))
        return fail(*refusal == BatchRefusal::peerLacksNativeDrag ? NativeDragBulkSendFailure::peerNotCapable
                                                                  : NativeDragBulkSendFailure::noBulkChannel);
    auto items = BulkSender::enumerate({url});
    if (items.empty())
        return fail(NativeDragBulkSendFailure::unreadableSource);
    session->sendNativeDragRepresentation(std::move(items.front()), transferID, declaredBytes,
                                          std::move(sha256), std::move(onProgress), std::move(completion));
    return true;
}

void ManagerTransfers::setNativeDragProxyLive(bool live, const std::string& peerMachineID) {
    if (auto session = core().sessions.session(peerMachineID))
        session->withLock([&](PeerSession::Core& state) { state.dragGuard.proxyDragLive = live; });
}

std::optional<uint64_t> ManagerTransfers::allocateDragTransferID(const std::string& peerMachineID) {
    auto session = core().sessions.session(peerMachineID);
    if (!session)
        return std::nullopt;
    return session->nextBulkID();
}

bool ManagerTransfers::canSendNotchDrop(const std::string& peerMachineID, bool requiresBulk) {
    auto session = core().sessions.session(peerMachineID);
    if (!session)
        return false;
    return session->withLock([&](PeerSession::Core& state) {
        if (state.phase != PeerSessionPhase::session || !state.control)
            return false;
        if (!CapabilityFlags::supports(state.peerCapabilities, CapabilityFlags::notchDrop))
            return false;
        return !requiresBulk || (state.bulk.channel &&
                                 CapabilityFlags::supports(state.peerCapabilities, CapabilityFlags::bulk));
    });
}

std::optional<PeerOperationKey> ManagerTransfers::sendNotchDropPayload(WireNotchDropKind kind,
                                                                       const Bytes& data,
                                                                       const std::string& peerMachineID) {
    if (data.size() > NotchDropWireLimits::maxPayloadBytes)
        return std::nullopt;
    auto session = core().sessions.session(peerMachineID);
    if (!session)
        return std::nullopt;
    auto channel = notchDropControl(*session);
    if (!channel)
        return std::nullopt;
    uint64_t operationID = session->nextBulkID();
    ControlMessage message(control::NotchDropPayload{operationID, kind, data});
    if (!ControlChannel::fits(message)) {
        transferLog_.error("notch drop refused: {} bytes do not fit one control frame", data.size());
        return std::nullopt;
    }
    channel->send(message);
    auto peerID = session->withLock([](PeerSession::Core& state) { return state.peerID; });
    return PeerOperationKey{peerID, operationID};
}

void ManagerTransfers::sendNotchDropReceipt(uint64_t operationID, WireNotchDropReceipt status,
                                            const std::string& peerMachineID) {
    if (auto session = core().sessions.session(peerMachineID))
        session->sendNotchDropReceipt(operationID, status);
}

}  // namespace ferrovel
