#pragma once
#include <QObject>
#include <QString>
#include <QVariantList>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "FerrovelApp/Transfers/TransferRow.h"
#include "FerrovelCore/Drag/DragSessionID.h"
#include "platform/Dispatch/DispatchQueue.h"
#include "platform/Foundation/Clock.h"

namespace ferrovel {

// The one list of file transfers the panel shows: bulk sends, bulk receives and the payloads of
// drags that crossed to another Mac. Keeps per-file byte counts, takes at most one progress sample
// per transfer every 0.1 s, smooths the rate, finishes transfers that stopped moving, holds at most
// 24 rows and drops finished rows a few seconds after they end. It never talks to the network and
// never cancels anything itself: the cancel control only reaches the installed handler.
// GUI thread only (its prune pass runs on the main queue).
class TransferCenter final : public QObject {
    Q_OBJECT
    // The rows as the rows view draws them (see transferRowItem).
    Q_PROPERTY(QVariantList rowItems READ rowItems NOTIFY rowsChanged)

public:
    using CancelHandler = std::function<void(const PeerOperationKey&)>;

    static constexpr double sampleIntervalSeconds = 0.1;
    static constexpr size_t maxRows = 24;
    static constexpr uint64_t prunePassNanos = 5'500'000'000;
    static constexpr double finishedRowSeconds = 5.0;
    static constexpr double stallSeconds = 120.0;

    TransferCenter(std::shared_ptr<platform::DispatchQueue> mainQueue, std::shared_ptr<platform::Clock> clock,
                   QObject* parent = nullptr);
    ~TransferCenter() override;
    TransferCenter(const TransferCenter&) = delete;
    TransferCenter& operator=(const TransferCenter&) = delete;

    // Oldest first.
    const std::vector<TransferRow>& rows() const { return rows_; }
    // Installed by the app model; called by the panel, never by the center.
    const CancelHandler& onCancel() const { return onCancel_; }
    void setOnCancel(CancelHandler handler) { onCancel_ = std::move(handler); }

    // Lists an active row unless one has the key (then nothing changes at all).
    void begin(const PeerOperationKey& key, const std::string& name, int64_t fileCount,
               TransferRow::Direction direction, uint64_t bytesTotal);
    // One file's counts; applied at most once per 0.1 s per key, dropped whole otherwise.
    void recordProgress(const PeerOperationKey& key, uint64_t file, uint64_t done, uint64_t total);
    // The final (or again active) state; lists the outcome as a new row when none has the key.
    void finish(const PeerOperationKey& key, const TransferRow::State& state);
    // A crossed drag's payload: listed under the drag's key, finished when a part completes.
    void reportDragProgress(const DragSessionID& session, uint64_t part, const std::string& name,
                            uint64_t done, uint64_t total);
    // "drag-<high>-<low>" with operation 0.
    static PeerOperationKey dragKey(const DragSessionID& session);
    // The drag whose key this is; none for any other key.
    static std::optional<DragSessionID> dragSession(const PeerOperationKey& key);

    bool pruneScheduled() const { return pruneScheduled_; }

    QVariantList rowItems() const;
    // The rows view's cancel control: the handler with the row's key, when one is installed. The
    // operation number comes as decimal text (QML numbers cannot hold every 64-bit value).
    Q_INVOKABLE void requestCancel(const QString& peerID, const QString& operationID);

Q_SIGNALS:
    void rowsChanged();

private:
    TransferRow* row(const PeerOperationKey& key);
    double now() const;
    void trimRows();
    void forgetIfAbsent(const PeerOperationKey& key);
    void schedulePrune();
    void runPrunePass();
    void prune(double at, double olderThan);
    void markStalled(double at);
    void retainBookkeeping();

    std::shared_ptr<platform::DispatchQueue> mainQueue_;
    std::shared_ptr<platform::Clock> clock_;
    std::vector<TransferRow> rows_;
    CancelHandler onCancel_;
    std::unordered_map<PeerOperationKey, double> lastEmit_;
    std::unordered_map<PeerOperationKey, double> lastActivity_;
    std::unordered_map<PeerOperationKey, double> doneTimestamps_;
    std::unordered_map<PeerOperationKey, std::map<uint64_t, std::pair<uint64_t, uint64_t>>> perFile_;
    std::unordered_map<PeerOperationKey, uint64_t> lastSampleBytes_;
    std::unordered_map<PeerOperationKey, double> smoothedRate_;
    bool pruneScheduled_ = false;
    // The pending prune pass holds this weakly: a center that is gone is never touched.
    std::shared_ptr<TransferCenter*> alive_;
};

}  // namespace ferrovel
