#pragma once
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "FerrovelCore/Wire/PeerOperationKey.h"

namespace ferrovel {

// Collects the files of batches a peer dropped on this Mac's notch, one file at a time, until a batch
// is whole. The operation ID of a batch is its bulk batch ID. Main queue only.
class NotchReceiveBatchAccumulator {
public:
    // How many completed batches are remembered, so that a late repeat of one is ignored.
    static constexpr size_t completedMemory = 256;

    // The batch's files in index order when this one completes it; none otherwise. A file whose
    // count differs from the batch's drops the batch.
    std::optional<std::vector<std::filesystem::path>> record(const std::string& peer, uint64_t batchID,
                                                             uint32_t batchCount, uint32_t batchIndex,
                                                             const std::filesystem::path& url);
    void discard(const std::string& peer, uint64_t batchID);
    void discardAll(const std::string& peer);

    size_t pendingCount() const { return batches_.size(); }

private:
    struct Batch {
        uint32_t expected = 0;
        std::map<uint32_t, std::filesystem::path> urls;
    };
    void forgetCompleted(const PeerOperationKey& key);

    std::map<PeerOperationKey, Batch> batches_;
    std::set<PeerOperationKey> completed_;
    std::deque<PeerOperationKey> completedOrder_;
};

}  // namespace ferrovel
