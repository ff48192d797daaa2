/*
 * Moves handshake messages between a connection and a handler, with a decoder in between. Starting
 * stores the handler and arms one read; each delivery is decoded on the queue, handed to the
 * handler message by message, and then arms the next read, so at most one read is outstanding. A
 * violation or a cancel sets a closed flag under the lock and cancels the connection; receiving
 * and sending both look at that flag first. Callbacks given to the network hold the channel
 * weakly, so a pending read does not keep it alive.
 */
#include "FerrovelSecurityTransport/Handshake/SecurityHandshakeChannel.h"

#include "FerrovelCore/Codec/DecodeError.h"
#include "FerrovelCore/Support/FatalStop.h"
#include "platform/Log/Logger.h"

namespace ferrovel {
namespace {
// Caps one read, not one message. A full read can hold 127 frames of the largest size (4 + 512 =
// 516 bytes each), or just part of one; the decoder sorts that out.
constexpr size_t maxReceiveBytes = 65536;

const platform::Logger& handshakeLog() {
    static const platform::Logger log("app.ferrovel", "security-handshake");
    return log;
}

// For misuse by the calling code. What a peer sends goes to violation() instead, which ends one
// connection and not the process.
[[noreturn]] void programmingError(const char* what) {
    fatalStop(handshakeLog(), what);
}
}  // namespace

// Private, so that make() has ruled out null first: the methods dereference both pointers
// unchecked.
SecurityHandshakeChannel::SecurityHandshakeChannel(std::shared_ptr<platform::Connection> connection,
                                                   std::shared_ptr<platform::DispatchQueue> queue)
    : connection_(std::move(connection)), queue_(std::move(queue)) {}

std::shared_ptr<SecurityHandshakeChannel> SecurityHandshakeChannel::make(
    std::shared_ptr<platform::Connection> connection, platform::DispatchQueueFactory& queues) {
    return make(std::move(connection), queues.makeQueue("app.ferrovel.security-handshake"));
}

std::shared_ptr<SecurityHandshakeChannel> SecurityHandshakeChannel::make(
    std::shared_ptr<platform::Connection> connection, std::shared_ptr<platform::DispatchQueue> queue) {
    if (!connection || !queue)
        programmingError("SecurityHandshakeChannel needs a connection and a queue");
    // std::make_shared cannot reach the private constructor. The shared_ptr is also what makes
    // weak_from_this() work in the receive paths.
    return std::shared_ptr<SecurityHandshakeChannel>(
        new SecurityHandshakeChannel(std::move(connection), std::move(queue)));
}

SecurityHandshakeChannel::~SecurityHandshakeChannel() {
    // Nothing reads this connection any more; leaving it open would only hold the peer up.
    connection_->cancel();
}

// Test and set happen under one lock, so two racing starts cannot both pass. The handler is stored
// before any read is posted, so received() finds it.
void SecurityHandshakeChannel::markStarted(MessageHandler onMessage) {
    std::lock_guard guard(lock_);
    if (started_)
        programmingError("SecurityHandshakeChannel started twice");
    started_ = true;
    onMessage_ = std::move(onMessage);
}

void SecurityHandshakeChannel::start(MessageHandler onMessage) {
    markStarted(std::move(onMessage));
    // The first receive waits for the handshake: a refused peer ends it with the handshake's error.
    postReceive();
    connection_->start(queue_);
}

void SecurityHandshakeChannel::startAdopted(MessageHandler onMessage) {
    markStarted(std::move(onMessage));
    postReceive();
}

void SecurityHandshakeChannel::startAdopted(MessageHandler onMessage, Bytes alreadyRead) {
    if (alreadyRead.empty())
        return startAdopted(std::move(onMessage));
    markStarted(std::move(onMessage));
    // received() posts the next read once these bytes are decoded.
    std::weak_ptr<SecurityHandshakeChannel> weak = weak_from_this();
    // Posted, not called, because the decoder belongs to the queue. No network read is armed yet,
    // so nothing that arrives later can overtake these bytes.
    queue_->async([weak, bytes = std::move(alreadyRead)] {
        if (auto channel = weak.lock())
            channel->received(bytes, false, {});
    });
}

// Asks for at least one byte, so a partial frame is delivered without waiting for the rest. The
// queue is captured on its own because the callback needs it before it knows whether the channel
// still exists.
void SecurityHandshakeChannel::postReceive() {
    std::weak_ptr<SecurityHandshakeChannel> weak = weak_from_this();
    auto queue = queue_;
    connection_->receive(1, maxReceiveBytes,
                         [weak, queue](platform::NetworkBytes data, bool isComplete, std::error_code error) {
                             auto deliver = [weak, data = std::move(data), isComplete, error] {
                                 if (auto channel = weak.lock())
                                     channel->received(data, isComplete, error);
                             };
                             if (queue->isCurrent())
                                 deliver();
                             else
                                 queue->async(std::move(deliver));
                         });
}

// Runs on queue_. Data is handled before the error and the end of stream, so a last message that
// arrives together with the close still reaches the handler.
void SecurityHandshakeChannel::received(const Bytes& data, bool isComplete, std::error_code error) {
    // After a cancel or a violation the connection's last words are of no interest.
    if (isClosed())
        return;
    if (!data.empty()) {
        std::vector<SecurityHandshakeMessage> messages;
        try {
            messages = decoder_.append(data);
        } catch (const DecodeError&) {
            // DecodeError is the base of both the frame and the message errors, so one catch
            // covers them. The logged count is the size of this read, not of the bad frame.
            violation("invalid inbound frame", data.size(), true);
            return;
        }
        MessageHandler handler;
        {
            // The handler is copied under the lock and called without it: a handler may call
            // send() or cancel(), which take the same non-recursive mutex.
            std::lock_guard guard(lock_);
            handler = onMessage_;
        }
        if (handler)
            for (const auto& message : messages)
                handler(message);
        // The handler may have closed the channel. Going on would log a violation for a deliberate
        // cancel or arm a read on a cancelled connection.
        if (isClosed())
            return;
    }
    if (error) {
        violation("receive failed (" + error.message() + ")", 0);
    } else if (isComplete) {
        violation("peer closed the handshake connection", 0);
    } else {
        postReceive();
    }
}

// The flag is set before the connection is cancelled, so a receive callback caused by that cancel
// returns early in received(). A framing fault, once recorded, stays recorded.
void SecurityHandshakeChannel::violation(const std::string& reason, size_t byteCount, bool framing) {
    {
        std::lock_guard guard(lock_);
        closed_ = true;
        brokeFraming_ = brokeFraming_ || framing;
    }
    handshakeLog().error("Security handshake violation ({}), bytes={} \u2014 tearing down connection", reason,
                         byteCount);
    connection_->cancel();
}

void SecurityHandshakeChannel::send(const SecurityHandshakeMessage& message) {
    send(message, nullptr);
}

void SecurityHandshakeChannel::send(const SecurityHandshakeMessage& message, std::function<void()> then) {
    if (isClosed()) {
        if (then)
            then();
        return;
    }
    Bytes payload;
    try {
        payload = message.encode();
    } catch (const SecurityWireError&) {
        // A message that will not encode, such as a commitment of 31 bytes, closes the whole
        // channel, and brokeFraming() reports it just like a bad inbound frame.
        violation("invalid outbound message", 0, true);
        if (then)
            then();
        return;
    }
    // Send errors are not reported: the connection's own state tells the owner. The completion holds
    // the queue, not the channel: the channel goes when its owner lets go of it.
    connection_->send(SecurityFrameCodec::frameData(payload), [queue = queue_, then = std::move(then)](std::error_code) {
        // The error is ignored, so `then` also runs after a failed send.
        if (!then)
            return;
        if (queue->isCurrent())
            then();
        else
            queue->async(then);
    });
}

// Unlike violation(), this logs nothing and leaves brokeFraming_ as it was.
void SecurityHandshakeChannel::cancel() {
    {
        std::lock_guard guard(lock_);
        closed_ = true;
    }
    connection_->cancel();
}

// Takes lock_, so it must not be called with the lock held. Another thread may close the channel
// right after a false answer.
bool SecurityHandshakeChannel::isClosed() const {
    std::lock_guard guard(lock_);
    return closed_;
}

bool SecurityHandshakeChannel::brokeFraming() const {
    std::lock_guard guard(lock_);
    return brokeFraming_;
}

}  // namespace ferrovel
