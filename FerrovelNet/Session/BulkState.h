#pragma once
// The bulk and drive side channels of one link and the outbound batches on the bulk channel. The
// session's lock guards it.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "FerrovelNet/Session/SideChannelState.h"

namespace ferrovel {

struct BulkRecord;
struct DriveMessage;
template <typename Traits>
class RecordStreamChannel;
template <typename Record>
struct BulkChannelTraits;
template <typename Record>
struct DriveChannelTraits;
using BulkChannel = RecordStreamChannel<BulkChannelTraits<BulkRecord>>;
using DriveChannel = RecordStreamChannel<DriveChannelTraits<DriveMessage>>;

struct BulkState {
    // A clipboard file this Mac asked the peer for and has not received yet. `askedOnEpoch`: the bulk
    // channel (by its epoch) the peer already had when it was last asked; 0 when it was asked with no
    // channel the peer was known to share. Two entries are the same pull whatever they were asked on.
    struct PendingClipboardPull {
        uint64_t offerID = 0;
        uint32_t fileIndex = 0;
        uint64_t askedOnEpoch = 0;
        bool operator==(const PendingClipboardPull& other) const {
            return offerID == other.offerID && fileIndex == other.fileIndex;
        }
    };
    // The clipboard file pull of the peer that one outbound batch serves.
    struct OutboundClipboardPullKey {
        uint64_t offerID = 0;
        uint32_t fileIndex = 0;
        bool operator==(const OutboundClipboardPullKey&) const = default;
        auto operator<=>(const OutboundClipboardPullKey&) const = default;
    };
    using RedialDecision = SideChannelRedial;
    // What losing the bulk channel decided under the lock: the side channel's share, and the batches
    // that ran on it.
    struct BulkLoss : SideChannelLoss {
        std::vector<uint64_t> detachedBatchIDs;
    };
    using DriveLoss = SideChannelLoss;
    // What a link reset took out of the session, to be cancelled and failed after the lock.
    struct BulkLinkReset : SideChannelState<BulkChannel>::Taken {
        std::vector<uint64_t> batchIDs;
    };
    using DriveLinkReset = SideChannelState<DriveChannel>::Taken;
    // Why a batch could not be registered.
    enum class BatchRefusal : uint8_t { notReady, peerLacksNativeDrag, duplicatePull, channelReplaced };

    static constexpr uint64_t sideBitValue = uint64_t{1} << 63;
    static constexpr uint64_t lowBitsMask = sideBitValue - 1;
    static constexpr uint64_t canceledIDGraceNanos = 10'000'000'000;
    // At most this many canceled IDs are remembered; the oldest go first.
    static constexpr size_t maxCanceledBulkIDs = 4096;

    // Bulk channel.
    SideChannelState<BulkChannel> bulk;
    uint64_t lastBulkActivityNanos = 0;
    std::vector<PendingClipboardPull> pendingClipboardPulls;
    // Counts installed bulk channels; the current one carries the latest value.
    uint64_t bulkChannelEpoch = 0;
    // The current channel is one this Mac dialed and the peer has not yet said it adopted it (its
    // resume signal), nor has the dial's resume delay passed: a pull asked for now waits for that
    // resume, since the peer may still serve it on the channel it had before.
    bool bulkAwaitingPeerResume = false;

    // Outbound batches. Batch and transfer IDs share the counter.
    uint64_t bulkIDCounter = 0;
    std::set<uint64_t> canceledBulkIDs;
    std::set<uint64_t> inFlightBulkBatchIDs;
    std::map<uint64_t, std::shared_ptr<BulkChannel>> outboundBulkChannelsByBatchID;
    std::map<uint64_t, uint64_t> outboundBulkLastProgressNanosByBatchID;
    std::map<OutboundClipboardPullKey, uint64_t> outboundClipboardPullBatchIDs;
    std::map<uint64_t, uint64_t> canceledBulkIDsFirstSeenNanos;
    std::optional<uint64_t> lastClipboardBatchID;

    // Drive channel.
    SideChannelState<DriveChannel> drive;
    // The batch ended on its own: sent, or canceled when its ID was canceled; none when it was no
    // longer registered (detached or reset meanwhile).
    enum class BatchEnd : uint8_t { sent, canceled };

    // Batch bookkeeping.
    std::optional<BatchRefusal> registerOutboundBatch(uint64_t batchID, const BulkChannel* expectedChannel,
                                                      const std::optional<OutboundClipboardPullKey>& pull,
                                                      uint64_t nowNanos);
    std::optional<BatchEnd> finishOutboundBatch(uint64_t batchID, uint64_t nowNanos);
    // Detaches every batch that runs on this very channel; they count as canceled from now on.
    std::vector<uint64_t> batchIDs(const BulkChannel* channel, uint64_t nowNanos);
    std::vector<uint64_t> takeAllOutboundBatches(uint64_t nowNanos);
    void pruneCanceledBulkIDs(uint64_t nowNanos);
    // Whether a batch's sender must stop for this transfer.
    bool isBulkSendCanceled(uint64_t transferID, uint64_t batchID) const;
    void noteBatchProgress(uint64_t batchID, uint64_t nowNanos);
    // Marks an ID canceled by this Mac and prunes.
    void cancelBulkID(uint64_t id, uint64_t nowNanos);
    // The first batch (in ID order) without progress for the stall time, and its channel.
    std::shared_ptr<BulkChannel> stalledBulkChannel(uint64_t nowNanos, uint64_t stallNanos) const;
};

}  // namespace ferrovel
