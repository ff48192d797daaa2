// The bulk channel of a session: who dials it and when, how a new channel replaces the old one, where
// inbound records go, and what losing the channel does to the transfers under way in both directions.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "FerrovelCore/Wire/CapabilityFlags.h"
#include "FerrovelNet/Bulk/BulkReceiver.h"
#include "FerrovelNet/Bulk/DragBulkReceiveRegistry.h"
#include "FerrovelNet/Channels/ControlChannel.h"
#include "FerrovelNet/Session/PeerSession.h"
#include "FerrovelSecurityTransport/Trust/PinVerification.h"
#include "platform/Foundation/FileCalls.h"

namespace ferrovel {

// --- decisions under the session lock ---

std::optional<platform::NetworkEndpoint> PeerSessionCore::sideChannelDialEndpoint(
    const std::optional<platform::NetworkEndpoint>& originEndpoint) const {
    // Without an origin endpoint this Mac did not dial the session, so it does not dial side
    // channels either and waits for the peer to do so.
    if (!originEndpoint)
        return std::nullopt;
    // Both conditions are needed: a known direct endpoint is used only once it has been tried, and
    // until then side channels go to the address the session was dialed on.
    if (triedDirectEndpoint && directEndpoint)
        return directEndpoint;
    return originEndpoint;
}

// Asked when a delayed redial fires. Unlike sideChannelRedialTarget it also looks at timerStopped,
// so a session that has stopped its timers does not open a new channel.
bool PeerSessionCore::wantsSideChannel(uint64_t capability) const {
    return !timerStopped && phase == PeerSessionPhase::session &&
           CapabilityFlags::supports(peerCapabilities, capability);
}

// An empty result means no redial: the session is not established, the peer lacks the capability,
// or this Mac is not the dialer.
std::optional<platform::NetworkEndpoint> PeerSessionCore::sideChannelRedialTarget(
    uint64_t capability, const std::optional<platform::NetworkEndpoint>& originEndpoint) const {
    if (phase != PeerSessionPhase::session || !CapabilityFlags::supports(peerCapabilities, capability))
        return std::nullopt;
    return sideChannelDialEndpoint(originEndpoint);
}

// Swaps the channel and detaches the old one's batches under one hold of the lock, so no batch can
// be registered on the old channel in between. The old channel and connection are handed back
// through the out parameters, for the caller to cancel once the lock is released.
std::vector<uint64_t> PeerSessionCore::installBulkChannel(
    std::shared_ptr<BulkChannel> channel, std::shared_ptr<platform::Connection> connection,
    std::optional<uint64_t> installedNanos, bool awaitingPeerResume, uint64_t nowNanos,
    std::shared_ptr<BulkChannel>* oldChannel, std::shared_ptr<platform::Connection>* oldConnection) {
    auto taken = bulk.install(std::move(channel), std::move(connection), installedNanos);
    // A new epoch makes the askedOnEpoch of pending pulls out of date, so claimPullsToResume will
    // ask them again on this channel.
    ++bulkChannelEpoch;
    bulkAwaitingPeerResume = awaitingPeerResume;
    *oldChannel = std::move(taken.channel);
    *oldConnection = std::move(taken.connection);
    std::vector<uint64_t> detached;
    // The old channel is compared by pointer only. Its batches are returned so the caller can
    // report them as failed.
    if (*oldChannel)
        detached = batchIDs(oldChannel->get(), nowNanos);
    return detached;
}

PeerSessionCore::BulkLoss PeerSessionCore::decideBulkChannelLoss(
    const BulkChannel* lost, uint64_t nowNanos,
    const std::optional<platform::NetworkEndpoint>& originEndpoint, bool hasRetainedPullPartials) {
    BulkLoss loss;
    // A close can arrive after the channel was replaced. Acting on it would tear down the new
    // channel, so it is marked stale and nothing else changes.
    if (!lost || bulk.channel.get() != lost) {
        loss.stale = true;
        return loss;
    }
    loss.detachedBatchIDs = batchIDs(lost, nowNanos);
    // Pull work waiting on the channel redials it at the shortest delay, without spending the budget.
    bool pullWork = hasRetainedPullPartials || !pendingClipboardPulls.empty();
    // Assigns just the base part of the result, which leaves the batch IDs set above untouched.
    static_cast<SideChannelLoss&>(loss) =
        bulk.lose(lost, nowNanos, sideChannelRedialTarget(CapabilityFlags::bulk, originEndpoint), pullWork);
    return loss;
}

// The generation ties the answer to one particular loss, so a redial planned for an earlier one
// can be told apart.
bool PeerSessionCore::bulkRedialStillWanted(uint64_t generation) const {
    return bulk.redialStillWanted(generation, wantsSideChannel(CapabilityFlags::bulk));
}

// Three answers: nullopt means the pull is already pending and nothing was added; false means it
// was added and the coming resume will ask for it; true means it was added and the caller should
// ask now.
std::optional<bool> PeerSessionCore::notePullRequest(uint64_t offerID, uint32_t fileIndex, bool mayWait) {
    PendingClipboardPull pull{offerID, fileIndex};
    if (std::find(pendingClipboardPulls.begin(), pendingClipboardPulls.end(), pull) !=
        pendingClipboardPulls.end())
        return std::nullopt;
    bool resumes = CapabilityFlags::supports(peerCapabilities, CapabilityFlags::lazyFileTransfer);
    // Waiting is chosen only if a resume is bound to come: there is a channel, the peer has yet to
    // take it, the peer supports resuming, and the caller allows it. Asking now as well would
    // request the same file twice.
    if (bulk.channel && bulkAwaitingPeerResume && resumes && mayWait) {
        pendingClipboardPulls.push_back(pull);
        return false;
    }
    // Asked with no channel, or before the peer took the current one, the pull is asked again by
    // the next resume.
    if (bulk.channel && !bulkAwaitingPeerResume)
        pull.askedOnEpoch = bulkChannelEpoch;
    pendingClipboardPulls.push_back(pull);
    return true;
}

// Picks the pulls not yet asked on the current channel and marks them as asked in the same step.
// The resume signal and the fallback timer may both get here, and the second finds nothing left to
// claim.
std::vector<PeerSessionCore::PendingClipboardPull> PeerSessionCore::claimPullsToResume(
    const BulkChannel* channel) {
    std::vector<PendingClipboardPull> claimed;
    if (!channel || bulk.channel.get() != channel)
        return claimed;
    // Cleared before the capability check, so later pull requests stop waiting even when the peer
    // cannot resume.
    bulkAwaitingPeerResume = false;
    if (!CapabilityFlags::supports(peerCapabilities, CapabilityFlags::lazyFileTransfer))
        return claimed;
    for (auto& pull : pendingClipboardPulls) {
        // With the epoch at 3, a pull asked on 3 is skipped, while one asked on 2 or not asked at
        // all is claimed.
        if (pull.askedOnEpoch == bulkChannelEpoch)
            continue;
        pull.askedOnEpoch = bulkChannelEpoch;
        // The copy carries the new epoch, which resumePendingClipboardPulls compares if it has to
        // take the claim back.
        claimed.push_back(pull);
    }
    return claimed;
}

// Records a cancel from the peer only for IDs allocated on this Mac, since these concern its own
// sends. Cancels of the peer's transfers are left to the receiving side.
void PeerSessionCore::notePeerCancel(uint64_t transferID, uint64_t batchID, const std::string& selfMachineID,
                                     uint64_t nowNanos) {
    if (isOwnBulkID(transferID, selfMachineID))
        canceledBulkIDs.insert(transferID);
    // The batch ID counts only when the transfer ID is 0. A cancel that names one transfer must
    // leave the other files of its batch running.
    if (transferID == 0 && isOwnBulkID(batchID, selfMachineID))
        canceledBulkIDs.insert(batchID);
    pruneCanceledBulkIDs(nowNanos);
}

// Empties the bulk state when the link goes down. The caller gets everything that needs work
// outside the lock and passes it to finishBulkLinkReset.
PeerSessionCore::BulkLinkReset PeerSessionCore::resetLinkBulk(uint64_t nowNanos) {
    BulkLinkReset reset;
    static_cast<SideChannelState<BulkChannel>::Taken&>(reset) = bulk.reset();
    reset.batchIDs = takeAllOutboundBatches(nowNanos);
    return reset;
}

// --- the session ---

const std::shared_ptr<platform::DispatchQueue>& PeerSession::bulkSendQueue() {
    // Created on first use and exactly once, even if two threads ask together. Afterwards the
    // pointer does not change here, so returning a reference is enough.
    std::call_once(bulkSendQueueOnce_,
                   [this] { bulkSendQueue_ = cfg_.queues->makeQueue("app.ferrovel.bulk.send"); });
    return bulkSendQueue_;
}

std::optional<platform::NetworkEndpoint> PeerSession::originDialEndpoint() const {
    // Only the Mac that dialed the session dials its side channels, which keeps both ends from
    // opening one at the same time.
    if (origin_.kind != Origin::Kind::outbound)
        return std::nullopt;
    return origin_.control;
}

std::shared_ptr<platform::Connection> PeerSession::makeSideChannelConnection(
    const platform::NetworkEndpoint& endpoint) {
    // The peer ID is copied out now because the verify callback runs later, during the TLS
    // handshake, and must judge against the peer this connection was made for.
    auto peerID = withLock([](Core& core) { return core.peerID; });
    // Only the main pin of this very peer: login-window pins and other Macs' pins are refused.
    auto verify = [trust = cfg_.trustStore, peerID](const TLSFingerprint& fingerprint) {
        if (!trust.pins)
            return false;
        auto decision = trust.evaluate(fingerprint, peerID);
        // Being trusted is not enough: the pin must also belong to this machine ID, or another
        // paired Mac could answer on the side channel.
        return decision.kind == TrustDecision::Kind::trusted && decision.machineID == peerID;
    };
    auto tls = PinVerification::makeTLSOptions(cfg_.identity, std::move(verify), *cfg_.queues);
    auto parameters = platform::NetworkParameters::tcp(std::move(tls));
    // Throughput traffic: it must not compete with input for the interactive class.
    parameters.serviceClass = platform::ServiceClass::responsiveData;
    parameters.includePeerToPeer = false;
    parameters.prohibitedInterfaceTypes = {platform::InterfaceType::other};
    return cfg_.network->makeConnection(endpoint, parameters);
}

// Shared by the side channels: the check and dial members say which one is meant. The check runs
// when the delay is over, not when it starts, because the session may have ended or the channel
// may have been replaced meanwhile.
void PeerSession::redialIfStillWanted(const PeerSessionCore::RedialDecision& decision,
                                      const std::shared_ptr<platform::DispatchQueue>& queue,
                                      bool (PeerSessionCore::*check)(uint64_t) const,
                                      void (PeerSession::*dial)(const platform::NetworkEndpoint&)) {
    std::weak_ptr<PeerSession> weak = weak_from_this();
    // Converts seconds to whole nanoseconds, so a delay of 0.5 becomes 500000000.
    auto delayNanos = static_cast<uint64_t>(std::llround(decision.delaySeconds * 1e9));
    queue->asyncAfter(delayNanos, [weak, decision, check, dial] {
        auto self = weak.lock();
        if (!self)
            return;
        bool wanted = self->withLock([&](Core& core) { return (core.*check)(decision.generation); });
        if (wanted)
            (self.get()->*dial)(decision.endpoint);
    });
}

// Does nothing if the peer lacks bulk, if this Mac is not the dialer, or if a channel already
// exists.
void PeerSession::dialBulkIfCapable(uint64_t peerCapabilities) {
    if (!CapabilityFlags::supports(peerCapabilities, CapabilityFlags::bulk))
        return;
    auto origin = originDialEndpoint();
    auto endpoint = withLock([&](Core& core) { return core.sideChannelDialEndpoint(origin); });
    if (!endpoint)
        return;
    bool absent = withLock([](Core& core) {
        if (core.bulk.channel)
            return false;
        // A first dial starts with a full retry budget. The reset shares the lock with the check
        // for a channel, so the counter of an existing channel is not touched.
        core.bulk.redialAttempt = 0;
        return true;
    });
    if (absent)
        dialBulkChannel(*endpoint);
}

// The channel is installed before it is started, so its callbacks already find it as the current
// one and are not dismissed as stale.
void PeerSession::dialBulkChannel(const platform::NetworkEndpoint& endpoint) {
    auto connection = makeSideChannelConnection(endpoint);
    auto channel = BulkChannel::make(connection, *cfg_.queues);
    uint64_t nowNanos = now();
    std::shared_ptr<BulkChannel> oldChannel;
    std::shared_ptr<platform::Connection> oldConnection;
    auto [detached, sessionID] = withLock([&](Core& core) {
        // Installed as awaiting the peer's resume: until the peer signals that it has taken the
        // channel, new pulls from offset 0 may wait instead of being asked at once.
        auto ids = core.installBulkChannel(channel, connection, nowNanos, true, nowNanos, &oldChannel,
                                           &oldConnection);
        return std::pair{std::move(ids), core.sessionID};
    });
    // Canceled after the lock is released. If its close is reported later, decideBulkChannelLoss
    // sees a different current channel and ignores it.
    if (oldChannel)
        oldChannel->cancel();
    if (oldConnection)
        oldConnection->cancel();
    failOutboundBatches(detached, "bulk channel replaced");
    // Queued before the channel is started, so that the peer learns which session and purpose the
    // connection is for ahead of any bulk record.
    channel->sendPurpose(SessionPurpose::bulk, sessionID);
    startBulkChannel(channel, false);

    std::weak_ptr<PeerSession> weak = weak_from_this();
    // Held weakly so that the timer does not keep a replaced channel alive. Should the channel
    // outlive its replacement anyway, claimPullsToResume gives it nothing.
    std::weak_ptr<BulkChannel> weakChannel = channel;
    // Without the peer's resume signal in time, the pulls are asked again anyway.
    bulkSendQueue()->asyncAfter(pullResumeDelayNanos, [weak, weakChannel] {
        auto self = weak.lock();
        auto channel = weakChannel.lock();
        if (self && channel)
            self->resumePendingClipboardPulls(*channel);
    });
}

// The callbacks hold both session and channel weakly. The channel stores them, so a strong
// reference to itself would keep it from ever being freed.
void PeerSession::startBulkChannel(const std::shared_ptr<BulkChannel>& channel, bool adopted) {
    std::weak_ptr<PeerSession> weak = weak_from_this();
    std::weak_ptr<BulkChannel> weakChannel = channel;
    auto onRecord = [weak, weakChannel](const BulkRecord& record) {
        // The temporary shared pointer lives until the call returns, so the raw pointer stays
        // valid during it. It is null if the channel is already gone.
        if (auto self = weak.lock())
            self->handleBulkRecord(record, weakChannel.lock().get());
    };
    auto onClosed = [weak, weakChannel] {
        auto self = weak.lock();
        auto channel = weakChannel.lock();
        if (self && channel)
            self->onBulkChannelLost(channel, "bulk channel lost");
    };
    if (adopted)
        channel->startAdopted(std::move(onRecord), std::move(onClosed));
    else
        channel->start(std::move(onRecord), std::move(onClosed));
}

// The accepting side of dialBulkChannel. The connection is already open, so no purpose is sent and
// no peer resume is awaited.
void PeerSession::adoptBulkConnection(std::shared_ptr<platform::Connection> connection,
                                      std::shared_ptr<platform::DispatchQueue> queue) {
    // The handler set by whoever accepted the connection is removed before the channel takes over.
    connection->setStateUpdateHandler(nullptr);
    auto channel = BulkChannel::make(connection, std::move(queue));
    uint64_t nowNanos = now();
    std::shared_ptr<BulkChannel> oldChannel;
    std::shared_ptr<platform::Connection> oldConnection;
    auto detached = withLock([&](Core& core) {
        return core.installBulkChannel(channel, connection, std::nullopt, false, nowNanos, &oldChannel,
                                       &oldConnection);
    });
    if (oldChannel)
        oldChannel->cancel();
    // Skipped when the old and new channel sit on the same connection, since canceling it would
    // close the channel just installed.
    if (oldConnection && oldConnection != connection)
        oldConnection->cancel();
    failOutboundBatches(detached, "bulk channel replaced");
    startBulkChannel(channel, true);
    // The resume signal: the dialer re-requests its pending pulls on the new channel.
    channel->send(BulkRecord(BulkCancel{0, 0}));
    resumePendingClipboardPulls(*channel);
}

// Routes one inbound record: the resume signal ends here, drag data goes to the registry if it
// claims the record, and the rest goes to the receiver. Any record, even one that is dropped
// later, counts as a sign of life from the peer.
void PeerSession::handleBulkRecord(const BulkRecord& record, BulkChannel* from) {
    uint64_t nowNanos = now();
    auto peerID = withLock([&](Core& core) {
        core.lastBulkActivityNanos = nowNanos;
        core.lastInboundNanos = nowNanos;
        core.lastInboundSource = Core::InboundLivenessSource::bulk;
        return core.peerID;
    });
    if (const auto* cancel = record.as<BulkCancel>()) {
        // Both IDs at 0 is the peer's resume signal. It must return here, since there is no
        // transfer for the code below to cancel.
        if (cancel->transferID == 0 && cancel->batchID == 0) {
            if (from)
                resumePendingClipboardPulls(*from);
            return;
        }
        // This covers sends from this Mac. The record then continues on its way, because it may
        // equally name a transfer being received, which the registry or the receiver has to end.
        withLock([&](Core& core) {
            core.notePeerCancel(cancel->transferID, cancel->batchID, cfg_.selfMachineID, nowNanos);
        });
    }
    if (auto manager = ownerRole<BulkRole>()) {
        if (auto registry = manager->dragBulkRegistry()) {
            // Early drag bytes past their bound wait in the connection: reading pauses until the
            // transfer they belong to is registered.
            DragBulkReceiveRegistry::PauseReading pause;
            if (from)
                pause = [from] { return from->pauseReading(); };
            if (registry->handle(record, MachineID(peerID), pause))
                return;
        }
    }
    std::pair<std::shared_ptr<BulkReceiver>, bool> obtained;
    {
        // The lock covers finding or creating the receiver, not handling the record. The
        // receiver's callbacks reach back into the session, and bulkReceiver takes this same lock.
        std::lock_guard guard(bulkReceiverLock_);
        obtained = obtainBulkReceiver();
    }
    auto& [receiver, created] = obtained;
    if (!receiver)
        return;
    // Done once, when the receiver is created, to clear partial files left by pulls that no
    // session is waiting for any more.
    if (created)
        receiver->sweepOrphanedPullPartials(pendingPullOfferIDs(), pullPartialGraceNanos);
    receiver->handle(record);
}

// The caller must hold bulkReceiverLock_. The flag is true only for the call that created the
// receiver; a null receiver means creation failed.
std::pair<std::shared_ptr<BulkReceiver>, bool> PeerSession::obtainBulkReceiver() {
    if (bulkReceiver_)
        return {bulkReceiver_, false};
    auto peerID = withLock([](Core& core) { return core.peerID; });
    auto manager = ownerRole<BulkRole>();
    std::shared_ptr<BulkReceiver> receiver;
    try {
        std::filesystem::path root;
        std::optional<std::filesystem::path> pullRoot;
        if (manager) {
            root = manager->bulkReceiveRoot();
            pullRoot = manager->clipboardPullRoot();
        } else {
            // With no owner to name a folder there is no pull folder either, so pullRoot stays
            // empty.
            root = BulkReceiver::temporaryFallbackRoot();
        }
        auto files = cfg_.bulkFiles ? cfg_.bulkFiles : std::make_shared<platform::PosixFileCalls>();
        receiver =
            std::make_shared<BulkReceiver>(std::move(root), std::move(pullRoot), true, clipboardCapBytes,
                                           bulkReceiverMaxConcurrent, cfg_.now, std::move(files));
    } catch (const std::exception& e) {
        // Without a private folder to write into, inbound files are refused, not written elsewhere.
        log_.error("bulk receiver unavailable: {} — dropping inbound bulk record", e.what());
        // Nothing is stored on failure, so the next inbound record tries again.
        return {nullptr, false};
    }
    // Callbacks are attached before the receiver is stored, so no other thread can obtain one that
    // is not wired yet.
    wireBulkReceiver(*receiver, peerID);
    bulkReceiver_ = receiver;
    return {receiver, true};
}

// The callbacks capture the session and the owner weakly, since the session owns the receiver and
// a strong capture would form a cycle. The peer ID is fixed at this point.
void PeerSession::wireBulkReceiver(BulkReceiver& receiver, const std::string& peerID) {
    std::weak_ptr<PeerSession> weak = weak_from_this();
    std::weak_ptr<BulkRole> weakManager = ownerRole<BulkRole>();
    receiver.setOnComplete([weak, weakManager, peerID](uint64_t, uint64_t batchID, uint32_t batchCount,
                                                       uint32_t batchIndex, const std::filesystem::path& url,
                                                       const std::string& uti, BulkOrigin origin,
                                                       uint64_t pullOfferID, uint32_t pullFileIndex) {
        // Offer ID 0 means the file was not a pull. For a pull, the pending entry goes before the
        // owner is told, so the owner may request the same file again from its callback.
        if (pullOfferID != 0)
            if (auto self = weak.lock())
                self->removePendingPull(pullOfferID, pullFileIndex);
        if (auto manager = weakManager.lock())
            manager->bulkReceived(peerID, url, uti, origin, pullOfferID, pullFileIndex, batchID, batchCount,
                                  batchIndex);
    });
    receiver.setOnProgress([weakManager, peerID](uint64_t transferID, uint64_t batchID, uint64_t received,
                                                 uint64_t total, uint64_t pullOfferID,
                                                 uint32_t pullFileIndex) {
        if (auto manager = weakManager.lock())
            manager->bulkReceiveProgress(peerID, transferID, batchID, received, total, pullOfferID,
                                         pullFileIndex);
    });
    receiver.setOnFailed([weak, weakManager, peerID](uint64_t transferID, const std::string& reason,
                                                     uint64_t batchID, BulkOrigin origin,
                                                     uint64_t pullOfferID, uint32_t pullFileIndex) {
        if (pullOfferID != 0)
            if (auto self = weak.lock())
                self->removePendingPull(pullOfferID, pullFileIndex);
        // A failed notch drop is answered with a rejected receipt for its batch.
        if (origin == BulkOrigin::notchDrop)
            if (auto self = weak.lock())
                self->sendNotchDropReceipt(batchID, WireNotchDropReceipt::rejected);
        if (auto manager = weakManager.lock())
            manager->bulkFailed(peerID, transferID, reason, batchID, origin, pullOfferID, pullFileIndex);
    });
    // Without an owner everything is accepted here; with one, the owner decides by origin, size
    // and whether it is a pull.
    receiver.setShouldAcceptBulk([weakManager](BulkOrigin origin, uint64_t totalBytes, bool isPull) {
        auto manager = weakManager.lock();
        return !manager || manager->shouldAcceptBulk(origin, totalBytes, isPull);
    });
    receiver.setOnReject([weak](uint64_t transferID, uint64_t batchID) {
        auto self = weak.lock();
        if (!self)
            return;
        // Uses the channel current at the time of the rejection, which need not be the one the
        // transfer began on.
        auto channel = self->withLock([](Core& core) { return core.bulk.channel; });
        if (channel)
            self->sendBulkCancel(channel, transferID, batchID);
    });
    // Lets the receiver check that pull data was asked for. A pull removed by cancelClipboardPull
    // gets false here, and so does any pull once the session is gone.
    receiver.setIsRequestedPull([weak](uint64_t offerID, uint32_t fileIndex) {
        auto self = weak.lock();
        if (!self)
            return false;
        return self->withLock([&](Core& core) {
            return std::find(core.pendingClipboardPulls.begin(), core.pendingClipboardPulls.end(),
                             Core::PendingClipboardPull{offerID, fileIndex}) !=
                   core.pendingClipboardPulls.end();
        });
    });
}

// The lock guards the pointer, not the receiver. Callers get their own reference and must expect
// null until the first inbound record has created it.
std::shared_ptr<BulkReceiver> PeerSession::bulkReceiver() {
    std::lock_guard guard(bulkReceiverLock_);
    return bulkReceiver_;
}

void PeerSession::removePendingPull(uint64_t offerID, uint32_t fileIndex) {
    withLock([&](Core& core) {
        std::erase(core.pendingClipboardPulls, Core::PendingClipboardPull{offerID, fileIndex});
    });
}

// Gathers offers from this session and all registered ones, so a sweep on behalf of one session
// spares partials another is still waiting for. Sessions are locked one after the other and never
// two together, which rules out a deadlock between two sweeps.
std::set<uint64_t> PeerSession::pendingPullOfferIDs() {
    std::set<uint64_t> ids;
    auto collect = [&ids](const Core& core) {
        for (const auto& pull : core.pendingClipboardPulls)
            ids.insert(pull.offerID);
    };
    withLock([&](Core& core) { collect(core); });
    if (auto manager = ownerRole<SessionLifeCycleRole>())
        for (const auto& session : manager->registeredSessions())
            if (session)
                session->withLock([&](Core& core) { collect(core); });
    return ids;
}

// Claims the pulls under the lock, then asks for each from the number of bytes already held. With
// 4096 bytes on disk the request carries offset 4096; with no receiver or no partial it carries 0.
void PeerSession::resumePendingClipboardPulls(const BulkChannel& channel) {
    auto pulls = withLock([&](Core& core) { return core.claimPullsToResume(&channel); });
    auto receiver = bulkReceiver();
    for (const auto& pull : pulls) {
        uint64_t offset = receiver ? receiver->partialByteCount(pull.offerID, pull.fileIndex) : 0;
        ControlMessage request(control::ClipboardRequest{pull.offerID, pull.fileIndex, offset});
        auto control = withLock([](Core& core) { return core.control; });
        // All three must hold before the request counts as sent: a control channel exists, it is
        // open, and the message fits.
        if (control && !control->isClosed() && ControlChannel::fits(request)) {
            control->send(request);
            continue;
        }
        // Not asked after all: a later resume on this channel may still ask it.
        withLock([&](Core& core) {
            // The epoch is compared too, so that a newer claim made on a replacement channel in
            // the meantime is not undone.
            for (auto& pending : core.pendingClipboardPulls)
                if (pending == pull && pending.askedOnEpoch == pull.askedOnEpoch)
                    pending.askedOnEpoch = 0;
        });
    }
}

// Returns false only when there is no established session. True means the pull is recorded, which
// includes the cases where it was already pending or waits for the resume.
bool PeerSession::requestClipboardPull(uint64_t offerID, uint32_t fileIndex, uint64_t offset) {
    auto [inSession, sendNow, control] = withLock([&](Core& core) {
        std::shared_ptr<ControlChannel> channel;
        if (core.phase != Phase::session)
            return std::tuple{false, false, channel};
        // The resume asks from the bytes already held, which is what offset 0 asks for.
        auto noted = core.notePullRequest(offerID, fileIndex, offset == 0);
        // A pull that is already pending gives nullopt, and value_or turns that into the same
        // answer as waiting: nothing to send now.
        return std::tuple{true, noted.value_or(false), core.control};
    });
    if (!inSession)
        return false;
    // The pull already asked for is on its way, or the bulk channel's resume asks for it.
    if (!sendNow)
        return true;
    // An offset other than 0 is the caller's own choice and is sent unchanged. Offset 0 is
    // replaced by the size of the partial, so bytes already held are not sent again.
    uint64_t from = offset;
    if (offset == 0)
        if (auto receiver = bulkReceiver())
            from = receiver->partialByteCount(offerID, fileIndex);
    if (control)
        control->send(ControlMessage(control::ClipboardRequest{offerID, fileIndex, from}));
    return true;
}

void PeerSession::sendNotchDropReceipt(uint64_t operationID, WireNotchDropReceipt status) {
    if (auto control = establishedControlFor(CapabilityFlags::notchDrop))
        control->send(ControlMessage(control::NotchDropReceipt{operationID, status}));
}

void PeerSession::cancelClipboardPull(uint64_t offerID, uint32_t fileIndex) {
    // No message goes to the peer. With the pending entry gone, the receiver's isRequestedPull
    // check no longer vouches for the pull, and later resumes do not ask for it.
    removePendingPull(offerID, fileIndex);
}

// The common path for a closed, stalled or dropped channel. The decision is made under the lock;
// canceling, reporting and receiver cleanup follow outside it. The session itself stays up.
void PeerSession::onBulkChannelLost(const std::shared_ptr<BulkChannel>& channel, const std::string& reason) {
    uint64_t nowNanos = now();
    auto receiver = bulkReceiver();
    // Read before the lock: the receiver is never called under it.
    bool retainedPullPartials = receiver && !receiver->retainedPullPartialURLs().empty();
    auto origin = originDialEndpoint();
    auto loss = withLock([&](Core& core) {
        return core.decideBulkChannelLoss(channel.get(), nowNanos, origin, retainedPullPartials);
    });
    // Returning here also leaves the receiver alone, since its transfers may already belong to the
    // new channel.
    if (loss.stale) {
        log_.notice("stale bulk onClosed ignored (channel replaced)");
        return;
    }
    log_.notice("bulk channel lost — isolating from session, cleaning up in-flight transfers");
    channel->cancel();
    if (loss.connection)
        loss.connection->cancel();
    failOutboundBatches(loss.detachedBatchIDs, reason);
    if (receiver) {
        // Whether a redial follows decides the fate of partial pulls. Without one nothing could
        // resume them, so every transfer ends. With one, only other transfers are canceled, while
        // pulls leave memory and keep their files for partialByteCount to find later.
        if (!loss.redial) {
            receiver->cancelAll("bulk channel lost, no redial — " + reason);
        } else {
            receiver->cancelNonPullTransfers(
                fmt::format("bulk channel replaced (redial {}) — {}", loss.redial->generation, reason));
            receiver->dropPullTransfersFromMemory();
            // Offers still pending in any session are passed along, so their partials survive the
            // sweep.
            receiver->sweepOrphanedPullPartials(pendingPullOfferIDs(), pullPartialGraceNanos);
        }
    }
    if (!loss.redial) {
        log_.notice(
            "bulk channel lost — not re-dialing (session inactive, peer lacks .bulk, not the dialer, or "
            "retry "
            "budget exhausted)");
        return;
    }
    // The delay comes from the decision, and bulkRedialStillWanted is asked again when it has
    // passed.
    redialIfStillWanted(*loss.redial, bulkSendQueue(), &Core::bulkRedialStillWanted,
                        &PeerSession::dialBulkChannel);
}

// Periodic upkeep: it expires canceled IDs, recycles a stalled channel and ends inbound transfers
// that have gone idle. The prune here matters in quiet times, when no send or cancel would trigger
// one.
void PeerSession::bulkTick() {
    uint64_t nowNanos = now();
    auto stalled = withLock([&](Core& core) {
        core.pruneCanceledBulkIDs(nowNanos);
        return core.stalledBulkChannel(nowNanos, bulkSendStallNanos);
    });
    if (stalled) {
        log_.error("outbound bulk send stalled — recycling bulk channel");
        // Treated like a lost connection, so the batches fail and a redial may follow. If the
        // channel was replaced since the lock was released, the call ends as stale.
        onBulkChannelLost(stalled, "bulk send stalled");
    }
    if (auto receiver = bulkReceiver())
        receiver->reapIdleTransfers(bulkReceiverIdleTimeoutNanos);
}

// The second half of a link teardown, to be called without the lock and with the result of
// resetLinkBulk. Outbound batches fail, inbound transfers are canceled, and the pulls still
// pending are failed last.
void PeerSession::finishBulkLinkReset(PeerSessionCore::BulkLinkReset reset) {
    if (reset.channel)
        reset.channel->cancel();
    if (reset.connection)
        reset.connection->cancel();
    failOutboundBatches(reset.batchIDs, "session torn down");
    if (auto receiver = bulkReceiver())
        receiver->cancelAll("channel torn down");
    // A pull whose bulk channel was lost before the link kept its partial for a resume on the
    // redialled channel; with the link gone it has no peer run left to resume it (the offer lived in
    // the run that served it, which may have been killed), so it ends here like one in flight.
    failPendingClipboardPulls("channel torn down");
}

void PeerSession::failPendingClipboardPulls(const std::string& reason) {
    // The list is emptied in the same step that copies it, so each pull is failed once even if two
    // teardowns overlap. It is emptied even when there is no owner to tell.
    auto [pulls, peerID] = withLock([](Core& core) {
        return std::pair{std::exchange(core.pendingClipboardPulls, {}), core.peerID};
    });
    auto manager = ownerRole<BulkRole>();
    if (!manager)
        return;
    // Transfer and batch are 0 because a pending pull may have no transfer yet; the owner
    // recognizes it by offer and file.
    for (const auto& pull : pulls)
        manager->bulkFailed(peerID, 0, reason, 0, BulkOrigin::clipboard, pull.offerID, pull.fileIndex);
}

// A peer using its login-window key keeps the session but loses bulk and drive. This agrees with
// the pin check in makeSideChannelConnection.
void PeerSession::dropSideChannelsForLoginWindowKey() {
    auto [role, bulk, drive] = withLock([](Core& core) {
        return std::tuple{core.peerKeyRole, core.bulk.channel, core.drive.channel};
    });
    if (role != PeerKeyRole::loginWindow)
        return;
    // The channels were copied out under the lock and are closed after it, because the loss
    // handlers take the lock themselves.
    if (bulk)
        onBulkChannelLost(bulk, "login-window key");
    if (drive)
        onDriveChannelLost(drive);
}

}  // namespace ferrovel
