// A standard header first: Asio picks its allocator configuration from the library headers it finds,
// and every file that includes Asio must pick the same.
#include <cstddef>

#include <asio/ssl.hpp>

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "platform/Log/LogLineRateLimiter.h"
#include "platform/Log/Logger.h"
#include "platform/Network/Connection.h"
#include "platform/Network/LoopbackSockets.h"
#include "platform/Network/NetworkIo.h"
#include "platform/Network/OwnerQueueState.h"
#include "platform/Network/TlsStream.h"

namespace ferrovel::platform::detail {
namespace {

using asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;

std::error_code cancelledError() {
    return std::make_error_code(std::errc::operation_canceled);
}

bool isEndOfStream(const std::error_code& ec) {
    return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

// The peer closed the connection: its end of the stream, a reset, or a write into a closed socket.
bool isClosedByPeer(const std::error_code& ec) {
    if (isEndOfStream(ec))
        return true;
    const std::error_code normal = normalizeError(ec);
    return normal == std::errc::connection_reset || normal == std::errc::broken_pipe ||
           normal == std::errc::connection_aborted;
}

uint64_t refusalClockNanos() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

const Logger& dialerLog() {
    static const Logger log("app.ferrovel.network", "dialer");
    return log;
}

class LiveTcpConnection final : public Connection, public std::enable_shared_from_this<LiveTcpConnection> {
public:
    // Toward an endpoint.
    LiveTcpConnection(std::shared_ptr<NetworkContext> context, NetworkEndpoint endpoint,
                      NetworkParameters parameters, std::shared_ptr<ServiceDirectory> directory)
        : context_(std::move(context)),
          strand_(asio::make_strand(context_->io)),
          endpoint_(std::move(endpoint)),
          parameters_(std::move(parameters)),
          directory_(std::move(directory)),
          accepted_(false),
          resolver_(strand_) {}

    // A peer that connected to a listener; the socket runs on `strand`.
    LiveTcpConnection(std::shared_ptr<NetworkContext> context, Strand strand, tcp::socket socket,
                      NetworkParameters parameters)
        : context_(std::move(context)),
          strand_(std::move(strand)),
          parameters_(std::move(parameters)),
          accepted_(true),
          resolver_(strand_),
          socket_(std::move(socket)) {
        std::error_code ec;
        auto remote = socket_->remote_endpoint(ec);
        if (!ec)
            endpoint_ = toNetworkEndpoint(remote);
        bool known = !ec;
        auto local = socket_->local_endpoint(ec);
        box_.withLock([&](Box::Locked locked) {
            if (known)
                locked.fields.remote = endpoint_;
            if (!ec)
                locked.fields.local = toNetworkEndpoint(local);
        });
    }

    ~LiveTcpConnection() override {
        settle();
        giveBackReadAhead();
        std::error_code ec;
        if (tls_)
            tls_->close();
        if (socket_)
            socket_->close(ec);
    }

    const NetworkEndpoint& endpoint() const override { return endpoint_; }
    std::optional<NetworkEndpoint> remoteEndpoint() const override {
        return box_.withLock([](Box::Locked locked) { return locked.fields.remote; });
    }
    std::optional<NetworkEndpoint> localEndpoint() const override {
        return box_.withLock([](Box::Locked locked) { return locked.fields.local; });
    }

    void setStateUpdateHandler(StateHandler handler) override { box_.setHandler(std::move(handler)); }
    ConnectionState state() const override { return box_.state(); }
    std::shared_ptr<DispatchQueue> queue() const override { return box_.queue(); }

    void start(std::shared_ptr<DispatchQueue> queue) override {
        if (!box_.claimStart(std::move(queue)))
            return;
        asio::post(strand_, [self = shared_from_this()] { self->begin(); });
    }

    void receive(size_t minimumLength, size_t maximumLength, ReceiveCompletion completion) override {
        if (maximumLength == 0)
            maximumLength = 1;
        minimumLength = std::clamp<size_t>(minimumLength, 1, maximumLength);
        asio::post(strand_, [self = shared_from_this(), minimumLength, maximumLength,
                             completion = std::move(completion)]() mutable {
            self->receives_.push_back({minimumLength, maximumLength, std::move(completion)});
            self->pumpRead();
        });
    }

    // With inline delivery on, a send that finds nothing waiting to be written is written here, on
    // the sending thread, as far as the socket takes it; the network's thread takes over only the
    // rest (a socket that would block) or a failure.
    void send(NetworkBytes content, SendCompletion completion) override {
        auto self = shared_from_this();
        bool handOver = true;
        {
            std::lock_guard lock(streamLock_);
            const bool writeHere = writesInline_ && ready_ && !finished_ && !writeWaiting_ && sends_.empty();
            sends_.push_back({std::move(content), std::move(completion)});
            if (writeHere) {
                const WritePass pass = writeQueuedLocked();
                if (pass.error)
                    writeFailure_ = pass.error;  // the network's thread tells it and ends the connection
                handOver = pass.error || pass.block != StreamStep::Block::none;
            }
        }
        tellSent();
        if (handOver)
            asio::post(strand_, [self = std::move(self)] { self->pumpWrite(); });
    }

    void setInlineDelivery(bool on) override {
        box_.setInlineDelivery(on);
        std::lock_guard lock(streamLock_);
        writesInline_ = on;
    }
    void setInlineReceiveDelivery(bool on) override { box_.setInlineReceiveDelivery(on); }

    void cancel() override {
        // Never started: nobody hears about it, but it is cancelled from now on (the policy).
        if (!box_.claimCancel())
            return;
        asio::post(strand_, [self = shared_from_this()] { self->finish(cancelledError(), true); });
    }

    std::optional<std::vector<uint8_t>> peerPublicKeyBytes() const override {
        auto tls = tlsForQueries();
        if (!tls)
            return std::nullopt;
        return tls->peerPublicKeyBytes();
    }

    std::optional<std::string> negotiatedCipherSuite() const override {
        auto tls = tlsForQueries();
        if (!tls)
            return std::nullopt;
        return tls->cipherSuiteName();
    }

    // Accepted connections: `onSettled` runs once, on this connection's strand or as it goes, when the
    // handshake finished or the connection ended; a handshake still running after `deadline` fails,
    // and so does one whose peer has not sent a single byte after `silentDeadline`.
    void watchHandshake(std::function<void()> onSettled, std::chrono::milliseconds deadline,
                        std::chrono::milliseconds silentDeadline) {
        asio::post(strand_, [self = shared_from_this(), onSettled = std::move(onSettled), deadline,
                             silentDeadline]() mutable {
            if (self->ready_ || self->finished_) {
                onSettled();
                return;
            }
            self->onSettled_ = std::move(onSettled);
            std::weak_ptr<LiveTcpConnection> weak = self;
            self->handshakeTimer_.emplace(self->strand_, deadline);
            self->handshakeTimer_->async_wait([weak](std::error_code ec) {
                auto connection = weak.lock();
                if (ec || !connection || connection->ready_ || connection->finished_)
                    return;
                connection->finish(std::make_error_code(std::errc::timed_out), false);
            });
            if (silentDeadline < deadline) {
                self->silenceTimer_.emplace(self->strand_, silentDeadline);
                self->silenceTimer_->async_wait([weak](std::error_code ec) {
                    auto connection = weak.lock();
                    if (ec || !connection || connection->ready_ || connection->finished_ ||
                        connection->peerHasSent())
                        return;
                    connection->finish(std::make_error_code(std::errc::timed_out), false);
                });
            }
        });
    }

    // Accepted connections: ends one whose handshake has not finished (its listener needs the room).
    void abandonUnfinished() {
        asio::post(strand_, [self = shared_from_this()] {
            if (!self->ready_ && !self->finished_)
                self->finish(std::make_error_code(std::errc::connection_aborted), false);
        });
    }

private:
    // Whether the peer of an accepted connection has sent any byte yet; on the strand, unfinished.
    bool peerHasSent() const {
        if (tls_)
            return tls_->peerHasSent();
        if (!socket_)
            return true;  // cannot tell: left to the handshake deadline
        std::error_code ec;
        return socket_->available(ec) > 0 || ec;
    }

    // Says once that the handshake is over, one way or the other.
    void settle() {
        if (handshakeTimer_)
            handshakeTimer_->cancel();
        if (silenceTimer_)
            silenceTimer_->cancel();
        if (auto onSettled = std::exchange(onSettled_, nullptr))
            onSettled();
    }

    struct PendingReceive {
        size_t minimum;
        size_t maximum;
        ReceiveCompletion completion;
    };
    struct PendingSend {
        NetworkBytes data;
        SendCompletion completion;
    };

    // What the owner's queries read under the box's lock.
    struct Guarded {
        std::optional<NetworkEndpoint> remote;
        std::optional<NetworkEndpoint> local;
        std::shared_ptr<TlsStream> tlsForQueries;
    };
    using Box = OwnerQueueState<ConnectionState, Guarded>;

    std::shared_ptr<TlsStream> tlsForQueries() const {
        return box_.withLock([](Box::Locked locked) { return locked.fields.tlsForQueries; });
    }

    // Runs `task` on the owner's queue; dropped when there is none (never started).
    void deliver(std::function<void()> task) { box_.deliver(std::move(task)); }

    // A finished send's completion and how it ended, waiting to be told.
    struct Finished {
        SendCompletion completion;
        std::error_code error;
    };
    // Tells the finished sends on the owner's queue in the order they finished, each batch with one
    // task (run at once on this thread when inline delivery is on and the queue is idle). One thread
    // tells at a time, outside the stream lock: a completion that sends again (and so finishes another
    // send) leaves it to the teller's next turn rather than telling it out of order or nested.
    void tellSent() {
        std::vector<Finished> batch;
        {
            std::lock_guard lock(streamLock_);
            if (telling_ || finishedSends_.empty())
                return;
            telling_ = true;
            batch.swap(finishedSends_);
        }
        while (true) {
            box_.deliver(
                [batch = std::move(batch)] {
                    for (const auto& finished : batch)
                        if (finished.completion)
                            finished.completion(finished.error);
                },
                true);
            batch = {};
            std::lock_guard lock(streamLock_);
            if (finishedSends_.empty()) {
                telling_ = false;
                return;
            }
            batch.swap(finishedSends_);
        }
    }

    void setState(ConnectionState state) { box_.setState(state, shared_from_this()); }

    void begin() {
        if (finished_) {
            // Ended before its owner started it (the handshake deadline): the owner still hears so.
            box_.announce(shared_from_this());
            return;
        }
        setState(ConnectionState::preparing());
        if (accepted_) {
            applyOptionsAndHandshake();
            return;
        }
        attempt();
    }

    // One try at reaching the peer: a service name is resolved (anew on every try: a Mac that
    // restarted may be back on another port), then each of its addresses is tried in turn.
    void attempt() {
        lastConnectError_.clear();
        if (endpoint_.kind == NetworkEndpoint::Kind::service) {
            std::shared_ptr<DispatchQueue> queue = box_.queue();
            if (!directory_) {
                // Nothing could ever resolve the name: no point in trying again.
                setState(ConnectionState::waiting(std::make_error_code(std::errc::host_unreachable)));
                return;
            }
            directory_->resolve(
                endpoint_, queue, [self = shared_from_this()](std::vector<NetworkEndpoint> targets) {
                    asio::post(self->strand_,
                               [self, targets = std::move(targets)] { self->resolveHosts(targets, 0); });
                });
            return;
        }
        resolveHosts({endpoint_}, 0);
    }

    // Nobody answered: the connection waits, and tries again after a short delay that grows, as the
    // peer may be a Mac restarting on the same port or under the same name. It keeps trying until it
    // gets through or is cancelled; how long to wait for that is the owner's call. Retries that find
    // nobody again report nothing new.
    void waitAndRetry() {
        setState(ConnectionState::waiting(lastConnectError_
                                              ? normalizeError(lastConnectError_)
                                              : std::make_error_code(std::errc::host_unreachable)));
        waited_ = true;
        retryTimer_.expires_after(retryDelay_.next());
        retryTimer_.async_wait([self = shared_from_this()](std::error_code ec) {
            if (ec || self->finished_)
                return;
            self->attempt();
        });
    }

    // Tries each target in turn; when the last one fails too, the connection waits.
    void resolveHosts(std::vector<NetworkEndpoint> targets, size_t index) {
        if (finished_)
            return;
        if (index >= targets.size()) {
            waitAndRetry();
            return;
        }
        NetworkEndpoint target = targets[index];
        resolver_.async_resolve(target.host, std::to_string(target.port), tcp::resolver::numeric_service,
                                [self = shared_from_this(), targets = std::move(targets), index](
                                    std::error_code ec, tcp::resolver::results_type results) {
                                    if (self->finished_)
                                        return;
                                    if (ec) {
                                        self->lastConnectError_ = ec;
                                        self->resolveHosts(targets, index + 1);
                                        return;
                                    }
                                    self->socket_.emplace(self->strand_);
                                    asio::async_connect(
                                        *self->socket_, results,
                                        [self, targets, index](std::error_code ec, const tcp::endpoint&) {
                                            if (self->finished_)
                                                return;
                                            if (ec) {
                                                self->lastConnectError_ = ec;
                                                std::error_code ignored;
                                                self->socket_->close(ignored);
                                                self->socket_.reset();
                                                self->resolveHosts(targets, index + 1);
                                                return;
                                            }
                                            self->connected(targets, index);
                                        });
                                });
    }

    void connected(const std::vector<NetworkEndpoint>& targets, size_t index) {
        std::error_code ec;
        auto remote = socket_->remote_endpoint(ec);
        auto local = socket_->local_endpoint(ec);
        if (!ec && remote == local) {
            // Dialing a free port of this host again and again can connect a socket to itself; that
            // is nobody listening, as a refusal would have said.
            lastConnectError_ = std::make_error_code(std::errc::connection_refused);
            socket_->close(ec);
            socket_.reset();
            resolveHosts(targets, index + 1);
            return;
        }
        if (waited_)
            setState(ConnectionState::preparing());  // through at last: on to the handshake
        box_.withLock([&](Box::Locked locked) {
            if (!ec) {
                locked.fields.remote = toNetworkEndpoint(remote);
                locked.fields.local = toNetworkEndpoint(local);
            }
        });
        if (!ec) {
            if (auto refused = checkInterfacePolicy(local.address(), parameters_)) {
                finish(refused, false);
                return;
            }
        }
        applyOptionsAndHandshake();
    }

    void applyOptionsAndHandshake() {
        std::error_code ec;
        auto local = socket_->local_endpoint(ec);
        int family = (!ec && local.address().is_v6()) ? AF_INET6 : AF_INET;
        applySocketOptions(socket_->native_handle(), family, parameters_, true);
        if (!parameters_.tls) {
            socket_->non_blocking(true, ec);
            if (ec) {
                finish(ec, false);
                return;
            }
            becomeReady();
            return;
        }
        try {
            tls_ = TlsStream::make(std::move(*socket_), parameters_.tls);
        } catch (const TlsError&) {
            finish(std::make_error_code(std::errc::not_enough_memory), false);
            return;
        }
        socket_.reset();
        box_.withLock([&](Box::Locked locked) { locked.fields.tlsForQueries = tls_; });
        tls_->startHandshake(accepted_ ? TlsRole::server : TlsRole::client,
                             [self = shared_from_this()](std::error_code ec) {
                                 if (self->finished_)
                                     return;
                                 if (ec) {
                                     if (!self->accepted_ && isClosedByPeer(ec))
                                         self->tellClosedDuringHandshake();
                                     self->finish(ec, false);
                                     return;
                                 }
                                 self->becomeReady();
                             });
    }

    // A dialed connection whose listener closed it before its TLS handshake finished: what a listener
    // does to connections past its caps on unfinished handshakes from one address or network, which
    // the owner would otherwise hear of only as a reset. One line for the network's dialers at most
    // every ten seconds.
    void tellClosedDuringHandshake() {
        std::optional<uint64_t> more;
        {
            std::lock_guard lock(context_->dialRefusals.mutex);
            more = context_->dialRefusals.line.take(refusalClockNanos());
        }
        if (!more)
            return;
        const NetworkEndpoint peer = remoteEndpoint().value_or(endpoint_);
        dialerLog().notice(
            "{} closed the connection {} its TLS handshake: a listener does so when too many handshakes from "
            "this address or its network are unfinished ({} more since the last line)",
            priv(peer.description()), tls_->peerHasSent() ? "during" : "before answering", *more);
    }

    void becomeReady() {
        {
            std::lock_guard lock(streamLock_);
            ready_ = true;
        }
        settle();
        setState(ConnectionState::ready());
        pumpWrite();
        pumpRead();
    }

    // Moves what has arrived, up to `size` bytes, into `data` without waiting.
    StreamStep readStep(uint8_t* data, size_t size) {
        std::lock_guard lock(streamLock_);  // a send may be writing on its own thread
        if (tls_)
            return tls_->readSome(data, size);
        StreamStep step;
        while (step.bytes < size) {
            std::error_code ec;
            step.bytes += socket_->read_some(asio::buffer(data + step.bytes, size - step.bytes), ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again) {
                step.block = StreamStep::Block::readable;
                break;
            }
            if (ec) {
                step.error = ec;
                break;
            }
        }
        return step;
    }

    // Writes what the socket takes of `data` without waiting; under streamLock_.
    StreamStep writeStep(const uint8_t* data, size_t size) {
        if (tls_)
            return tls_->writeSome(data, size);
        StreamStep step;
        while (step.bytes < size) {
            std::error_code ec;
            step.bytes += socket_->write_some(asio::buffer(data + step.bytes, size - step.bytes), ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again) {
                step.block = StreamStep::Block::writable;
                break;
            }
            if (ec) {
                step.error = ec;
                break;
            }
        }
        return step;
    }

    template <typename Handler>
    void waitFor(StreamStep::Block block, Handler&& handler) {
        if (tls_)
            tls_->wait(block, std::forward<Handler>(handler));
        else
            socket_->async_wait(block == StreamStep::Block::writable ? asio::socket_base::wait_write
                                                                     : asio::socket_base::wait_read,
                                std::forward<Handler>(handler));
    }

    // Each read takes what has arrived, up to the front receive's maximum (at most this much); the
    // socket is waited on only once it is drained short of the front receive's minimum.
    static constexpr size_t kReadPieceBytes = size_t{1} << 20;

    // How many bytes a read could take now, at least, without waiting.
    size_t readableAtLeast() {
        std::lock_guard lock(streamLock_);  // a send may be writing on its own thread
        if (tls_)
            return tls_->readableAtLeast();
        std::error_code ec;
        const size_t waiting = socket_->available(ec);
        return ec ? 0 : waiting;
    }

    // A read that may take more than this, with at least this much there, is made straight into rx_;
    // smaller ones go through readBuffer_, which never grows past it.
    static constexpr size_t kDirectReadBytes = 64 * 1024;
    // rx_ grows by this much at a time while read into, so that little more than what was read is
    // ever zero-filled: one record.
    static constexpr size_t kDirectStepBytes = 16 * 1024;
    // Beyond what is there when it starts, a direct read leaves room for what arrives meanwhile.
    static constexpr size_t kDirectSlackBytes = 64 * 1024;

    // Appends to rx_ what has arrived, up to `want` bytes, without waiting. When much may be read and
    // the socket holds much, the bytes are read straight into rx_, reserved for about what is there
    // (the read stops at that, so rx_ is never moved); otherwise through readBuffer_ and copied, a
    // piece of at most kDirectReadBytes at a time, so a small delivery holds no more memory than its
    // bytes (and a small read asks the socket nothing more) and an idle connection keeps no more than
    // that piece.
    StreamStep readIntoRx(size_t want) {
        StreamStep step;
        while (step.bytes < want) {
            const size_t left = want - step.bytes;
            const size_t readable = left > kDirectReadBytes ? readableAtLeast() : 0;
            const StreamStep part =
                readable < kDirectReadBytes ? readPieceIntoRx(left) : readDirectIntoRx(left, readable);
            step.bytes += part.bytes;
            step.error = part.error;
            step.block = part.block;
            // A direct read stops where it made room for; a piece that filled up reads on.
            if (part.error || part.block != StreamStep::Block::none || readable >= kDirectReadBytes)
                break;
        }
        return step;
    }

    StreamStep readPieceIntoRx(size_t want) {
        const size_t piece = std::min(want, kDirectReadBytes);
        if (readBuffer_.size() < piece)
            readBuffer_.resize(piece);
        const StreamStep step = readStep(readBuffer_.data(), piece);
        rx_.insert(rx_.end(), readBuffer_.begin(), readBuffer_.begin() + static_cast<ptrdiff_t>(step.bytes));
        return step;
    }

    StreamStep readDirectIntoRx(size_t want, size_t readable) {
        want = std::min(want, readable + kDirectSlackBytes);
        const size_t start = rx_.size();
        rx_.reserve(start + want);
        StreamStep step;
        while (step.bytes < want) {
            const size_t at = rx_.size();
            rx_.resize(at + std::min(want - step.bytes, kDirectStepBytes));
            const StreamStep part = readStep(rx_.data() + at, rx_.size() - at);
            rx_.resize(at + part.bytes);
            step.bytes += part.bytes;
            if (part.error || part.block != StreamStep::Block::none) {
                step.error = part.error;
                step.block = part.block;
                break;
            }
        }
        return step;
    }

    void pumpRead() {
        while (!receives_.empty()) {
            if (finished_) {
                auto pending = std::move(receives_.front());
                receives_.pop_front();
                deliver([completion = std::move(pending.completion), error = finishError_]() mutable {
                    if (completion)
                        completion({}, false, error);
                });
                continue;
            }
            if (!ready_)
                return;
            auto& front = receives_.front();
            if (rx_.size() < front.minimum && !endOfStream_) {
                if (readWaiting_)
                    return;
                if (readFailure_) {
                    finish(readFailure_, false);
                    return;
                }
                const StreamStep step =
                    readIntoRx(std::min<size_t>(front.maximum - rx_.size(), kReadPieceBytes));
                if (step.error) {
                    if (!isEndOfStream(step.error)) {
                        // A reset can follow the peer's last bytes in the same read: what arrived is
                        // delivered first, the failure after it.
                        if (rx_.empty()) {
                            finish(step.error, false);
                            return;
                        }
                        readFailure_ = step.error;
                        continue;
                    }
                    endOfStream_ = true;
                } else if (step.block != StreamStep::Block::none && rx_.size() < front.minimum) {
                    waitToRead(step.block);
                    return;
                }
                continue;
            }
            const size_t count = std::min(rx_.size(), front.maximum);
            NetworkBytes data;
            if (count == rx_.size()) {
                data = std::exchange(rx_, NetworkBytes());
            } else {
                data.assign(rx_.begin(), rx_.begin() + static_cast<ptrdiff_t>(count));
                rx_.erase(rx_.begin(), rx_.begin() + static_cast<ptrdiff_t>(count));
            }
            // What was read ahead sits at the front of rx_ (a receive's own reads come after it).
            const size_t readAheadTaken = std::min(readAheadHeld_, count);
            readAheadHeld_ -= readAheadTaken;
            context_->readAhead.give(readAheadTaken);
            bool complete = endOfStream_ && rx_.empty();
            readAheadBytes_ = std::min(front.maximum, kReadPieceBytes);
            auto completion = std::move(front.completion);
            receives_.pop_front();
            auto task = [completion = std::move(completion), data = std::move(data), complete]() mutable {
                if (completion)
                    completion(std::move(data), complete, {});
            };
            // Only bytes of a stream that goes on may be handled here at once (setInlineReceiveDelivery).
            if (complete)
                deliver(std::move(task));
            else
                box_.deliverReceived(std::move(task));
        }
        if (readFailure_ && rx_.empty() && !finished_) {
            finish(readFailure_, false);
            return;
        }
        readAhead();
    }

    // While no receive waits, what arrives is read on, up to the last receive's maximum, so the
    // peer's bytes keep flowing while the owner handles the last ones (and the next receive takes
    // them at once). What ends the read here, the end of the stream or a failure, is met by the next
    // receive, as it would have been had it read. A read that stops at that maximum waits for nothing:
    // the next receive takes what it read and reads on.
    // What is read ahead takes room the network's connections share (context_->readAhead), held
    // until a receive takes the bytes; with none free the connection reads nothing more, leaving the
    // bytes to the kernel and its peer to TCP's window, until a receive comes or room is given back.
    // A read ahead that stopped with bytes still in the socket (at the shared room it got, or at what
    // it made room for in rx_) reads on: otherwise, with no receive to come, it would neither read
    // nor wait, and room another connection gives back would go to the waiting ones only, leaving
    // the network short of its bound for good.
    void readAhead() {
        while (receives_.empty() && ready_ && !finished_ && !readWaiting_ && roomTicket_ == 0 && !endOfStream_ &&
               !readFailure_ && rx_.size() < readAheadBytes_) {
            std::weak_ptr<LiveTcpConnection> weak = shared_from_this();
            const auto room = context_->readAhead.take(readAheadBytes_ - rx_.size(), [weak] {
                if (auto self = weak.lock())
                    asio::post(self->strand_, [self] {
                        self->roomTicket_ = 0;
                        self->pumpRead();
                    });
            });
            if (room.bytes == 0) {
                roomTicket_ = room.ticket;
                return;
            }
            const StreamStep step = readIntoRx(room.bytes);
            readAheadHeld_ += step.bytes;
            context_->readAhead.give(room.bytes - step.bytes);
            if (step.error) {
                if (isEndOfStream(step.error))
                    endOfStream_ = true;
                else
                    readFailure_ = step.error;
                return;
            }
            if (step.block != StreamStep::Block::none) {
                waitToRead(step.block);
                return;
            }
        }
    }

    // Gives the network back the room this connection holds or waits for.
    void giveBackReadAhead() {
        if (const uint64_t ticket = std::exchange(roomTicket_, 0))
            context_->readAhead.withdraw(ticket);
        context_->readAhead.give(std::exchange(readAheadHeld_, 0));
    }

    // Reads on once the socket holds more; a failed wait ends the connection.
    void waitToRead(StreamStep::Block block) {
        readWaiting_ = true;
        waitFor(block, [self = shared_from_this()](std::error_code ec) {
            self->readWaiting_ = false;
            if (!self->finished_ && ec) {
                self->finish(ec, false);
                return;
            }
            self->pumpRead();
        });
    }

    // What one pass over the queued sends ended with: all written, or the front one waits for the
    // socket (block) or failed (error).
    struct WritePass {
        StreamStep::Block block = StreamStep::Block::none;
        std::error_code error;
    };

    // Under streamLock_, the connection ready: writes what the socket takes of the queued sends, front
    // first. A send written whole leaves the queue for finishedSends_; the one being written stays at
    // the front until all of it is written (the socket may still take its bytes), and the sends
    // behind it complete after it, in order.
    WritePass writeQueuedLocked() {
        while (!sends_.empty()) {
            auto& front = sends_.front();
            const StreamStep step =
                writeStep(front.data.data() + sentOfFront_, front.data.size() - sentOfFront_);
            sentOfFront_ += step.bytes;
            if (step.error)
                return {StreamStep::Block::none, step.error};
            if (sentOfFront_ < front.data.size())
                return {step.block == StreamStep::Block::none ? StreamStep::Block::writable : step.block, {}};
            finishedSends_.push_back({std::move(front.completion), {}});
            sends_.pop_front();
            sentOfFront_ = 0;
        }
        return {};
    }

    // On the strand.
    void pumpWrite() {
        std::error_code failure;
        {
            std::lock_guard lock(streamLock_);
            if (finished_) {
                while (!writeWaiting_ && !sends_.empty()) {
                    finishedSends_.push_back({std::move(sends_.front().completion), finishError_});
                    sends_.pop_front();
                    sentOfFront_ = 0;
                }
            } else if (ready_ && !writeWaiting_) {
                WritePass pass;
                if (writeFailure_)
                    pass.error = std::exchange(writeFailure_, {});  // a send's own thread met it
                else
                    pass = writeQueuedLocked();
                if (pass.error) {
                    finishedSends_.push_back({std::move(sends_.front().completion), normalizeError(pass.error)});
                    sends_.pop_front();
                    sentOfFront_ = 0;
                    failure = pass.error;
                } else if (pass.block != StreamStep::Block::none) {
                    writeWaiting_ = true;
                    waitFor(pass.block, [self = shared_from_this()](std::error_code ec) {
                        {
                            std::lock_guard lock(self->streamLock_);
                            self->writeWaiting_ = false;
                        }
                        if (!self->finished_ && ec) {
                            self->finish(ec, false);
                            return;
                        }
                        self->pumpWrite();
                    });
                }
            }
        }
        tellSent();
        if (failure)
            finish(failure, false);  // which completes the sends behind it
    }

    // Ends the connection: closes the socket, completes what is pending with `error` and reports
    // failed(error), or cancelled when the owner asked. A cancel after a failure still reports
    // cancelled, as owners that cancel a failed connection expect to hear.
    void finish(std::error_code error, bool byCancel) {
        error = normalizeError(error);
        if (finished_ && !byCancel)
            return;
        bool first = !finished_;
        settle();
        std::error_code ignored;
        resolver_.cancel();
        retryTimer_.cancel();
        {
            std::lock_guard lock(streamLock_);
            finished_ = true;
            if (first)
                finishError_ = error;
            if (tls_)
                tls_->close();
            if (socket_)
                socket_->close(ignored);
        }
        pumpRead();
        // Nothing is delivered after the end: what was read and not taken goes, with its room.
        giveBackReadAhead();
        NetworkBytes().swap(rx_);
        NetworkBytes().swap(readBuffer_);
        pumpWrite();
        if (byCancel)
            box_.finish(ConnectionState::cancelled(), shared_from_this());
        else
            setState(ConnectionState::failed(error));
    }

    // The read failed after bytes still waiting in rx_: reported once they are delivered.
    std::error_code readFailure_;
    std::shared_ptr<NetworkContext> context_;  // outlives the socket
    Strand strand_;
    NetworkEndpoint endpoint_;
    NetworkParameters parameters_;
    std::shared_ptr<ServiceDirectory> directory_;
    bool accepted_;

    // A cancel after a failure is still reported; a cancel before start settles it unheard.
    mutable Box box_{{.cancelledIsFinal = false, .startsAfterCancel = true, .cancelSettlesUnstarted = true}};

    // The stream's reads, writes and closing, and the sends' state below: a send may be written on
    // the sending thread. Never held while anything is told or called back.
    std::mutex streamLock_;
    std::deque<PendingSend> sends_;
    size_t sentOfFront_ = 0;      // of the front send, written already
    bool writeWaiting_ = false;   // on the strand, for the socket to take more
    std::error_code writeFailure_;  // met on a sending thread, told on the strand
    std::vector<Finished> finishedSends_;  // not told yet, in the order they finished
    bool telling_ = false;        // some thread is telling finishedSends_
    bool writesInline_ = false;   // sends are written on the sending thread (setInlineDelivery)
    // Also under streamLock_ where they change (always on the strand), so a sending thread reads them.
    bool ready_ = false;
    bool finished_ = false;
    std::error_code finishError_;

    // Confined to strand_.
    tcp::resolver resolver_;
    std::optional<tcp::socket> socket_;
    std::shared_ptr<TlsStream> tls_;
    std::deque<PendingReceive> receives_;
    NetworkBytes rx_;
    NetworkBytes readBuffer_;
    size_t readAheadBytes_ = 0;  // read on while no receive waits: the last receive's maximum
    size_t readAheadHeld_ = 0;   // bytes of rx_ read ahead, the room they take in context_->readAhead
    uint64_t roomTicket_ = 0;    // waiting for room to read ahead in: the wait's ticket
    bool readWaiting_ = false;   // for the socket to hold more
    bool endOfStream_ = false;
    std::error_code lastConnectError_;
    std::function<void()> onSettled_;
    std::optional<asio::steady_timer> handshakeTimer_;
    std::optional<asio::steady_timer> silenceTimer_;
    // Between tries while waiting: from 200 ms, doubling up to a second, so a peer that listens again
    // is reached within about a second, and one that stays away costs a refused connect a second.
    asio::steady_timer retryTimer_{strand_};
    DoublingBackoff retryDelay_{std::chrono::milliseconds(200), std::chrono::milliseconds(1000)};
    bool waited_ = false;
};

std::shared_ptr<Connection> ownedConnection(std::shared_ptr<LiveTcpConnection> connection,
                                            std::shared_ptr<NetworkRuntime> runtime);

const Logger& listenerLog() {
    static const Logger log("app.ferrovel.network", "listener");
    return log;
}

class LiveTcpListener final : public Listener, public std::enable_shared_from_this<LiveTcpListener> {
public:
    LiveTcpListener(const NetworkParameters& parameters, uint16_t port,
                    std::shared_ptr<ServiceDirectory> directory, const std::shared_ptr<NetworkRuntime>& runtime)
        : context_(runtime->context()),
          runtime_(runtime),
          strand_(asio::make_strand(context_->io)),
          parameters_(parameters),
          directory_(std::move(directory)),
          acceptor_(strand_) {
        std::error_code ec;
        bind(port, ec);
        if (ec)
            throw NetworkError(normalizeError(ec), "cannot listen on TCP port " + std::to_string(port));
    }

    void setNewConnectionHandler(NewConnectionHandler handler) override {
        NewConnectionHandler previous;  // let go of after the lock
        box_.withLock([&](Box::Locked locked) {
            previous = std::exchange(locked.fields.onConnection, std::move(handler));
        });
    }
    void setStateUpdateHandler(StateHandler handler) override { box_.setHandler(std::move(handler)); }
    ListenerState state() const override { return box_.state(); }
    std::optional<uint16_t> port() const override { return port_; }

    void start(std::shared_ptr<DispatchQueue> queue) override {
        if (!box_.claimStart(std::move(queue)))
            return;
        asio::post(strand_, [self = shared_from_this()] {
            if (!self->acceptor_.is_open())
                return;
            self->setState(ListenerState::ready());
            self->registerService();
            self->acceptNext();
        });
    }

    void setService(std::optional<DnsSdService> service) override {
        asio::post(strand_, [self = shared_from_this(), service = std::move(service)]() mutable {
            self->service_ = std::move(service);
            self->registerService();
        });
    }

    void cancel() override {
        if (!box_.claimCancel())
            return;
        asio::post(strand_, [self = shared_from_this()] {
            std::error_code ignored;
            self->acceptor_.close(ignored);
            self->backoffTimer_.cancel();
            if (self->registration_)
                self->registration_->cancel();
            self->registration_.reset();
            self->setState(ListenerState::cancelled());
        });
    }

private:
    void bind(uint16_t port, std::error_code& ec) {
        tcp::endpoint endpoint;
        if (!parameters_.localHost.empty()) {
            auto address = asio::ip::make_address(parameters_.localHost, ec);
            if (ec)
                return;
            endpoint = tcp::endpoint(address, port);
        } else {
            endpoint = tcp::endpoint(tcp::v6(), port);
        }
        acceptor_.open(endpoint.protocol(), ec);
        if (ec && parameters_.localHost.empty()) {
            // No IPv6 on this machine: listen on IPv4 only.
            endpoint = tcp::endpoint(tcp::v4(), port);
            ec.clear();
            acceptor_.open(endpoint.protocol(), ec);
        }
        if (ec)
            return;
        acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
        if (endpoint.protocol() == tcp::v6())
            acceptor_.set_option(asio::ip::v6_only(false), ec);
        ec.clear();
        acceptor_.bind(endpoint, ec);
        if (ec)
            return;
        // Listening at once makes a taken port show here, not later (SO_REUSEADDR lets two sockets
        // bind one port while neither listens); peers that connect before start() wait in the backlog.
        acceptor_.listen(asio::socket_base::max_listen_connections, ec);
        if (ec)
            return;
        auto local = acceptor_.local_endpoint(ec);
        if (!ec)
            port_ = local.port();
    }

    // Kept under the box's lock beside the state.
    struct Guarded {
        NewConnectionHandler onConnection;
    };
    using Box = OwnerQueueState<ListenerState, Guarded>;

    void setState(ListenerState state) { box_.setState(state, shared_from_this()); }

    void registerService() {
        bool isReady = false;
        std::shared_ptr<DispatchQueue> queue;
        box_.withLock([&](Box::Locked locked) {
            isReady = locked.state.kind == ListenerState::Kind::ready;
            queue = locked.queue;
        });
        if (!isReady || !directory_ || !port_)
            return;
        if (!service_) {
            if (registration_)
                registration_->cancel();
            registration_.reset();
            registered_.reset();
            return;
        }
        if (registration_ && registered_ && registered_->name == service_->name &&
            registered_->type == service_->type && registered_->domain == service_->domain) {
            if (registered_->txt != service_->txt)
                registration_->updateTxt(service_->txt);
            registered_ = service_;
            return;
        }
        if (registration_)
            registration_->cancel();
        registration_ = directory_->advertise(*service_, *port_, queue);
        registered_ = service_;
    }

    // Out of descriptors or memory: accepting again at once would fail again at once, so wait a while
    // (the peers wait in the backlog); a peer that gave up mid-accept is no reason to wait.
    static bool isResourceShortage(const std::error_code& ec) {
        if (ec.category() != asio::error::get_system_category())
            return false;
        switch (ec.value()) {
            case EMFILE:
            case ENFILE:
            case ENOBUFS:
            case ENOMEM:
                return true;
            default:
                return false;
        }
    }

    void acceptLater() {
        backoffTimer_.expires_after(backoff_.next());
        backoffTimer_.async_wait([self = shared_from_this()](std::error_code ec) {
            if (ec || !self->acceptor_.is_open())
                return;
            self->acceptNext();
        });
    }

    // What an accepted socket is counted under: its address (an IPv4-mapped address as the IPv4 one),
    // and its group: the /24 of an IPv4 address, the /64 of an IPv6 one, and on loopback, where any
    // local user may pick any source address, the uid of the process at the other end.
    struct SourceKeys {
        std::string address;
        std::string group;
    };
    static SourceKeys sourceKeys(const tcp::socket& socket) {
        std::error_code ec;
        auto remote = socket.remote_endpoint(ec);
        if (ec)
            return {};
        auto address = remote.address();
        if (address.is_v6() && address.to_v6().is_v4_mapped())
            address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
        SourceKeys keys{address.to_string(), {}};
        if (address.is_loopback()) {
            auto local = socket.local_endpoint(ec);
            std::optional<uid_t> uid;
            if (!ec) {
                auto localAddress = local.address();
                if (localAddress.is_v6() && localAddress.to_v6().is_v4_mapped())
                    localAddress = asio::ip::make_address_v4(asio::ip::v4_mapped, localAddress.to_v6());
                uid = loopbackPeerUID(NetworkEndpoint::hostPort(localAddress.to_string(), local.port()),
                                      NetworkEndpoint::hostPort(keys.address, remote.port()));
            }
            keys.group = uid ? "uid " + std::to_string(*uid) : std::string("uid unknown");
        } else {
            keys.group = sourceAddressGroup(address);
        }
        return keys;
    }

    // False when the socket's address is at its cap of unfinished connections.
    bool mayAdmit(const SourceKeys& keys) const {
        const auto& limits = parameters_.acceptLimits;
        auto fromAddress = unfinishedByAddress_.find(keys.address);
        const bool addressFull = fromAddress != unfinishedByAddress_.end() &&
                                 fromAddress->second >= limits.maxUnfinishedPerAddress;
        return !addressFull && limits.maxUnfinished > 0 && limits.maxUnfinishedPerAddress > 0;
    }

    // Counts the accepted socket as unfinished. With every slot taken, the oldest unfinished
    // connection of the busiest group makes room for it.
    void admit(uint64_t id, const SourceKeys& keys, const std::shared_ptr<LiveTcpConnection>& connection) {
        const auto& limits = parameters_.acceptLimits;
        while (unfinished_.size() >= limits.maxUnfinished) {
            const std::string busiest = busiestGroup();
            for (auto it = unfinished_.begin(); it != unfinished_.end(); ++it) {
                if (it->second.keys.group != busiest)
                    continue;
                if (auto evicted = it->second.connection.lock())
                    evicted->abandonUnfinished();
                if (const auto more = evictionLine_.take(refusalClockNanos()))
                    listenerLog().notice(
                        "ended the oldest unfinished handshake of {} to make room: {} unfinished in all "
                        "({} more since the last line)",
                        priv(busiest), limits.maxUnfinished, *more);
                release(it->first);
                break;
            }
        }
        unfinished_.emplace(id, Unfinished{keys, connection});
        ++unfinishedByAddress_[keys.address];
        ++unfinishedByGroup_[keys.group];
    }

    // The group with the most unfinished connections; of equals, the one holding the oldest.
    std::string busiestGroup() const {
        std::string busiest;
        size_t most = 0;
        for (const auto& [id, entry] : unfinished_) {
            const size_t count = unfinishedByGroup_.at(entry.keys.group);
            if (count > most) {
                most = count;
                busiest = entry.keys.group;
            }
        }
        return busiest;
    }

    void release(uint64_t id) {
        auto found = unfinished_.find(id);
        if (found == unfinished_.end())
            return;  // already made room for another
        auto forget = [](std::map<std::string, size_t>& counts, const std::string& key) {
            auto entry = counts.find(key);
            if (entry != counts.end() && --entry->second == 0)
                counts.erase(entry);
        };
        forget(unfinishedByAddress_, found->second.keys.address);
        forget(unfinishedByGroup_, found->second.keys.group);
        unfinished_.erase(found);
    }

    void acceptNext() {
        auto connectionStrand = asio::make_strand(context_->io);
        acceptor_.async_accept(connectionStrand, [self = shared_from_this(), connectionStrand](
                                                     std::error_code ec, tcp::socket socket) {
            if (ec == asio::error::operation_aborted || !self->acceptor_.is_open())
                return;
            if (ec) {
                if (isResourceShortage(ec))
                    self->acceptLater();
                else
                    self->acceptNext();
                return;
            }
            self->backoff_.reset();
            SourceKeys keys = sourceKeys(socket);
            if (!self->mayAdmit(keys)) {
                // Too many handshakes still open from this address: closed before TLS starts.
                if (const auto more = self->addressCapLine_.take(refusalClockNanos()))
                    listenerLog().notice(
                        "closed a connection from {} before its handshake: {} handshakes from that address "
                        "are unfinished ({} more since the last line)",
                        priv(keys.address), self->parameters_.acceptLimits.maxUnfinishedPerAddress, *more);
                std::error_code ignored;
                socket.close(ignored);
                self->acceptNext();
                return;
            }
            const uint64_t id = ++self->nextUnfinishedID_;
            auto connection = std::make_shared<LiveTcpConnection>(self->context_, connectionStrand,
                                                                  std::move(socket), self->parameters_);
            self->admit(id, keys, connection);
            std::weak_ptr<LiveTcpListener> weak = self;
            connection->watchHandshake(
                [weak, strand = self->strand_, id] {
                    asio::post(strand, [weak, id] {
                        if (auto listener = weak.lock())
                            listener->release(id);
                    });
                },
                std::chrono::milliseconds(self->parameters_.acceptLimits.handshakeDeadlineMs),
                std::chrono::milliseconds(self->parameters_.acceptLimits.silentDeadlineMs));
            // The handle is made on the owner's queue, never here: the last owner must not let go of
            // the runtime on one of its own threads.
            self->box_.deliver([self, connection] {
                auto handler =
                    self->box_.withLock([](Box::Locked locked) { return locked.fields.onConnection; });
                auto runtime = self->runtime_.lock();
                if (handler && runtime)
                    handler(ownedConnection(connection, std::move(runtime)));
                else
                    connection->cancel();
            });
            self->acceptNext();
        });
    }

    std::shared_ptr<NetworkContext> context_;  // outlives the acceptor
    std::weak_ptr<NetworkRuntime> runtime_;     // for the handles of accepted connections
    Strand strand_;
    NetworkParameters parameters_;
    std::shared_ptr<ServiceDirectory> directory_;
    std::optional<uint16_t> port_;

    // Cancelled is final, and a cancelled listener does not start.
    mutable Box box_{{.cancelledIsFinal = true, .startsAfterCancel = false}};

    // Confined to strand_.
    tcp::acceptor acceptor_;
    asio::steady_timer backoffTimer_{strand_};
    DoublingBackoff backoff_{std::chrono::milliseconds(50), std::chrono::milliseconds(1000)};
    struct Unfinished {
        SourceKeys keys;
        std::weak_ptr<LiveTcpConnection> connection;
    };
    std::map<uint64_t, Unfinished> unfinished_;  // by accept order, oldest first
    // One line per kind of refusal at most every ten seconds.
    LogLineRateLimiter addressCapLine_{refusalLineIntervalNanos, {}, 0};
    LogLineRateLimiter evictionLine_{refusalLineIntervalNanos, {}, 0};
    uint64_t nextUnfinishedID_ = 0;
    std::map<std::string, size_t> unfinishedByAddress_;
    std::map<std::string, size_t> unfinishedByGroup_;
    std::optional<DnsSdService> service_;
    std::optional<DnsSdService> registered_;
    std::shared_ptr<DnsSdRegistration> registration_;
};

std::shared_ptr<Connection> ownedConnection(std::shared_ptr<LiveTcpConnection> connection,
                                            std::shared_ptr<NetworkRuntime> runtime) {
    return makeOwnedHandle<Connection>(std::move(connection), std::move(runtime), [](LiveTcpConnection& c) {
        c.cancel();
        c.setStateUpdateHandler(nullptr);
    });
}

}  // namespace

std::shared_ptr<Connection> makeLiveTcpConnection(const NetworkEndpoint& endpoint,
                                                  const NetworkParameters& parameters,
                                                  std::shared_ptr<ServiceDirectory> directory,
                                                  std::shared_ptr<NetworkRuntime> runtime) {
    auto connection = std::make_shared<LiveTcpConnection>(runtime->context(), endpoint, parameters, std::move(directory));
    return ownedConnection(std::move(connection), std::move(runtime));
}

std::shared_ptr<Listener> makeLiveTcpListener(const NetworkParameters& parameters, uint16_t port,
                                              std::shared_ptr<ServiceDirectory> directory,
                                              std::shared_ptr<NetworkRuntime> runtime) {
    auto listener = std::make_shared<LiveTcpListener>(parameters, port, std::move(directory), runtime);
    return makeOwnedHandle<Listener>(std::move(listener), std::move(runtime), [](LiveTcpListener& l) {
        l.cancel();
        l.setNewConnectionHandler(nullptr);
        l.setStateUpdateHandler(nullptr);
    });
}

}  // namespace ferrovel::platform::detail
