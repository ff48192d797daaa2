#include "FerrovelSecurityTransport/Handshake/SecurityHandshakeChannel.h"

#include <cstdio>
#include <cstdlib>

#include "platform/Log/Logger.h"

namespace ferrovel {
namespace {
constexpr size_t maxReceiveBytes = 65536;

const platform::Logger& handshakeLog() {
    static const platform::Logger log("app.ferrovel", "security-handshake");
    return log;
}

[[noreturn]] void programmingError(const char* what) {
    handshakeLog().fault("{}", what);
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

bool isEndOfStream(const std::error_code& error) {
    // A peer that closes its socket without a TLS close_notify has still simply gone away.
    return error == asio::error::eof || error == asio::ssl::error::stream_truncated;
}
}  // namespace

SecurityHandshakeChannel::SecurityHandshakeChannel(std::shared_ptr<platform::TlsConnection> connection,
                                                   std::shared_ptr<platform::DispatchQueue> queue)
    : connection_(std::move(connection)),
      queue_(std::move(queue)),
      strand_(asio::make_strand(connection_->stream().get_executor())) {}

std::shared_ptr<SecurityHandshakeChannel> SecurityHandshakeChannel::make(
    std::shared_ptr<platform::TlsConnection> accepted, platform::DispatchQueueFactory& queues) {
    return make(std::move(accepted), queues.makeQueue("app.ferrovel.security-handshake"));
}

std::shared_ptr<SecurityHandshakeChannel> SecurityHandshakeChannel::make(
    std::shared_ptr<platform::TlsConnection> accepted, std::shared_ptr<platform::DispatchQueue> queue) {
    if (!accepted || !queue)
        programmingError("SecurityHandshakeChannel needs a connection and a queue");
    return std::shared_ptr<SecurityHandshakeChannel>(
        new SecurityHandshakeChannel(std::move(accepted), std::move(queue)));
}

SecurityHandshakeChannel::~SecurityHandshakeChannel() {
    // Nothing reads this connection any more; leaving it open would only hold the peer up. A channel
    // released while its I/O context shuts down goes with the context's own sockets: nothing may be
    // posted to it then.
    auto executor = connection_->stream().get_executor();
    auto* io = executor.target<asio::io_context::executor_type>();
    if (!io || !io->context().stopped())
        closeConnection();
}

void SecurityHandshakeChannel::markStarted(MessageHandler onMessage) {
    std::lock_guard guard(lock_);
    if (started_)
        programmingError("SecurityHandshakeChannel started twice");
    started_ = true;
    onMessage_ = std::move(onMessage);
}

void SecurityHandshakeChannel::start(MessageHandler onMessage) {
    markStarted(std::move(onMessage));
    std::weak_ptr<SecurityHandshakeChannel> weak = weak_from_this();
    auto connection = connection_;
    asio::post(strand_, [weak, connection] {
        connection->startHandshake(platform::TlsRole::server, [weak](std::error_code error) {
            auto self = weak.lock();
            if (!self)
                return;
            if (!error) {
                self->postReceive();
                return;
            }
            self->queue_->async([weak, error] {
                if (auto channel = weak.lock())
                    channel->received({}, error);
            });
        });
    });
}

void SecurityHandshakeChannel::startAdopted(MessageHandler onMessage) {
    markStarted(std::move(onMessage));
    postReceive();
}

void SecurityHandshakeChannel::postReceive() {
    std::weak_ptr<SecurityHandshakeChannel> weak = weak_from_this();
    auto connection = connection_;
    auto strand = strand_;
    asio::post(strand_, [weak, connection, strand] {
        // The buffer and the connection live in the handler, so a channel released mid-read is safe.
        auto buffer = std::make_shared<Bytes>(maxReceiveBytes);
        connection->stream().async_read_some(
            asio::buffer(*buffer),
            asio::bind_executor(strand,
                                [weak, buffer, connection](const std::error_code& error, size_t count) {
                                    auto self = weak.lock();
                                    if (!self)
                                        return;
                                    buffer->resize(count);
                                    self->queue_->async([weak, buffer, error] {
                                        if (auto channel = weak.lock())
                                            channel->received(*buffer, error);
                                    });
                                }));
    });
}

void SecurityHandshakeChannel::received(const Bytes& data, std::error_code error) {
    if (!data.empty()) {
        std::vector<SecurityHandshakeMessage> messages;
        try {
            messages = decoder_.append(data);
        } catch (const std::exception&) {
            violation("invalid inbound frame", data.size());
            return;
        }
        MessageHandler handler;
        {
            std::lock_guard guard(lock_);
            handler = onMessage_;
        }
        if (handler)
            for (const auto& message : messages)
                handler(message);
    }
    if (!error) {
        postReceive();
    } else if (isEndOfStream(error)) {
        violation("peer closed the handshake connection", 0);
    } else {
        violation("receive failed (" + error.message() + ")", 0);
    }
}

void SecurityHandshakeChannel::violation(const std::string& reason, size_t byteCount) {
    {
        std::lock_guard guard(lock_);
        closed_ = true;
    }
    handshakeLog().error("Security handshake violation ({}), bytes={} \u2014 tearing down connection", reason,
                         byteCount);
    closeConnection();
}

void SecurityHandshakeChannel::closeConnection() {
    auto connection = connection_;
    asio::post(strand_, [connection] { connection->close(); });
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
        violation("invalid outbound message", 0);
        if (then)
            then();
        return;
    }
    PendingWrite write{SecurityFrameCodec::frameData(payload), std::move(then)};
    auto self = shared_from_this();
    asio::post(strand_, [self, write = std::move(write)]() mutable {
        self->writes_.push_back(std::move(write));
        self->writeNext();
    });
}

void SecurityHandshakeChannel::writeNext() {
    if (writing_ || writes_.empty())
        return;
    writing_ = true;
    auto self = shared_from_this();
    asio::async_write(connection_->stream(), asio::buffer(writes_.front().frame),
                      asio::bind_executor(strand_, [self](const std::error_code&, size_t) {
                          // Send errors are not reported: the connection's own state tells the owner.
                          auto done = std::move(self->writes_.front().then);
                          self->writes_.pop_front();
                          self->writing_ = false;
                          if (done)
                              self->queue_->async(std::move(done));
                          self->writeNext();
                      }));
}

void SecurityHandshakeChannel::cancel() {
    {
        std::lock_guard guard(lock_);
        closed_ = true;
    }
    closeConnection();
}

bool SecurityHandshakeChannel::isClosed() const {
    std::lock_guard guard(lock_);
    return closed_;
}

}  // namespace ferrovel
