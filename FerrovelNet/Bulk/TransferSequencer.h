#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "FerrovelCore/Bulk/BulkRecord.h"
#include "FerrovelNet/Bulk/BulkSendItem.h"
#include "platform/CryptoKit/Crypto.h"

namespace ferrovel {

// The clipboard offer and file a batch answers.
struct BulkPull {
    uint64_t offerID = 0;
    uint32_t fileIndex = 0;
    bool operator==(const BulkPull&) const = default;
};

// An open read-only file of a batch; closed when dropped.
class BulkReadHandle {
public:
    // Opens a regular file for reading without following a link; anything else is none.
    static std::optional<BulkReadHandle> open(const std::filesystem::path& url);
    BulkReadHandle(BulkReadHandle&& other) noexcept;
    BulkReadHandle& operator=(BulkReadHandle&& other) noexcept;
    BulkReadHandle(const BulkReadHandle&) = delete;
    BulkReadHandle& operator=(const BulkReadHandle&) = delete;
    ~BulkReadHandle();

    std::optional<uint64_t> seekToEnd();
    bool seek(uint64_t offset);
    // Up to count bytes from the current position (empty at the end); none on a read error.
    std::optional<Bytes> read(size_t count);
    void close();

private:
    explicit BulkReadHandle(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// The record pump of one bulk batch: per item a start record, chunks of at most 262,144 bytes and an
// end record with the SHA-256 of the whole file, with at most window() records waiting for their send
// completion. It has no thread, queue or lock: it advances inside the call that starts it and inside
// the completions of its records, which the caller must run one at a time. Only the closures it hands
// out hold it, so it lives until done() has run and the last pending completion is gone.
class TransferSequencer : public std::enable_shared_from_this<TransferSequencer> {
public:
    static constexpr uint64_t chunkSize = 262'144;
    // The highest sequence number a chunk may carry (the one after it must still fit 32 bits).
    static constexpr uint64_t maxChunkSeq = 4'294'967'294;
    // A resume offset must stay below this, so its first sequence number fits.
    static constexpr uint64_t offsetLimit = uint64_t{1} << 50;

    using Send = std::function<void(BulkRecord record, std::function<void()> completion)>;
    using Progress =
        std::function<void(uint64_t transferID, uint64_t batchID, uint64_t sent, uint64_t total)>;
    using IsCanceled = std::function<bool(uint64_t transferID, uint64_t batchID)>;
    // Opens an item's file for reading (BulkReadHandle::open when empty); tests give one that fails
    // or substitutes a file at a chosen call.
    using Opener = std::function<std::optional<BulkReadHandle>(const std::filesystem::path& url)>;

    struct Configuration {
        std::vector<BulkSendItem> items;
        BulkOrigin origin = BulkOrigin::clipboard;
        uint64_t batchID = 0;
        std::optional<BulkPull> pull;
        uint64_t startOffset = 0;
        std::function<uint64_t()> nextTransferID;
        std::optional<uint64_t> declaredTotalBytes;  // honoured only for a batch of one item
        std::function<int64_t()> window;
        Send send;
        Progress progress;
        IsCanceled isCanceled;
        Opener openForReading;
    };

    // Builds the sequencer and drives it until a step has to wait for a record completion (or the
    // batch is over); done runs exactly once, possibly before this returns.
    static void start(Configuration configuration, std::function<void()> done);

private:
    struct Streaming {
        BulkReadHandle handle;
        uint64_t seq = 0;
        uint64_t sent = 0;
        // None for a resumed item, whose end record carries the whole file's digest instead.
        std::optional<platform::SHA256> hasher;
        uint64_t total = 0;
    };
    struct NeedStart {};
    struct Draining {};
    using Phase = std::variant<NeedStart, Streaming, Draining>;
    enum class ParkCondition { windowRoom, drained };
    using StepCompletion = std::function<void(bool more)>;

    TransferSequencer(Configuration configuration, std::function<void()> done);

    void resumeLoop(bool more);
    void step(const StepCompletion& completion);
    void startItem(const StepCompletion& completion);
    void streamChunk(const StepCompletion& completion);
    void endOfFile(Streaming& streaming, const StepCompletion& completion);
    void abandon(const StepCompletion& completion);
    void advanceToNextItem(const StepCompletion& completion);
    void emit(BulkRecord record, std::function<void()> afterSend, const StepCompletion& completion);
    void noteRecordSent(const std::function<void()>& afterSend);
    void resumeIfParked();
    void park(ParkCondition condition, StepCompletion resume);
    void reportProgress(uint64_t transferID, uint64_t sent, uint64_t total);
    bool windowIsFull();
    std::optional<platform::SHA256Digest> wholeFileDigest(const std::filesystem::path& url, uint64_t total);

    const std::vector<BulkSendItem> items_;
    const uint32_t batchCount_;
    const BulkOrigin origin_;
    const uint64_t batchID_;
    const std::optional<BulkPull> pull_;
    const uint64_t startOffset_;
    const std::function<uint64_t()> nextTransferID_;
    const std::optional<uint64_t> declaredTotalBytes_;
    const Send send_;
    const Progress progress_;
    const IsCanceled isCanceled_;
    const std::function<int64_t()> window_;
    const Opener open_;
    std::function<void()> done_;

    size_t itemIndex_ = 0;
    Phase phase_ = NeedStart{};
    uint64_t currentTransferID_ = 0;
    std::optional<platform::SHA256Digest> fullFileDigest_;
    int64_t outstanding_ = 0;
    StepCompletion parkedCompletion_;
    ParkCondition parkCondition_ = ParkCondition::windowRoom;
    uint64_t reportedSent_ = 0;
};

}  // namespace ferrovel
