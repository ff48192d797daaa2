/*
 * Takes the bulk records peers send for drag transfers and passes their bytes to the sink
 * registered for each transfer, holding records that come before their registration. The rule
 * methods change entries_ (registered) and pending_ (early) under stateMutex_ and return a
 * DeliveryStep; perform carries it out after that lock is released, under the delivery's own lock.
 * registerTransfer replays early records through the same rules. When early bytes pass a bound,
 * the peer's reader is paused until a registration, a removal, a failure or the sweep releases it.
 */
#include "FerrovelNet/Bulk/DragBulkReceiveRegistry.h"

#include <limits>

#include "FerrovelNet/Support/NetLog.h"

namespace ferrovel {

namespace {
// The largest total an early start may declare: the largest class bound.
constexpr uint64_t kEarlyStartLimit = maximumBytes(DragBulkTransferClass::promisedFile);
constexpr const char* kOverflowReason = "early bytes exceeded the pending buffer bound";
}  // namespace

// The timer is attached after construction because its handler needs a weak_ptr, which needs an
// owning shared_ptr first. Without an interval, or with 0, no timer is made and
// sweepStalledTransfers runs only when something calls it.
std::shared_ptr<DragBulkReceiveRegistry> DragBulkReceiveRegistry::make(
    int64_t maxConcurrentPerPeer, uint64_t stallTimeoutNanos, std::optional<uint64_t> sweepIntervalNanos,
    std::function<uint64_t()> now, platform::DispatchQueueFactory& queues, uint64_t earlyHoldNanos) {
    std::shared_ptr<DragBulkReceiveRegistry> registry(
        new DragBulkReceiveRegistry(maxConcurrentPerPeer, stallTimeoutNanos, std::move(now), earlyHoldNanos));
    if (sweepIntervalNanos && *sweepIntervalNanos != 0) {
        // An interval above the signed 64-bit maximum is cut to that maximum before it reaches the
        // timer.
        const uint64_t interval = std::min<uint64_t>(
            *sweepIntervalNanos, static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
        registry->sweepQueue_ = queues.makeQueue(sweepQueueLabel);
        // A strong pointer in the handler would close a cycle, registry to timer to handler to
        // registry, and the destructor that cancels the timer would not run.
        std::weak_ptr<DragBulkReceiveRegistry> weak = registry;
        registry->sweepTimer_ = registry->sweepQueue_->makeTimer(interval, interval, 0, [weak] {
            if (auto strong = weak.lock())
                strong->sweepStalledTransfers();
        });
    }
    return registry;
}

// A limit of 0 or below becomes 1, so one transfer per peer can be registered whatever the caller
// passes.
DragBulkReceiveRegistry::DragBulkReceiveRegistry(int64_t maxConcurrentPerPeer, uint64_t stallTimeoutNanos,
                                                 std::function<uint64_t()> now, uint64_t earlyHoldNanos)
    : maxConcurrentPerPeer_(maxConcurrentPerPeer < 2 ? 1 : maxConcurrentPerPeer),
      stallTimeoutNanos_(stallTimeoutNanos),
      now_(std::move(now)),
      earlyHoldNanos_(earlyHoldNanos) {}

DragBulkReceiveRegistry::~DragBulkReceiveRegistry() {
    if (sweepTimer_)
        sweepTimer_->cancel();
}

void DragBulkReceiveRegistry::logFailure(uint64_t transferID, const std::string& reason) {
    netLog().error("drag bulk receive: transfer={} reason={}", transferID, reason);
}

// Ends a delivery with a failure at most once, however many paths race to do so. perform sets the
// same flag before a successful finish, so a sink hears either fail or finish, not both. The sink
// is called under delivery.lock, which perform therefore releases before it calls here.
void DragBulkReceiveRegistry::retire(SinkDelivery& delivery, const DragBulkReceiveFailure& failure) {
    std::lock_guard lock(delivery.lock);
    if (delivery.retired)
        return;
    delivery.retired = true;
    delivery.sink->fail(failure);
}

void DragBulkReceiveRegistry::setStopSending(StopSending handler) {
    std::lock_guard lock(stopMutex_);
    stopSending_ = std::move(handler);
}

// The table is ordered by peer and then by transfer ID, so the entries of one peer are adjacent
// and the scan starts at the lowest possible ID, 0. The caller holds stateMutex_.
size_t DragBulkReceiveRegistry::count(const std::map<Key, Entry>& table, const MachineID& peer) const {
    size_t n = 0;
    for (auto it = table.lower_bound(Key{peer, 0}); it != table.end() && it->first.peer == peer; ++it)
        ++n;
    return n;
}

size_t DragBulkReceiveRegistry::countArrivals(const MachineID& peer) const {
    size_t n = 0;
    for (auto it = pending_.lower_bound(Key{peer, 0}); it != pending_.end() && it->first.peer == peer; ++it)
        ++n;
    return n;
}

// Decides whether n more early bytes of a peer may be kept, and whether its reader should then
// pause. If the bound were 100 and the allowance past it 20, with 90 bytes held, 10 more make 100
// and are kept; 25 more make 115 and are kept with a pause; 40 more make 130 and are refused.
// Without a way to pause, anything above 100 is refused.
bool DragBulkReceiveRegistry::admitsEarly(const MachineID& peer, uint64_t n, bool mayPause, bool& pause) const {
    pause = false;
    const uint64_t after = bufferedBytes(peer) + n;
    if (after <= maxEarlyBytesPerPeer)
        return true;
    if (!mayPause || after > maxEarlyBytesPerPeer + earlyBytesPastPause)
        return false;
    pause = true;
    return true;
}

// Takes the stored resumes of one peer, or of all peers when peer is null, and erases their pause
// notes. The missing note is also what tells a pauseReader call still under way to resume at once.
// Call it with stateMutex_ held, and run the result through resumeAll after releasing the lock.
std::vector<std::function<void()>> DragBulkReceiveRegistry::takeResumes(const MachineID* peer) {
    std::vector<std::function<void()>> resumes;
    for (auto it = peer ? paused_.find(*peer) : paused_.begin(); it != paused_.end();) {
        for (auto& resume : it->second.resumes)
            resumes.push_back(std::move(resume));
        it = paused_.erase(it);
        if (peer)
            break;
    }
    return resumes;
}

void DragBulkReceiveRegistry::resumeAll(std::vector<std::function<void()>> resumes) {
    // An empty function is skipped, since calling an empty std::function throws.
    for (auto& resume : resumes)
        if (resume)
            resume();
}

bool DragBulkReceiveRegistry::isPaused(const MachineID& peer) const {
    std::lock_guard lock(stateMutex_);
    return paused_.count(peer) != 0;
}

std::shared_ptr<void> DragBulkReceiveRegistry::holdEarlyArrivals(const MachineID& peer) {
    {
        // Holds are counted per peer, so overlapping ones add up and the last release ends the
        // exemption from the sweep.
        std::lock_guard lock(stateMutex_);
        ++holds_[peer];
    }
    std::weak_ptr<DragBulkReceiveRegistry> weak = weak_from_this();
    // A shared_ptr built from nullptr with a deleter still runs that deleter when its last copy
    // goes, so the returned handle works as a release token. The weak pointer lets a token outlive
    // the registry, in which case the release does nothing.
    return std::shared_ptr<void>(nullptr, [weak, peer](void*) {
        const auto registry = weak.lock();
        if (!registry)
            return;
        std::lock_guard lock(registry->stateMutex_);
        const uint64_t t = registry->now_();
        // Only the release that brings the count to 0 restarts the clocks. With two holds on a
        // peer, the first release goes from 2 to 1 and changes nothing else.
        if (auto it = registry->holds_.find(peer); it != registry->holds_.end() && --it->second == 0) {
            registry->holds_.erase(it);
            // What waited under the hold gets the usual time from now, not from when it came.
            if (auto paused = registry->paused_.find(peer); paused != registry->paused_.end())
                paused->second.sinceNanos = t;
            for (auto a = registry->pending_.lower_bound(Key{peer, 0});
                 a != registry->pending_.end() && a->first.peer == peer; ++a)
                a->second.lastProgressNanos = t;
        }
    });
}

// The pause was noted under the state lock when the chunk was kept; a registration or removal that
// came since took that note, and then the reader resumes at once.
void DragBulkReceiveRegistry::pauseReader(const MachineID& peer, const PauseReading& pause, uint64_t transferID) {
    // The reader's pause is called without the state lock, so a registration may take the pause
    // note meanwhile. The second look at paused_ settles it: with the note still there, the resume
    // is stored for later; otherwise it runs here, and the reader is not left waiting.
    std::function<void()> resume = pause();
    bool kept = false;
    {
        std::lock_guard lock(stateMutex_);
        if (auto it = paused_.find(peer); it != paused_.end()) {
            it->second.resumes.push_back(resume);
            // From here on the sweep may time this pause out, because there is now a resume it can
            // take.
            it->second.pausing = false;
            kept = true;
        }
    }
    if (!kept) {
        if (resume)
            resume();
        return;
    }
    netLog().info("drag bulk receive: transfer={} early bytes reached the pending buffer bound; reading paused "
                  "until the transfer is registered",
                  transferID);
}

// Summed afresh from the arrivals at each call, so there is no separate total per peer to keep in
// step. Arrivals being replayed count for the chunks not yet taken from them.
uint64_t DragBulkReceiveRegistry::bufferedBytes(const MachineID& peer) const {
    uint64_t sum = 0;
    for (auto it = pending_.lower_bound(Key{peer, 0}); it != pending_.end() && it->first.peer == peer; ++it)
        sum += it->second.bufferedBytes;
    return sum;
}

// --- registering ---

bool DragBulkReceiveRegistry::registerTransfer(const MachineID& peer, uint64_t transferID,
                                               uint64_t expectedBytes, Bytes expectedSHA256,
                                               std::shared_ptr<DragBulkSink> sink,
                                               DragBulkTransferClass transferClass) {
    auto delivery = std::make_shared<SinkDelivery>();
    delivery->sink = std::move(sink);
    const Key key{peer, transferID};
    std::shared_ptr<SinkDelivery> superseded;
    std::optional<std::pair<DragBulkReceiveFailure, std::string>> refusal;
    {
        std::lock_guard lock(stateMutex_);
        // An older registration of the same ID gives way before the new one is judged. It is thus
        // not counted against the limit, and it is ended even if the new one is refused. If it was
        // still replaying, its leftover early records go too, since part of them already went to
        // the old sink.
        if (auto it = entries_.find(key); it != entries_.end()) {
            superseded = it->second.delivery;
            const bool wasReplaying = it->second.replaying;
            entries_.erase(it);
            if (wasReplaying)
                pending_.erase(key);
        }
        if (transferID == 0)
            refusal.emplace(DragBulkReceiveFailure::of(DragBulkReceiveFailure::Kind::unknownTransfer),
                            "reserved transfer id 0");
        else if (expectedBytes > maximumBytes(transferClass))
            refusal.emplace(DragBulkReceiveFailure::oversized(expectedBytes), "oversized");
        else if (static_cast<int64_t>(count(entries_, peer)) >= maxConcurrentPerPeer_)
            refusal.emplace(DragBulkReceiveFailure::of(DragBulkReceiveFailure::Kind::tooManyTransfers),
                            "too many concurrent transfers");
    }
    // Sinks are told only after the state lock is released, so a slow or re-entrant sink does not
    // run under it.
    if (superseded) {
        logFailure(transferID, "superseded by a new registration");
        retire(*superseded, DragBulkReceiveFailure::of(DragBulkReceiveFailure::Kind::cancelled));
    }
    if (refusal) {
        logFailure(transferID, "registration refused: " + refusal->second);
        retire(*delivery, refusal->first);
        std::vector<std::function<void()>> resumes;
        {
            // A refusal also drops what had arrived early for this ID. That may free room, so
            // readers of this peer that were waiting go on.
            std::lock_guard lock(stateMutex_);
            pending_.erase(key);
            resumes = takeResumes(&peer);
        }
        resumeAll(std::move(resumes));
        return false;
    }
    bool lost = false, replaying = false;
    {
        std::lock_guard lock(stateMutex_);
        // The state lock was released since the first check, so another thread may have registered
        // the same ID. The one already in the table stays, and this call ends its own sink.
        if (entries_.count(key)) {
            lost = true;
        } else {
            Entry entry;
            entry.expectedBytes = expectedBytes;
            entry.expectedDigest = std::move(expectedSHA256);
            entry.delivery = delivery;
            entry.maximumBytes = maximumBytes(transferClass);
            // The stall time runs from the registration, so a transfer whose start does not come
            // is timed out as well.
            entry.lastProgressNanos = now_();
            // Set in the same lock holding that adds the entry. From that moment live records of
            // this ID are routed by intercept to the buffer instead of overtaking the early ones.
            replaying = pending_.count(key) != 0;
            entry.replaying = replaying;
            entries_.emplace(key, std::move(entry));
        }
    }
    if (lost) {
        logFailure(transferID, "registration lost a race for the same transfer id");
        retire(*delivery, DragBulkReceiveFailure::of(DragBulkReceiveFailure::Kind::cancelled));
        return false;
    }
    // Replay what arrived before, one step per lock holding; live records of the key meanwhile join
    // the buffer, so the order holds.
    while (replaying) {
        std::optional<DeliveryStep> step;
        {
            std::lock_guard lock(stateMutex_);
            step = nextReplayStep(key, delivery);
        }
        if (!step)
            break;
        // Performed before the next step is fetched, so the sink has taken all buffered records by
        // the time the replay is marked as over.
        perform(*step, transferID);
    }
    // Whatever waited for this registration may come now.
    std::vector<std::function<void()>> resumes;
    {
        // All waiting readers of the peer are released, not just the one that carried this
        // transfer. If too many early bytes are still held, the next such chunk pauses reading
        // again.
        std::lock_guard lock(stateMutex_);
        resumes = takeResumes(&peer);
    }
    resumeAll(std::move(resumes));
    return true;
}

// Takes the next early record, in the order start, chunks, end, and runs it through the rule a
// live record would meet. Returns nothing when the replay is over. The caller holds stateMutex_.
std::optional<DragBulkReceiveRegistry::DeliveryStep> DragBulkReceiveRegistry::nextReplayStep(
    const Key& key, const std::shared_ptr<SinkDelivery>& delivery) {
    // Between two steps the entry may have been cancelled, timed out or replaced. Comparing the
    // delivery tells this registration from a newer one with the same ID, whose replay must not be
    // driven from here.
    auto entry = entries_.find(key);
    if (entry == entries_.end() || entry->second.delivery != delivery || !entry->second.replaying)
        return std::nullopt;
    auto arrival = pending_.find(key);
    if (arrival == pending_.end()) {
        entry->second.replaying = false;
        return std::nullopt;
    }
    PendingArrival& a = arrival->second;
    // The chunks were thrown away when the bound was passed, so the transfer can't be completed
    // and fails before its sink sees a start.
    if (a.overflowed) {
        entries_.erase(entry);
        pending_.erase(arrival);
        return DeliveryStep::fail(delivery,
                                  DragBulkReceiveFailure::of(DragBulkReceiveFailure::Kind::pendingOverflow),
                                  kOverflowReason);
    }
    DeliveryStep step;
    if (!a.startReplayed) {
        a.startReplayed = true;
        const BulkStart start = a.start;
        step = startRule(key, start);
    } else if (!a.chunks.empty()) {
        // The chunk leaves the buffer, and its bytes leave the count, before the rule runs. With
        // 300 bytes buffered and a chunk of 100, 200 remain counted. No live pointer is passed,
        // because this chunk is a local that is gone when the step is performed.
        BulkChunk chunk = std::move(a.chunks.front());
        a.chunks.erase(a.chunks.begin());
        a.bufferedBytes -= chunk.bytes.size();
        step = chunkRule(key, chunk, nullptr, false);
    } else if (a.end) {
        const BulkEnd end = std::move(*a.end);
        a.end.reset();
        step = endRule(key, end);
    } else {
        // Nothing is left to replay. Dropping the buffer and clearing the flag under one lock
        // holding leaves no gap in which a live record could join a buffer that nobody reads any
        // more.
        pending_.erase(arrival);
        entry->second.replaying = false;
        return std::nullopt;
    }
    // The rule removed the entry, by a failure or by the end record, so the rest of the buffer has
    // no receiver.
    if (!entries_.count(key))
        pending_.erase(key);
    return step;
}

// --- records ---

bool DragBulkReceiveRegistry::handle(const BulkRecord& record, const MachineID& from,
                                     const PauseReading& pause) {
    // ID 0 is reserved: registerTransfer refuses it and startRule does not keep it, so a cancel
    // for 0 can't concern this registry and is reported as not consumed.
    const auto* cancelRecord = record.as<BulkCancel>();
    if (cancelRecord && cancelRecord->transferID == 0)
        return false;
    uint64_t transferID = 0;
    std::visit([&](const auto& payload) { transferID = payload.transferID; }, record.payload);
    const Key key{from, transferID};
    // Decided under the state lock and performed after it. The step holds a shared pointer to the
    // delivery, so the sink stays alive even if the entry is removed in between.
    DeliveryStep step;
    std::vector<std::function<void()>> resumes;
    {
        std::lock_guard lock(stateMutex_);
        const bool mayPause = static_cast<bool>(pause);
        // The replay check comes first. Otherwise a live chunk would reach chunkRule directly,
        // ahead of buffered chunks with lower sequence numbers, and fail as a sequence gap.
        if (auto intercepted = intercept(key, record, mayPause)) {
            step = std::move(*intercepted);
        } else if (const auto* start = record.as<BulkStart>()) {
            step = startRule(key, *start);
        } else if (const auto* chunk = record.as<BulkChunk>()) {
            step = chunkRule(key, *chunk, &chunk->bytes, mayPause);
        } else if (const auto* end = record.as<BulkEnd>()) {
            step = endRule(key, *end);
        } else {
            step = cancelRule(key);
        }
        if (step.pauseReading) {
            auto& paused = paused_[from];
            // The waiting time is counted from the first pause. Further chunks that pass the bound
            // during the same pause don't move it, so they can't put off the sweep's release.
            if (paused.resumes.empty() && !paused.pausing)
                paused.sinceNanos = now_();
            // Marks that pauseReader has yet to store its resume. The sweep leaves such a peer
            // alone.
            paused.pausing = true;
        } else if (step.kind == DeliveryStep::Kind::fail || record.as<BulkCancel>()) {
            resumes = takeResumes(&from);  // room may have been made
        }
    }
    resumeAll(std::move(resumes));
    // Called after the lock is released, as pauseReader takes it again. The chunk was already
    // kept, so pausing loses no bytes.
    if (step.pauseReading)
        pauseReader(from, pause, transferID);
    return perform(step, transferID);
}

// Records of a registration still replaying its early records join the buffer behind them.
std::optional<DragBulkReceiveRegistry::DeliveryStep> DragBulkReceiveRegistry::intercept(
    const Key& key, const BulkRecord& record, bool mayPause) {
    auto entry = entries_.find(key);
    if (entry == entries_.end() || !entry->second.replaying)
        return std::nullopt;
    // A cancel is not buffered. It goes on to cancelRule, which removes the entry and the buffer
    // at once, and the replay then finds no entry and stops.
    auto arrival = pending_.find(key);
    if (arrival == pending_.end() || record.as<BulkCancel>())
        return std::nullopt;
    // The delivery is copied out before the entry that holds it is erased. Both tables lose the
    // ID, so the replay loop stops at its next step.
    auto removeBoth = [&](DragBulkReceiveFailure failure, const char* reason) {
        auto delivery = entry->second.delivery;
        entries_.erase(entry);
        pending_.erase(arrival);
        return DeliveryStep::fail(std::move(delivery), failure, reason);
    };
    // The early start is what created the buffer, so another start for this ID is a second one.
    if (record.as<BulkStart>())
        return removeBoth(DragBulkReceiveFailure::of(DragBulkReceiveFailure::Kind::duplicateStart),
                          "duplicate start");
    PendingArrival& a = arrival->second;
    a.lastProgressNanos = now_();
    bool pause = false;
    if (const auto* chunk = record.as<BulkChunk>()) {
        if (!admitsEarly(key.peer, chunk->bytes.size(), mayPause, pause))
            return removeBoth(DragBulkReceiveFailure::of(DragBulkReceiveFailure::Kind::pendingOverflow),
                              kOverflowReason);
        a.chunks.push_back(*chunk);
        a.bufferedBytes += chunk->bytes.size();
    } else if (const auto* end = record.as<BulkEnd>()) {
        a.end = *end;
    }
    // The record counts as consumed although the sink has not seen it yet; the replay will deliver
    // it.
    DeliveryStep step = DeliveryStep::none(true);
    step.pauseReading = pause;
    return step;
}

DragBulkReceiveRegistry::DeliveryStep DragBulkReceiveRegistry::startRule(const Key& key, const BulkStart& s) {
    // With a registration, the start is checked against it, and any mismatch removes the entry and
    // fails its sink. Without one, a drag start opens an early arrival.
    if (auto it = entries_.find(key); it != entries_.end()) {
        Entry& e = it->second;
        // e refers into the entry being erased, so the delivery is copied first. Later records of
        // this ID then find no registration.
        auto failWith = [&](DragBulkReceiveFailure failure, const char* reason) {
            auto delivery = e.delivery;
            entries_.erase(it);
            return DeliveryStep::fail(std::move(delivery), failure, reason);
        };
        using Kind = DragBulkReceiveFailure::Kind;
        if (e.started)
            return failWith(DragBulkReceiveFailure::of(Kind::duplicateStart), "duplicate start");
        if (s.origin != BulkOrigin::nativeDragRepresentation)
            return failWith(DragBulkReceiveFailure::of(Kind::notRegistered),
                            "origin is not a drag representation");
        if (s.totalBytes > e.maximumBytes)
            return failWith(DragBulkReceiveFailure::oversized(s.totalBytes), "oversized");
        if (e.expectedBytes != 0 && e.expectedBytes != s.totalBytes)
            return failWith(DragBulkReceiveFailure::lengthMismatch(e.expectedBytes, s.totalBytes),
                            "declared total disagrees with registration");
        // A registration with 0 expected bytes leaves the total open and takes it from the start:
        // 0 registered and 500 declared gives 500, against which the chunks are then counted. With
        // 400 registered, the check above has already failed the transfer.
        if (e.expectedBytes == 0)
            e.expectedBytes = s.totalBytes;
        e.started = true;
        e.lastProgressNanos = now_();
        DeliveryStep step;
        step.kind = DeliveryStep::Kind::begin;
        step.delivery = e.delivery;
        step.transferID = s.transferID;
        step.totalBytes = s.totalBytes;
        return step;
    }
    // A start of another origin that nobody registered is reported as not consumed. One with the
    // drag origin that breaks a bound is logged and counts as consumed, and a repeated early start
    // leaves the first one in place.
    if (s.origin != BulkOrigin::nativeDragRepresentation)
        return DeliveryStep::none(false);
    // An early start: kept until its registration comes, within the per-peer bounds.
    if (s.transferID == 0 || s.totalBytes > kEarlyStartLimit || pending_.count(key) ||
        countArrivals(key.peer) >= maxEarlyArrivalsPerPeer)
        return DeliveryStep::logOnly("unsolicited drag start dropped");
    PendingArrival arrival;
    arrival.start = s;
    arrival.lastProgressNanos = now_();
    pending_.emplace(key, std::move(arrival));
    return DeliveryStep::none(true);
}

DragBulkReceiveRegistry::DeliveryStep DragBulkReceiveRegistry::chunkRule(const Key& key,
                                                                         const BulkChunk& chunk,
                                                                         const Bytes* liveBytes, bool mayPause) {
    const uint64_t n = chunk.bytes.size();
    // A registered transfer takes chunks strictly in sequence and within its total. An early one
    // just stores them; their sequence and count are checked at replay.
    if (auto it = entries_.find(key); it != entries_.end()) {
        Entry& e = it->second;
        auto failWith = [&](DragBulkReceiveFailure failure, const char* reason) {
            auto delivery = e.delivery;
            entries_.erase(it);
            return DeliveryStep::fail(std::move(delivery), failure, reason);
        };
        using Kind = DragBulkReceiveFailure::Kind;
        if (!e.started)
            return failWith(DragBulkReceiveFailure::of(Kind::notRegistered), "chunk before start");
        if (chunk.seq != e.expectedSeq)
            return failWith(DragBulkReceiveFailure::sequenceMismatch(e.expectedSeq, chunk.seq),
                            "sequence gap");
        if (n == 0)
            return failWith(DragBulkReceiveFailure::lengthMismatch(e.expectedBytes, e.received),
                            "empty chunk");
        // The first comparison keeps the sum in the second from wrapping past 64 bits. With 100
        // expected and 90 received, a chunk of 10 is accepted and one of 20 fails, as 110 exceeds
        // the total.
        if (n > std::numeric_limits<uint64_t>::max() - e.received || e.received + n > e.expectedBytes)
            return failWith(DragBulkReceiveFailure::lengthMismatch(e.expectedBytes, e.received + n),
                            "byte count exceeds declared total");
        e.received += n;
        e.expectedSeq = chunk.seq + 1;  // wraps after 4,294,967,295
        e.lastProgressNanos = now_();
        DeliveryStep step;
        step.kind = DeliveryStep::Kind::deliver;
        step.delivery = e.delivery;
        // A live chunk is passed by pointer to spare a copy. The pointer stays good because the
        // caller's record outlives perform; a replayed chunk is copied into the step instead.
        if (liveBytes)
            step.bytes = liveBytes;
        else
            step.ownedBytes = chunk.bytes;
        return step;
    }
    if (auto arrival = pending_.find(key); arrival != pending_.end()) {
        PendingArrival& a = arrival->second;
        a.lastProgressNanos = now_();
        bool pause = false;
        if (!a.overflowed) {
            if (!admitsEarly(key.peer, n, mayPause, pause)) {
                // The arrival stays in the table as a marker, without its chunks. Later chunks are
                // consumed and dropped, and a registration that comes afterwards fails with
                // pendingOverflow rather than waiting for bytes that are gone.
                a.overflowed = true;
                a.chunks.clear();
                a.bufferedBytes = 0;
            } else {
                a.chunks.push_back(chunk);
                a.bufferedBytes += n;
            }
        }
        DeliveryStep step = DeliveryStep::none(true);
        step.pauseReading = pause;
        return step;
    }
    return DeliveryStep::none(false);
}

DragBulkReceiveRegistry::DeliveryStep DragBulkReceiveRegistry::endRule(const Key& key, const BulkEnd& end) {
    if (auto it = entries_.find(key); it != entries_.end()) {
        // The end closes the registration whatever the outcome, so the entry is moved out before
        // the checks and its place under the peer's limit is free again.
        Entry e = std::move(it->second);
        entries_.erase(it);
        using Kind = DragBulkReceiveFailure::Kind;
        if (!e.started)
            return DeliveryStep::fail(e.delivery, DragBulkReceiveFailure::of(Kind::notRegistered),
                                      "end before start");
        if (e.received != e.expectedBytes)
            return DeliveryStep::fail(e.delivery,
                                      DragBulkReceiveFailure::lengthMismatch(e.expectedBytes, e.received),
                                      "byte count mismatch at end");
        // The digest is checked where the bytes were hashed, under the delivery's lock.
        DeliveryStep step;
        step.kind = DeliveryStep::Kind::finish;
        step.delivery = e.delivery;
        step.digest = end.sha256;
        step.expectedDigest = std::move(e.expectedDigest);
        return step;
    }
    if (auto arrival = pending_.find(key); arrival != pending_.end()) {
        // Kept even for an arrival that overflowed, and judged when a registration replays it.
        arrival->second.end = end;
        arrival->second.lastProgressNanos = now_();
        return DeliveryStep::none(true);
    }
    return DeliveryStep::none(false);
}

DragBulkReceiveRegistry::DeliveryStep DragBulkReceiveRegistry::cancelRule(const Key& key) {
    if (auto it = entries_.find(key); it != entries_.end()) {
        auto delivery = it->second.delivery;
        entries_.erase(it);
        // Early records of the ID may still be there if the registration was replaying.
        pending_.erase(key);
        return DeliveryStep::fail(std::move(delivery),
                                  DragBulkReceiveFailure::of(DragBulkReceiveFailure::Kind::cancelled),
                                  "cancelled by peer");
    }
    // Dropping an early arrival consumes the cancel. With nothing to drop, the result is false and
    // the caller learns that the ID is unknown here.
    return DeliveryStep::none(pending_.erase(key) > 0);
}

// Carries out a decided step without the state lock and returns whether the record was consumed.
// The lock of the delivery keeps calls to one sink from overlapping, while sinks of different
// transfers can run in parallel.
bool DragBulkReceiveRegistry::perform(DeliveryStep& step, uint64_t transferID) {
    using Kind = DeliveryStep::Kind;
    switch (step.kind) {
        case Kind::none:
            return step.consumed;
        case Kind::logOnly:
            logFailure(transferID, step.reason);
            return true;
        case Kind::fail:
            logFailure(transferID, step.reason);
            retire(*step.delivery, step.failure);
            return true;
        case Kind::begin:
        case Kind::deliver:
        case Kind::finish:
            break;
    }
    bool digestMismatch = false;
    {
        std::lock_guard lock(step.delivery->lock);
        // Another thread may have ended the delivery after this step was decided. The sink must
        // hear nothing more, but the record still counts as consumed.
        if (step.delivery->retired)
            return true;
        auto& sink = *step.delivery->sink;
        if (step.kind == Kind::begin) {
            sink.begin(step.transferID, step.totalBytes);
        } else if (step.kind == Kind::deliver) {
            const Bytes& bytes = step.bytes ? *step.bytes : step.ownedBytes;
            // Hashed in the same lock holding and order in which the sink gets the bytes, so the
            // final digest covers exactly what was delivered.
            step.delivery->hasher.update(bytes);
            sink.receive(bytes);
        } else {
            const auto digest = step.delivery->hasher.finalize();
            const Bytes computed(digest.begin(), digest.end());
            // Two digests must both match the computed one: the one the peer put in its end record
            // and the one given at registration. Agreement with just one of them still fails the
            // transfer.
            if (computed != step.digest || computed != step.expectedDigest) {
                digestMismatch = true;
            } else {
                // Set before finish is called, so a cancellation that comes later finds the
                // delivery ended and does not report a failure after the success.
                step.delivery->retired = true;
                sink.finish(computed);
            }
        }
    }
    if (digestMismatch) {
        // Reached with the delivery's lock released, because retire takes that lock itself.
        logFailure(transferID, "sha256 mismatch");
        retire(*step.delivery, DragBulkReceiveFailure::of(DragBulkReceiveFailure::Kind::digestMismatch));
    }
    return true;
}

// --- local cancellation, teardown and the sweep ---

void DragBulkReceiveRegistry::cancel(const MachineID& peer, uint64_t transferID) {
    // Removes the ID from both tables, then ends the sink, then asks the peer to stop. An ID found
    // in neither table ends the call before any of that, so repeated cancels do no harm and send
    // nothing.
    const Key key{peer, transferID};
    bool removedArrival = false;
    std::shared_ptr<SinkDelivery> delivery;
    std::vector<std::function<void()>> resumes;
    {
        std::lock_guard lock(stateMutex_);
        removedArrival = pending_.erase(key) > 0;
    }
    {
        std::lock_guard lock(stateMutex_);
        if (auto it = entries_.find(key); it != entries_.end()) {
            delivery = it->second.delivery;
            const bool wasReplaying = it->second.replaying;
            entries_.erase(it);
            if (wasReplaying)
                pending_.erase(key);
        }
        if (removedArrival || delivery)
            resumes = takeResumes(&peer);
    }
    resumeAll(std::move(resumes));
    if (!removedArrival && !delivery)
        return;
    if (delivery) {
        logFailure(transferID, "cancelled locally");
        retire(*delivery, DragBulkReceiveFailure::of(DragBulkReceiveFailure::Kind::cancelled));
    }
    StopSending stop;
    {
        // The handler is copied under its own lock and called outside it, so setStopSending can
        // replace it at any time without waiting for a call in progress.
        std::lock_guard lock(stopMutex_);
        stop = stopSending_;
    }
    if (stop)
        stop(peer, transferID);
}

void DragBulkReceiveRegistry::cancelAll(const MachineID& peer) {
    std::vector<std::pair<uint64_t, std::shared_ptr<SinkDelivery>>> removed;
    std::vector<std::function<void()>> resumes;
    {
        std::lock_guard lock(stateMutex_);
        // Taking the resumes also erases the pause note, so a pauseReader call still under way for
        // this peer resumes its reader instead of storing a resume nobody would take. Unlike
        // cancel, this path does not call the stop handler.
        resumes = takeResumes(&peer);
        for (auto it = pending_.lower_bound(Key{peer, 0}); it != pending_.end() && it->first.peer == peer;)
            it = pending_.erase(it);
        for (auto it = entries_.lower_bound(Key{peer, 0}); it != entries_.end() && it->first.peer == peer;) {
            // Collected first and ended after the lock is released, as the sinks must not be
            // called under stateMutex_.
            removed.emplace_back(it->first.transferID, it->second.delivery);
            it = entries_.erase(it);
        }
    }
    resumeAll(std::move(resumes));
    for (auto& [id, delivery] : removed) {
        logFailure(id, "session teardown");
        retire(*delivery, DragBulkReceiveFailure::of(DragBulkReceiveFailure::Kind::cancelled));
    }
}

void DragBulkReceiveRegistry::sweepStalledTransfers() {
    std::vector<std::pair<uint64_t, std::shared_ptr<SinkDelivery>>> stalled;
    std::vector<std::function<void()>> resumes;
    std::vector<uint64_t> overflowed;
    {
        std::lock_guard lock(stateMutex_);
        const uint64_t t = now_();
        // The first comparison keeps the unsigned difference from wrapping when the clock reads
        // less than the stored time. With a timeout of 10 and progress at 100, a reading of 105 is
        // not stale, 110 is, and 95 is not.
        auto stale = [&](uint64_t last) { return t >= last && t - last >= stallTimeoutNanos_; };
        // A pause past the early hold: nothing registered what its bytes belong to, so the arrivals
        // that hold early bytes overflow (their registrations, if any come, fail), and reading goes on.
        for (auto it = paused_.begin(); it != paused_.end();) {
            // A pause is left alone while its resume has yet to be stored, while a hold on the
            // peer is active, or until the early hold time has passed since it began.
            if (it->second.pausing || holds_.count(it->first) || t < it->second.sinceNanos ||
                t - it->second.sinceNanos < earlyHoldNanos_) {
                ++it;
                continue;
            }
            // The peer is copied and the iterator moved on first, because takeResumes erases this
            // very note and would leave both the key reference and the iterator dangling.
            const MachineID peer = it->first;
            ++it;
            for (auto& resume : takeResumes(&peer))
                resumes.push_back(std::move(resume));
            for (auto a = pending_.lower_bound(Key{peer, 0}); a != pending_.end() && a->first.peer == peer; ++a) {
                const auto entry = entries_.find(a->first);
                // An arrival without buffered bytes has nothing to give up and may still be
                // registered normally. One being replayed already has its registration, which is
                // emptying the buffer.
                if (a->second.bufferedBytes == 0 || (entry != entries_.end() && entry->second.replaying))
                    continue;
                a->second.overflowed = true;
                a->second.chunks.clear();
                a->second.bufferedBytes = 0;
                overflowed.push_back(a->first.transferID);
            }
        }
        for (auto it = pending_.begin(); it != pending_.end();) {
            auto entry = entries_.find(it->first);
            const bool replaying = entry != entries_.end() && entry->second.replaying;
            // Early arrivals are exempt while they are replayed or their peer is under a hold; the
            // end of the hold restarts their time.
            if (stale(it->second.lastProgressNanos) && !replaying && !holds_.count(it->first.peer))
                it = pending_.erase(it);
            else
                ++it;
        }
        for (auto it = entries_.begin(); it != entries_.end();) {
            // A hold does not exempt registered transfers. Their time restarts with the start and
            // each accepted chunk, so a long transfer lives as long as its bytes keep coming.
            if (stale(it->second.lastProgressNanos)) {
                stalled.emplace_back(it->first.transferID, it->second.delivery);
                it = entries_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const uint64_t id : overflowed)
        logFailure(id, std::string(kOverflowReason) + " and nothing registered the transfer while reading waited");
    // Readers and sinks are called after the lock is released, since a resumed reader may bring
    // new records into handle straight away.
    resumeAll(std::move(resumes));
    for (auto& [id, delivery] : stalled) {
        logFailure(id, "stall timeout");
        retire(*delivery, DragBulkReceiveFailure::of(DragBulkReceiveFailure::Kind::timedOut));
    }
}

}  // namespace ferrovel
