#include "FerrovelNet/Channels/ControlChannel.h"

#include "FerrovelNet/Support/NetLog.h"

namespace ferrovel {

namespace {

const detail::StreamChannelConfig controlConfig{"ControlChannel",
                                                ControlChannel::queueLabel,
                                                LengthPrefixCodec::maxTLSFrame,
                                                ControlChannel::maxRead,
                                                false,
                                                false};

}  // namespace

ControlChannel::ControlChannel(std::shared_ptr<platform::Connection> connection,
                               std::shared_ptr<platform::DispatchQueue> queue)
    : core_(std::make_shared<detail::StreamChannelCore>(controlConfig, std::move(connection),
                                                        std::move(queue))) {}

std::shared_ptr<ControlChannel> ControlChannel::make(platform::Network& network,
                                                     const platform::NetworkEndpoint& endpoint,
                                                     std::shared_ptr<platform::TlsOptions> tlsOptions,
                                                     platform::DispatchQueueFactory& queues) {
    auto connection = network.makeConnection(
        endpoint, detail::StreamChannelCore::dialParameters(std::move(tlsOptions), true));
    return make(std::move(connection), queues);
}

std::shared_ptr<ControlChannel> ControlChannel::make(std::shared_ptr<platform::Connection> accepted,
                                                     platform::DispatchQueueFactory& queues) {
    return make(std::move(accepted), queues.makeQueue(queueLabel));
}

std::shared_ptr<ControlChannel> ControlChannel::make(std::shared_ptr<platform::Connection> accepted,
                                                     std::shared_ptr<platform::DispatchQueue> queue) {
    return std::shared_ptr<ControlChannel>(new ControlChannel(std::move(accepted), std::move(queue)));
}

void ControlChannel::start(MessageHandler onMessage) {
    begin(std::move(onMessage), true);
}

void ControlChannel::startAdopted(MessageHandler onMessage) {
    begin(std::move(onMessage), false);
}

void ControlChannel::begin(MessageHandler onMessage, bool startConnection) {
    auto handler = [onMessage = std::move(onMessage)](Bytes payload) {
        std::optional<ControlMessage> message;
        try {
            message = ControlMessage::decode(payload);
        } catch (const std::exception&) {
            if (!ControlMessage::payloadFailureIsDroppable(payload))
                return FrameReceiveBuffer::Verdict::fatal("undecodable ControlMessage");
            netLog().error("ControlChannel dropped a frame ({}), bytes={} — link left up",
                           "undecodable feature payload", payload.size());
            return FrameReceiveBuffer::Verdict::keepGoing();
        }
        if (onMessage)
            onMessage(*message);
        return FrameReceiveBuffer::Verdict::keepGoing();
    };
    core_->start(std::move(handler), {}, startConnection);
}

std::optional<Bytes> ControlChannel::sendablePayload(const ControlMessage& message) {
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

bool ControlChannel::send(const ControlMessage& message) {
    return send(message, {});
}

bool ControlChannel::send(const ControlMessage& message, std::function<void()> then) {
    if (core_->isClosed()) {
        if (then)
            then();
        return false;
    }
    auto payload = sendablePayload(message);
    if (!payload) {
        if (then)
            then();
        return false;
    }
    return core_->sendPayload(*payload, std::move(then));
}

void ControlChannel::sendPurpose(SessionPurpose purpose, uint64_t sessionID) {
    core_->sendPurpose(purpose, sessionID);
}

void ControlChannel::cancel() {
    core_->cancel();
}

}  // namespace ferrovel
