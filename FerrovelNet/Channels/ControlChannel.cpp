#include "FerrovelNet/Channels/ControlChannel.h"

#include "FerrovelCore/Codec/DecodeError.h"
#include "FerrovelNet/Support/NetLog.h"

namespace ferrovel {

FrameReceiveBuffer::Verdict ControlChannelTraits::decodeFrame(ByteView payload,
                                                              std::optional<ControlMessage>& message) {
    // Only errors about the peer's bytes are a verdict on the frame: every decoder the envelope
    // reaches throws a DecodeError. Anything else is this side's fault and goes to the channel's
    // handler-failure teardown.
    try {
        message.emplace(ControlMessage::decode(payload));
        return FrameReceiveBuffer::Verdict::keepGoing();
    } catch (const DecodeError&) {
    }
    if (!ControlMessage::payloadFailureIsDroppable(payload))
        return FrameReceiveBuffer::Verdict::fatal("undecodable ControlMessage");
    netLog().error("ControlChannel dropped a frame ({}), bytes={} — link left up", "undecodable feature payload",
                   payload.size());
    return FrameReceiveBuffer::Verdict::keepGoing();
}

std::optional<Bytes> ControlChannelTraits::sendablePayload(const ControlMessage& message) {
    Bytes encoded = message.encode();
    if (encoded.empty()) {
        netLog().error("drop unencodable control message — refusing to frame an empty payload");
        return std::nullopt;
    }
    if (encoded.size() > LengthPrefixCodec::maxTLSFrame) {
        netLog().error(
            "drop oversize control message {} bytes={} — the peer refuses frames over {} and would close "
            "its link",
            message.traceLabel(), encoded.size(), LengthPrefixCodec::maxTLSFrame);
        return std::nullopt;
    }
    return encoded;
}

bool ControlChannel::fits(const ControlMessage& message) {
    const size_t size = message.encode().size();
    return size >= 1 && size <= LengthPrefixCodec::maxTLSFrame;
}

}  // namespace ferrovel
