/*
 * Builds mutually pinned TLS endpoints on freshly generated keys. The pair's constructor makes
 * both identities and one network; makeListener and dial then read those identities when called
 * and build new options for each listener or connection. Both ends meet in pinnedTlsOptions, which
 * compares the presented fingerprint with a single expected one.
 */
#include "testsupport/PinnedTls.h"

#include "FerrovelSecurityTransport/Trust/PinVerification.h"
#include "platform/Security/P256.h"

namespace ferrovel::testsupport {

TestIdentity makeTestIdentity(const std::string& label) {
    auto self = IdentityFactory::makeSelfSigned(label, platform::P256PrivateKey::generate());
    // Taken before `self` is moved into the result, since the move may empty the key bytes. Each
    // call generates a key, so two identities with the same label still differ here.
    auto fingerprint = TLSFingerprint::ofSPKI(self.spkiDER);
    return {std::move(self), std::move(fingerprint)};
}

std::shared_ptr<platform::TlsOptions> pinnedTlsOptions(const SelfSignedIdentity& self,
                                                       const TLSFingerprint& pinned,
                                                       platform::DispatchQueueFactory& queues) {
    // The verifier holds its own copy of `pinned`, so it does not depend on the caller's argument
    // staying alive.
    return PinVerification::makeTLSOptions(
        self.identity, [pinned](const TLSFingerprint& presented) { return presented == pinned; }, queues);
}

PinnedTlsPair::PinnedTlsPair(platform::DispatchQueueFactory& queues, const std::string& serverLabel,
                             const std::string& clientLabel, size_t ioThreads)
    : server(makeTestIdentity(serverLabel)),
      client(makeTestIdentity(clientLabel)),
      queues_(queues),
      network_(platform::LiveNetwork::make(
          {std::make_shared<platform::InProcessServiceDirectory>(), nullptr, ioThreads})) {}

std::shared_ptr<platform::Listener> PinnedTlsPair::makeListener() {
    return makeListener(platform::NetworkParameters::AcceptLimits{});
}

std::shared_ptr<platform::Listener> PinnedTlsPair::makeListener(
    const platform::NetworkParameters::AcceptLimits& limits) {
    // Mirrors dial, which presents the client and pins the server.
    auto parameters = platform::NetworkParameters::tcp(pinnedTlsOptions(server, client.fingerprint, queues_));
    parameters.localHost = "127.0.0.1";
    parameters.acceptLimits = limits;
    return network_->makeListener(parameters, 0);
}

std::shared_ptr<platform::Connection> PinnedTlsPair::dial(uint16_t port) {
    return dial(port, client, server.fingerprint);
}

std::shared_ptr<platform::Connection> PinnedTlsPair::dial(uint16_t port, const TestIdentity& self,
                                                          const TLSFingerprint& pinned) {
    // With a third identity and the server's fingerprint, this end accepts the listener, but the
    // listener's own comparison fails.
    return network_->makeConnection(
        platform::NetworkEndpoint::hostPort("127.0.0.1", port),
        platform::NetworkParameters::tcp(pinnedTlsOptions(self, pinned, queues_)));
}

}  // namespace ferrovel::testsupport
