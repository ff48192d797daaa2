#pragma once
// Two Macs on loopback for channel tests: an accepting side whose inbound acceptor reads each
// connection's purpose header and hands the connection on, as the session manager's listener does, and
// a dialing side.
// Both pin each other's certificate over TLS 1.3 (the shared pinned pair).
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "FerrovelCore/Wire/SessionPurpose.h"
#include "FerrovelNet/Manager/InboundAcceptor.h"
#include "platform/Dispatch/LiveDispatch.h"
#include "platform/Network/Network.h"
#include "testsupport/PinnedTls.h"

namespace ferrovel::nettest {

class PinnedLoopback {
public:
    // Called on the accepted connection's queue once its purpose header has been read.
    using Accepted = std::function<void(const SessionPurposeHeader&, std::shared_ptr<platform::Connection>,
                                        std::shared_ptr<platform::DispatchQueue>)>;

    // `threads` run the queues, `ioThreads` the network.
    explicit PinnedLoopback(size_t threads = 2, size_t ioThreads = 1)
        : queueFactory_(std::make_shared<platform::LiveDispatchQueueFactory>(threads)),
          tls_(*queueFactory_, "server", "client", ioThreads) {}

    // Stops the listener and every dialed connection, then the queues (so no callback runs after).
    ~PinnedLoopback() { shutDown(); }

    void shutDown() {
        if (listener_)
            listener_->cancel();
        if (acceptor_)
            acceptor_->stop();
        std::vector<std::shared_ptr<platform::Connection>> connections;
        {
            std::lock_guard lock(mutex_);
            connections.swap(connections_);
        }
        for (auto& c : connections)
            c->cancel();
        // The acceptor holds the factory too: the pool's threads are joined here, not by whoever lets go
        // of it last.
        if (queueFactory_)
            queueFactory_->shutDown();
        acceptor_.reset();
        queueFactory_.reset();
    }

    platform::DispatchQueueFactory& queues() { return *queueFactory_; }
    platform::Network& network() { return *tls_.network(); }
    // The two Macs' identities.
    const testsupport::PinnedTlsPair& tls() const { return tls_; }

    // Listens on an ephemeral loopback port and returns it.
    uint16_t listen(Accepted onAccepted) {
        InboundAcceptor::Handlers handlers;
        handlers.onHeader = std::move(onAccepted);
        acceptor_ = InboundAcceptor::make(queueFactory_, std::move(handlers));
        listener_ = tls_.makeListener();
        listener_->setNewConnectionHandler([this](std::shared_ptr<platform::Connection> connection) {
            track(connection);
            acceptor_->accept(std::move(connection));
        });
        listener_->start(queueFactory_->makeQueue("listener"));
        return *listener_->port();
    }

    // A connection to the listener, pinned to the server's certificate, not started.
    std::shared_ptr<platform::Connection> dial(uint16_t port) {
        auto connection = tls_.dial(port);
        track(connection);
        return connection;
    }
    // The same presenting `self` and admitting only `pinned`.
    std::shared_ptr<platform::Connection> dial(uint16_t port, const testsupport::TestIdentity& self,
                                               const TLSFingerprint& pinned) {
        auto connection = tls_.dial(port, self, pinned);
        track(connection);
        return connection;
    }

    // Keeps a connection so shutDown cancels it.
    void track(const std::shared_ptr<platform::Connection>& connection) {
        std::lock_guard lock(mutex_);
        connections_.push_back(connection);
    }

private:
    std::shared_ptr<platform::LiveDispatchQueueFactory> queueFactory_;
    testsupport::PinnedTlsPair tls_;
    std::shared_ptr<InboundAcceptor> acceptor_;
    std::shared_ptr<platform::Listener> listener_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<platform::Connection>> connections_;
};

}  // namespace ferrovel::nettest
