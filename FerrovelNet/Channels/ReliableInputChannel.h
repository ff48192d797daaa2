#pragma once
#include <functional>
#include <memory>

#include "FerrovelCore/Wire/InputFrames.h"
#include "FerrovelNet/Channels/StreamChannelCore.h"

namespace ferrovel {

// Numbered input events (keys, clicks, scrolls) over one pinned TLS connection, in order and without
// loss. Same design as ControlChannel; an undecodable frame ends the connection.
class ReliableInputChannel {
public:
    static constexpr const char* queueLabel = "app.ferrovel.reliableinput";
    static constexpr size_t maxRead = 65'536;

    static std::shared_ptr<ReliableInputChannel> make(platform::Network& network,
                                                      const platform::NetworkEndpoint& endpoint,
                                                      std::shared_ptr<platform::TlsOptions> tlsOptions,
                                                      platform::DispatchQueueFactory& queues);
    static std::shared_ptr<ReliableInputChannel> make(std::shared_ptr<platform::Connection> accepted,
                                                      platform::DispatchQueueFactory& queues);
    static std::shared_ptr<ReliableInputChannel> make(std::shared_ptr<platform::Connection> accepted,
                                                      std::shared_ptr<platform::DispatchQueue> queue);

    using FrameHandler = std::function<void(const ReliableInputFrame&)>;
    void start(FrameHandler onFrame);
    void startAdopted(FrameHandler onFrame);

    // No size test on this side; nothing when closed.
    void send(const ReliableInputFrame& frame);
    // `then` runs once the network has processed the bytes, or at once when closed.
    void send(const ReliableInputFrame& frame, std::function<void()> then);
    void sendPurpose(SessionPurpose purpose, uint64_t sessionID);
    void cancel();

    const std::shared_ptr<platform::Connection>& connection() const { return core_->connection(); }
    const std::shared_ptr<platform::DispatchQueue>& queue() const { return core_->queue(); }
    bool isClosed() const { return core_->isClosed(); }
    const FrameReceiveBuffer& receiveBuffer() const { return core_->receiveBuffer(); }

private:
    ReliableInputChannel(std::shared_ptr<platform::Connection> connection,
                         std::shared_ptr<platform::DispatchQueue> queue);
    void begin(FrameHandler onFrame, bool startConnection);
    std::shared_ptr<detail::StreamChannelCore> core_;
};

}  // namespace ferrovel
