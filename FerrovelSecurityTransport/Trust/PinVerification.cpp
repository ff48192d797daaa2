#include "FerrovelSecurityTransport/Trust/PinVerification.h"

namespace ferrovel {

TLSFingerprint PinVerification::spkiFingerprint(const Bytes& exportedKey) {
    return TLSFingerprint::ofSPKI(SPKI::der(exportedKey));
}

std::shared_ptr<platform::TlsOptions> PinVerification::makeTLSOptions(
    const std::optional<platform::TlsLocalIdentity>& identity, std::function<bool(const TLSFingerprint&)> verify,
    platform::DispatchQueueFactory& queues) {
    if (!identity) throw platform::TlsError("no local identity to present");
    auto queue = queues.makeQueue("app.ferrovel.tls.verify");
    auto verifier = [verify = std::move(verify)](const std::optional<Bytes>& leafKey) {
        if (!leafKey) return false;
        return verify(spkiFingerprint(*leafKey));
    };
    return platform::TlsOptions::make(*identity, std::move(verifier), std::move(queue));
}

std::optional<Bytes> TlsConnectionPeerPublicKeyMetadata::copyPeerPublicKeyBytes() const {
    if (!connection_) return std::nullopt;
    return connection_->peerPublicKeyBytes();
}

std::optional<TLSFingerprint> PeerConnectionFingerprint::make(const TLSPeerPublicKeyMetadata& metadata) {
    auto bytes = metadata.copyPeerPublicKeyBytes();
    if (!bytes || bytes->size() != 65 || (*bytes)[0] != 0x04) return std::nullopt;
    return TLSFingerprint::ofSPKI(SPKI::der(*bytes));
}

std::shared_ptr<platform::TlsOptions> SecureInboundTLSAdmission::makePairingTLSOptions(
    const std::optional<platform::TlsLocalIdentity>& identity, platform::DispatchQueueFactory& queues) {
    // The TLS layer always requires the peer's certificate; here every certificate is let through.
    return PinVerification::makeTLSOptions(identity, [](const TLSFingerprint&) { return true; }, queues);
}

FingerprintProvider SecureInboundTLSAdmission::fingerprintProvider(std::shared_ptr<platform::Connection> connection) {
    return fingerprintProvider(std::make_shared<TlsConnectionPeerPublicKeyMetadata>(std::move(connection)));
}

FingerprintProvider SecureInboundTLSAdmission::fingerprintProvider(std::shared_ptr<TLSPeerPublicKeyMetadata> metadata) {
    return [metadata = std::move(metadata)]() -> std::optional<TLSFingerprint> {
        return PeerConnectionFingerprint::make(*metadata);
    };
}

}  // namespace ferrovel
