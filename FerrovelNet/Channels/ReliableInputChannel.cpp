#include "FerrovelNet/Channels/ReliableInputChannel.h"

#include <optional>

#include "FerrovelCore/Codec/DecodeError.h"

namespace ferrovel {

namespace {

const detail::StreamChannelConfig reliableInputConfig{"ReliableInputChannel",
                                                      ReliableInputChannel::queueLabel,
                                                      LengthPrefixCodec::maxTLSFrame,
                                                      ReliableInputChannel::maxRead,
                                                      false,
                                                      false};

}  // namespace

ReliableInputChannel::ReliableInputChannel(std::shared_ptr<platform::Connection> connection,
                                           std::shared_ptr<platform::DispatchQueue> queue)
    : core_(std::make_shared<detail::StreamChannelCore>(reliableInputConfig, std::move(connection),
                                                        std::move(queue))) {}

std::shared_ptr<ReliableInputChannel> ReliableInputChannel::make(
    platform::Network& network, const platform::NetworkEndpoint& endpoint,
    std::shared_ptr<platform::TlsOptions> tlsOptions, platform::DispatchQueueFactory& queues) {
    auto connection = network.makeConnection(
        endpoint, detail::StreamChannelCore::dialParameters(std::move(tlsOptions), true));
    return make(std::move(connection), queues);
}

std::shared_ptr<ReliableInputChannel> ReliableInputChannel::make(
    std::shared_ptr<platform::Connection> accepted, platform::DispatchQueueFactory& queues) {
    return make(std::move(accepted), queues.makeQueue(queueLabel));
}

std::shared_ptr<ReliableInputChannel> ReliableInputChannel::make(
    std::shared_ptr<platform::Connection> accepted, std::shared_ptr<platform::DispatchQueue> queue) {
    return std::shared_ptr<ReliableInputChannel>(
        new ReliableInputChannel(std::move(accepted), std::move(queue)));
}

void ReliableInputChannel::start(FrameHandler onFrame) {
    begin(std::move(onFrame), true);
}

void ReliableInputChannel::startAdopted(FrameHandler onFrame) {
    begin(std::move(onFrame), false);
}

void ReliableInputChannel::begin(FrameHandler onFrame, bool startConnection) {
    auto handler = [onFrame = std::move(onFrame)](Bytes payload) {
        std::optional<ReliableInputFrame> frame;
        try {
            frame = ReliableInputFrame::decode(payload);
        } catch (const DecodeError&) {
            return FrameReceiveBuffer::Verdict::fatal("undecodable ReliableInputFrame");
        }
        if (onFrame)
            onFrame(*frame);
        return FrameReceiveBuffer::Verdict::keepGoing();
    };
    core_->start(std::move(handler), {}, startConnection);
}

void ReliableInputChannel::send(const ReliableInputFrame& frame) {
    send(frame, {});
}

void ReliableInputChannel::send(const ReliableInputFrame& frame, std::function<void()> then) {
    if (core_->isClosed()) {
        if (then)
            then();
        return;
    }
    core_->sendPayload(frame.encode(), std::move(then));
}

void ReliableInputChannel::sendPurpose(SessionPurpose purpose, uint64_t sessionID) {
    core_->sendPurpose(purpose, sessionID);
}

void ReliableInputChannel::cancel() {
    core_->cancel();
}

}  // namespace ferrovel
