#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelApp/Transfers/CrossedDropProgress.h"

namespace ferrovel {

// Turns the progress of large clipboard pulls into notch panel rows. Small pulls get no row; the
// start and the end of a pull show at once, progress at most every 0.1 s. An empty list is never
// handed on. Main queue only.
class ClipboardPullNotchFeed {
public:
    using OnRows = std::function<void(const std::vector<CrossedDropProgress>&)>;

    // Pulls up to this size get no row.
    static constexpr uint64_t largeFileThresholdBytes = 8'388'608;
    static constexpr double progressIntervalSeconds = 0.1;

    // now: monotonic seconds.
    explicit ClipboardPullNotchFeed(std::function<double()> now) : now_(std::move(now)) {}

    void setOnRows(OnRows onRows) { onRows_ = std::move(onRows); }

    void begin(const std::string& rowID, const std::string& name, uint64_t totalBytes);
    void updateProgress(const std::string& rowID, uint64_t bytes);
    // Shows the final state once, then drops the row.
    void finish(const std::string& rowID, DropTransferState state);

private:
    void emit();

    OnRows onRows_;
    std::map<std::string, CrossedDropProgress> rows_;
    std::vector<std::string> order_;
    std::function<double()> now_;
    std::optional<double> lastEmit_;
};

}  // namespace ferrovel
