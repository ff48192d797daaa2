#include "platform/Network/TlsStream.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace ferrovel::platform {
namespace {

// Replaces OpenSSL's chain verification: a leaf must be there (the context requires one), and what it
// is worth is decided by the verifier once the handshake is through, off this thread.
int acceptAnyLeaf(X509_STORE_CTX* store, void*) {
    if (!X509_STORE_CTX_get0_cert(store)) {
        X509_STORE_CTX_set_error(store, X509_V_ERR_UNSPECIFIED);
        return 0;
    }
    return 1;
}

}  // namespace

TlsOptions::TlsOptions(TlsPeerKeyVerifier verifier, std::shared_ptr<DispatchQueue> verifyQueue)
    : context_(std::make_unique<Context>()), verifier_(std::move(verifier)), verifyQueue_(std::move(verifyQueue)) {}

TlsOptions::~TlsOptions() = default;

std::shared_ptr<TlsOptions> TlsOptions::make(const TlsLocalIdentity& identity, TlsPeerKeyVerifier verifier,
                                             std::shared_ptr<DispatchQueue> verifyQueue) {
    if (!verifier || !verifyQueue)
        throw TlsError("TLS options need a verifier and a verify queue");
    if (!identity.certificate.matches(identity.privateKey))
        throw TlsError("TLS identity: the certificate does not carry the private key's public half");
    std::shared_ptr<TlsOptions> options(new TlsOptions(std::move(verifier), std::move(verifyQueue)));
    SSL_CTX* ctx = options->context_->ssl.native_handle();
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
    SSL_CTX_set_cert_verify_callback(ctx, acceptAnyLeaf, nullptr);
    return options;
}

void TlsOptions::verifyPeer(std::optional<KeyBytes> leafPublicKey, std::function<void(bool)> done) const {
    auto verifier = verifier_;
    verifyQueue_->async([verifier, key = std::move(leafPublicKey), done = std::move(done)] {
        bool accepted = false;
        try {
            accepted = verifier(key);
        } catch (...) {
            accepted = false;
        }
        done(accepted);
    });
}

namespace detail {

std::error_code peerRefusedError() {
    return {static_cast<int>(ERR_PACK(ERR_LIB_SSL, 0, SSL_R_CERTIFICATE_VERIFY_FAILED)),
            asio::error::get_ssl_category()};
}

TlsStream::TlsStream(asio::ip::tcp::socket socket, std::shared_ptr<TlsOptions> options)
    : options_(std::move(options)), stream_(std::move(socket), options_->context().ssl) {}

std::shared_ptr<TlsStream> TlsStream::make(asio::ip::tcp::socket socket, std::shared_ptr<TlsOptions> options) {
    return std::shared_ptr<TlsStream>(new TlsStream(std::move(socket), std::move(options)));
}

std::optional<KeyBytes> TlsStream::presentedKey() {
    X509* peer = SSL_get0_peer_certificate(stream_.native_handle());
    if (!peer)
        return std::nullopt;
    return exportPublicKeyBytes(X509_get0_pubkey(peer));
}

void TlsStream::startHandshake(TlsRole role, std::function<void(std::error_code)> done) {
    auto self = shared_from_this();
    auto mode = role == TlsRole::client ? asio::ssl::stream_base::client : asio::ssl::stream_base::server;
    stream_.async_handshake(mode, [self, done = std::move(done)](const std::error_code& ec) mutable {
        if (ec) {
            if (done)
                done(ec);
            return;
        }
        // The verdict comes back to the socket's executor; the stream waits, unread, meanwhile.
        auto executor = self->stream_.get_executor();
        self->options_->verifyPeer(self->presentedKey(), [self, executor, done = std::move(done)](bool accepted) {
            asio::post(executor, [self, accepted, done] {
                if (accepted)
                    self->established_ = true;
                else
                    self->close();
                if (done)
                    done(accepted ? std::error_code() : peerRefusedError());
            });
        });
    });
}

bool TlsStream::peerHasSent() {
    BIO* incoming = SSL_get_rbio(stream_.native_handle());
    return !incoming || BIO_number_read(incoming) > 0;
}

std::optional<KeyBytes> TlsStream::peerPublicKeyBytes() const {
    if (!established_)
        return std::nullopt;
    return const_cast<TlsStream*>(this)->presentedKey();
}

std::optional<std::string> TlsStream::cipherSuiteName() const {
    if (!established_)
        return std::nullopt;
    const SSL_CIPHER* cipher = SSL_get_current_cipher(const_cast<TlsStream*>(this)->stream_.native_handle());
    const char* name = cipher ? SSL_CIPHER_standard_name(cipher) : nullptr;
    if (!name)
        return std::nullopt;
    return std::string(name);
}

void TlsStream::close() {
    std::error_code ec;
    stream_.lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    stream_.lowest_layer().close(ec);
}

}  // namespace detail
}  // namespace ferrovel::platform
