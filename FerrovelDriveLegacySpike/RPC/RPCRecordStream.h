#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "FerrovelCore/Bytes.h"
#include "FerrovelCore/HeldBytes.h"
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
// header bytes: a record's size is refused at the header that would make it too long. Each record is
// assembled in a buffer of its own, which the record takes with it and which grows with the bytes that
// arrive (first initialRoomBytes, then doubling), never with what a header declares: a reader can read
// the rest of the fragment straight into that buffer (fragmentRoom), so the fragment's bytes are not
// copied on their way from the socket.
// A large record's buffer comes back to the stream when the last holder of the record lets it go (on
// any thread), and the next large fragment is read into it: a connection that receives large calls
// one after another reuses the same few buffers rather than faulting in fresh memory for each. What
// the stream keeps that way is bounded (keptBuffers buffers, and no more bytes than one record may
// have), and a kept buffer is memory the stream already held, so a declared length still commits
// nothing new.
class RPCRecordStream {
public:
    static constexpr int64_t defaultMaximumRecordBytes = 16'777'216;
    static constexpr int64_t defaultMaximumRecordsPerChunk = 4'096;
    static constexpr int64_t maximumFragmentBytes = 2'147'483'647;
    // A record's first room; a call of up to this size is assembled without a copy.
    static constexpr size_t initialRoomBytes = 262'144;
    // A fragment at least this long is read into a kept buffer when one is free; smaller records are
    // allocated as they come, which costs little at their size.
    static constexpr size_t keptBufferMinimumBytes = 65'536;
    static constexpr size_t keptBuffers = 16;

    // Limits clamped to at least 0 and at least 1.
    RPCRecordStream(int64_t maximumRecordBytes = defaultMaximumRecordBytes,
                    int64_t maximumRecordsPerChunk = defaultMaximumRecordsPerChunk);

    // The records the chunk completes, in order; throws (and poisons the stream) on a violation,
    // dropping whatever this chunk had completed.
    std::vector<HeldBytes> append(ByteView chunk);
    // Where the fragment being read goes on, inside its record's buffer: the caller may write up to its
    // size there and hand the count to fill. At most the fragment's rest, and less while the buffer is
    // still growing towards it; empty while a header is due (and once poisoned); valid until the next
    // call that changes the stream.
    std::span<uint8_t> fragmentRoom();
    // The same, first grown to hold `arrived` more bytes of the fragment (those the reader knows are
    // waiting in its socket), in one step rather than by doubling: the buffer still grows only with
    // bytes that have arrived, and a large call that is all there is read with no copy.
    std::span<uint8_t> fragmentRoom(size_t arrived);
    // The first count bytes of fragmentRoom() hold the stream's next bytes: the record they complete,
    // if any. A count beyond the room is refused with std::out_of_range.
    std::optional<HeldBytes> fill(size_t count);
    // The length of the fragment being read, or while a header is due of the one read last (0 before
    // the first): a reader sizes what it reads behind a fragment by it.
    int64_t currentFragmentBytes() const { return fragmentBytes_; }
    // The bytes of the fragment being read still to come; 0 while a header is due.
    int64_t fragmentBytesDue() const { return insideFragment_ ? fragmentRemaining_ : 0; }

    int64_t pendingByteCount() const { return static_cast<int64_t>(assembled_.size); }
    // Some record has begun: the connection picks its inactivity limit by this.
    bool hasPartialRecord() const {
        return insideFragment_ || !partialHeader_.empty() || assembled_.size > 0;
    }
    bool isPoisoned() const { return poisoned_; }

    // One record body as a single last fragment.
    static Bytes frame(ByteView body);

    // How many buffers the stream keeps for its next large records, and their bytes.
    size_t keptBufferCount() const;
    size_t keptBufferBytes() const;

private:
    struct BufferPool;
    // A record's bytes as they come; the buffer is not zero-filled, since every byte of it up to size
    // is written before it is read.
    struct Assembly {
        std::unique_ptr<uint8_t[]> data;
        size_t size = 0;
        size_t capacity = 0;
        // Moves what it holds into a buffer of at least `bytes`: a kept one (of `wanted` bytes when
        // there is one) when the size is large, else a new one. The buffer left behind goes back to
        // the pool.
        void reserve(size_t bytes, size_t wanted, BufferPool& pool);
        HeldBytes take(const std::shared_ptr<BufferPool>& pool);
    };
    [[noreturn]] void fail(RPCRecordStreamError error);
    // Makes room for `arriving` more bytes of the current fragment.
    void growRoom(size_t arriving);

    int64_t maximumRecordBytes_;
    int64_t maximumRecordsPerChunk_;
    Bytes partialHeader_;
    int64_t fragmentRemaining_ = 0;
    int64_t fragmentBytes_ = 0;
    bool fragmentIsLast_ = false;
    bool insideFragment_ = false;
    std::shared_ptr<BufferPool> pool_;
    Assembly assembled_;
    bool poisoned_ = false;
};

}  // namespace ferrovel
