#include "FerrovelNet/Channels/LengthPrefixCodec.h"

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

namespace {

uint32_t readLength(ByteView bytes, size_t at) {
    return (uint32_t(bytes[at]) << 24) | (uint32_t(bytes[at + 1]) << 16) | (uint32_t(bytes[at + 2]) << 8) |
           uint32_t(bytes[at + 3]);
}

}  // namespace

namespace LengthPrefixCodec {

Bytes frame(ByteView payload) {
    if (payload.size() > 0xFFFFFFFFull)
        netPreconditionFailure("a frame payload must be below 4 GiB");
    const auto n = static_cast<uint32_t>(payload.size());
    Bytes out;
    out.reserve(4 + payload.size());
    out.push_back(static_cast<uint8_t>(n >> 24));
    out.push_back(static_cast<uint8_t>(n >> 16));
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(n));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Bytes frameData(ByteView payload) {
    return frame(payload);
}

std::optional<Bytes> parse(Bytes& buffer, uint64_t maxFrame) {
    auto parsed = parseAt(buffer, 0, maxFrame);
    if (!parsed)
        return std::nullopt;
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(parsed->next));
    return std::move(parsed->payload);
}

std::optional<ParsedFrame> parseAt(ByteView buffer, size_t offset, uint64_t maxFrame) {
    if (offset >= buffer.size() || buffer.size() - offset < 4)
        return std::nullopt;
    const uint64_t length = readLength(buffer, offset);
    if (length > maxFrame)
        throw ChannelError(ChannelError::Kind::frameTooLarge);
    const size_t available = buffer.size() - offset - 4;
    if (available < length)
        return std::nullopt;
    const auto begin = buffer.begin() + static_cast<std::ptrdiff_t>(offset + 4);
    ParsedFrame parsed;
    parsed.payload.assign(begin, begin + static_cast<std::ptrdiff_t>(length));
    parsed.next = offset + 4 + static_cast<size_t>(length);
    return parsed;
}

}  // namespace LengthPrefixCodec

std::optional<FrameReceiveBuffer::Violation> FrameReceiveBuffer::drain(const PayloadHandler& handler) {
    while (buffer_.size() - readIndex_ > 3) {
        const uint64_t length = readLength(buffer_, readIndex_);
        if (length > limit_)
            return Violation{"frameTooLarge", buffer_.size() - readIndex_};
        if (buffer_.size() - readIndex_ - 4 < length)
            break;
        const auto begin = buffer_.begin() + static_cast<std::ptrdiff_t>(readIndex_ + 4);
        Bytes payload(begin, begin + static_cast<std::ptrdiff_t>(length));
        readIndex_ += 4 + static_cast<size_t>(length);
        const size_t payloadLength = payload.size();
        Verdict verdict = handler(std::move(payload));
        if (verdict.fatalReason)
            return Violation{std::move(*verdict.fatalReason), payloadLength};
    }
    compact();
    return std::nullopt;
}

void FrameReceiveBuffer::compact() {
    if (readIndex_ == 0)
        return;
    if (releaseStorageWhenEmpty_ && readIndex_ == buffer_.size()) {
        Bytes().swap(buffer_);
    } else {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(readIndex_));
    }
    readIndex_ = 0;
}

}  // namespace ferrovel
