#pragma once
// Two Macs on loopback for channel tests: an accepting side that reads each connection's purpose
// header and hands the connection on, as the session manager's listener does, and a dialing side.
// Both pin each other's certificate over TLS 1.3.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "FerrovelCore/Wire/SessionPurpose.h"
#include "FerrovelNet/Channels/LengthPrefixCodec.h"
#include "FerrovelSecurityTransport/Identity/IdentityFactory.h"
#include "FerrovelSecurityTransport/Trust/PinVerification.h"
#include "platform/Dispatch/LiveDispatch.h"
#include "platform/Network/Network.h"

namespace ferrovel::nettest {

class PinnedLoopback {
public:
    // Called on the accepted connection's queue once its purpose header has been read.
    using Accepted = std::function<void(const SessionPurposeHeader&, std::shared_ptr<platform::Connection>,
                                        std::shared_ptr<platform::DispatchQueue>)>;

    explicit PinnedLoopback(size_t threads = 2)
        : queueFactory_(std::make_unique<platform::LiveDispatchQueueFactory>(threads)),
          network_(platform::LiveNetwork::make()),
          serverIdentity_(makeIdentity("server")),
          clientIdentity_(makeIdentity("client")) {}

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
    platform::Network& network() { return *network_; }

    // Listens on an ephemeral loopback port and returns it.
    uint16_t listen(Accepted onAccepted) {
        auto parameters =
            platform::NetworkParameters::tcp(pinning(serverIdentity_, fingerprintOf(clientIdentity_)));
        listener_ = network_->makeListener(parameters, 0);
        listener_->setNewConnectionHandler(
            [this, onAccepted = std::move(onAccepted)](std::shared_ptr<platform::Connection> connection) {
                accept(connection, onAccepted);
            });
        listener_->start(queueFactory_->makeQueue("listener"));
        return *listener_->port();
    }

    // A connection to the listener, pinned to the server's certificate, not started.
    std::shared_ptr<platform::Connection> dial(uint16_t port) {
        auto parameters =
            platform::NetworkParameters::tcp(pinning(clientIdentity_, fingerprintOf(serverIdentity_)));
        auto connection =
            network_->makeConnection(platform::NetworkEndpoint::hostPort("127.0.0.1", port), parameters);
        track(connection);
        return connection;
    }

    // Keeps a connection so shutDown cancels it.
    void track(const std::shared_ptr<platform::Connection>& connection) {
        std::lock_guard lock(mutex_);
        connections_.push_back(connection);
    }

private:
    static SelfSignedIdentity makeIdentity(const std::string& label) {
        return IdentityFactory::makeSelfSigned(label, platform::P256PrivateKey::generate());
    }
    static TLSFingerprint fingerprintOf(const SelfSignedIdentity& identity) {
        return TLSFingerprint::ofSPKI(identity.spkiDER);
    }
    std::shared_ptr<platform::TlsOptions> pinning(const SelfSignedIdentity& self,
                                                  const TLSFingerprint& peer) {
        return PinVerification::makeTLSOptions(
            self.identity, [peer](const TLSFingerprint& f) { return f == peer; }, *queueFactory_);
    }

    void accept(const std::shared_ptr<platform::Connection>& connection, const Accepted& onAccepted) {
        track(connection);
        auto queue = queueFactory_->makeQueue("accepted");
        connection->start(queue);
        connection->receive(
            SessionPurposeHeader::framedSize, SessionPurposeHeader::framedSize,
            [connection, queue, onAccepted](platform::NetworkBytes bytes, bool, std::error_code error) {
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
    std::shared_ptr<platform::LiveNetwork> network_;
    SelfSignedIdentity serverIdentity_;
    SelfSignedIdentity clientIdentity_;
    std::shared_ptr<platform::Listener> listener_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<platform::Connection>> connections_;
};

}  // namespace ferrovel::nettest
