#include "FerrovelNet/Channels/ReliableInputChannel.h"

#include "FerrovelCore/Codec/DecodeError.h"

namespace ferrovel {

FrameReceiveBuffer::Verdict ReliableInputChannelTraits::decodeFrame(ByteView payload,
                                                                    std::optional<ReliableInputFrame>& frame) {
    // Only the decoder's verdict on the bytes ends the stream as undecodable; anything else it
    // throws is this side's fault and goes to the channel's handler-failure teardown.
    try {
        frame.emplace(ReliableInputFrame::decode(payload));
    } catch (const DecodeError&) {
        return FrameReceiveBuffer::Verdict::fatal("undecodable ReliableInputFrame");
    }
    return FrameReceiveBuffer::Verdict::keepGoing();
}

}  // namespace ferrovel
