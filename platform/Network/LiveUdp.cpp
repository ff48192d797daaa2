#include <sys/socket.h>

#include <cerrno>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include "platform/Log/Logger.h"
#include "platform/Network/NetworkIo.h"
#include "platform/Network/OwnerQueueState.h"
#include "platform/Network/UdpFlow.h"

namespace ferrovel::platform::detail {
namespace {

using asio::ip::udp;
using Strand = asio::strand<asio::io_context::executor_type>;

constexpr size_t kMaxDatagram = 65536;
// Datagrams an inbound flow holds while its owner asks for none; beyond it the oldest go, as a
// full socket buffer would drop them.
constexpr size_t kInboundBacklog = 512;
// Any address can be written on a datagram, so what a listener keeps for senders is bounded: at most
// this many inbound flows, and this many bytes waiting in all their backlogs together. Beyond either,
// the oldest flow whose sender its owner has not marked proven goes first (see UdpFlow::markProven).
constexpr size_t kMaxInboundFlows = 64;
constexpr size_t kMaxInboundBufferedBytes = 4u << 20;

std::error_code cancelledError() {
    return std::make_error_code(std::errc::operation_canceled);
}

// Hands one datagram to an owner's handler on the network thread. A handler that throws is a
// programming error: it is logged and reading goes on, as a queue carries on after a task that threw.
void handDatagram(const UdpFlow::DatagramHandler& handler, std::span<const uint8_t> datagram) {
    try {
        handler(datagram);
    } catch (const std::exception& e) {
        static const Logger log("app.ferrovel", "net");
        log.fault("UDP datagram handler threw: {}", e.what());
    } catch (...) {
        static const Logger log("app.ferrovel", "net");
        log.fault("UDP datagram handler threw a non-standard exception");
    }
}

// Owner-queue delivery and the state box shared by both kinds of flow.
class FlowBase : public UdpFlow {
public:
    void setStateUpdateHandler(StateHandler handler) override { box_.setHandler(std::move(handler)); }
    NetworkState state() const override { return box_.state(); }
    std::shared_ptr<DispatchQueue> queue() const override { return box_.queue(); }
    std::optional<NetworkEndpoint> remoteEndpoint() const override {
        return box_.withLock([](Box::Locked locked) { return locked.fields.remote; });
    }
    std::optional<NetworkEndpoint> localEndpoint() const override {
        return box_.withLock([](Box::Locked locked) { return locked.fields.local; });
    }

protected:
    struct PendingSend {
        std::shared_ptr<std::vector<uint8_t>> data;
        SendCompletion completion;
        bool reportSuccess = true;  // false: the completion hears only a failure
    };
    struct Endpoints {
        std::optional<NetworkEndpoint> remote;
        std::optional<NetworkEndpoint> local;
    };
    using Box = OwnerQueueState<NetworkState, Endpoints>;

    void completeReceive(ReceiveCompletion completion, std::vector<uint8_t> datagram, std::error_code error) {
        error = normalizeError(error);
        box_.deliver([completion = std::move(completion), datagram = std::move(datagram), error]() mutable {
            if (completion)
                completion(std::move(datagram), error);
        });
    }
    void completeSend(SendCompletion completion, std::error_code error, bool reportSuccess = true) {
        if (!completion || (!error && !reportSuccess))
            return;
        error = normalizeError(error);
        box_.deliver([completion = std::move(completion), error] { completion(error); });
    }
    void setEndpoints(std::optional<NetworkEndpoint> remote, std::optional<NetworkEndpoint> local) {
        box_.withLock([&](Box::Locked locked) {
            locked.fields.remote = std::move(remote);
            locked.fields.local = std::move(local);
        });
    }

    // Cancelled is final. A flow may still be started after it ended: an inbound flow the listener
    // let go of before its owner started it then announces its end.
    mutable Box box_{{.cancelledIsFinal = true, .startsAfterCancel = true}};
};

// A flow with a connected socket of its own.
class DialedUdpFlow final : public FlowBase, public std::enable_shared_from_this<DialedUdpFlow> {
public:
    DialedUdpFlow(std::shared_ptr<NetworkContext> context, NetworkEndpoint endpoint, NetworkParameters parameters)
        : context_(std::move(context)),
          strand_(asio::make_strand(context_->io)),
          endpoint_(std::move(endpoint)),
          parameters_(std::move(parameters)),
          resolver_(strand_),
          socket_(strand_) {}

    const NetworkEndpoint& endpoint() const override { return endpoint_; }

    void start(std::shared_ptr<DispatchQueue> queue) override {
        if (!box_.claimStart(std::move(queue)))
            return;
        asio::post(strand_, [self = shared_from_this()] { self->begin(); });
    }

    void receiveMessage(ReceiveCompletion completion) override {
        asio::post(strand_, [self = shared_from_this(), completion = std::move(completion)]() mutable {
            self->receives_.push_back(std::move(completion));
            self->pumpRead();
        });
    }

    void receiveEachDatagram(DatagramHandler handler) override {
        asio::post(strand_, [self = shared_from_this(), handler = std::move(handler)]() mutable {
            if (self->finished_)
                return;
            self->direct_ = std::move(handler);
            self->pumpRead();
        });
    }

    void send(std::vector<uint8_t> datagram, SendCompletion completion) override {
        sendHereOrPost({std::make_shared<std::vector<uint8_t>>(std::move(datagram)), std::move(completion), true});
    }
    void sendReportingFailure(std::vector<uint8_t> datagram, SendCompletion onFailure) override {
        sendHereOrPost({std::make_shared<std::vector<uint8_t>>(std::move(datagram)), std::move(onFailure), false});
    }

    void cancel() override {
        if (!box_.claimCancel())
            return;
        {
            // From here on sends go behind the end, which drops them.
            std::lock_guard lock(sendLock_);
            sendsHere_ = false;
        }
        asio::post(strand_, [self = shared_from_this()] { self->finish(); });
    }

private:
    // A ready flow with no send of the network's thread still going sends at once on the calling
    // thread, without waiting: the socket is connected, so a datagram it takes is gone, and one it
    // refuses is told its error as the network's thread would tell it. Only a socket that would block
    // (or a flow not ready yet) leaves the datagram to the network's thread, and the sends after it
    // follow it there, in order.
    void sendHereOrPost(PendingSend pending) {
        std::optional<std::error_code> sentHere;  // the datagram went out here, or was refused
        {
            std::lock_guard lock(sendLock_);
            if (sendsHere_ && postedSends_ == 0) {
                const ssize_t sent = ::send(socket_.native_handle(), pending.data->data(), pending.data->size(),
                                            MSG_DONTWAIT | MSG_NOSIGNAL);
                const int failure = sent < 0 ? errno : 0;
                if (failure == 0)
                    sentHere = std::error_code();
                else if (failure != EAGAIN && failure != EWOULDBLOCK)
                    sentHere = std::error_code(failure, std::system_category());
            }
            if (!sentHere)
                ++postedSends_;
        }
        if (sentHere)
            completeSend(std::move(pending.completion), *sentHere, pending.reportSuccess);
        else
            post(std::move(pending));
    }

    // One posted send finished (went out, failed or was cancelled).
    void postedSendDone() {
        std::lock_guard lock(sendLock_);
        --postedSends_;
    }

    // On the network's thread, in the order posted.
    void post(PendingSend pending) {
        asio::post(strand_, [self = shared_from_this(), pending = std::move(pending)]() mutable {
            if (self->finished_) {
                self->postedSendDone();
                self->completeSend(std::move(pending.completion), cancelledError());
                return;
            }
            if (!self->ready_) {
                self->pendingSends_.push_back(std::move(pending));
                return;
            }
            self->transmit(std::move(pending));
        });
    }

    void begin() {
        if (finished_)
            return;
        box_.setState(NetworkState::preparing(), shared_from_this());
        resolver_.async_resolve(
            endpoint_.host, std::to_string(endpoint_.port), udp::resolver::numeric_service,
            [self = shared_from_this()](std::error_code ec, udp::resolver::results_type results) {
                if (self->finished_)
                    return;
                if (ec || results.empty()) {
                    self->box_.setState(
                        NetworkState::waiting(ec ? normalizeError(ec)
                                                 : std::make_error_code(std::errc::host_unreachable)),
                        self);
                    return;
                }
                self->connect(results.begin()->endpoint());
            });
    }

    void connect(const udp::endpoint& target) {
        std::error_code ec;
        socket_.open(target.protocol(), ec);
        if (!ec)
            socket_.connect(target, ec);
        if (ec) {
            std::error_code ignored;
            socket_.close(ignored);
            box_.setState(NetworkState::waiting(normalizeError(ec)), shared_from_this());
            return;
        }
        auto local = socket_.local_endpoint(ec);
        if (!ec) {
            if (auto refused = checkInterfacePolicy(local.address(), parameters_)) {
                std::error_code ignored;
                socket_.close(ignored);
                box_.setState(NetworkState::waiting(refused), shared_from_this());
                return;
            }
        }
        applySocketOptions(socket_.native_handle(), target.protocol().family(), parameters_, false);
        setEndpoints(toNetworkEndpoint(target), ec ? std::nullopt : std::optional(toNetworkEndpoint(local)));
        ready_ = true;
        {
            std::lock_guard lock(sendLock_);
            sendsHere_ = true;
        }
        box_.setState(NetworkState::ready(), shared_from_this());
        while (!pendingSends_.empty()) {
            auto pending = std::move(pendingSends_.front());
            pendingSends_.pop_front();
            transmit(std::move(pending));
        }
        pumpRead();
    }

    void transmit(PendingSend pending) {
        auto data = pending.data;
        socket_.async_send(asio::buffer(*data),
                           [self = shared_from_this(), data, completion = std::move(pending.completion),
                            reportSuccess = pending.reportSuccess](std::error_code ec, size_t) mutable {
                               if (!ec && self->finished_)
                                   ec = cancelledError();
                               self->postedSendDone();
                               self->completeSend(std::move(completion), ec, reportSuccess);
                           });
    }

    void pumpRead() {
        if (finished_) {
            direct_ = nullptr;
            while (!receives_.empty()) {
                completeReceive(std::move(receives_.front()), {}, cancelledError());
                receives_.pop_front();
            }
            return;
        }
        if (!ready_ || reading_ || (receives_.empty() && !direct_))
            return;
        reading_ = true;
        buffer_.resize(kMaxDatagram);
        socket_.async_receive(
            asio::buffer(buffer_), [self = shared_from_this()](std::error_code ec, size_t n) {
                self->reading_ = false;
                if (self->finished_) {
                    self->pumpRead();
                    return;
                }
                // A connected socket reports an earlier ICMP port-unreachable on its next receive; the
                // flow itself is still usable, so read on.
                if (ec == asio::error::connection_refused) {
                    self->pumpRead();
                    return;
                }
                if (self->direct_) {
                    if (ec) {
                        self->direct_ = nullptr;  // reading ended
                        return;
                    }
                    handDatagram(self->direct_, std::span<const uint8_t>(self->buffer_.data(), n));
                    self->pumpRead();
                    return;
                }
                if (self->receives_.empty())
                    return;
                auto completion = std::move(self->receives_.front());
                self->receives_.pop_front();
                std::vector<uint8_t> datagram;
                if (!ec)
                    datagram.assign(self->buffer_.begin(), self->buffer_.begin() + static_cast<ptrdiff_t>(n));
                self->completeReceive(std::move(completion), std::move(datagram), ec);
                if (!ec)
                    self->pumpRead();
            });
    }

    void finish() {
        if (finished_)
            return;
        finished_ = true;
        resolver_.cancel();
        std::error_code ignored;
        {
            std::lock_guard lock(sendLock_);
            sendsHere_ = false;
            socket_.close(ignored);
        }
        while (!pendingSends_.empty()) {
            postedSendDone();
            completeSend(std::move(pendingSends_.front().completion), cancelledError());
            pendingSends_.pop_front();
        }
        pumpRead();
        box_.finish(NetworkState::cancelled(), shared_from_this());
    }

    std::shared_ptr<NetworkContext> context_;  // outlives the socket
    Strand strand_;
    NetworkEndpoint endpoint_;
    NetworkParameters parameters_;
    // Confined to strand_.
    udp::resolver resolver_;
    udp::socket socket_;
    std::deque<PendingSend> pendingSends_;
    std::deque<ReceiveCompletion> receives_;
    DatagramHandler direct_;  // from receiveEachDatagram
    std::vector<uint8_t> buffer_;
    bool ready_ = false;
    bool reading_ = false;
    bool finished_ = false;
    // The socket's sends on other threads against its closing, and which thread sends.
    std::mutex sendLock_;
    bool sendsHere_ = false;   // ready and not finished: a send goes out on its own thread
    size_t postedSends_ = 0;   // handed to the network's thread and not finished there
};

class InboundUdpFlow;

// The bound socket and the flows of its remote addresses. Confined to its strand.
struct UdpListenerCore : std::enable_shared_from_this<UdpListenerCore> {
    explicit UdpListenerCore(const std::shared_ptr<NetworkRuntime>& owner)
        : context(owner->context()), runtime(owner), strand(asio::make_strand(context->io)), socket(strand) {}

    std::shared_ptr<NetworkContext> context;  // outlives the socket
    std::weak_ptr<NetworkRuntime> runtime;     // for the handles of inbound flows
    Strand strand;
    udp::socket socket;
    NetworkParameters parameters;
    std::optional<uint16_t> port;
    std::map<udp::endpoint, std::shared_ptr<InboundUdpFlow>> flows;
    uint64_t flowsMade = 0;      // the age of each flow
    size_t bufferedBytes = 0;    // in every flow's backlog
    std::vector<uint8_t> buffer = std::vector<uint8_t>(kMaxDatagram);
    udp::endpoint sender;
    bool closed = false;

    // The new-flow handler is kept under the box's lock beside the state.
    struct Guarded {
        UdpListener::NewFlowHandler onFlow;
    };
    using Box = OwnerQueueState<ListenerState, Guarded>;
    // Cancelled is final, and a cancelled listener does not start.
    Box box{{.cancelledIsFinal = true, .startsAfterCancel = false}};

    void setState(ListenerState next) { box.setState(next, shared_from_this()); }
    void receiveNext();
    void close();
    // Room for one more flow: the oldest unproven flow (the oldest of all when every one is proven)
    // goes when the listener holds as many as it may.
    void makeRoomForFlow();
    // Drops the oldest waiting datagrams, from unproven flows first, until the backlogs fit.
    void trimBacklogs();
};

// One remote address of a listener's socket.
class InboundUdpFlow final : public FlowBase, public std::enable_shared_from_this<InboundUdpFlow> {
public:
    InboundUdpFlow(std::shared_ptr<UdpListenerCore> core, udp::endpoint remote)
        : core_(std::move(core)), remote_(remote), endpoint_(toNetworkEndpoint(remote)), age_(++core_->flowsMade) {
        std::error_code ec;
        auto local = core_->socket.local_endpoint(ec);
        setEndpoints(endpoint_, ec ? std::nullopt : std::optional(toNetworkEndpoint(local)));
    }

    const NetworkEndpoint& endpoint() const override { return endpoint_; }

    void start(std::shared_ptr<DispatchQueue> queue) override {
        if (!box_.claimStart(std::move(queue)))
            return;
        asio::post(core_->strand, [self = shared_from_this()] {
            // Let go of by the listener before its owner started it: tell the owner how it ended.
            if (self->finished_) {
                self->box_.announce(self);
                return;
            }
            self->started_ = true;
            self->box_.setState(NetworkState::ready(), self);
            self->pump();
        });
    }

    void receiveMessage(ReceiveCompletion completion) override {
        asio::post(core_->strand, [self = shared_from_this(), completion = std::move(completion)]() mutable {
            self->receives_.push_back(std::move(completion));
            self->pump();
        });
    }

    void receiveEachDatagram(DatagramHandler handler) override {
        asio::post(core_->strand, [self = shared_from_this(), handler = std::move(handler)]() mutable {
            if (self->finished_)
                return;
            self->direct_ = std::move(handler);
            self->pump();
        });
    }

    void send(std::vector<uint8_t> datagram, SendCompletion completion) override {
        post({std::make_shared<std::vector<uint8_t>>(std::move(datagram)), std::move(completion), true});
    }
    void sendReportingFailure(std::vector<uint8_t> datagram, SendCompletion onFailure) override {
        post({std::make_shared<std::vector<uint8_t>>(std::move(datagram)), std::move(onFailure), false});
    }

    void cancel() override {
        if (!box_.claimCancel())
            return;
        asio::post(core_->strand, [self = shared_from_this()] {
            auto it = self->core_->flows.find(self->remote_);
            if (it != self->core_->flows.end() && it->second == self)
                self->core_->flows.erase(it);
            self->finish();
        });
    }

    void markProven() override {
        asio::post(core_->strand, [self = shared_from_this()] { self->proven_ = true; });
    }

    // On the core's strand. A flow read through receiveEachDatagram takes the datagram where it lies;
    // otherwise it waits in the backlog for a receive.
    void arrived(std::span<const uint8_t> datagram) {
        if (finished_)
            return;
        if (direct_ && started_ && backlog_.empty()) {
            handDatagram(direct_, datagram);
            return;
        }
        core_->bufferedBytes += datagram.size();
        backlog_.emplace_back(datagram.begin(), datagram.end());
        if (backlog_.size() > kInboundBacklog)
            dropOldest();
        pump();
    }
    // Ends the flow: cancelled when its owner asked, failed(reason) when the listener let it go.
    void finish(std::error_code reason = {}) {
        if (finished_)
            return;
        finished_ = true;
        finishError_ = reason ? reason : cancelledError();
        while (!backlog_.empty())
            dropOldest();
        pump();
        box_.finish(reason ? NetworkState::failed(reason) : NetworkState::cancelled(), shared_from_this());
    }
    void dropOldest() {
        core_->bufferedBytes -= backlog_.front().size();
        backlog_.pop_front();
    }
    bool proven() const { return proven_; }
    bool hasBacklog() const { return !backlog_.empty(); }
    uint64_t age() const { return age_; }

private:
    void post(PendingSend pending) {
        asio::post(core_->strand, [self = shared_from_this(), pending = std::move(pending)]() mutable {
            if (self->finished_ || self->core_->closed) {
                self->completeSend(std::move(pending.completion), cancelledError());
                return;
            }
            auto data = pending.data;
            self->core_->socket.async_send_to(
                asio::buffer(*data), self->remote_,
                [self, data, completion = std::move(pending.completion),
                 reportSuccess = pending.reportSuccess](std::error_code ec, size_t) mutable {
                    self->completeSend(std::move(completion), ec, reportSuccess);
                });
        });
    }

    void pump() {
        if (finished_) {
            direct_ = nullptr;
            while (!receives_.empty()) {
                completeReceive(std::move(receives_.front()), {}, finishError_);
                receives_.pop_front();
            }
            return;
        }
        if (!started_)
            return;
        while (direct_ && !backlog_.empty() && !finished_) {
            auto datagram = std::move(backlog_.front());
            backlog_.pop_front();
            core_->bufferedBytes -= datagram.size();
            handDatagram(direct_, datagram);
        }
        while (!receives_.empty() && !backlog_.empty()) {
            core_->bufferedBytes -= backlog_.front().size();
            completeReceive(std::move(receives_.front()), std::move(backlog_.front()), {});
            receives_.pop_front();
            backlog_.pop_front();
        }
    }

    std::shared_ptr<UdpListenerCore> core_;
    udp::endpoint remote_;
    NetworkEndpoint endpoint_;
    // Confined to the core's strand.
    std::deque<std::vector<uint8_t>> backlog_;
    std::deque<ReceiveCompletion> receives_;
    DatagramHandler direct_;  // from receiveEachDatagram
    uint64_t age_;
    bool started_ = false;
    bool finished_ = false;
    bool proven_ = false;
    std::error_code finishError_;
};

std::shared_ptr<UdpFlow> ownedFlow(std::shared_ptr<InboundUdpFlow> flow, std::shared_ptr<NetworkRuntime> runtime) {
    return makeOwnedHandle<UdpFlow>(std::move(flow), std::move(runtime), [](InboundUdpFlow& f) {
        f.cancel();
        f.setStateUpdateHandler(nullptr);
    });
}

void UdpListenerCore::makeRoomForFlow() {
    while (flows.size() >= kMaxInboundFlows) {
        auto victim = flows.end();
        for (auto it = flows.begin(); it != flows.end(); ++it) {
            if (victim == flows.end()) {
                victim = it;
                continue;
            }
            bool better = it->second->proven() != victim->second->proven() ? !it->second->proven()
                                                                          : it->second->age() < victim->second->age();
            if (better)
                victim = it;
        }
        auto flow = victim->second;
        flows.erase(victim);
        flow->finish(std::make_error_code(std::errc::no_buffer_space));
    }
}

void UdpListenerCore::trimBacklogs() {
    while (bufferedBytes > kMaxInboundBufferedBytes) {
        InboundUdpFlow* victim = nullptr;
        for (auto& [_, flow] : flows) {
            if (!flow->hasBacklog())
                continue;
            if (!victim || (flow->proven() != victim->proven() ? !flow->proven() : flow->age() < victim->age()))
                victim = flow.get();
        }
        if (!victim)
            return;
        victim->dropOldest();
    }
}

void UdpListenerCore::receiveNext() {
    if (closed)
        return;
    socket.async_receive_from(
        asio::buffer(buffer), sender, [self = shared_from_this()](std::error_code ec, size_t n) {
            if (self->closed)
                return;
            if (ec) {
                // ICMP errors for earlier sends surface here; the socket itself is fine.
                if (ec == asio::error::connection_refused || ec == asio::error::host_unreachable ||
                    ec == asio::error::network_unreachable || ec == asio::error::message_size) {
                    self->receiveNext();
                    return;
                }
                if (ec == asio::error::operation_aborted)
                    return;
                self->close();
                self->setState(ListenerState::failed(normalizeError(ec)));
                return;
            }
            // Keyed as sent: an IPv4 peer on a dual-stack socket is one address however it is spelt.
            udp::endpoint key = self->sender;
            std::span<const uint8_t> datagram(self->buffer.data(), n);
            auto it = self->flows.find(key);
            if (it == self->flows.end()) {
                self->makeRoomForFlow();
                auto flow = std::make_shared<InboundUdpFlow>(self, key);
                self->flows.emplace(key, flow);
                flow->arrived(datagram);
                // The handle is made on the owner's queue, never here: the last owner must not let go
                // of the runtime on one of its own threads.
                self->box.deliver([self, flow] {
                    auto handler =
                        self->box.withLock([](Box::Locked locked) { return locked.fields.onFlow; });
                    auto runtime = self->runtime.lock();
                    if (handler && runtime)
                        handler(ownedFlow(flow, std::move(runtime)));
                    else
                        flow->cancel();
                });
            } else {
                it->second->arrived(datagram);
            }
            self->trimBacklogs();
            self->receiveNext();
        });
}

void UdpListenerCore::close() {
    if (closed)
        return;
    closed = true;
    std::error_code ignored;
    socket.close(ignored);
    auto all = std::move(flows);
    flows.clear();
    for (auto& [_, flow] : all)
        flow->finish();
}

// What code above holds: letting go of it cancels the listener.
class LiveUdpListener final : public UdpListener {
public:
    LiveUdpListener(const NetworkParameters& parameters, uint16_t port, std::shared_ptr<NetworkRuntime> runtime)
        : runtime_(std::move(runtime)), core_(std::make_shared<UdpListenerCore>(runtime_)) {
        core_->parameters = parameters;
        std::error_code ec;
        udp::endpoint endpoint;
        if (!parameters.localHost.empty()) {
            auto address = asio::ip::make_address(parameters.localHost, ec);
            if (ec)
                throw NetworkError(normalizeError(ec),
                                   "cannot listen on UDP address " + parameters.localHost);
            endpoint = udp::endpoint(address, port);
        } else {
            endpoint = udp::endpoint(udp::v6(), port);
        }
        core_->socket.open(endpoint.protocol(), ec);
        if (ec && parameters.localHost.empty()) {
            endpoint = udp::endpoint(udp::v4(), port);
            ec.clear();
            core_->socket.open(endpoint.protocol(), ec);
        }
        if (!ec && endpoint.protocol() == udp::v6())
            core_->socket.set_option(asio::ip::v6_only(false), ec);
        ec.clear();
        if (!ec)
            core_->socket.bind(endpoint, ec);
        if (ec)
            throw NetworkError(normalizeError(ec), "cannot listen on UDP port " + std::to_string(port));
        applySocketOptions(core_->socket.native_handle(), endpoint.protocol().family(), parameters, false);
        core_->port = core_->socket.local_endpoint(ec).port();
    }
    ~LiveUdpListener() override {
        cancel();
        setNewFlowHandler(nullptr);
        setStateUpdateHandler(nullptr);
    }

    void setNewFlowHandler(NewFlowHandler handler) override {
        NewFlowHandler previous;  // let go of after the lock
        core_->box.withLock([&](UdpListenerCore::Box::Locked locked) {
            previous = std::exchange(locked.fields.onFlow, std::move(handler));
        });
    }
    void setStateUpdateHandler(StateHandler handler) override { core_->box.setHandler(std::move(handler)); }
    ListenerState state() const override { return core_->box.state(); }
    std::optional<uint16_t> port() const override { return core_->port; }

    void start(std::shared_ptr<DispatchQueue> queue) override {
        if (!core_->box.claimStart(std::move(queue)))
            return;
        asio::post(core_->strand, [core = core_] {
            if (core->closed)
                return;
            core->setState(ListenerState::ready());
            core->receiveNext();
        });
    }

    void cancel() override {
        if (!core_->box.claimCancel())
            return;
        asio::post(core_->strand, [core = core_] {
            core->close();
            core->setState(ListenerState::cancelled());
        });
    }

private:
    std::shared_ptr<NetworkRuntime> runtime_;  // released last
    std::shared_ptr<UdpListenerCore> core_;
};

}  // namespace

std::shared_ptr<UdpFlow> makeLiveUdpFlow(const NetworkEndpoint& endpoint, const NetworkParameters& parameters,
                                         std::shared_ptr<NetworkRuntime> runtime) {
    auto flow = std::make_shared<DialedUdpFlow>(runtime->context(), endpoint, parameters);
    return makeOwnedHandle<UdpFlow>(std::move(flow), std::move(runtime), [](DialedUdpFlow& f) {
        f.cancel();
        f.setStateUpdateHandler(nullptr);
    });
}

std::shared_ptr<UdpListener> makeLiveUdpListener(const NetworkParameters& parameters, uint16_t port,
                                                 std::shared_ptr<NetworkRuntime> runtime) {
    return std::make_shared<LiveUdpListener>(parameters, port, std::move(runtime));
}

}  // namespace ferrovel::platform::detail
