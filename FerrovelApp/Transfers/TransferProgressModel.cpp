/*
 * Tracks pulls from start to finish as a plain list, with the last sample and the smoothed rate
 * held in maps under the same id. update feeds both the row and the maps, while start and finish
 * clear the map entries so that no measurement carries over. Each change to the list is enclosed
 * by aboutToChange and activeChanged, and calls that change nothing emit neither. Cancel requests
 * from the view arrive with a row key, which cancelPullRow turns back into an id for cancel.
 */
#include "FerrovelApp/Transfers/TransferProgressModel.h"

#include <algorithm>

#include "FerrovelApp/Transfers/TransferRowTexts.h"

namespace ferrovel {

namespace {
// Weight of the rate held so far against a new measurement.
constexpr double rateMemory = 0.65;
}  // namespace

TransferProgressModel::TransferProgressModel(std::shared_ptr<platform::Clock> clock, QObject* parent)
    : QObject(parent), clock_(std::move(clock)) {}

double TransferProgressModel::now() const {
    return static_cast<double>(clock_->uptimeNanos()) / 1e9;
}

PullTransferRow* TransferProgressModel::row(const std::string& id) {
    const auto found =
        std::find_if(active_.begin(), active_.end(), [&](const PullTransferRow& r) { return r.id == id; });
    return found == active_.end() ? nullptr : &*found;
}

void TransferProgressModel::forget(const std::string& id) {
    lastSample_.erase(id);
    smoothedRate_.erase(id);
}

void TransferProgressModel::start(const std::string& id, const std::string& name, uint64_t total) {
    // Without this, a restarted pull could have its first report dropped as too soon, or get a
    // rate that spans the pause.
    forget(id);
    Q_EMIT aboutToChange();
    if (PullTransferRow* existing = row(id)) {
        existing->name = name;
        existing->total = total;
        existing->state = PullTransferRow::State::active;
        existing->bytesPerSec = 0;
    } else {
        active_.push_back(PullTransferRow{id, name, 0, total, PullTransferRow::State::active, 0});
    }
    Q_EMIT activeChanged();
}

void TransferProgressModel::update(const std::string& id, uint64_t received) {
    PullTransferRow* listed = row(id);
    if (!listed || received <= listed->received)
        return;
    const double t = now();
    // The first report after a start finds no sample, so it is taken at once and only sets the
    // baseline; the rate appears with the second one.
    const auto last = lastSample_.find(id);
    if (last != lastSample_.end() && t - last->second.at < sampleIntervalSeconds)
        return;
    Q_EMIT aboutToChange();
    listed->received = received;
    if (last != lastSample_.end() && last->second.bytes <= received && last->second.at < t) {
        // From 1000 to 2000 bytes in 0.2 s is 5000 bytes a second, blended 35 to 65 with the rate
        // held so far.
        const double instant = static_cast<double>(received - last->second.bytes) / (t - last->second.at);
        const auto held = smoothedRate_.find(id);
        const double old = held == smoothedRate_.end() ? instant : held->second;
        const double rate = rateMemory * old + (1 - rateMemory) * instant;
        smoothedRate_[id] = rate;
        listed->bytesPerSec = rate;
    }
    lastSample_[id] = Sample{t, received};
    Q_EMIT activeChanged();
}

void TransferProgressModel::cancel(const std::string& id) {
    if (canceller_)
        canceller_(id);
    // Goes through even without a canceller. If the canceller already finished this pull, the row
    // is gone and finish emits nothing.
    finish(id);
}

void TransferProgressModel::finish(const std::string& id) {
    forget(id);
    if (!row(id))
        return;
    Q_EMIT aboutToChange();
    std::erase_if(active_, [&](const PullTransferRow& r) { return r.id == id; });
    Q_EMIT activeChanged();
}

QVariantList TransferProgressModel::rowItems() const {
    return transferRowItems(pullRows(active_));
}

void TransferProgressModel::cancelRow(const QString& peerID, const QString& operationID) {
    bool ok = false;
    // The number must parse but is not used further: cancelPullRow finds the pull by the peer ID
    // text alone.
    const uint64_t operation = operationID.toULongLong(&ok);
    if (ok)
        cancelPullRow(*this, PeerOperationKey{peerID.toStdString(), operation});
}

}  // namespace ferrovel
