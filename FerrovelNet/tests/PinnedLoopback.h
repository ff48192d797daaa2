#pragma once
// Two Macs on loopback for channel tests: an accepting side that reads each connection's purpose
// header and hands the connection on, as the session manager's listener does, and a dialing side.
// Both pin each other's certificate over TLS 1.3 (the shared pinned pair).
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "FerrovelCore/Wire/SessionPurpose.h"
#include "FerrovelNet/Channels/LengthPrefixCodec.h"
#include "platform/Dispatch/LiveDispatch.h"
#include "platform/Network/Network.h"
#include "testsupport/PinnedTls.h"

namespace ferrovel::nettest {

class PinnedLoopback {
public:
    // Called on the accepted connection's queue once its purpose header has been read.
    using Accepted = std::function<void(const SessionPurposeHeader&, std::shared_ptr<platform::Connection>,
                                        std::shared_ptr<platform::DispatchQueue>)>;

    explicit PinnedLoopback(size_t threads = 2)
        : queueFactory_(std::make_unique<platform::LiveDispatchQueueFactory>(threads)),
          tls_(*queueFactory_) {}

    // Stops the listener and every dialed connection, then the queues (so no callback runs after).
    ~PinnedLoopback() { shutDown(); }

    void shutDown() {
        if (listener_)
            listener_->cancel();
        std::vector<std::shared_ptr<platform::Connection>> connections;
        {
            std::lock_guard lock(mutex_);
            connections.swap(connections_);
        }
        for (auto& c : connections)
            c->cancel();
        queueFactory_.reset();
    }

    platform::DispatchQueueFactory& queues() { return *queueFactory_; }
    platform::Network& network() { return *tls_.network(); }
    // The two Macs' identities.
    const testsupport::PinnedTlsPair& tls() const { return tls_; }

    // Listens on an ephemeral loopback port and returns it.
    uint16_t listen(Accepted onAccepted) {
        listener_ = tls_.makeListener();
        listener_->setNewConnectionHandler(
            [this, onAccepted = std::move(onAccepted)](std::shared_ptr<platform::Connection> connection) {
                accept(connection, onAccepted);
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
    void accept(const std::shared_ptr<platform::Connection>& connection, const Accepted& onAccepted) {
        track(connection);
        auto queue = queueFactory_->makeQueue("accepted");
        connection->start(queue);
        // The connection is kept by track() until shutDown. Holding it here as well would let the pending
        // receive keep its own connection, and so the network runtime, alive past shutDown, to be let go
        // of on a runtime thread once the cancelled receive ends, possibly after the test program's exit
        // handlers have run.
        std::weak_ptr<platform::Connection> weak = connection;
        connection->receive(
            SessionPurposeHeader::framedSize, SessionPurposeHeader::framedSize,
            [weak, queue, onAccepted](platform::NetworkBytes bytes, bool, std::error_code error) {
                auto connection = weak.lock();
                if (!connection)
                    return;
                if (error)
                    return connection->cancel();
                Bytes buffer(bytes.begin(), bytes.end());
                std::optional<SessionPurposeHeader> header;
                try {
                    if (auto payload = LengthPrefixCodec::parse(buffer, SessionPurposeHeader::payloadSize))
                        header = SessionPurposeHeader::decode(*payload);
                } catch (const std::exception&) {
                }
                if (!header)
                    return connection->cancel();
                onAccepted(*header, connection, queue);
            });
    }

    std::unique_ptr<platform::LiveDispatchQueueFactory> queueFactory_;
    testsupport::PinnedTlsPair tls_;
    std::shared_ptr<platform::Listener> listener_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<platform::Connection>> connections_;
};

}  // namespace ferrovel::nettest
