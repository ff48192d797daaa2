#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include "platform/Dispatch/DispatchQueue.h"
#include "platform/Security/P256.h"

namespace ferrovel::platform {

// Raised when a TLS context cannot be set up (the crypto library refused the key or certificate).
class TlsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// This Mac's identity as TLS presents it: the private key and the certificate around its public half.
struct TlsLocalIdentity {
    P256PrivateKey privateKey;
    X509Certificate certificate;
};

// Decides whether to accept a peer, given the exported bytes of its leaf certificate's public key
// (see exportPublicKeyBytes), or nothing when the key could not be exported. Runs on the options'
// verify queue.
using TlsPeerKeyVerifier = std::function<bool(const std::optional<KeyBytes>& leafPublicKey)>;

// TLS settings shared by every connection made with them (NetworkParameters::tcp): TLS 1.3 only, our
// identity presented on both sides, a peer certificate always required and judged by the verifier
// alone (no chains, no session resumption, so every handshake sees the peer's certificate). A
// connection becomes ready only once the verifier accepted its peer; until then nothing is read from
// or delivered to it, and a refused peer fails the connection.
class TlsOptions {
public:
    // Throws TlsError when the key or certificate is refused or they do not belong together.
    static std::shared_ptr<TlsOptions> make(const TlsLocalIdentity& identity, TlsPeerKeyVerifier verifier,
                                            std::shared_ptr<DispatchQueue> verifyQueue);
    ~TlsOptions();
    const std::shared_ptr<DispatchQueue>& verifyQueue() const { return verifyQueue_; }
    // Asks the verifier on the verify queue; `done` hears its answer there (false when it throws).
    // Never waits: the caller (a network thread) goes on with other work meanwhile.
    void verifyPeer(std::optional<KeyBytes> leafPublicKey, std::function<void(bool accepted)> done) const;

    // The crypto library's context, for the network layer's own use.
    struct Context;
    Context& context() const { return *context_; }

private:
    TlsOptions(TlsPeerKeyVerifier verifier, std::shared_ptr<DispatchQueue> verifyQueue);
    std::unique_ptr<Context> context_;
    TlsPeerKeyVerifier verifier_;
    std::shared_ptr<DispatchQueue> verifyQueue_;
};

}  // namespace ferrovel::platform
