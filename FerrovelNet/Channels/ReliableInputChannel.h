#pragma once
#include <functional>
#include <memory>
#include <optional>

#include "FerrovelCore/Wire/InputFrames.h"
#include "FerrovelNet/Channels/StreamChannel.h"

namespace ferrovel {

// The reliable-input channel's record, names and limits: frames of at most 4096 bytes on receipt (no
// size test on sending), read 64 KiB at a time, dialled latency-sensitive, each frame written on the
// thread that sends it and its end told there, each frame received handled where it was read. A frame
// that does not decode ends the connection.
struct ReliableInputChannelTraits {
    using Record = ReliableInputFrame;
    static constexpr const char* typeName = "ReliableInputChannel";
    static constexpr const char* recordName = "ReliableInputFrame";
    static constexpr const char* queueLabel = "app.ferrovel.reliableinput";
    static constexpr uint64_t receiveLimit = LengthPrefixCodec::maxTLSFrame;
    static constexpr size_t maxRead = 65'536;
    static constexpr bool latencySensitive = true;
    // One frame is in flight at a time: the next leaves as soon as the socket took the last one.
    static constexpr bool deliversInline = true;
    // A frame is handed on where it was read: the session admits it and the sink injects it there.
    static constexpr bool receivesInline = true;

    static FrameReceiveBuffer::Verdict decodeFrame(ByteView payload, std::optional<ReliableInputFrame>& frame);
};

// Numbered input events (keys, clicks, scrolls) over one pinned TLS connection, in order and without
// loss: make, start(onFrame), startAdopted(onFrame), send(frame[, then]) (nothing when closed),
// sendPurpose and cancel as for every stream channel.
class ReliableInputChannel : public StreamChannel<ReliableInputChannelTraits, ReliableInputChannel> {
public:
    using StreamChannel::StreamChannel;
    using FrameHandler = RecordHandler;
};

}  // namespace ferrovel
