#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QObject>
#include <QString>
#include <QVariantList>

#include "platform/Foundation/Clock.h"

namespace ferrovel {

// One file this Mac is pulling from a peer because an application pasted it here.
struct PullTransferRow {
    enum class State : uint8_t { active, done, failed };
    std::string id;  // chosen by the caller
    std::string name;
    uint64_t received = 0;  // never goes down while the row is listed
    uint64_t total = 0;     // 0 when the size is not declared
    State state = State::active;
    double bytesPerSec = 0;  // smoothed; 0 until measured
    bool operator==(const PullTransferRow&) const = default;
};

// The pulls in progress, in the order they started; a row leaves as soon as its pull ends. Progress
// is taken at most once per 0.1 s per pull, which bounds what the panel redraws. GUI thread only.
class TransferProgressModel final : public QObject {
    Q_OBJECT
    // The pulls as the panel's rows view draws them (see pullRows and transferRowItem).
    Q_PROPERTY(QVariantList rowItems READ rowItems NOTIFY activeChanged)

public:
    static constexpr double sampleIntervalSeconds = 0.1;

    explicit TransferProgressModel(std::shared_ptr<platform::Clock> clock, QObject* parent = nullptr);

    const std::vector<PullTransferRow>& active() const { return active_; }
    // Asks the clipboard side to abandon that pull; run by cancel().
    void setCanceller(std::function<void(const std::string& id)> canceller) {
        canceller_ = std::move(canceller);
    }

    // Lists the pull, or restarts the listed row (its bytes kept, its rate measured afresh).
    void start(const std::string& id, const std::string& name, uint64_t total);
    // Raises the bytes received and the smoothed rate; counts that do not go up, and samples under
    // 0.1 s after the last one taken, are dropped whole.
    void update(const std::string& id, uint64_t received);
    // Runs the canceller, then drops the row.
    void cancel(const std::string& id);
    // The pull failed or timed out / the file arrived: the row goes.
    void finish(const std::string& id);
    void complete(const std::string& id) { finish(id); }

    QVariantList rowItems() const;
    // The rows view's cancel control, with a row's key (see cancelPullRow).
    Q_INVOKABLE void cancelRow(const QString& peerID, const QString& operationID);

Q_SIGNALS:
    // Before `active` changes, and after.
    void aboutToChange();
    void activeChanged();

private:
    struct Sample {
        double at = 0;
        uint64_t bytes = 0;
    };
    double now() const;
    void forget(const std::string& id);
    PullTransferRow* row(const std::string& id);

    std::shared_ptr<platform::Clock> clock_;
    std::vector<PullTransferRow> active_;
    std::function<void(const std::string&)> canceller_;
    std::map<std::string, Sample> lastSample_;
    std::map<std::string, double> smoothedRate_;
};

}  // namespace ferrovel
