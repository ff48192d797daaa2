#include "FerrovelDriveLegacySpike/RPC/RPCRecordStream.h"

#include <algorithm>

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

RPCRecordStream::RPCRecordStream(int64_t maximumRecordBytes, int64_t maximumRecordsPerChunk)
    : maximumRecordBytes_(std::max<int64_t>(0, maximumRecordBytes)),
      maximumRecordsPerChunk_(std::max<int64_t>(1, maximumRecordsPerChunk)) {}

void RPCRecordStream::fail(RPCRecordStreamError error) {
    poisoned_ = true;
    partialHeader_.clear();
    assembled_.clear();
    assembled_.shrink_to_fit();
    insideFragment_ = false;
    fragmentRemaining_ = 0;
    throw error;
}

std::vector<Bytes> RPCRecordStream::append(ByteView chunk) {
    if (poisoned_)
        throw RPCRecordStreamError::streamPoisoned();
    std::vector<Bytes> records;
    size_t at = 0;
    while (at < chunk.size()) {
        if (!insideFragment_) {
            while (partialHeader_.size() < 4 && at < chunk.size())
                partialHeader_.push_back(chunk[at++]);
            if (partialHeader_.size() < 4)
                return records;
            const uint32_t header = loadUInt32BE(partialHeader_.data());
            partialHeader_.clear();
            fragmentIsLast_ = (header & 0x8000'0000u) != 0;
            const int64_t length = header & 0x7FFF'FFFFu;
            if (length > maximumRecordBytes_) {
                fail(
                    RPCRecordStreamError::recordTooLarge(static_cast<uint64_t>(length), maximumRecordBytes_));
            }
            const int64_t total = static_cast<int64_t>(assembled_.size()) + length;
            if (total > maximumRecordBytes_) {
                fail(RPCRecordStreamError::recordTooLarge(static_cast<uint64_t>(total), maximumRecordBytes_));
            }
            // Room for the whole fragment at once, so a large record is not copied again as it grows;
            // the size is within the limit checked above.
            if (static_cast<int64_t>(assembled_.capacity()) < total)
                assembled_.reserve(static_cast<size_t>(std::min(
                    maximumRecordBytes_, std::max<int64_t>(total, static_cast<int64_t>(assembled_.capacity()) * 2))));
            fragmentRemaining_ = length;
            insideFragment_ = true;
        }
        if (fragmentRemaining_ > 0) {
            if (at == chunk.size())
                return records;
            const auto take = static_cast<size_t>(
                std::min<int64_t>(static_cast<int64_t>(chunk.size() - at), fragmentRemaining_));
            assembled_.insert(assembled_.end(), chunk.begin() + static_cast<std::ptrdiff_t>(at),
                              chunk.begin() + static_cast<std::ptrdiff_t>(at + take));
            at += take;
            fragmentRemaining_ -= static_cast<int64_t>(take);
        }
        if (fragmentRemaining_ == 0) {
            insideFragment_ = false;
            if (fragmentIsLast_) {
                if (static_cast<int64_t>(records.size()) >= maximumRecordsPerChunk_) {
                    fail(RPCRecordStreamError::tooManyRecordsInOneChunk(maximumRecordsPerChunk_));
                }
                records.push_back(std::move(assembled_));
                assembled_ = Bytes();
            }
        } else {
            return records;
        }
    }
    return records;
}

Bytes RPCRecordStream::frame(ByteView body) {
    const auto n = static_cast<int64_t>(body.size());
    if (n > maximumFragmentBytes) {
        throw RPCRecordStreamError::recordTooLargeToFrame(n, maximumFragmentBytes);
    }
    BinaryWriter out(n + 4);
    out.writeUInt32(0x8000'0000u + static_cast<uint32_t>(n));
    out.writeRawBytes(body);
    return out.take();
}

}  // namespace ferrovel
