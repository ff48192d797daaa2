#include "FerrovelNet/Bulk/TransferSequencer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

namespace ferrovel {

// --- BulkReadHandle ---

std::optional<BulkReadHandle> BulkReadHandle::open(const std::filesystem::path& url) {
    // Non-blocking so that a path replaced by a FIFO cannot stall the queue in open(); the descriptor
    // is then refused unless it is a regular file.
    int fd = ::open(url.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    return BulkReadHandle(fd);
}

BulkReadHandle::BulkReadHandle(BulkReadHandle&& other) noexcept : fd_(other.fd_) {
    other.fd_ = -1;
}

BulkReadHandle& BulkReadHandle::operator=(BulkReadHandle&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

BulkReadHandle::~BulkReadHandle() {
    close();
}

std::optional<uint64_t> BulkReadHandle::seekToEnd() {
    off_t end = ::lseek(fd_, 0, SEEK_END);
    if (end < 0)
        return std::nullopt;
    return static_cast<uint64_t>(end);
}

bool BulkReadHandle::seek(uint64_t offset) {
    if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max()))
        return false;
    return ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset);
}

std::optional<Bytes> BulkReadHandle::read(size_t count) {
    Bytes bytes(count);
    for (;;) {
        ssize_t n = ::read(fd_, bytes.data(), count);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        bytes.resize(static_cast<size_t>(n));
        return bytes;
    }
}

void BulkReadHandle::close() {
    if (fd_ >= 0) {
        ::close(fd_);  // errors of close decide nothing here
        fd_ = -1;
    }
}

// --- TransferSequencer ---

TransferSequencer::TransferSequencer(Configuration c, std::function<void()> done)
    : items_(std::move(c.items)),
      batchCount_(static_cast<uint32_t>(items_.size())),
      origin_(c.origin),
      batchID_(c.batchID),
      pull_(c.pull),
      startOffset_(c.startOffset),
      nextTransferID_(std::move(c.nextTransferID)),
      declaredTotalBytes_(items_.size() == 1 ? c.declaredTotalBytes : std::nullopt),
      send_(std::move(c.send)),
      progress_(std::move(c.progress)),
      isCanceled_(std::move(c.isCanceled)),
      window_(std::move(c.window)),
      open_(c.openForReading ? std::move(c.openForReading) : Opener(&BulkReadHandle::open)),
      done_(std::move(done)) {}

void TransferSequencer::start(Configuration configuration, std::function<void()> done) {
    std::shared_ptr<TransferSequencer> sequencer(
        new TransferSequencer(std::move(configuration), std::move(done)));
    sequencer->resumeLoop(true);
}

// The trampoline: a step whose completion fires before the step returns hands its answer to the loop
// through the turn's cell instead of calling the next step from inside, so the stack stays flat
// however many records complete inside send. A completion that fires later, from a record
// completion that resumed a parked sequencer, enters the loop anew on that thread.
void TransferSequencer::resumeLoop(bool more) {
    struct Turn {
        bool returned = false;
        std::optional<bool> result;
    };
    auto self = shared_from_this();
    while (more) {
        auto turn = std::make_shared<Turn>();
        step([self, turn](bool value) {
            if (!turn->returned) {
                turn->result = value;
                return;
            }
            self->resumeLoop(value);
        });
        turn->returned = true;
        if (!turn->result)
            return;  // parked: a record completion takes it from here
        more = *turn->result;
    }
    if (auto done = std::move(done_)) {
        done_ = nullptr;
        done();
    }
}

void TransferSequencer::step(const StepCompletion& completion) {
    if (itemIndex_ >= items_.size())
        return completion(false);
    if (std::holds_alternative<NeedStart>(phase_))
        startItem(completion);
    else if (std::holds_alternative<Streaming>(phase_))
        streamChunk(completion);
    else
        advanceToNextItem(completion);
}

void TransferSequencer::abandon(const StepCompletion& completion) {
    phase_ = Draining{};  // drops (and so closes) a handle the phase held
    advanceToNextItem(completion);
}

void TransferSequencer::startItem(const StepCompletion& completion) {
    const BulkSendItem& item = items_[itemIndex_];
    currentTransferID_ = nextTransferID_();
    if (isCanceled_(currentTransferID_, batchID_))
        return abandon(completion);
    // The index must fit the start record's batchIndex.
    if (itemIndex_ > std::numeric_limits<uint32_t>::max())
        return abandon(completion);
    auto handle = open_(item.url);
    if (!handle)
        return abandon(completion);
    auto size = handle->seekToEnd();
    if (!size)
        return abandon(completion);
    (void)handle->seek(0);  // a failure shows as a short read later
    uint64_t total = *size;
    if (declaredTotalBytes_) {
        if (total < *declaredTotalBytes_)
            return abandon(completion);
        total = *declaredTotalBytes_;
    }
    const uint64_t offset = itemIndex_ == 0 ? startOffset_ : 0;
    if (offset > total || offset >= offsetLimit)
        return abandon(completion);
    if (offset != 0) {
        // A resumed item's end record must carry the digest of the whole file, and its first chunk
        // must begin at the offset: an item that cannot have both is abandoned, since the peer
        // would only reject it (and lose its partial file).
        if (!fullFileDigest_)
            fullFileDigest_ = wholeFileDigest(item.url, total);
        if (!fullFileDigest_ || !handle->seek(offset))
            return abandon(completion);
    }
    std::optional<platform::SHA256> hasher;
    if (!fullFileDigest_)
        hasher.emplace();
    phase_ = Streaming{std::move(*handle), offset / chunkSize, offset, std::move(hasher), total};
    reportedSent_ = 0;
    BulkStart start{currentTransferID_,
                    batchID_,
                    batchCount_,
                    static_cast<uint32_t>(itemIndex_),
                    item.relPath,
                    item.uti,
                    total,
                    origin_,
                    pull_ ? pull_->offerID : 0,
                    pull_ ? pull_->fileIndex : 0};
    emit(BulkRecord(std::move(start)), nullptr, completion);
}

std::optional<platform::SHA256Digest> TransferSequencer::wholeFileDigest(const std::filesystem::path& url,
                                                                         uint64_t total) {
    auto handle = open_(url);
    if (!handle)
        return std::nullopt;
    platform::SHA256 hasher;
    uint64_t hashed = 0;
    while (hashed < total) {
        auto bytes = handle->read(static_cast<size_t>(std::min<uint64_t>(chunkSize, total - hashed)));
        if (!bytes || bytes->empty())
            return std::nullopt;
        hasher.update(*bytes);
        hashed += bytes->size();
    }
    return hasher.finalize();
}

void TransferSequencer::streamChunk(const StepCompletion& completion) {
    auto& streaming = std::get<Streaming>(phase_);
    if (isCanceled_(currentTransferID_, batchID_))
        return abandon(completion);
    if (streaming.sent == streaming.total)
        return endOfFile(streaming, completion);
    if (streaming.seq > maxChunkSeq)
        return abandon(completion);
    auto bytes =
        streaming.handle.read(static_cast<size_t>(std::min(chunkSize, streaming.total - streaming.sent)));
    if (!bytes)
        return abandon(completion);
    if (bytes->empty())
        return endOfFile(streaming, completion);
    // The phase moves on before the record is handed over: a completion inside send finds it ready.
    if (streaming.hasher)
        streaming.hasher->update(*bytes);
    const uint32_t seq = static_cast<uint32_t>(streaming.seq);
    streaming.seq += 1;
    streaming.sent += bytes->size();
    const uint64_t transferID = currentTransferID_;
    const uint64_t sent = streaming.sent;
    const uint64_t total = streaming.total;
    auto self = shared_from_this();
    emit(
        BulkRecord(BulkChunk{transferID, seq, std::move(*bytes)}),
        [self, transferID, sent, total] { self->reportProgress(transferID, sent, total); }, completion);
}

void TransferSequencer::endOfFile(Streaming& streaming, const StepCompletion& completion) {
    streaming.handle.close();
    if (streaming.sent != streaming.total)
        return abandon(completion);  // the file shrank after it was measured
    platform::SHA256Digest digest = fullFileDigest_ ? *fullFileDigest_ : streaming.hasher->finalize();
    phase_ = Draining{};
    emit(BulkRecord(BulkEnd{currentTransferID_, Bytes(digest.begin(), digest.end())}), nullptr, completion);
}

void TransferSequencer::advanceToNextItem(const StepCompletion& completion) {
    if (outstanding_ > 0)
        return park(ParkCondition::drained, completion);
    itemIndex_ += 1;
    phase_ = NeedStart{};
    reportedSent_ = 0;
    fullFileDigest_.reset();
    completion(true);
}

void TransferSequencer::emit(BulkRecord record, std::function<void()> afterSend,
                             const StepCompletion& completion) {
    outstanding_ += 1;
    auto self = shared_from_this();
    send_(std::move(record), [self, afterSend = std::move(afterSend)] { self->noteRecordSent(afterSend); });
    if (windowIsFull())
        park(ParkCondition::windowRoom, completion);
    else
        completion(true);
}

bool TransferSequencer::windowIsFull() {
    const int64_t window = window_();
    return outstanding_ >= (window < 1 ? 1 : window);
}

void TransferSequencer::noteRecordSent(const std::function<void()>& afterSend) {
    outstanding_ -= 1;
    if (afterSend)
        afterSend();
    resumeIfParked();
}

void TransferSequencer::resumeIfParked() {
    if (!parkedCompletion_)
        return;
    if (parkCondition_ == ParkCondition::drained ? outstanding_ != 0 : windowIsFull())
        return;
    StepCompletion resume = std::move(parkedCompletion_);
    parkedCompletion_ = nullptr;
    resume(true);
}

void TransferSequencer::park(ParkCondition condition, StepCompletion resume) {
    parkCondition_ = condition;
    parkedCompletion_ = std::move(resume);
}

void TransferSequencer::reportProgress(uint64_t transferID, uint64_t sent, uint64_t total) {
    if (sent <= reportedSent_)
        return;
    reportedSent_ = sent;
    if (progress_)
        progress_(transferID, batchID_, sent, total);
}

}  // namespace ferrovel
