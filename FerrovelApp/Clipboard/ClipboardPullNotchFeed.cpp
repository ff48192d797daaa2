/*
 * Keeps one row per large pull and hands the callback the whole list, in the order the pulls
 * began. begin and finish clear lastEmit_, so the next progress update after either one is shown
 * without waiting out the interval.
 */
#include "FerrovelApp/Clipboard/ClipboardPullNotchFeed.h"

#include <algorithm>

namespace ferrovel {

void ClipboardPullNotchFeed::begin(const std::string& rowID, const std::string& name, uint64_t totalBytes) {
    if (totalBytes <= largeFileThresholdBytes)
        return;
    // A pull begun again keeps its place in the list, while its row restarts at 0 bytes.
    if (!rows_.count(rowID))
        order_.push_back(rowID);
    rows_[rowID] = CrossedDropProgress{rowID, name, 0, totalBytes, DropTransferState::streaming};
    lastEmit_.reset();
    emit();
}

void ClipboardPullNotchFeed::updateProgress(const std::string& rowID, uint64_t bytes) {
    auto it = rows_.find(rowID);
    if (it == rows_.end() || bytes <= it->second.done)
        return;
    it->second.done = std::min(bytes, it->second.total);
    it->second.state = DropTransferState::streaming;
    const double now = now_();
    // A throttled update is already stored in the row, so the next emission carries it.
    if (lastEmit_ && now - *lastEmit_ < progressIntervalSeconds)
        return;
    lastEmit_ = now;
    emit();
}

void ClipboardPullNotchFeed::finish(const std::string& rowID, DropTransferState state) {
    auto it = rows_.find(rowID);
    if (it == rows_.end())
        return;
    it->second.state = state;
    if (state == DropTransferState::complete)
        it->second.done = it->second.total;
    lastEmit_.reset();
    emit();
    rows_.erase(rowID);
    order_.erase(std::remove(order_.begin(), order_.end(), rowID), order_.end());
}

void ClipboardPullNotchFeed::emit() {
    std::vector<CrossedDropProgress> list;
    for (const auto& id : order_)
        if (auto it = rows_.find(id); it != rows_.end())
            list.push_back(it->second);
    if (list.empty() || !onRows_)
        return;
    // Calls a copy, so a callback that replaces onRows_ does not destroy the function being run.
    auto onRows = onRows_;
    onRows(list);
}

}  // namespace ferrovel
