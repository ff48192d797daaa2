/*
 * Gathers files by peer and batch ID until each index of a batch has a path, then hands the whole
 * list over once. Finished batches move to a bounded memory, a set for lookup and a queue for age
 * that must hold the same keys, and repeats of them are ignored.
 */
#include "FerrovelApp/Clipboard/NotchReceiveBatchAccumulator.h"

#include <algorithm>

namespace ferrovel {

std::optional<std::vector<std::filesystem::path>> NotchReceiveBatchAccumulator::record(
    const std::string& peer, uint64_t batchID, uint32_t batchCount, uint32_t batchIndex,
    const std::filesystem::path& url) {
    const PeerOperationKey key{peer, batchID};
    if (batchCount == 0 || batchIndex >= batchCount || completed_.contains(key))
        return std::nullopt;
    // With 3 files expected, one that claims 4 drops the batch and is not kept itself; the next
    // file starts afresh.
    if (auto found = batches_.find(key); found != batches_.end() && found->second.expected != batchCount) {
        batches_.erase(found);
        return std::nullopt;
    }
    Batch& batch = batches_[key];
    batch.expected = batchCount;
    // A repeated index replaces its path and is not counted twice.
    batch.urls[batchIndex] = url;
    if (batch.urls.size() < batchCount)
        return std::nullopt;
    std::vector<std::filesystem::path> urls;
    // The map is ordered by index, so arrivals 2, 0, 1 come out as 0, 1, 2.
    for (auto& [index, path] : batch.urls)
        urls.push_back(std::move(path));
    batches_.erase(key);
    if (completedOrder_.size() >= completedMemory) {
        completed_.erase(completedOrder_.front());
        completedOrder_.pop_front();
    }
    completed_.insert(key);
    completedOrder_.push_back(key);
    return urls;
}

void NotchReceiveBatchAccumulator::forgetCompleted(const PeerOperationKey& key) {
    completed_.erase(key);
    std::erase(completedOrder_, key);
}

void NotchReceiveBatchAccumulator::discard(const std::string& peer, uint64_t batchID) {
    const PeerOperationKey key{peer, batchID};
    batches_.erase(key);
    // Lets the same batch ID be collected again.
    forgetCompleted(key);
}

void NotchReceiveBatchAccumulator::discardAll(const std::string& peer) {
    std::erase_if(batches_, [&](const auto& entry) { return entry.first.peerID == peer; });
    std::erase_if(completed_, [&](const PeerOperationKey& key) { return key.peerID == peer; });
    std::erase_if(completedOrder_, [&](const PeerOperationKey& key) { return key.peerID == peer; });
}

}  // namespace ferrovel
