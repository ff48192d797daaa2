/*
 * Splits a connection's bytes into RPC records and puts the framing word before outgoing bodies.
 * Input has two routes over the same state: append takes chunks of whatever size, headers
 * included, while fragmentRoom and fill let a reader write fragment bytes straight into the
 * record's buffer. Headers must go through append, since fill accepts bytes only inside a
 * fragment. Both routes finish in Assembly::take, which hands the buffer to the record; the
 * deleter of a large one later offers it back to the pool. Only the pool is locked, so calls on
 * one stream must not overlap.
 */
#include "FerrovelDriveLegacySpike/RPC/RPCRecordStream.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "FerrovelCore/Codec/BigEndian.h"
#include "FerrovelCore/Codec/BinaryWriter.h"

namespace ferrovel {

RPCRecordStreamError RPCRecordStreamError::recordTooLarge(uint64_t declared, int64_t maximum) {
    return {Kind::recordTooLarge, declared, maximum,
            "RPC record of " + std::to_string(declared) + " bytes exceeds " + std::to_string(maximum)};
}
RPCRecordStreamError RPCRecordStreamError::tooManyRecordsInOneChunk(int64_t maximum) {
    return {Kind::tooManyRecordsInOneChunk, 0, maximum,
            "more than " + std::to_string(maximum) + " RPC records in one read"};
}
RPCRecordStreamError RPCRecordStreamError::recordTooLargeToFrame(int64_t byteCount, int64_t maximum) {
    return {Kind::recordTooLargeToFrame, static_cast<uint64_t>(byteCount), maximum,
            "RPC reply of " + std::to_string(byteCount) + " bytes exceeds one fragment"};
}
RPCRecordStreamError RPCRecordStreamError::streamPoisoned() {
    return {Kind::streamPoisoned, 0, 0, "RPC record stream already failed"};
}

// The buffers of large records that have been let go, for the next large records to be read into.
// Shared with the deleters of the records handed out, which may run on any thread.
struct RPCRecordStream::BufferPool {
    struct Kept {
        std::unique_ptr<uint8_t[]> data;
        size_t capacity = 0;
    };
    explicit BufferPool(size_t maximumBytes) : maximumBytes(maximumBytes) {}

    // The smallest kept buffer of at least `wanted` bytes, else the smallest of at least `needed`;
    // never one over twice what is wanted, so a record held long (a store may keep a call's bytes)
    // holds at most about twice its size.
    std::optional<Kept> take(size_t needed, size_t wanted) {
        // With 100,000 needed and 300,000 wanted the ceiling is 600,000: a kept 400,000 is found
        // in the first pass, a kept 200,000 only in the second, and a kept 700,000 is passed over.
        const size_t ceiling = 2 * std::max(needed, wanted);
        std::lock_guard guard(lock);
        auto best = kept.end();
        for (size_t floor : {wanted, needed}) {
            for (auto it = kept.begin(); it != kept.end(); ++it) {
                if (it->capacity >= floor && it->capacity <= ceiling &&
                    (best == kept.end() || it->capacity < best->capacity))
                    best = it;
            }
            if (best != kept.end())
                break;
        }
        if (best == kept.end())
            return std::nullopt;
        Kept taken = std::move(*best);
        kept.erase(best);
        bytes -= taken.capacity;
        return taken;
    }
    // Keeps a large buffer while there is room for it; frees it otherwise, outside the lock.
    void give(std::unique_ptr<uint8_t[]> data, size_t capacity) {
        if (!data || capacity < keptBufferMinimumBytes)
            return;
        std::unique_ptr<uint8_t[]> doomed;  // declared first: freed after the lock is let go
        std::lock_guard guard(lock);
        if (kept.size() >= keptBuffers || bytes + capacity > maximumBytes) {
            doomed = std::move(data);
            return;
        }
        kept.push_back(Kept{std::move(data), capacity});
        bytes += capacity;
    }

    const size_t maximumBytes;
    mutable std::mutex lock;
    std::vector<Kept> kept;
    // The sum of the capacities in kept, so it must change with kept under the same lock.
    size_t bytes = 0;
};

// A record limit of 0 still admits empty records, and leaves the pool no room to keep a buffer.
// The pool is sized from the clamped member, so maximumRecordBytes_ must stay declared before
// pool_.
RPCRecordStream::RPCRecordStream(int64_t maximumRecordBytes, int64_t maximumRecordsPerChunk)
    : maximumRecordBytes_(std::max<int64_t>(0, maximumRecordBytes)),
      maximumRecordsPerChunk_(std::max<int64_t>(1, maximumRecordsPerChunk)),
      pool_(std::make_shared<BufferPool>(static_cast<size_t>(maximumRecordBytes_))) {}

size_t RPCRecordStream::keptBufferCount() const {
    std::lock_guard guard(pool_->lock);
    return pool_->kept.size();
}

size_t RPCRecordStream::keptBufferBytes() const {
    std::lock_guard guard(pool_->lock);
    return pool_->bytes;
}

void RPCRecordStream::Assembly::reserve(size_t bytes, size_t wanted, BufferPool& pool) {
    if (bytes <= capacity)
        return;
    std::unique_ptr<uint8_t[]> grown;
    size_t grownCapacity = bytes;
    std::optional<BufferPool::Kept> kept;
    if (std::max(bytes, wanted) >= keptBufferMinimumBytes)
        kept = pool.take(bytes, wanted);
    if (kept) {
        grown = std::move(kept->data);
        grownCapacity = kept->capacity;
    } else {
        // Only `bytes` is allocated here, not `wanted`, which comes from a length the client
        // merely declared.
        grown = std::make_unique_for_overwrite<uint8_t[]>(bytes);
    }
    if (size > 0)
        std::memcpy(grown.get(), data.get(), size);
    // Given back only after the copy, since the pool may free it at once.
    pool.give(std::move(data), capacity);
    data = std::move(grown);
    capacity = grownCapacity;
}

HeldBytes RPCRecordStream::Assembly::take(const std::shared_ptr<BufferPool>& pool) {
    HeldBytes record;
    if (size > 0 && capacity >= keptBufferMinimumBytes) {
        // The pool is held weakly because a record may outlive its stream: lock() then yields null
        // and `owned` frees the buffer. While the stream lives, lock() keeps the pool alive until
        // give returns.
        struct Return {
            std::weak_ptr<BufferPool> pool;
            size_t capacity;
            void operator()(const void* bytes) const {
                std::unique_ptr<uint8_t[]> owned(static_cast<uint8_t*>(const_cast<void*>(bytes)));
                if (auto kept = pool.lock())
                    kept->give(std::move(owned), capacity);
            }
        };
        // The view is taken before release(), which leaves data null.
        record.view = ByteView(data.get(), size);
        record.holder = std::shared_ptr<const void>(data.release(), Return{pool, capacity});
    } else if (size > 0) {
        std::shared_ptr<const uint8_t[]> holder(std::move(data));
        record.view = ByteView(holder.get(), size);
        record.holder = std::move(holder);
    } else {
        pool->give(std::move(data), capacity);
    }
    // The next record starts with no buffer, so it can never write into one already handed out.
    data.reset();
    size = 0;
    capacity = 0;
    return record;
}

// The partial record's buffer is freed rather than pooled, as a poisoned stream reads no more
// records.
void RPCRecordStream::fail(RPCRecordStreamError error) {
    poisoned_ = true;
    partialHeader_.clear();
    assembled_ = Assembly();
    insideFragment_ = false;
    fragmentRemaining_ = 0;
    throw error;
}

std::vector<HeldBytes> RPCRecordStream::append(ByteView chunk) {
    if (poisoned_)
        throw RPCRecordStreamError::streamPoisoned();
    std::vector<HeldBytes> records;
    size_t at = 0;
    while (at < chunk.size()) {
        if (!insideFragment_) {
            while (partialHeader_.size() < 4 && at < chunk.size())
                partialHeader_.push_back(chunk[at++]);
            if (partialHeader_.size() < 4)
                return records;
            // For example, 0x80000010 is a last fragment of 16 bytes, and 0x00000010 is one of 16
            // bytes with more to follow.
            const uint32_t header = loadUInt32BE(partialHeader_.data());
            partialHeader_.clear();
            fragmentIsLast_ = (header & 0x8000'0000u) != 0;
            const int64_t length = header & 0x7FFF'FFFFu;
            if (length > maximumRecordBytes_) {
                fail(
                    RPCRecordStreamError::recordTooLarge(static_cast<uint64_t>(length), maximumRecordBytes_));
            }
            // Earlier fragments of the record count too: with a limit of 100 and 60 bytes
            // assembled, a fragment of 50 passes the check above but is refused here as 110.
            const int64_t total = static_cast<int64_t>(assembled_.size) + length;
            if (total > maximumRecordBytes_) {
                fail(RPCRecordStreamError::recordTooLarge(static_cast<uint64_t>(total), maximumRecordBytes_));
            }
            // Room grows with the bytes that arrive (growRoom), not with what the header declares: a
            // client that declares 16 MiB and stalls holds no more than it sent.
            fragmentRemaining_ = length;
            fragmentBytes_ = length;
            insideFragment_ = true;
        }
        // An empty fragment skips this block and completes at once, even when its header ends the
        // chunk.
        if (fragmentRemaining_ > 0) {
            if (at == chunk.size())
                return records;
            const auto take = static_cast<size_t>(
                std::min<int64_t>(static_cast<int64_t>(chunk.size() - at), fragmentRemaining_));
            growRoom(take);
            std::memcpy(assembled_.data.get() + assembled_.size, chunk.data() + at, take);
            assembled_.size += take;
            at += take;
            fragmentRemaining_ -= static_cast<int64_t>(take);
        }
        if (fragmentRemaining_ > 0)
            return records;
        // After a fragment that is not the last, assembled_ is left alone and the next fragment is
        // added behind it.
        insideFragment_ = false;
        if (fragmentIsLast_) {
            // Checked before the push, so a limit of 2 allows two records and the third one
            // completed in the same call throws.
            if (static_cast<int64_t>(records.size()) >= maximumRecordsPerChunk_)
                fail(RPCRecordStreamError::tooManyRecordsInOneChunk(maximumRecordsPerChunk_));
            records.push_back(assembled_.take(pool_));
        }
    }
    return records;
}

void RPCRecordStream::growRoom(size_t arriving) {
    // `arriving` must not exceed fragmentRemaining_, or the cap at the fragment's end would leave
    // too little room; the callers clamp it. For a single fragment of 1,000,000 bytes read in
    // small pieces without a kept buffer, the capacity goes 262,144, then 524,288, then 1,000,000.
    const size_t needed = assembled_.size + arriving;
    if (needed <= assembled_.capacity)
        return;
    // Doubling keeps the copies of a large record to about its size in all; never past the fragment's
    // end, which the header has already held to the limit.
    const size_t fragmentEnd = assembled_.size + static_cast<size_t>(fragmentRemaining_);
    // A kept buffer that holds the whole fragment is taken first: the fragment is then read into it
    // with no copy at all.
    const size_t grown = std::max({needed, assembled_.capacity * 2, assembled_.size + initialRoomBytes});
    assembled_.reserve(std::min(grown, fragmentEnd), fragmentEnd, *pool_);
}

std::span<uint8_t> RPCRecordStream::fragmentRoom() {
    if (poisoned_ || !insideFragment_)
        return {};
    // Asking for one byte is enough to trigger the next doubling, and it happens only once the
    // present room is full.
    if (assembled_.capacity == assembled_.size && fragmentRemaining_ > 0)
        growRoom(1);
    // A kept buffer may be longer than the fragment, so the rest of the fragment also bounds the
    // room; otherwise the next header could be read in as record data.
    const size_t room =
        std::min(assembled_.capacity - assembled_.size, static_cast<size_t>(fragmentRemaining_));
    return {assembled_.data.get() + assembled_.size, room};
}

std::span<uint8_t> RPCRecordStream::fragmentRoom(size_t arrived) {
    // Clamped to the fragment, since the bytes waiting may run on into the next header or record.
    if (!poisoned_ && insideFragment_ && arrived > assembled_.capacity - assembled_.size)
        growRoom(static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(arrived), fragmentRemaining_)));
    return fragmentRoom();
}

std::optional<HeldBytes> RPCRecordStream::fill(size_t count) {
    if (poisoned_)
        throw RPCRecordStreamError::streamPoisoned();
    if (count == 0)
        return std::nullopt;
    // This refusal changes nothing and does not poison the stream. A count of 0 has already
    // returned above, even with a header due.
    if (!insideFragment_ || count > static_cast<uint64_t>(fragmentRemaining_) ||
        count > assembled_.capacity - assembled_.size)
        throw std::out_of_range("more bytes filled than the fragment has room for");
    // The caller has already written the bytes in place, so only the counters move.
    assembled_.size += count;
    fragmentRemaining_ -= static_cast<int64_t>(count);
    if (fragmentRemaining_ > 0)
        return std::nullopt;
    insideFragment_ = false;
    if (!fragmentIsLast_)
        return std::nullopt;
    return assembled_.take(pool_);
}

Bytes RPCRecordStream::frame(ByteView body) {
    const auto n = static_cast<int64_t>(body.size());
    if (n > maximumFragmentBytes) {
        throw RPCRecordStreamError::recordTooLargeToFrame(n, maximumFragmentBytes);
    }
    BinaryWriter out(n + 4);
    // The length is at most 0x7FFFFFFF, so the addition cannot disturb the top bit: a body of 5
    // bytes gets 0x80000005.
    out.writeUInt32(0x8000'0000u + static_cast<uint32_t>(n));
    out.writeRawBytes(body);
    return out.take();
}

}  // namespace ferrovel
