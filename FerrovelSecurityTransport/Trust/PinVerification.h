#pragma once
#include <functional>
#include <memory>
#include <optional>

#include "FerrovelSecurityTransport/Identity/TLSFingerprint.h"
#include "platform/Dispatch/DispatchQueue.h"
#include "platform/Network/Connection.h"
#include "platform/Network/Tls.h"

namespace ferrovel {

// Pinned TLS: a peer is accepted by the fingerprint of its leaf key, never by a certificate chain.
namespace PinVerification {
// The fingerprint of exported leaf-key bytes, as the verify path computes it (no shape check).
TLSFingerprint spkiFingerprint(const Bytes& exportedKey);
// Options presenting our identity, TLS 1.3 only, asking `verify` (on a new "app.ferrovel.tls.verify"
// queue from the factory) about every peer's fingerprint. Without an identity there is nothing to
// present, so this throws platform::TlsError instead of building options a pinned peer would refuse.
std::shared_ptr<platform::TlsOptions> makeTLSOptions(const std::optional<platform::TlsLocalIdentity>& identity,
                                                     std::function<bool(const TLSFingerprint&)> verify,
                                                     platform::DispatchQueueFactory& queues);
}  // namespace PinVerification

// Reads the public key of the peer's leaf certificate on an established connection.
class TLSPeerPublicKeyMetadata {
public:
    virtual ~TLSPeerPublicKeyMetadata() = default;
    // The exported key bytes (for P-256 the 65-byte point 04 || X || Y), or nothing.
    virtual std::optional<Bytes> copyPeerPublicKeyBytes() const = 0;
};

// The metadata of one TLS connection.
class TlsConnectionPeerPublicKeyMetadata final : public TLSPeerPublicKeyMetadata {
public:
    explicit TlsConnectionPeerPublicKeyMetadata(std::shared_ptr<platform::Connection> connection)
        : connection_(std::move(connection)) {}
    std::optional<Bytes> copyPeerPublicKeyBytes() const override;

private:
    std::shared_ptr<platform::Connection> connection_;
};

namespace PeerConnectionFingerprint {
// The fingerprint of the peer's key when it is an uncompressed P-256 point; nothing otherwise.
std::optional<TLSFingerprint> make(const TLSPeerPublicKeyMetadata& metadata);
}  // namespace PeerConnectionFingerprint

using FingerprintProvider = std::function<std::optional<TLSFingerprint>()>;

// The listening side: Macs not yet pinned must reach pairing, so any certificate passes TLS, but a
// certificate is always required; who the peer is follows from its fingerprint.
namespace SecureInboundTLSAdmission {
std::shared_ptr<platform::TlsOptions> makePairingTLSOptions(const std::optional<platform::TlsLocalIdentity>& identity,
                                                            platform::DispatchQueueFactory& queues);
// Reads the connection again at each call.
FingerprintProvider fingerprintProvider(std::shared_ptr<platform::Connection> connection);
FingerprintProvider fingerprintProvider(std::shared_ptr<TLSPeerPublicKeyMetadata> metadata);
}  // namespace SecureInboundTLSAdmission

}  // namespace ferrovel
