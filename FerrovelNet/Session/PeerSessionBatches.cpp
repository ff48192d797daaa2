// Everything this Mac sends over the bulk channel travels as a batch: the session keeps which batches
// are in flight and on which channel, which IDs are canceled, when each batch last moved and which
// clipboard pull it serves, and it reports every batch's end exactly once.
#include <algorithm>
#include <atomic>

#include "FerrovelCore/Wire/CapabilityFlags.h"
#include "FerrovelNet/Bulk/BulkReceiver.h"
#include "FerrovelNet/Bulk/BulkSender.h"
#include "FerrovelNet/Session/PeerSession.h"

namespace ferrovel {

// --- decisions under the session lock ---

uint64_t PeerSessionCore::bulkSideBit(const std::string& selfMachineID) const {
    // The two Macs make this comparison from opposite ends, so one gets the bit and the other gets
    // 0, and their counters cannot produce the same ID. With self "B" and peer "A", "A" < "B"
    // holds and this Mac sets the bit; on the other Mac "B" < "A" fails and it gets 0.
    return peerID < selfMachineID ? sideBitValue : 0;
}

// The counter has no protection of its own, so the caller holds the session lock, as nextBulkID
// does.
uint64_t PeerSessionCore::allocateBulkID(const std::string& selfMachineID) {
    ++bulkIDCounter;
    return bulkSideBit(selfMachineID) | (bulkIDCounter & lowBitsMask);
}

// Tells whether this Mac has handed out the ID: the side bit must be ours and the low part must
// lie within the counter's range so far. With the counter at 5, low parts 1 to 5 pass while 0 and
// 6 fail. notePeerCancel relies on this to ignore cancels for IDs that were not allocated here.
bool PeerSessionCore::isOwnBulkID(uint64_t id, const std::string& selfMachineID) const {
    if ((id & sideBitValue) != bulkSideBit(selfMachineID))
        return false;
    uint64_t low = id & lowBitsMask;
    return low >= 1 && low <= bulkIDCounter;
}

// Runs under the session lock. Both refusals come before the first write, so a refused batch
// leaves nothing in the maps and the caller has nothing to undo.
std::optional<PeerSessionCore::BatchRefusal> BulkState::registerOutboundBatch(
    uint64_t batchID, const BulkChannel* expectedChannel, const std::optional<OutboundClipboardPullKey>& pull,
    uint64_t nowNanos) {
    // The caller read its channel under an earlier hold of the lock, and the channel may have been
    // replaced since. Without this comparison the batch would be tied to a channel whose batches
    // have already been detached and failed.
    if (!expectedChannel || bulk.channel.get() != expectedChannel)
        return BatchRefusal::channelReplaced;
    // A pull, named by its offer and file, is served by one batch at a time. Its entry goes when
    // that batch ends or is detached, after which the same pull can be registered again.
    if (pull && outboundClipboardPullBatchIDs.contains(*pull))
        return BatchRefusal::duplicatePull;
    // pruneCanceledBulkIDs takes the smallest member of this set as its limit, so an ID left here
    // after its batch ended would keep canceled IDs from expiring.
    inFlightBulkBatchIDs.insert(batchID);
    // This entry is what makes a batch live: finishing, detaching, progress and cancel checks all
    // go by it. It shares ownership of the channel, so the pointer comparison in batchIDs stays
    // valid for as long as the batch is listed.
    outboundBulkChannelsByBatchID[batchID] = bulk.channel;
    // Stamping at registration means a batch that never moves a byte still counts as stalled once
    // the limit has passed.
    outboundBulkLastProgressNanosByBatchID[batchID] = nowNanos;
    if (pull)
        outboundClipboardPullBatchIDs[*pull] = batchID;
    return std::nullopt;
}

// The channel entry works as a token for reporting the end. Whoever removes it under the lock,
// this method, batchIDs or takeAllOutboundBatches, is the one that reports; a later call finds
// nothing and returns nullopt.
std::optional<PeerSessionCore::BatchEnd> BulkState::finishOutboundBatch(uint64_t batchID, uint64_t nowNanos) {
    auto found = outboundBulkChannelsByBatchID.find(batchID);
    if (found == outboundBulkChannelsByBatchID.end())
        return std::nullopt;
    outboundBulkChannelsByBatchID.erase(found);
    outboundBulkLastProgressNanosByBatchID.erase(batchID);
    // Read before the prune below, which may drop IDs from the canceled set.
    bool canceled = canceledBulkIDs.contains(batchID);
    inFlightBulkBatchIDs.erase(batchID);
    // The map is keyed by pull, so the batch has to be looked up by value. Leaving the entry would
    // refuse the same pull as a duplicate from then on.
    std::erase_if(outboundClipboardPullBatchIDs, [&](const auto& entry) { return entry.second == batchID; });
    pruneCanceledBulkIDs(nowNanos);
    // Only a cancel of the batch ID counts here. If a single transfer inside the batch was
    // canceled, the batch still ends as sent.
    return canceled ? BatchEnd::canceled : BatchEnd::sent;
}

// Besides listing the batches on the given channel, this detaches them: they leave every in-flight
// map and become canceled. The caller must hold the lock, and must report the returned IDs as
// failed after releasing it, because finishOutboundBatch will no longer find them.
std::vector<uint64_t> BulkState::batchIDs(const BulkChannel* channel, uint64_t nowNanos) {
    std::vector<uint64_t> ids;
    // IDs are collected first and erased afterwards, since erasing from the map inside this loop
    // would invalidate the iterator it stands on.
    for (const auto& [id, batchChannel] : outboundBulkChannelsByBatchID)
        if (batchChannel.get() == channel)
            ids.push_back(id);
    if (ids.empty())
        return ids;
    auto detached = [&](uint64_t id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); };
    for (uint64_t id : ids) {
        outboundBulkChannelsByBatchID.erase(id);
        outboundBulkLastProgressNanosByBatchID.erase(id);
        inFlightBulkBatchIDs.erase(id);
        // A sender loop still working on the batch sees the cancel at its next check and stops
        // producing records for the lost channel.
        canceledBulkIDs.insert(id);
    }
    std::erase_if(outboundClipboardPullBatchIDs, [&](const auto& entry) { return detached(entry.second); });
    // Otherwise the next clipboard send would treat this dead batch as the current one and send a
    // cancel for it on the new channel.
    if (lastClipboardBatchID && detached(*lastClipboardBatchID))
        lastClipboardBatchID.reset();
    pruneCanceledBulkIDs(nowNanos);
    return ids;
}

// The teardown counterpart of batchIDs: it takes the batches of every channel at once. The IDs are
// not added to the canceled set, but isBulkSendCanceled still answers true for them because their
// channel entries are gone.
std::vector<uint64_t> BulkState::takeAllOutboundBatches(uint64_t nowNanos) {
    std::vector<uint64_t> ids;
    if (outboundBulkChannelsByBatchID.empty())
        return ids;
    for (const auto& entry : outboundBulkChannelsByBatchID)
        ids.push_back(entry.first);
    outboundBulkChannelsByBatchID.clear();
    outboundBulkLastProgressNanosByBatchID.clear();
    // Erased one by one, after the list was copied out of the map that has just been cleared.
    for (uint64_t id : ids)
        inFlightBulkBatchIDs.erase(id);
    outboundClipboardPullBatchIDs.clear();
    lastClipboardBatchID.reset();
    pruneCanceledBulkIDs(nowNanos);
    return ids;
}

// Splits the canceled IDs into protected ones and candidates for expiry. With batches 10 and 14 in
// flight and 7, 10 and 12 canceled, the oldest is 10, so 10 and 12 are kept and 7 becomes a
// candidate. With nothing in flight, all of them are candidates. Needs the session lock.
void BulkState::pruneCanceledBulkIDs(uint64_t nowNanos) {
    // IDs at or above the oldest in-flight batch may still name it or one of its transfers (which
    // are allocated after their batch); older ones are kept only for a grace period.
    std::set<uint64_t> kept;
    std::set<uint64_t> candidates;
    if (inFlightBulkBatchIDs.empty()) {
        candidates = canceledBulkIDs;
    } else {
        // The set is ordered, so its first element is the smallest ID, which stands for the oldest
        // batch.
        uint64_t oldest = *inFlightBulkBatchIDs.begin();
        for (uint64_t id : canceledBulkIDs)
            (id >= oldest ? kept : candidates).insert(id);
    }
    // A stamp is worth keeping only while its ID is a candidate. An ID that becomes protected and
    // later a candidate again starts a new grace period.
    std::erase_if(canceledBulkIDsFirstSeenNanos,
                  [&](const auto& entry) { return !candidates.contains(entry.first); });
    for (uint64_t id : candidates) {
        // try_emplace leaves an existing stamp alone, so the grace period runs from the first
        // prune that saw the ID as a candidate and not from the latest one.
        auto [entry, inserted] = canceledBulkIDsFirstSeenNanos.try_emplace(id, nowNanos);
        // An ID first seen at 100 with a grace of 50 survives a prune at 149 and goes at 150. The
        // check that now is not before the stamp keeps the unsigned subtraction from wrapping to a
        // huge age.
        if (!inserted && nowNanos >= entry->second && nowNanos - entry->second >= canceledIDGraceNanos) {
            canceledBulkIDsFirstSeenNanos.erase(entry);
            continue;
        }
        kept.insert(id);
    }
    // The cap applies to protected IDs as well, and the smallest go first. With a cap of 3, the
    // set 4, 6, 9, 11 loses 4. The stamp is erased along with the ID so the two containers stay in
    // step.
    while (kept.size() > maxCanceledBulkIDs) {
        canceledBulkIDsFirstSeenNanos.erase(*kept.begin());
        kept.erase(kept.begin());
    }
    canceledBulkIDs = std::move(kept);
}

// A batch without a channel entry counts as canceled, so a sender whose batch was detached, taken
// or finished stops even when no cancel was recorded for it. Otherwise either ID is enough: the
// transfer's for one file, the batch's for all of them.
bool BulkState::isBulkSendCanceled(uint64_t transferID, uint64_t batchID) const {
    return !outboundBulkChannelsByBatchID.contains(batchID) || canceledBulkIDs.contains(transferID) ||
           canceledBulkIDs.contains(batchID);
}

void BulkState::noteBatchProgress(uint64_t batchID, uint64_t nowNanos) {
    // A late progress report for an ended batch must not create its stamp again, which operator[]
    // would do without this check.
    if (outboundBulkChannelsByBatchID.contains(batchID))
        outboundBulkLastProgressNanosByBatchID[batchID] = nowNanos;
}

// Takes a batch ID or a transfer ID, from either Mac. It only marks the ID: the batch stays listed
// until its sender loop notices and finishes.
void BulkState::cancelBulkID(uint64_t id, uint64_t nowNanos) {
    canceledBulkIDs.insert(id);
    pruneCanceledBulkIDs(nowNanos);
}

// Returns the channel of the first batch that has not moved for the stall time, or null. With a
// stamp of 5 and a limit of 10, a batch is fine at 14 and stalled at 15. One channel per call is
// enough, because the loss handling that follows detaches every batch on it.
std::shared_ptr<BulkChannel> BulkState::stalledBulkChannel(uint64_t nowNanos, uint64_t stallNanos) const {
    for (const auto& [id, stamp] : outboundBulkLastProgressNanosByBatchID) {
        // A stamp later than now counts as fresh; subtracting it would wrap and look like a very
        // long stall.
        if (nowNanos < stamp || nowNanos - stamp < stallNanos)
            continue;
        auto found = outboundBulkChannelsByBatchID.find(id);
        if (found != outboundBulkChannelsByBatchID.end())
            return found->second;
    }
    return nullptr;
}

// --- the session ---

struct PeerSession::NativeDragSendState {
    // Shared by the write and finish callbacks of one send. It is called at most once, by whoever
    // first flips finished, and gets an empty failure on success.
    NativeDragCompletion completion;
    Bytes expectedDigest;
    std::atomic<bool> finished{false};
    // Set when the sender hands over its end record, before the write itself. It means the source
    // was read through to the end, not that the peer has received it.
    std::atomic<bool> endWritten{false};
    // Guards endDigest, which one callback writes and the completion step reads.
    std::mutex digestLock;
    Bytes endDigest;
};

std::optional<PeerSession::BatchRefusal> PeerSession::batchReadinessRefusal(Phase phase,
                                                                            uint64_t capabilities,
                                                                            bool hasChannel,
                                                                            BulkOrigin origin) {
    // Checked before the native drag capability, so a peer that is not ready is reported as
    // notReady even if it also lacks native drag.
    if (phase != Phase::session || !hasChannel ||
        !CapabilityFlags::supports(capabilities, CapabilityFlags::bulk))
        return BatchRefusal::notReady;
    if (origin == BulkOrigin::nativeDragRepresentation &&
        !CapabilityFlags::supports(capabilities, CapabilityFlags::nativeDragHandoffV1))
        return BatchRefusal::peerLacksNativeDrag;
    return std::nullopt;
}

// An early answer for callers, not a reservation. The state can change as soon as the lock is
// released, so registerOutboundBatch checks everything again.
std::optional<PeerSession::BatchRefusal> PeerSession::outboundBatchRefusal(BulkOrigin origin) {
    auto [phase, capabilities, hasChannel] = withLock([](Core& core) {
        return std::tuple{core.phase, core.peerCapabilities, core.bulk.channel != nullptr};
    });
    return batchReadinessRefusal(phase, capabilities, hasChannel, origin);
}

uint64_t PeerSession::nextBulkID() {
    return withLock([&](Core& core) { return core.allocateBulkID(cfg_.selfMachineID); });
}

// Takes the session lock several times and calls the owner between holds, never under the lock.
// The first hold takes a snapshot; the core's registration later confirms that the channel in it
// is still the current one.
std::variant<PeerSession::OutboundBatchSlot, PeerSession::BatchRefusal> PeerSession::registerOutboundBatch(
    BulkOrigin origin, std::optional<BulkPull> pull, std::optional<uint64_t> batchID) {
    auto [phase, capabilities, channel, peerID] = withLock([](Core& core) {
        return std::tuple{core.phase, core.peerCapabilities, core.bulk.channel, core.peerID};
    });
    if (auto refusal = batchReadinessRefusal(phase, capabilities, channel != nullptr, origin))
        return *refusal;
    // A native drag brings its own transfer ID, which then serves as the batch ID too. Other sends
    // get a new ID here, and it is used up even if the registration below is refused.
    uint64_t id = batchID ? *batchID : nextBulkID();
    uint64_t nowNanos = now();
    std::optional<OutboundClipboardPullKey> key;
    if (pull)
        key = OutboundClipboardPullKey{pull->offerID, pull->fileIndex};
    auto [refusal, sideBit] = withLock([&](Core& core) {
        return std::pair{core.registerOutboundBatch(id, channel.get(), key, nowNanos),
                         core.bulkSideBit(cfg_.selfMachineID)};
    });
    if (refusal)
        return *refusal;
    if (origin == BulkOrigin::clipboard && !pull) {
        // One clipboard transfer is current per link: the newer one cancels the last on both Macs.
        auto [superseded, current] = withLock([&](Core& core) {
            // Swapping in the new ID and canceling the old one under one hold of the lock means
            // two concurrent clipboard sends cannot both supersede the same batch.
            auto old = std::exchange(core.lastClipboardBatchID, id);
            if (old)
                core.cancelBulkID(*old, nowNanos);
            return std::pair{old, core.bulk.channel};
        });
        if (superseded) {
            // A transfer ID of 0 names the whole batch, which is how notePeerCancel reads it on
            // the other side.
            if (current)
                sendBulkCancel(current, 0, *superseded);
            if (auto manager = ownerRole<ClipboardRole>())
                manager->bulkCanceled(peerID, *superseded);
        }
    }
    return OutboundBatchSlot{id, sideBit, std::move(channel), std::move(peerID)};
}

// Registers the batch at once but streams it later on the bulk send queue. The caller gets either
// a refusal or a handle whose key matches the one in the terminal report for this batch.
std::variant<BulkSendHandle, PeerSession::BatchRefusal> PeerSession::sendFileBatch(
    std::vector<BulkSendItem> items, BulkOrigin origin, std::optional<BulkPull> pull, uint64_t offset) {
    auto registered = registerOutboundBatch(origin, pull, std::nullopt);
    if (auto* refusal = std::get_if<BatchRefusal>(&registered))
        return *refusal;
    auto slot = std::get<OutboundBatchSlot>(std::move(registered));
    BulkSendHandle handle;
    // Built before the slot is moved into the queued closure, which takes the peer ID along with
    // it.
    handle.key = PeerOperationKey{slot.peerID, slot.batchID};
    handle.fileCount = static_cast<int64_t>(items.size());
    for (const auto& item : items)
        handle.bytesTotal += item.totalBytes;
    // The queued work holds the session weakly, so a waiting batch does not keep a closed session
    // alive.
    std::weak_ptr<PeerSession> weak = weak_from_this();
    bulkSendQueue()->async(
        [weak, items = std::move(items), origin, pull, offset, slot = std::move(slot)]() mutable {
            if (auto self = weak.lock())
                self->runOutboundBatch(std::move(items), origin, slot.batchID, pull, offset,
                                       std::move(slot.channel), std::move(slot.peerID));
        });
    return handle;
}

// Shrinks the sender's window to a single outstanding write while pointer motion was sent
// recently, so bulk data does not pile up ahead of input. A stamp of 0 means no motion has been
// sent yet.
int64_t PeerSession::bulkSendWindowNow() {
    uint64_t nowNanos = now();
    uint64_t lastMotion = withLock([](Core& core) { return core.lastMotionSendNanos; });
    if (lastMotion != 0 && nowNanos - lastMotion < motionYieldWindowNanos)
        return 1;
    return bulkSendWindow;
}

// Supplies the sender with callbacks for IDs, window, writes, progress, cancel checks and the end.
// They hold the session weakly, and each has an answer for when it is gone: the cancel check says
// canceled, and pending completions still run so that the loop can come to an end.
void PeerSession::runOutboundBatch(std::vector<BulkSendItem> items, BulkOrigin origin, uint64_t batchID,
                                   std::optional<BulkPull> pull, uint64_t offset,
                                   std::shared_ptr<BulkChannel> channel, std::string peerID,
                                   std::function<void()> whenSent) {
    std::weak_ptr<PeerSession> weak = weak_from_this();
    auto queue = bulkSendQueue();
    BulkSender{}.run(
        std::move(items), origin, batchID, pull, offset,
        [weak, batchID] {
            auto self = weak.lock();
            return self ? self->nextBulkID() : batchID;
        },
        std::nullopt,
        [weak] {
            auto self = weak.lock();
            return self ? self->bulkSendWindowNow() : int64_t{1};
        },
        [weak, channel, queue](BulkRecord record, std::function<void()> completion) {
            if (auto self = weak.lock())
                self->pacedBulkWrite(std::move(record), channel, std::move(completion));
            else
                queue->async(std::move(completion));
        },
        [weak, peerID](uint64_t transferID, uint64_t batch, uint64_t sent, uint64_t total) {
            auto self = weak.lock();
            if (!self)
                return;
            uint64_t nowNanos = self->now();
            // Keeps the stall check in bulkTick from recycling a channel that is still moving this
            // batch.
            self->withLock([&](Core& core) { core.noteBatchProgress(batch, nowNanos); });
            if (auto manager = self->ownerRole<BulkRole>())
                manager->bulkSendProgress(peerID, transferID, batch, sent, total);
        },
        [weak](uint64_t transferID, uint64_t batch) {
            auto self = weak.lock();
            return !self ||
                   self->withLock([&](Core& core) { return core.isBulkSendCanceled(transferID, batch); });
        },
        [weak, batchID, whenSent = std::move(whenSent)] {
            // Runs before the batch is reported as finished, and even when the session is already
            // gone.
            if (whenSent)
                whenSent();
            if (auto self = weak.lock())
                self->bulkBatchDidFinish(batchID);
        });
}

// Writes one record and continues the sender only after the channel reports completion, which is
// what lets finishPacedBulkWrite delay the next step.
void PeerSession::pacedBulkWrite(BulkRecord record, const std::shared_ptr<BulkChannel>& channel,
                                 std::function<void()> then) {
    std::weak_ptr<PeerSession> weak = weak_from_this();
    // The completion needs the tag to tell chunks from other records, so it is read now and
    // carried along instead of the whole record.
    auto tag = record.tag();
    auto queue = bulkSendQueue();
    channel->send(record, [weak, tag, queue, then = std::move(then)]() mutable {
        if (auto self = weak.lock())
            self->finishPacedBulkWrite(tag, std::move(then));
        else
            queue->async(std::move(then));
    });
}

// Decides when the sender goes on. A chunk written within the motion window waits an extra
// chunkHoldBackNanos; end records and other tags continue without delay.
void PeerSession::finishPacedBulkWrite(BulkTag tag, std::function<void()> then) {
    uint64_t nowNanos = now();
    uint64_t lastMotion = withLock([&](Core& core) {
        core.lastBulkActivityNanos = nowNanos;
        return core.lastMotionSendNanos;
    });
    // The sender's loop runs on the bulk send queue; write completions arrive on the channel's
    // queue, so they continue there too, one at a time with the loop.
    if (tag == BulkTag::chunk && lastMotion != 0 && nowNanos - lastMotion <= motionYieldWindowNanos - 1)
        bulkSendQueue()->asyncAfter(chunkHoldBackNanos, std::move(then));
    else
        bulkSendQueue()->async(std::move(then));
}

void PeerSession::bulkBatchDidFinish(uint64_t batchID) {
    uint64_t nowNanos = now();
    auto [end, peerID] = withLock([&](Core& core) {
        return std::pair{core.finishOutboundBatch(batchID, nowNanos), core.peerID};
    });
    // Empty when the batch was already detached by a channel loss or a teardown. That path has
    // reported the failure, so a second end must not follow.
    if (!end)
        return;
    if (auto manager = ownerRole<BulkRole>())
        manager->bulkSendTerminal(PeerOperationKey{peerID, batchID}, *end == Core::BatchEnd::canceled
                                                                         ? BulkSendTerminal::canceled()
                                                                         : BulkSendTerminal::sent());
}

// Expects IDs that were already taken out of the core under the lock; this is what keeps the later
// finish of the same batch silent. Called without the lock, since it calls into the owner.
void PeerSession::failOutboundBatches(const std::vector<uint64_t>& batchIDs, const std::string& reason) {
    if (batchIDs.empty())
        return;
    auto manager = ownerRole<BulkRole>();
    if (!manager)
        return;
    auto peerID = withLock([](Core& core) { return core.peerID; });
    for (uint64_t id : batchIDs)
        manager->bulkSendTerminal(PeerOperationKey{peerID, id}, BulkSendTerminal::failed(reason));
}

// The pair of IDs sets the meaning: transfer 0 with a batch cancels the whole batch, a transfer ID
// cancels that transfer, and 0 with 0 is the resume signal and not a cancel.
void PeerSession::sendBulkCancel(const std::shared_ptr<BulkChannel>& channel, uint64_t transferID,
                                 uint64_t batchID) {
    channel->send(BulkRecord(BulkCancel{transferID, batchID}));
}

void PeerSession::cancelOutboundClipboardBatch() {
    uint64_t nowNanos = now();
    auto [batch, channel] = withLock([&](Core& core) {
        // Taking the ID out makes a second call harmless: it finds nothing and sends nothing.
        auto id = std::exchange(core.lastClipboardBatchID, std::nullopt);
        if (id)
            core.cancelBulkID(*id, nowNanos);
        return std::pair{id, core.bulk.channel};
    });
    if (batch && channel)
        sendBulkCancel(channel, 0, *batch);
}

// Works for a batch in either direction. The mark stops a send from this Mac, the record tells the
// peer, and the receiver drops what has come in.
void PeerSession::cancelBulk(uint64_t batchID) {
    uint64_t nowNanos = now();
    auto channel = withLock([&](Core& core) {
        core.cancelBulkID(batchID, nowNanos);
        return core.bulk.channel;
    });
    if (channel)
        sendBulkCancel(channel, 0, batchID);
    // A batch this Mac is receiving ends here too: its partials go now, and what the peer sent
    // before it heard of the cancel finds no open transfer to write into.
    if (auto receiver = bulkReceiver())
        receiver->abortBatch(batchID, "canceled");
}

void PeerSession::cancelNativeDragRepresentation(uint64_t transferID) {
    uint64_t nowNanos = now();
    auto channel = withLock([&](Core& core) {
        // For a native drag the transfer and the batch share one ID, so this single mark matches
        // both tests in isBulkSendCanceled.
        core.cancelBulkID(transferID, nowNanos);
        return core.bulk.channel;
    });
    if (channel)
        sendBulkCancel(channel, transferID, transferID);
}

// The completion is called exactly once on each path here: at once on refusal, as canceled if the
// session is gone when the queue gets to it, and otherwise by the run it is handed to.
void PeerSession::sendNativeDragRepresentation(BulkSendItem item, uint64_t transferID, uint64_t declaredBytes,
                                               Bytes sha256, NativeDragProgress onProgress,
                                               NativeDragCompletion completion) {
    auto registered = registerOutboundBatch(BulkOrigin::nativeDragRepresentation, std::nullopt, transferID);
    if (auto* refusal = std::get_if<BatchRefusal>(&registered)) {
        // Refusals other than a missing native drag capability, including a channel replaced in
        // the meantime, are reported as noBulkChannel.
        if (completion)
            completion(*refusal == BatchRefusal::peerLacksNativeDrag
                           ? NativeDragBulkSendFailure::peerNotCapable
                           : NativeDragBulkSendFailure::noBulkChannel);
        return;
    }
    auto slot = std::get<OutboundBatchSlot>(std::move(registered));
    std::weak_ptr<PeerSession> weak = weak_from_this();
    bulkSendQueue()->async([weak, item = std::move(item), transferID, declaredBytes,
                            sha256 = std::move(sha256), channel = std::move(slot.channel),
                            onProgress = std::move(onProgress),
                            completion = std::move(completion)]() mutable {
        auto self = weak.lock();
        if (!self) {
            if (completion)
                completion(NativeDragBulkSendFailure::canceled);
            return;
        }
        self->runNativeDragRepresentationSend(std::move(item), transferID, declaredBytes, std::move(sha256),
                                              std::move(channel), std::move(onProgress),
                                              std::move(completion));
    });
}

void PeerSession::runNativeDragRepresentationSend(BulkSendItem item, uint64_t transferID,
                                                  uint64_t declaredBytes, Bytes sha256,
                                                  std::shared_ptr<BulkChannel> channel,
                                                  NativeDragProgress onProgress,
                                                  NativeDragCompletion completion) {
    auto state = std::make_shared<NativeDragSendState>();
    state->completion = std::move(completion);
    state->expectedDigest = std::move(sha256);
    std::weak_ptr<PeerSession> weak = weak_from_this();
    auto queue = bulkSendQueue();
    std::optional<uint64_t> declared;
    // A declared size of 0 means the size is unknown, so the sender is given no expectation
    // instead of an expected length of zero.
    if (declaredBytes != 0)
        declared = declaredBytes;
    std::vector<BulkSendItem> items;
    items.push_back(std::move(item));
    // The ID callback returns the same transferID each time, which is right only because the batch
    // holds a single item.
    BulkSender{}.run(
        std::move(items), BulkOrigin::nativeDragRepresentation, transferID, std::nullopt, 0,
        [transferID] { return transferID; }, declared,
        [weak] {
            auto self = weak.lock();
            return self ? self->bulkSendWindowNow() : int64_t{1};
        },
        [weak, channel, queue, state](BulkRecord record, std::function<void()> completion) {
            // The digest is picked up from the end record as it passes on its way to the channel,
            // so it covers what the sender streamed and the file need not be read again.
            if (const auto* end = record.as<BulkEnd>()) {
                std::lock_guard guard(state->digestLock);
                state->endDigest = end->sha256;
                state->endWritten = true;
            }
            if (auto self = weak.lock())
                self->pacedBulkWrite(std::move(record), channel, std::move(completion));
            else
                queue->async(std::move(completion));
        },
        [weak, onProgress](uint64_t, uint64_t batch, uint64_t sent, uint64_t total) {
            auto self = weak.lock();
            if (!self)
                return;
            uint64_t nowNanos = self->now();
            self->withLock([&](Core& core) { core.noteBatchProgress(batch, nowNanos); });
            if (onProgress)
                onProgress(sent, total);
        },
        [weak](uint64_t transfer, uint64_t batch) {
            auto self = weak.lock();
            return !self ||
                   self->withLock([&](Core& core) { return core.isBulkSendCanceled(transfer, batch); });
        },
        [weak, transferID, state] {
            if (auto self = weak.lock()) {
                self->completeNativeDragRepresentationSend(transferID, state);
            } else if (!state->finished.exchange(true) && state->completion) {
                state->completion(NativeDragBulkSendFailure::canceled);
            }
        });
}

void PeerSession::completeNativeDragRepresentationSend(uint64_t transferID,
                                                       const std::shared_ptr<NativeDragSendState>& state) {
    // The exchange lets the first caller through and turns away the rest, so the completion cannot
    // run twice.
    if (state->finished.exchange(true))
        return;
    uint64_t nowNanos = now();
    bool canceled = withLock([&](Core& core) {
        // Read before finishOutboundBatch, which prunes the set. Its return value cannot replace
        // this check, because it is empty for a batch detached by a channel loss, whereas batchIDs
        // has put such a batch in the canceled set.
        bool wasCanceled = core.canceledBulkIDs.contains(transferID);
        (void)core.finishOutboundBatch(transferID, nowNanos);
        return wasCanceled;
    });
    std::optional<NativeDragBulkSendFailure> failure;
    // The order matters: a canceled send may also lack an end record, and must not be reported as
    // an unreadable source. A send that was not canceled and has no end record means the source
    // could not be read through.
    if (canceled) {
        failure = NativeDragBulkSendFailure::canceled;
    } else if (state->endWritten) {
        // The file streamed must be the one the caller declared, byte for byte of its digest.
        std::lock_guard guard(state->digestLock);
        if (state->endDigest != state->expectedDigest)
            failure = NativeDragBulkSendFailure::digestMismatch;
    } else {
        failure = NativeDragBulkSendFailure::unreadableSource;
    }
    if (state->completion)
        state->completion(failure);
}

}  // namespace ferrovel
