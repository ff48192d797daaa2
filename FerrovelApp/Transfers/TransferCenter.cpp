/*
 * Keeps the list of transfer rows together with maps of times, byte counts and rates that share
 * the rows' keys. Reports come in through begin, recordProgress, finish and reportDragProgress,
 * which change a row and its map entries and then emit rowsChanged. A delayed pass on the main
 * queue, of which at most one is pending, settles rows that went quiet, removes rows that ended
 * long enough ago and drops map entries left without a row. It schedules itself again while rows
 * remain; begin and finish start it anew after the list was empty.
 */
#include "FerrovelApp/Transfers/TransferCenter.h"

#include <algorithm>
#include <charconv>
#include <set>
#include <string_view>

#include "FerrovelApp/Transfers/TransferRowTexts.h"

namespace ferrovel {

namespace {
// Weight of the rate held so far against a new measurement.
constexpr double rateMemory = 0.65;
}  // namespace

TransferCenter::TransferCenter(std::shared_ptr<platform::DispatchQueue> mainQueue,
                               std::shared_ptr<platform::Clock> clock, QObject* parent)
    : QObject(parent),
      mainQueue_(std::move(mainQueue)),
      clock_(std::move(clock)),
      alive_(std::make_shared<TransferCenter*>(this)) {}

TransferCenter::~TransferCenter() {
    // Cleared before the other members go, so a prune pass that runs later fails to lock its weak
    // pointer and does nothing.
    alive_.reset();
}

// Uptime in seconds. Only differences between two readings are used, so the starting point of the
// clock does not matter.
double TransferCenter::now() const {
    return static_cast<double>(clock_->uptimeNanos()) / 1e9;
}

TransferRow* TransferCenter::row(const PeerOperationKey& key) {
    const auto found =
        std::find_if(rows_.begin(), rows_.end(), [&](const TransferRow& r) { return r.id == key; });
    // Points into rows_, so it holds only until a row is added or removed.
    return found == rows_.end() ? nullptr : &*found;
}

PeerOperationKey TransferCenter::dragKey(const DragSessionID& session) {
    return {"drag-" + std::to_string(session.high) + "-" + std::to_string(session.low), 0};
}

// The exact reverse of dragKey: "drag-5-9" with operation 0 gives high 5 and low 9. "drag-5",
// "drag-5-" and "drag-5-9x" give none, as does a number too large for its field.
std::optional<DragSessionID> TransferCenter::dragSession(const PeerOperationKey& key) {
    static constexpr std::string_view prefix = "drag-";
    const std::string_view id = key.peerID;
    if (key.operationID != 0 || !id.starts_with(prefix))
        return std::nullopt;
    const char* const end = id.data() + id.size();
    DragSessionID session{};
    const auto high = std::from_chars(id.data() + prefix.size(), end, session.high);
    // The end is tested before the character is read, since the digits may run up to the end of
    // the text.
    if (high.ec != std::errc{} || high.ptr == end || *high.ptr != '-')
        return std::nullopt;
    const auto low = std::from_chars(high.ptr + 1, end, session.low);
    if (low.ec != std::errc{} || low.ptr != end)
        return std::nullopt;
    return session;
}

void TransferCenter::begin(const PeerOperationKey& key, const std::string& name, int64_t fileCount,
                           TransferRow::Direction direction, uint64_t bytesTotal) {
    if (row(key))
        return;
    // Starts the stall clock at listing. A row without an entry here is skipped by markStalled, so
    // a transfer that never reports progress would stay active for good.
    lastActivity_[key] = now();
    // Room is made before the row is added, so the list goes from at most 23 rows to at most 24.
    trimRows();
    rows_.push_back(
        TransferRow{key, name, fileCount, direction, 0, bytesTotal, TransferRow::State::active(), 0});
    schedulePrune();
    Q_EMIT rowsChanged();
}

void TransferCenter::recordProgress(const PeerOperationKey& key, uint64_t file, uint64_t done,
                                    uint64_t total) {
    const double t = now();
    // Noted even for reports the sampling limit drops, so a stall is measured from the last report
    // and not from the last sample taken.
    lastActivity_[key] = t;
    const auto emitted = lastEmit_.find(key);
    const bool sampledBefore = emitted != lastEmit_.end();
    const double previous = sampledBefore ? emitted->second : 0;
    if (sampledBefore && t - previous < sampleIntervalSeconds)
        return;
    lastEmit_[key] = t;
    auto& files = perFile_[key];
    // Counts are running totals for one file and replace the earlier ones. File 0 at 50 of 100 and
    // file 1 at 30 of 200 make the row 80 of 300.
    files[file] = {done, total};
    TransferRow* listed = row(key);
    if (!listed)
        return;
    // Unsigned sums wrap at 2^64 rather than fail.
    uint64_t doneSum = 0;
    uint64_t totalSum = 0;
    for (const auto& [number, counts] : files) {
        doneSum += counts.first;
        totalSum += counts.second;
    }
    // The announced file count and total are only ever raised: with 1000 bytes announced and 300
    // known from the files so far, the total stays 1000.
    listed->fileCount = std::max<int64_t>(listed->fileCount, static_cast<int64_t>(files.size()));
    listed->bytesDone = doneSum;
    listed->bytesTotal = std::max(listed->bytesTotal, totalSum);
    const auto baseline = lastSampleBytes_.find(key);
    // Counts that went back never make a negative rate: the rate stays, the lower sum is the new baseline.
    if (sampledBefore && baseline != lastSampleBytes_.end() && baseline->second <= doneSum && previous < t) {
        // From 1000 to 3000 bytes in 0.5 s is 4000 bytes a second. With 2000 held, the new rate is
        // 0.65 * 2000 + 0.35 * 4000 = 2700. The first measurement has nothing held and is taken as
        // it is.
        const double instant = static_cast<double>(doneSum - baseline->second) / (t - previous);
        const auto held = smoothedRate_.find(key);
        const double old = held == smoothedRate_.end() ? instant : held->second;
        const double rate = rateMemory * old + (1 - rateMemory) * instant;
        smoothedRate_[key] = rate;
        listed->bytesPerSec = rate;
    }
    lastSampleBytes_[key] = doneSum;
    Q_EMIT rowsChanged();
}

void TransferCenter::finish(const PeerOperationKey& key, const TransferRow::State& state) {
    // Starts a new sampling interval, so a progress report within the next 0.1 s is dropped. The
    // baseline is erased below, so the next sample taken sets one without measuring a rate.
    lastEmit_[key] = now();
    TransferRow* listed = row(key);
    if (listed) {
        listed->state = state;
    } else {
        // An outcome without a row is still listed, in its final state (no trimming on this path).
        rows_.push_back(TransferRow{key, {}, 0, TransferRow::Direction::up, 0, 0, state, 0});
        listed = &rows_.back();
    }
    perFile_.erase(key);
    lastSampleBytes_.erase(key);
    smoothedRate_.erase(key);
    listed->bytesPerSec = 0;
    if (!state.isActive()) {
        // prune removes a finished row only when it has an end time. Finishing the same key again
        // starts its remaining display time afresh.
        doneTimestamps_[key] = now();
        schedulePrune();
    }
    Q_EMIT rowsChanged();
}

void TransferCenter::reportDragProgress(const DragSessionID& session, uint64_t part, const std::string& name,
                                        uint64_t done, uint64_t total) {
    const PeerOperationKey key = dragKey(session);
    if (!row(key))
        begin(key, name.empty() ? "Native drag" : name, 1, TransferRow::Direction::up, total);
    // The 0.1 s limit may drop this report; the completion check below works from the arguments
    // and does not depend on it.
    recordProgress(key, part, done, total);
    // Judged on this report's own part, not on the row's sums.
    if (total > 0 && done >= total)
        finish(key, TransferRow::State::done());
}

// Gives up the oldest finished row first, and the oldest active one only when no row is finished.
void TransferCenter::trimRows() {
    while (rows_.size() >= maxRows) {
        auto victim = std::find_if(rows_.begin(), rows_.end(),
                                   [](const TransferRow& r) { return !r.state.isActive(); });
        if (victim == rows_.end())
            victim = rows_.begin();
        // Copied because erasing the row invalidates the iterator, while the key is still needed
        // to clear the maps.
        const PeerOperationKey key = victim->id;
        rows_.erase(victim);
        forgetIfAbsent(key);
    }
}

void TransferCenter::forgetIfAbsent(const PeerOperationKey& key) {
    if (row(key))
        return;
    doneTimestamps_.erase(key);
    lastEmit_.erase(key);
    lastActivity_.erase(key);
    perFile_.erase(key);
    lastSampleBytes_.erase(key);
    smoothedRate_.erase(key);
}

void TransferCenter::schedulePrune() {
    if (pruneScheduled_)
        return;
    pruneScheduled_ = true;
    mainQueue_->asyncAfter(prunePassNanos, [weak = std::weak_ptr<TransferCenter*>(alive_)] {
        if (const auto center = weak.lock())
            (*center)->runPrunePass();
    });
}

void TransferCenter::runPrunePass() {
    // Cleared first, otherwise schedulePrune below would see a pass pending and return.
    pruneScheduled_ = false;
    // A row leaves at the first pass at least 5 s after its end. With passes at 5.5 s and 11 s, a
    // row that ended at 1 s is only 4.5 s old at the first and goes at the second.
    prune(now(), finishedRowSeconds);
    if (!rows_.empty())
        schedulePrune();
}

void TransferCenter::prune(double at, double olderThan) {
    // Runs before the removal, but a row it finishes gets the current time as its end and so stays
    // visible until a later pass.
    markStalled(at);
    const size_t before = rows_.size();
    std::erase_if(rows_, [&](const TransferRow& r) {
        if (r.state.isActive())
            return false;
        const auto ended = doneTimestamps_.find(r.id);
        return ended != doneTimestamps_.end() && at - ended->second >= olderThan;
    });
    // Needed even when no row was removed: recordProgress also stores entries for keys that have
    // no row.
    retainBookkeeping();
    if (rows_.size() != before)
        Q_EMIT rowsChanged();
}

void TransferCenter::markStalled(double at) {
    // Works on a copy, because finish emits rowsChanged inside the loop and a slot may change
    // rows_.
    const std::vector<TransferRow> listed = rows_;
    for (const TransferRow& r : listed) {
        if (!r.state.isActive())
            continue;
        const auto seen = lastActivity_.find(r.id);
        if (seen == lastActivity_.end() || at - seen->second < stallSeconds)
            continue;
        // A row with all its bytes counts as done even though no final report came. With an
        // unknown total (0) completion cannot be told, so the row fails.
        const bool complete = r.bytesTotal > 0 && r.bytesDone >= r.bytesTotal;
        finish(r.id, complete ? TransferRow::State::done() : TransferRow::State::failed("stalled"));
    }
}

// Any map keyed by transfer has to be cleared both here and in forgetIfAbsent, or its entries
// outlive their rows.
void TransferCenter::retainBookkeeping() {
    std::set<PeerOperationKey> keep;
    for (const TransferRow& r : rows_)
        keep.insert(r.id);
    const auto retain = [&](auto& map) {
        std::erase_if(map, [&](const auto& entry) { return !keep.contains(entry.first); });
    };
    retain(doneTimestamps_);
    retain(lastEmit_);
    retain(lastActivity_);
    retain(perFile_);
    retain(lastSampleBytes_);
    retain(smoothedRate_);
}

QVariantList TransferCenter::rowItems() const {
    return transferRowItems(rows_);
}

void TransferCenter::requestCancel(const QString& peerID, const QString& operationID) {
    bool ok = false;
    // Empty text, a sign of minus or a number above 64 bits fails to parse, and the request is
    // then ignored.
    const uint64_t operation = operationID.toULongLong(&ok);
    if (!ok || !onCancel_)
        return;
    // A copy: the handler may install another.
    const CancelHandler handler = onCancel_;
    // The row is left as it is; it changes once finish is called for the key.
    handler(PeerOperationKey{peerID.toStdString(), operation});
}

}  // namespace ferrovel
