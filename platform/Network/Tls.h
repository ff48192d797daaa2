#pragma once
// A standard header first: Asio decides how it allocates from the library configuration it finds, and
// every file that includes Asio must decide the same way.
#include <cstddef>

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>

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

// TLS settings shared by every connection made with them: TLS 1.3 only, our identity presented on
// both sides, a peer certificate always required and judged by the verifier alone (no chains, no
// session resumption, so every handshake sees the peer's certificate).
class TlsOptions {
public:
    // Throws TlsError when the key or certificate is refused or they do not belong together.
    static std::shared_ptr<TlsOptions> make(const TlsLocalIdentity& identity, TlsPeerKeyVerifier verifier,
                                            std::shared_ptr<DispatchQueue> verifyQueue);
    asio::ssl::context& context() { return context_; }
    const std::shared_ptr<DispatchQueue>& verifyQueue() const { return verifyQueue_; }
    // Runs the verifier on the verify queue and gives its answer; false when it throws.
    bool verifyPeer(const std::optional<KeyBytes>& leafPublicKey);

private:
    TlsOptions(TlsPeerKeyVerifier verifier, std::shared_ptr<DispatchQueue> verifyQueue);
    asio::ssl::context context_;
    TlsPeerKeyVerifier verifier_;
    std::shared_ptr<DispatchQueue> verifyQueue_;
};

enum class TlsRole { client, server };

// One TLS stream over a connected TCP socket. The handshake runs on the socket's executor.
class TlsConnection : public std::enable_shared_from_this<TlsConnection> {
public:
    static std::shared_ptr<TlsConnection> make(asio::ip::tcp::socket socket, std::shared_ptr<TlsOptions> options);

    // Starts the handshake; `done` runs on the socket's executor with the outcome.
    void startHandshake(TlsRole role, std::function<void(std::error_code)> done);
    // True once the handshake completed.
    bool isEstablished() const { return established_.load(); }
    // The exported bytes of the peer's leaf public key; nothing before the handshake completed.
    std::optional<KeyBytes> peerPublicKeyBytes() const;
    asio::ssl::stream<asio::ip::tcp::socket>& stream() { return stream_; }
    // Closes the socket; safe to call more than once.
    void close();

private:
    TlsConnection(asio::ip::tcp::socket socket, std::shared_ptr<TlsOptions> options);
    std::shared_ptr<TlsOptions> options_;
    asio::ssl::stream<asio::ip::tcp::socket> stream_;
    std::atomic<bool> established_{false};
};

}  // namespace ferrovel::platform
