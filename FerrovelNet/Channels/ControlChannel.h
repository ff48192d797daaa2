#pragma once
#include <functional>
#include <memory>
#include <optional>

#include "FerrovelCore/Wire/ControlMessage.h"
#include "FerrovelNet/Channels/StreamChannel.h"

namespace ferrovel {

// The control channel's record, names and limits: ControlMessage frames of at most 4096 bytes both
// ways, read 64 KiB at a time, dialled latency-sensitive. A frame that does not decode ends the
// connection, unless it is a drag frame (handoff or gesture) the peer's newer model may have written:
// that one is logged and dropped with the link left up.
struct ControlChannelTraits {
    using Record = ControlMessage;
    static constexpr const char* typeName = "ControlChannel";
    static constexpr const char* recordName = "ControlMessage";
    static constexpr const char* queueLabel = "app.ferrovel.control";
    static constexpr uint64_t receiveLimit = LengthPrefixCodec::maxTLSFrame;
    static constexpr size_t maxRead = 65'536;
    static constexpr bool latencySensitive = true;

    // The encoding to frame, or nothing (logged) when it is empty or too large for the peer.
    static std::optional<Bytes> sendablePayload(const ControlMessage& message);
    static FrameReceiveBuffer::Verdict decodeFrame(ByteView payload, std::optional<ControlMessage>& message);
};

// The control plane of one session over one pinned TLS connection: framed ControlMessage values in
// both directions, delivered in stream order on the channel's queue.
class ControlChannel : public StreamChannel<ControlChannelTraits, ControlChannel> {
public:
    using StreamChannel::StreamChannel;
    using MessageHandler = RecordHandler;

    // make(network, endpoint, tlsOptions, queues) dials itself: no-delay, interactive voice, no
    // peer-to-peer or "other" interfaces, with the pinned TLS options; a new queue of its own. The
    // connection is not started. make(accepted, queues) and make(accepted, queue) are as for every
    // stream channel.
    //
    // start(onMessage) starts the connection on the queue and the first read, once per channel;
    // startAdopted(onMessage) only reads, for a running connection.
    //
    // send(message[, then]) is false without effect when closed or when the message encodes to
    // nothing or to more than 4096 bytes; true once the frame was handed to the network (not that
    // the peer has it). `then` runs once the network has processed the bytes, or at once when not
    // sent.

    // Whether send would accept the message: its encoding is 1 to 4096 bytes.
    static bool fits(const ControlMessage& message);
    // The encoding to frame, or nothing (logged) when it is empty or too large for the peer.
    static std::optional<Bytes> sendablePayload(const ControlMessage& message) {
        return ControlChannelTraits::sendablePayload(message);
    }
};

}  // namespace ferrovel
