#include "FerrovelNet/Channels/StreamChannelCore.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "FerrovelNet/Support/NetLog.h"

namespace ferrovel::detail {

StreamChannelCore::StreamChannelCore(const StreamChannelConfig& config,
                                     std::shared_ptr<platform::Connection> connection,
                                     std::shared_ptr<platform::DispatchQueue> queue)
    : config_(config),
      connection_(std::move(connection)),
      queue_(std::move(queue)),
      buffer_(config.receiveLimit, config.releaseStorageWhenEmpty) {}

platform::NetworkParameters StreamChannelCore::dialParameters(std::shared_ptr<platform::TlsOptions> tls,
                                                              bool latencySensitive) {
    platform::NetworkParameters parameters;
    parameters.tls = std::move(tls);
    parameters.noDelay = latencySensitive;
    parameters.serviceClass =
        latencySensitive ? platform::ServiceClass::interactiveVoice : platform::ServiceClass::responsiveData;
    parameters.includePeerToPeer = false;
    parameters.prohibitedInterfaceTypes = {platform::InterfaceType::other};
    return parameters;
}

void StreamChannelCore::start(PayloadHandler handler, std::function<void()> onClosed, bool startConnection) {
    start(std::move(handler), nullptr, std::move(onClosed), startConnection);
}

void StreamChannelCore::start(PayloadHandler handler, std::function<void()> deliver,
                              std::function<void()> onClosed, bool startConnection) {
    {
        std::lock_guard lock(stateLock_);
        if (started_)
            netPreconditionFailure(std::string(config_.typeName) + " started twice");
        started_ = true;
    }
    handler_ = std::move(handler);
    deliver_ = std::move(deliver);
    onClosed_ = std::move(onClosed);
    if (config_.deliversInline)
        connection_->setInlineDelivery(true);
    if (config_.receivesInline)
        connection_->setInlineReceiveDelivery(true);
    if (startConnection)
        connection_->start(queue_);
    postRead();
}

void StreamChannelCore::postRead() {
    std::weak_ptr<StreamChannelCore> weak = weak_from_this();
    // Inside a frame, the read waits for the rest of it (up to one read's worth), so a frame spread
    // over many TLS records reaches this queue in one hand-off rather than one per record; before a
    // frame's length is known any byte will do, so an oversized announcement is still seen at once.
    const size_t minimum = std::clamp<size_t>(buffer_.bytesToCompleteFrame(), 1, config_.maxRead);
    readOutstanding_ = true;
    connection_->receive(minimum, config_.maxRead,
                         [weak](platform::NetworkBytes data, bool isComplete, std::error_code error) {
                             if (auto self = weak.lock())
                                 self->handleReceive(std::move(data), isComplete, error);
                         });
}

void StreamChannelCore::handleReceive(platform::NetworkBytes data, bool isComplete, std::error_code error) {
    // A read asked for ahead may still complete after a teardown; the stream is over by then.
    if (tornDown_)
        return;
    readOutstanding_ = false;
    // Paused, a read waits; the end of the stream does not (the owner hears of it at once).
    if (paused_ && !error && !isComplete) {
        heldRead_ = HeldRead{std::move(data), isComplete, error};
        return;
    }
    const bool streamGoesOn = !error && !isComplete;
    bool readPosted = false;
    if (!data.empty()) {
        buffer_.append(std::move(data));
        std::optional<FrameReceiveBuffer::Violation> violation;
        try {
            violation = buffer_.drainViews(handler_);
            if (!violation && streamGoesOn && config_.readsAhead && deliver_ && !paused_) {
                postRead();
                readPosted = true;
            }
            // What decoded before a violation is handed on before the stream is torn down.
            if (deliver_)
                deliver_();
        } catch (const std::exception& e) {
            // A receiver that throws has lost track of the stream; reading on would hand it frames
            // out of context, and stopping quietly would leave a link nobody reads.
            tearDown(fmt::format("{} message handler threw: {} — tearing down connection", config_.typeName,
                                 e.what()));
            return;
        } catch (...) {
            tearDown(fmt::format("{} message handler threw — tearing down connection", config_.typeName));
            return;
        }
        if (violation) {
            tearDownForFramingViolation(*violation);
            return;
        }
    }
    if (readPosted)
        return;
    if (streamGoesOn) {
        if (!paused_)
            postRead();
        return;
    }
    // The stream ended or failed: reading stops quietly; the owner decides what happens to the link.
    reportEndOfStream();
}

std::function<void()> StreamChannelCore::pauseReading() {
    paused_ = true;
    std::weak_ptr<StreamChannelCore> weak = weak_from_this();
    return [weak] {
        if (const auto self = weak.lock())
            self->queue_->async([weak] {
                if (const auto core = weak.lock())
                    core->resumeReading();
            });
    };
}

void StreamChannelCore::resumeReading() {
    if (!paused_ || tornDown_)
        return;
    paused_ = false;
    if (heldRead_) {
        HeldRead held = std::move(*heldRead_);
        heldRead_.reset();
        handleReceive(std::move(held.data), held.isComplete, held.error);
    } else if (!readOutstanding_ && !endReported_) {
        postRead();
    }
}

void StreamChannelCore::tearDownForFramingViolation(const FrameReceiveBuffer::Violation& violation) {
    tearDown(fmt::format("{} framing violation ({}), bytes={} — tearing down connection", config_.typeName,
                         violation.reason, violation.bytes));
}

void StreamChannelCore::tearDown(const std::string& why) {
    tornDown_ = true;
    {
        std::lock_guard lock(stateLock_);
        closed_ = true;
    }
    netLog().error("{}", why);
    connection_->cancel();
    reportEndOfStream();
}

void StreamChannelCore::reportEndOfStream() {
    if (endReported_)
        return;
    endReported_ = true;
    if (onClosed_)
        onClosed_();
}

bool StreamChannelCore::isClosed() const {
    std::lock_guard lock(stateLock_);
    return closed_;
}

bool StreamChannelCore::sendPayload(const Bytes& payload, std::function<void()> then) {
    if (isClosed()) {
        if (then)
            then();
        return false;
    }
    return sendFrame(LengthPrefixCodec::frameData(payload), std::move(then));
}

bool StreamChannelCore::sendFrame(Bytes frame, std::function<void()> then) {
    if (isClosed()) {
        if (then)
            then();
        return false;
    }
    {
        std::lock_guard lock(stateLock_);
        ++unfinishedSends_;
    }
    connection_->send(std::move(frame), [weak = weak_from_this(), then = std::move(then)](std::error_code) {
        if (then)
            then();
        if (const auto self = weak.lock())
            self->sendFinished();
    });
    return true;
}

void StreamChannelCore::sendFinished() {
    std::vector<std::function<void()>> waiters;
    {
        std::lock_guard lock(stateLock_);
        if (unfinishedSends_ > 0 && --unfinishedSends_ == 0)
            waiters.swap(sentWaiters_);
    }
    for (auto& waiter : waiters)
        waiter();
}

void StreamChannelCore::whenSent(std::function<void()> then) {
    {
        std::lock_guard lock(stateLock_);
        if (unfinishedSends_ > 0 && !closed_) {
            sentWaiters_.push_back(std::move(then));
            return;
        }
    }
    then();
}

void StreamChannelCore::sendPurpose(SessionPurpose purpose, uint64_t sessionID) {
    sendPayload(SessionPurposeHeader{purpose, sessionID}.encode(), {});
}

void StreamChannelCore::cancel() {
    std::vector<std::function<void()>> waiters;
    {
        std::lock_guard lock(stateLock_);
        closed_ = true;
        waiters.swap(sentWaiters_);
    }
    connection_->cancel();
    // Nothing more goes out on a cancelled channel: whoever waits for its sends waits no longer.
    for (auto& waiter : waiters)
        waiter();
}

}  // namespace ferrovel::detail
