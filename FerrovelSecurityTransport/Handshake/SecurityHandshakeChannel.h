#pragma once
#include <functional>
#include <memory>
#include <mutex>

#include "FerrovelSecurityTransport/Handshake/SecurityHandshakeMessage.h"
#include "platform/Dispatch/DispatchQueue.h"
#include "platform/Network/Connection.h"

namespace ferrovel {

// Carries security handshake messages, length-prefixed, over one TLS connection: dialed (this Mac
// is the TLS client) or accepted by a listener (the TLS server). Strict: the first malformed or
// oversized frame, an end of stream or a receive error (a refused TLS handshake included) is a
// violation that is logged and closes the connection for good. Messages reach the callback on the
// channel's queue, in stream order.
class SecurityHandshakeChannel : public std::enable_shared_from_this<SecurityHandshakeChannel> {
public:
    using MessageHandler = std::function<void(const SecurityHandshakeMessage&)>;

    // A connection not started yet; the channel gets its own serial queue
    // "app.ferrovel.security-handshake" and starts the connection on it. Use start().
    static std::shared_ptr<SecurityHandshakeChannel> make(std::shared_ptr<platform::Connection> connection,
                                                          platform::DispatchQueueFactory& queues);
    // A connection already started, whose messages belong on the given queue. Use startAdopted().
    static std::shared_ptr<SecurityHandshakeChannel> make(std::shared_ptr<platform::Connection> connection,
                                                          std::shared_ptr<platform::DispatchQueue> queue);
    ~SecurityHandshakeChannel();

    // Starts the connection (its TLS handshake in the role it was made for), then receives. Starting a
    // channel twice is a programming error that stops the process.
    void start(MessageHandler onMessage);
    // Receives on the adopted connection without starting it.
    void startAdopted(MessageHandler onMessage);
    // The same, for a connection whose first bytes were read already (by whoever took it in to learn
    // what it is for): they are decoded first, on the channel's queue, as if they had just arrived.
    void startAdopted(MessageHandler onMessage, Bytes alreadyRead);
    // Fire and forget; dropped once the channel is closed.
    void send(const SecurityHandshakeMessage& message);
    // `then` runs once the message was handed to the network (on the channel's queue), or at once,
    // on the calling thread, when it is not sent.
    void send(const SecurityHandshakeMessage& message, std::function<void()> then);
    // Closes the channel and its connection; safe to repeat, from any thread.
    void cancel();

    bool isClosed() const;
    // Whether the channel closed on a frame or message the exchange cannot carry (rather than on the
    // peer's close, a failed receive or a cancel).
    bool brokeFraming() const;
    const std::shared_ptr<platform::DispatchQueue>& queue() const { return queue_; }

private:
    SecurityHandshakeChannel(std::shared_ptr<platform::Connection> connection,
                             std::shared_ptr<platform::DispatchQueue> queue);
    void markStarted(MessageHandler onMessage);
    void postReceive();
    void received(const Bytes& data, bool isComplete, std::error_code error);
    void violation(const std::string& reason, size_t byteCount, bool framing = false);

    std::shared_ptr<platform::Connection> connection_;
    std::shared_ptr<platform::DispatchQueue> queue_;
    SecurityHandshakeStreamDecoder decoder_;  // only touched on queue_
    mutable std::mutex lock_;
    MessageHandler onMessage_;
    bool started_ = false;
    bool closed_ = false;
    bool brokeFraming_ = false;
};

}  // namespace ferrovel
