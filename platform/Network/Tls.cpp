#include "platform/Network/Tls.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace ferrovel::platform {
namespace {

// Replaces OpenSSL's chain verification: the leaf's key is all that identifies a peer.
int verifyLeaf(X509_STORE_CTX* store, void* arg) {
    auto* options = static_cast<TlsOptions*>(arg);
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    if (!leaf) {
        X509_STORE_CTX_set_error(store, X509_V_ERR_UNSPECIFIED);
        return 0;
    }
    auto bytes = exportPublicKeyBytes(X509_get0_pubkey(leaf));
    if (!options->verifyPeer(bytes)) {
        X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
        return 0;
    }
    return 1;
}

}  // namespace

TlsOptions::TlsOptions(TlsPeerKeyVerifier verifier, std::shared_ptr<DispatchQueue> verifyQueue)
    : context_(asio::ssl::context::tls), verifier_(std::move(verifier)), verifyQueue_(std::move(verifyQueue)) {}

std::shared_ptr<TlsOptions> TlsOptions::make(const TlsLocalIdentity& identity, TlsPeerKeyVerifier verifier,
                                             std::shared_ptr<DispatchQueue> verifyQueue) {
    if (!verifier || !verifyQueue) throw TlsError("TLS options need a verifier and a verify queue");
    if (!identity.certificate.matches(identity.privateKey))
        throw TlsError("TLS identity: the certificate does not carry the private key's public half");
    std::shared_ptr<TlsOptions> options(new TlsOptions(std::move(verifier), std::move(verifyQueue)));
    SSL_CTX* ctx = options->context_.native_handle();
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1)
        throw TlsError("TLS 1.3 is not available");
    const auto& der = identity.certificate.der();
    if (SSL_CTX_use_certificate_ASN1(ctx, static_cast<int>(der.size()), der.data()) != 1)
        throw TlsError("TLS identity: certificate refused");
    if (SSL_CTX_use_PrivateKey(ctx, identity.privateKey.evpKey()) != 1 || SSL_CTX_check_private_key(ctx) != 1)
        throw TlsError("TLS identity: private key refused");
    // No resumption: a resumed TLS 1.3 session would skip the peer's certificate and so the pin check.
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    SSL_CTX_set_num_tickets(ctx, 0);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, verifyLeaf, options.get());
    return options;
}

bool TlsOptions::verifyPeer(const std::optional<KeyBytes>& leafPublicKey) {
    bool accepted = false;
    auto run = [&] {
        try {
            accepted = verifier_(leafPublicKey);
        } catch (...) {
            accepted = false;
        }
    };
    try {
        if (verifyQueue_->isCurrent())
            run();
        else
            verifyQueue_->sync(run);
    } catch (...) {
        return false;
    }
    return accepted;
}

TlsConnection::TlsConnection(asio::ip::tcp::socket socket, std::shared_ptr<TlsOptions> options)
    : options_(std::move(options)), stream_(std::move(socket), options_->context()) {}

std::shared_ptr<TlsConnection> TlsConnection::make(asio::ip::tcp::socket socket, std::shared_ptr<TlsOptions> options) {
    return std::shared_ptr<TlsConnection>(new TlsConnection(std::move(socket), std::move(options)));
}

void TlsConnection::startHandshake(TlsRole role, std::function<void(std::error_code)> done) {
    auto self = shared_from_this();
    stream_.async_handshake(role == TlsRole::client ? asio::ssl::stream_base::client : asio::ssl::stream_base::server,
                            [self, done = std::move(done)](const std::error_code& ec) {
                                if (!ec) self->established_ = true;
                                if (done) done(ec);
                            });
}

std::optional<KeyBytes> TlsConnection::peerPublicKeyBytes() const {
    if (!established_) return std::nullopt;
    auto* ssl = const_cast<asio::ssl::stream<asio::ip::tcp::socket>&>(stream_).native_handle();
    X509* peer = SSL_get0_peer_certificate(ssl);
    if (!peer) return std::nullopt;
    return exportPublicKeyBytes(X509_get0_pubkey(peer));
}

void TlsConnection::close() {
    std::error_code ec;
    stream_.lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    stream_.lowest_layer().close(ec);
}

}  // namespace ferrovel::platform
