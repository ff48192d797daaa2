#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "FerrovelCore/Bytes.h"
#include "FerrovelCore/Codec/DecodeError.h"

namespace ferrovel {

// What the record stream refuses; once it has thrown, the stream is poisoned for good.
class RPCRecordStreamError : public DecodeError {
public:
    enum class Kind : uint8_t {
        recordTooLarge,
        tooManyRecordsInOneChunk,
        recordTooLargeToFrame,
        streamPoisoned
    };

    static RPCRecordStreamError recordTooLarge(uint64_t declared, int64_t maximum);
    static RPCRecordStreamError tooManyRecordsInOneChunk(int64_t maximum);
    static RPCRecordStreamError recordTooLargeToFrame(int64_t byteCount, int64_t maximum);
    static RPCRecordStreamError streamPoisoned();

    Kind kind() const { return kind_; }
    // recordTooLarge: the size the record would reach; recordTooLargeToFrame: the reply's length.
    uint64_t count() const { return count_; }
    int64_t maximum() const { return maximum_; }
    const char* what() const noexcept override { return text_.c_str(); }
    bool operator==(const RPCRecordStreamError& o) const {
        return kind_ == o.kind_ && count_ == o.count_ && maximum_ == o.maximum_;
    }

private:
    RPCRecordStreamError(Kind kind, uint64_t count, int64_t maximum, std::string text)
        : kind_(kind), count_(count), maximum_(maximum), text_(std::move(text)) {}
    Kind kind_;
    uint64_t count_;
    int64_t maximum_;
    std::string text_;
};

// Cuts the byte stream of one RPC-over-TCP connection into records (record marking: fragments behind
// a 4-byte header whose top bit marks the last one). Memory stays within maximumRecordBytes plus three
// header bytes: a record's size is refused at the header that would make it too long.
class RPCRecordStream {
public:
    static constexpr int64_t defaultMaximumRecordBytes = 16'777'216;
    static constexpr int64_t defaultMaximumRecordsPerChunk = 4'096;
    static constexpr int64_t maximumFragmentBytes = 2'147'483'647;

    // Limits clamped to at least 0 and at least 1.
    RPCRecordStream(int64_t maximumRecordBytes = defaultMaximumRecordBytes,
                    int64_t maximumRecordsPerChunk = defaultMaximumRecordsPerChunk);

    // The records the chunk completes, in order; throws (and poisons the stream) on a violation,
    // dropping whatever this chunk had completed.
    std::vector<Bytes> append(ByteView chunk);
    int64_t pendingByteCount() const { return static_cast<int64_t>(assembled_.size()); }
    // Some record has begun: the connection picks its inactivity limit by this.
    bool hasPartialRecord() const {
        return insideFragment_ || !partialHeader_.empty() || !assembled_.empty();
    }
    bool isPoisoned() const { return poisoned_; }

    // One record body as a single last fragment.
    static Bytes frame(ByteView body);

private:
    [[noreturn]] void fail(RPCRecordStreamError error);

    int64_t maximumRecordBytes_;
    int64_t maximumRecordsPerChunk_;
    Bytes partialHeader_;
    int64_t fragmentRemaining_ = 0;
    bool fragmentIsLast_ = false;
    bool insideFragment_ = false;
    Bytes assembled_;
    bool poisoned_ = false;
};

}  // namespace ferrovel
