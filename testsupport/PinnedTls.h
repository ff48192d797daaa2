#pragma once
// Two Macs that pin each other over TLS 1.3 on loopback, for the tests that cross a real TLS
// boundary. Apart from the rest of the shared test support (it needs the security module), in its
// own library: FerrovelTestSupportTls.
#include <cstdint>
#include <memory>
#include <string>

#include "FerrovelSecurityTransport/Identity/IdentityFactory.h"
#include "FerrovelSecurityTransport/Identity/TLSFingerprint.h"
#include "platform/Dispatch/DispatchQueue.h"
#include "platform/Network/Network.h"

namespace ferrovel::testsupport {

// One Mac's own TLS identity, made by the identity factory on a fresh P-256 key, and the fingerprint
// its peers pin.
struct TestIdentity {
    SelfSignedIdentity self;
    TLSFingerprint fingerprint;
};
TestIdentity makeTestIdentity(const std::string& label);

// Options that present `self` and admit only the peer whose leaf key has the fingerprint `pinned`;
// the verifier runs on a queue made by `queues`.
std::shared_ptr<platform::TlsOptions> pinnedTlsOptions(const SelfSignedIdentity& self,
                                                       const TLSFingerprint& pinned,
                                                       platform::DispatchQueueFactory& queues);
inline std::shared_ptr<platform::TlsOptions> pinnedTlsOptions(const TestIdentity& self,
                                                              const TLSFingerprint& pinned,
                                                              platform::DispatchQueueFactory& queues) {
    return pinnedTlsOptions(self.self, pinned, queues);
}

// Two Macs on 127.0.0.1, each with its own identity and pinning the other's: the listening Mac
// (`server`) and the dialing one (`client`). It owns a live network whose directory is in-process, so
// no mDNS daemon is reached; the verifiers' queues come from `queues`, which must outlive every
// listener and connection made here. The network runs on `ioThreads` threads (two let the two ends
// of a connection encrypt and decrypt at once, as two Macs do).
class PinnedTlsPair {
public:
    explicit PinnedTlsPair(platform::DispatchQueueFactory& queues, const std::string& serverLabel = "server",
                           const std::string& clientLabel = "client", size_t ioThreads = 1);

    TestIdentity server;
    TestIdentity client;

    const std::shared_ptr<platform::LiveNetwork>& network() const { return network_; }

    // An unstarted listener on an ephemeral 127.0.0.1 port that presents the server's identity and
    // admits only the client.
    std::shared_ptr<platform::Listener> makeListener();
    // The same with other limits on handshakes still open.
    std::shared_ptr<platform::Listener> makeListener(const platform::NetworkParameters::AcceptLimits& limits);
    // An unstarted connection to `port` on 127.0.0.1 that presents the client's identity and admits
    // only the server.
    std::shared_ptr<platform::Connection> dial(uint16_t port);
    // The same presenting `self` (a Mac the server does not pin) and admitting only `pinned`.
    std::shared_ptr<platform::Connection> dial(uint16_t port, const TestIdentity& self,
                                               const TLSFingerprint& pinned);

private:
    platform::DispatchQueueFactory& queues_;
    std::shared_ptr<platform::LiveNetwork> network_;
};

}  // namespace ferrovel::testsupport
