#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelCore/Bytes.h"
#include "FerrovelCore/Wire/SessionPurpose.h"
#include "FerrovelNet/Channels/LengthPrefixCodec.h"
#include "platform/Dispatch/DispatchQueue.h"
#include "platform/Network/Connection.h"
#include "platform/Network/Network.h"

namespace ferrovel::detail {

// What distinguishes the stream channels' shared receive and send machinery.
struct StreamChannelConfig {
    const char* typeName;    // "ControlChannel", in log lines
    const char* queueLabel;  // "app.ferrovel.control"
    uint64_t receiveLimit;   // largest accepted payload
    size_t maxRead;          // largest read asked of the connection
    bool releaseStorageWhenEmpty;
    // The next read is asked for before the records of this one are handed on, so the connection
    // reads and decrypts while the owner works through them (worth it where records are large).
    bool readsAhead = false;
    // The connection tells the end of each send on its own thread when the channel's queue is idle,
    // sparing a thread hand-off before the next record goes: for input a person waits for, and for a
    // bulk sender whose window waits on it.
    bool deliversInline = false;
    // The connection hands the bytes it read to the channel on its own thread when the channel's
    // queue is idle, so a record is handled where it was read, without a thread hand-off: for
    // input a person waits for, whose handler is short and never waits for the network.
    bool receivesInline = false;
};

// One TLS connection cut into frames: the flags, the receive loop, the teardown on a framing
// violation and the framed sends. StreamChannel wraps it with a record type; it is not a template,
// so the machinery is compiled once.
class StreamChannelCore : public std::enable_shared_from_this<StreamChannelCore> {
public:
    using PayloadHandler = FrameReceiveBuffer::PayloadViewHandler;

    StreamChannelCore(const StreamChannelConfig& config, std::shared_ptr<platform::Connection> connection,
                      std::shared_ptr<platform::DispatchQueue> queue);

    // Parameters of a connection the channel dials itself.
    static platform::NetworkParameters dialParameters(std::shared_ptr<platform::TlsOptions> tls,
                                                      bool latencySensitive);

    // Once per channel (a second start stops the process). startConnection: false for a connection
    // its acceptor already started on the queue. onClosed (may be empty) hears once that the stream
    // ended, failed or was torn down.
    void start(PayloadHandler handler, std::function<void()> onClosed, bool startConnection);
    // The same for a channel whose handler only decodes: deliver hands on what a read's pass decoded,
    // after the pass (and, reading ahead, after the next read was asked for).
    void start(PayloadHandler handler, std::function<void()> deliver, std::function<void()> onClosed,
               bool startConnection);
    // Frames the payload and hands it to the connection; false (and `then` at once) when closed.
    bool sendPayload(const Bytes& payload, std::function<void()> then);
    // Hands a whole frame (length prefix included) to the connection, as sendPayload.
    bool sendFrame(Bytes frame, std::function<void()> then);
    void sendPurpose(SessionPurpose purpose, uint64_t sessionID);
    // Runs `then` once every frame handed over so far has been processed by the connection (sent or
    // failed), or at once when none is outstanding or the channel is closed. On the thread that
    // finishes the last send, or the caller's.
    void whenSent(std::function<void()> then);
    void cancel();
    bool isClosed() const;
    // Only on the channel's queue, from the record handler: no read is asked for after the current
    // pass, and a read already asked for keeps what it brings until reading resumes, so what the peer
    // sends meanwhile waits in the connection. The returned call (from any thread, once is enough)
    // resumes reading on the channel's queue.
    std::function<void()> pauseReading();

    const std::shared_ptr<platform::Connection>& connection() const { return connection_; }
    const std::shared_ptr<platform::DispatchQueue>& queue() const { return queue_; }
    // Only on the channel's queue.
    const FrameReceiveBuffer& receiveBuffer() const { return buffer_; }
    const StreamChannelConfig& config() const { return config_; }

private:
    void postRead();
    void handleReceive(platform::NetworkBytes data, bool isComplete, std::error_code error);
    void resumeReading();
    void tearDownForFramingViolation(const FrameReceiveBuffer::Violation& violation);
    // Closes the channel, cancels the connection and reports the end: the link is lost.
    void tearDown(const std::string& why);
    void reportEndOfStream();
    void sendFinished();

    StreamChannelConfig config_;
    std::shared_ptr<platform::Connection> connection_;
    std::shared_ptr<platform::DispatchQueue> queue_;
    // Confined to queue_ once started.
    FrameReceiveBuffer buffer_;
    PayloadHandler handler_;
    std::function<void()> deliver_;
    std::function<void()> onClosed_;
    bool endReported_ = false;
    bool tornDown_ = false;
    bool readOutstanding_ = false;
    bool paused_ = false;
    // A read that completed while reading was paused.
    struct HeldRead {
        platform::NetworkBytes data;
        bool isComplete = false;
        std::error_code error;
    };
    std::optional<HeldRead> heldRead_;

    mutable std::mutex stateLock_;
    bool started_ = false;
    bool closed_ = false;
    size_t unfinishedSends_ = 0;
    std::vector<std::function<void()>> sentWaiters_;
};

}  // namespace ferrovel::detail
