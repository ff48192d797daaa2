/*
 * Turns payloads into length-prefixed frames and cuts a received byte stream back into payloads.
 * The free functions work on a buffer the caller owns and throw on an oversize length, whereas
 * FrameReceiveBuffer keeps its own bytes and returns a Violation instead. Its path is append, then
 * drain or drainViews, which advances readIndex_ frame by frame and compacts at the end. A large
 * read that finishes a partial frame may wait in heldBack_, and a pass takes it over once the
 * frames before it are consumed.
 */
#include "FerrovelNet/Channels/LengthPrefixCodec.h"

#include "FerrovelCore/Codec/BigEndian.h"
#include "FerrovelCore/Codec/LengthPrefix.h"
#include "FerrovelNet/Support/NetLog.h"

namespace ferrovel {

const char* ChannelError::what() const noexcept {
    switch (kind_) {
        case Kind::frameTooLarge:
            return "frameTooLarge";
        case Kind::closed:
            return "closed";
        case Kind::malformed:
            return "malformed";
    }
    return "unknown";
}

namespace LengthPrefixCodec {

Bytes frame(ByteView payload) {
    // The length field has 32 bits, so 4,294,967,295 bytes still pass and one more does not.
    if (payload.size() > 0xFFFFFFFFull)
        netPreconditionFailure("a frame payload must be below 4 GiB");
    return LengthPrefix::frame(payload, "a frame payload must be below 4 GiB");
}

Bytes frameData(ByteView payload) {
    return frame(payload);
}

std::optional<Bytes> parse(Bytes& buffer, uint64_t maxFrame) {
    auto parsed = parseAt(buffer, 0, maxFrame);
    if (!parsed)
        return std::nullopt;
    // The payload was already copied out, so erasing is harmless to it. A 3-byte payload gives
    // next = 7, and 7 bytes go.
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(parsed->next));
    return std::move(parsed->payload);
}

std::optional<ParsedFrame> parseAt(ByteView buffer, size_t offset, uint64_t maxFrame) {
    const auto scan = LengthPrefix::scan(buffer, offset, maxFrame);
    if (scan.status == LengthPrefix::Scan::Status::tooLarge)
        throw ChannelError(ChannelError::Kind::frameTooLarge);
    if (scan.status == LengthPrefix::Scan::Status::incomplete)
        return std::nullopt;
    const auto begin = buffer.begin() + static_cast<std::ptrdiff_t>(scan.payloadOffset);
    ParsedFrame parsed;
    parsed.payload.assign(begin, begin + static_cast<std::ptrdiff_t>(scan.length));
    parsed.next = scan.next;
    return parsed;
}

}  // namespace LengthPrefixCodec

void FrameReceiveBuffer::append(ByteView data) {
    // While a read is held back it is the newest part of the stream; adding to buffer_ instead
    // would put later bytes ahead of it.
    Bytes& tail = heldBack_.empty() ? buffer_ : heldBack_;
    tail.insert(tail.end(), data.begin(), data.end());
}

void FrameReceiveBuffer::append(Bytes&& data) {
    if (!heldBack_.empty())
        return append(ByteView(data));
    if (buffer_.empty()) {
        buffer_ = std::move(data);
        readIndex_ = 0;
        return;
    }
    // The buffer ends inside a frame whose length is known and these bytes run past its end: only
    // the frame's rest is copied, the remainder waits in the read itself.
    const size_t available = buffer_.size() - readIndex_;
    if (available >= LengthPrefix::headerBytes &&
        LengthPrefix::scan(buffer_, readIndex_, limit_).status == LengthPrefix::Scan::Status::incomplete) {
        // The incomplete status means the length is within the limit and the frame runs past the
        // held bytes, so rest is at least 1. With a length of 100 and 30 bytes available, rest is
        // 4 + 100 - 30 = 74; a 1000-byte read then gives up 74 bytes and is held back from index
        // 74.
        const size_t rest = LengthPrefix::headerBytes + loadUInt32BE(buffer_.data() + readIndex_) - available;
        if (rest < data.size()) {
            buffer_.insert(buffer_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(rest));
            heldBack_ = std::move(data);
            heldBackIndex_ = rest;
            return;
        }
    }
    append(ByteView(data));
}

void FrameReceiveBuffer::takeHeldBack() {
    if (readIndex_ == buffer_.size()) {
        buffer_ = std::move(heldBack_);
        // The bytes before heldBackIndex_ were already copied to complete the previous frame, so
        // reading starts after them.
        readIndex_ = heldBackIndex_;
    } else {
        buffer_.insert(buffer_.end(), heldBack_.begin() + static_cast<std::ptrdiff_t>(heldBackIndex_),
                       heldBack_.end());
    }
    heldBack_.clear();
    heldBackIndex_ = 0;
}

std::optional<FrameReceiveBuffer::Violation> FrameReceiveBuffer::drain(const PayloadHandler& handler) {
    return drainViews([&handler](ByteView payload) { return handler(Bytes(payload.begin(), payload.end())); });
}

std::optional<FrameReceiveBuffer::Violation> FrameReceiveBuffer::drainViews(const PayloadViewHandler& handler) {
    for (;;) {
        const auto scan = LengthPrefix::scan(buffer_, readIndex_, limit_);
        if (scan.status == LengthPrefix::Scan::Status::tooLarge)
            return Violation{"frameTooLarge", buffer_.size() - readIndex_};
        if (scan.status == LengthPrefix::Scan::Status::incomplete) {
            if (heldBack_.empty())
                break;
            takeHeldBack();
            continue;
        }
        // The view stays valid during the call: nothing appends to or compacts the buffer meanwhile.
        const ByteView payload(buffer_.data() + scan.payloadOffset, scan.length);
        readIndex_ = scan.next;
        Verdict verdict = handler(payload);
        if (verdict.fatalReason) {
            Violation violation{std::move(*verdict.fatalReason), payload.size()};
            if (!heldBack_.empty())
                takeHeldBack();  // the buffer shows every byte the stream stopped with
            // Leaving here skips compact(), so readIndex_ stays just past the refused frame.
            return violation;
        }
    }
    // Compacting after the loop moves the leftover bytes once, however many frames the pass
    // consumed.
    compact();
    return std::nullopt;
}

size_t FrameReceiveBuffer::bytesToCompleteFrame() const {
    const size_t available = buffer_.size() - readIndex_;
    if (available < LengthPrefix::headerBytes)
        return 1;
    const auto scan = LengthPrefix::scan(buffer_, readIndex_, limit_);
    if (scan.status != LengthPrefix::Scan::Status::incomplete)
        return 0;
    const size_t length = loadUInt32BE(buffer_.data() + readIndex_);
    // With 6 bytes held and a length of 10, this is 4 + 10 - 6 = 8.
    return LengthPrefix::headerBytes + length - available;
}

void FrameReceiveBuffer::compact() {
    if (readIndex_ == 0)
        return;
    if (releaseStorageWhenEmpty_ && readIndex_ == buffer_.size()) {
        // Swapping with a temporary frees the capacity, which erase would keep.
        Bytes().swap(buffer_);
    } else {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(readIndex_));
    }
    readIndex_ = 0;
}

}  // namespace ferrovel
