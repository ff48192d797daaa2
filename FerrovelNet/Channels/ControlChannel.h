#pragma once
#include <functional>
#include <memory>
#include <optional>

#include "FerrovelCore/Wire/ControlMessage.h"
#include "FerrovelNet/Channels/StreamChannelCore.h"

namespace ferrovel {

// The control plane of one session over one pinned TLS connection: framed ControlMessage values in
// both directions, delivered in stream order on the channel's queue. It never reconnects and does
// not watch the connection's state; its owner does.
class ControlChannel {
public:
    static constexpr const char* queueLabel = "app.ferrovel.control";
    static constexpr size_t maxRead = 65'536;

    // Dials itself: no-delay, interactive voice, no peer-to-peer or "other" interfaces, with the
    // pinned TLS options; a new queue of its own. The connection is not started.
    static std::shared_ptr<ControlChannel> make(platform::Network& network,
                                                const platform::NetworkEndpoint& endpoint,
                                                std::shared_ptr<platform::TlsOptions> tlsOptions,
                                                platform::DispatchQueueFactory& queues);
    // Over a connection that is not started yet, on a new queue of its own.
    static std::shared_ptr<ControlChannel> make(std::shared_ptr<platform::Connection> accepted,
                                                platform::DispatchQueueFactory& queues);
    // Over a connection its acceptor already started on `queue`.
    static std::shared_ptr<ControlChannel> make(std::shared_ptr<platform::Connection> accepted,
                                                std::shared_ptr<platform::DispatchQueue> queue);

    using MessageHandler = std::function<void(const ControlMessage&)>;
    // Starts the connection on the queue and the first read. Once per channel.
    void start(MessageHandler onMessage);
    // For a running connection: only the first read.
    void startAdopted(MessageHandler onMessage);

    // False without effect when closed or when the message encodes to nothing or to more than 4096
    // bytes; true once the frame was handed to the network (not that the peer has it).
    bool send(const ControlMessage& message);
    // The same; `then` runs once the network has processed the bytes, or at once when not sent.
    bool send(const ControlMessage& message, std::function<void()> then);
    // The purpose header frame, first on every connection the session dials.
    void sendPurpose(SessionPurpose purpose, uint64_t sessionID);
    // Closes the channel and cancels the connection. Safe to repeat and before start.
    void cancel();

    // Whether send would accept the message: its encoding is 1 to 4096 bytes.
    static bool fits(const ControlMessage& message);
    // The encoding to frame, or nothing (logged) when it is empty or too large for the peer.
    static std::optional<Bytes> sendablePayload(const ControlMessage& message);

    const std::shared_ptr<platform::Connection>& connection() const { return core_->connection(); }
    const std::shared_ptr<platform::DispatchQueue>& queue() const { return core_->queue(); }
    bool isClosed() const { return core_->isClosed(); }
    // Only on the channel's queue.
    const FrameReceiveBuffer& receiveBuffer() const { return core_->receiveBuffer(); }

private:
    ControlChannel(std::shared_ptr<platform::Connection> connection,
                   std::shared_ptr<platform::DispatchQueue> queue);
    void begin(MessageHandler onMessage, bool startConnection);
    std::shared_ptr<detail::StreamChannelCore> core_;
};

}  // namespace ferrovel
