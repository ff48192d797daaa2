/*
 * Runs TLS 1.3 over a non-blocking TCP socket, with the peer judged by a caller's verifier instead
 * of a certificate chain. TlsOptions builds the shared OpenSSL context; each TlsStream makes a
 * session from it and ties it to the socket through a custom BIO that buffers incoming bytes. The
 * handshake is repeated each time the socket becomes ready, then the peer's key goes to the verify
 * queue and the verdict returns to the socket's executor. Only an accepted verdict marks the
 * stream established, which the key and cipher getters require. Reads and writes return a step:
 * bytes done, plus what to wait for or an error.
 */
#include "platform/Network/TlsStream.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <openssl/x509.h>

namespace ferrovel::platform {
namespace {

// Replaces OpenSSL's chain verification: a leaf must be there (the context requires one), and what it
// is worth is decided by the verifier once the handshake is through, off this thread.
int acceptAnyLeaf(X509_STORE_CTX* store, void*) {
    // This callback stands in for the whole chain check, so issuer, dates and names are not looked
    // at here; success means only that a certificate was presented.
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
    // Refused up front: without a verifier nothing would judge the peer, and without a queue the
    // verdict would never come.
    if (!verifier || !verifyQueue)
        throw TlsError("TLS options need a verifier and a verify queue");
    if (!identity.certificate.matches(identity.privateKey))
        throw TlsError("TLS identity: the certificate does not carry the private key's public half");
    std::shared_ptr<TlsOptions> options(new TlsOptions(std::move(verifier), std::move(verifyQueue)));
    SSL_CTX* ctx = options->context_->ssl.native_handle();
    // The same version as minimum and maximum, so a peer that speaks only TLS 1.2 fails the
    // handshake.
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1)
        throw TlsError("TLS 1.3 is not available");
    const auto& der = identity.certificate.der();
    if (SSL_CTX_use_certificate_ASN1(ctx, static_cast<int>(der.size()), der.data()) != 1)
        throw TlsError("TLS identity: certificate refused");
    // The certificate has to be loaded first, as the check compares the key with the one in the
    // context.
    if (SSL_CTX_use_PrivateKey(ctx, identity.privateKey.evpKey()) != 1 || SSL_CTX_check_private_key(ctx) != 1)
        throw TlsError("TLS identity: private key refused");
    // No resumption: a resumed TLS 1.3 session would skip the peer's certificate and so the pin check.
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    // In TLS 1.3 SSL_OP_NO_TICKET alone still lets a server send stateful tickets; a count of zero
    // stops them.
    SSL_CTX_set_num_tickets(ctx, 0);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    // The options serve both roles: as a server this asks the client for a certificate and ends
    // the handshake when none comes.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, acceptAnyLeaf, nullptr);
    return options;
}

void TlsOptions::verifyPeer(std::optional<KeyBytes> leafPublicKey, std::function<void(bool)> done) const {
    // Copied into the task, which then does not need these options to be alive when it runs.
    auto verifier = verifier_;
    verifyQueue_->async([verifier, key = std::move(leafPublicKey), done = std::move(done)] {
        bool accepted = false;
        try {
            accepted = verifier(key);
        } catch (...) {
            // A verifier that throws counts as a refusal. The call to done stays outside the try,
            // so its own exceptions are not taken for a verdict.
            accepted = false;
        }
        done(accepted);
    });
}

namespace detail {

std::error_code peerRefusedError() {
    // Packed the way OpenSSL packs its own codes, so a refusal reads as the library's certificate
    // failure and compares equal to it.
    return {static_cast<int>(ERR_PACK(ERR_LIB_SSL, 0, SSL_R_CERTIFICATE_VERIFY_FAILED)),
            asio::error::get_ssl_category()};
}

namespace {

// The library's own socket BIO writes with write(2), which raises SIGPIPE on a socket the peer has
// reset; this one sends with MSG_NOSIGNAL. It reads the socket many records at a time into the
// session's Incoming and hands the library from there what it asks for, a record's header and then
// its body: the library reading ahead itself would move what it has not decrypted yet to the front of
// its buffer before every record.
detail::TlsStream::Incoming& incomingOf(BIO* bio) {
    return *static_cast<detail::TlsStream::Incoming*>(BIO_get_data(bio));
}

bool wouldBlock(int error) {
    // EINTR is treated as a block too: the call is not repeated here but when the caller comes
    // back.
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

int socketWrite(BIO* bio, const char* data, int size) {
    // A retry flag left from an earlier call would make a real failure look like a block, and the
    // caller would wait for a socket that is dead.
    BIO_clear_retry_flags(bio);
    const ssize_t n = ::send(incomingOf(bio).descriptor, data, static_cast<size_t>(size), MSG_NOSIGNAL);
    if (n < 0 && wouldBlock(errno))
        BIO_set_retry_write(bio);
    return static_cast<int>(n);
}

int socketRead(BIO* bio, char* data, int size) {
    BIO_clear_retry_flags(bio);
    auto& incoming = incomingOf(bio);
    // The socket is read only when the buffer is used up, so leftover bytes never have to be
    // moved. If recv brings 1200 bytes and the library asks for 5, begin becomes 5 and the next
    // 1195 bytes are served from memory.
    if (incoming.begin == incoming.end) {
        incoming.begin = incoming.end = 0;
        // Allocated at the first read, so a stream that never reads does not pay for it.
        if (!incoming.bytes)
            incoming.bytes = std::make_unique<uint8_t[]>(detail::TlsStream::Incoming::kCapacity);
        const ssize_t n =
            ::recv(incoming.descriptor, incoming.bytes.get(), detail::TlsStream::Incoming::kCapacity, 0);
        // Zero is the peer's end of stream and goes back without a retry flag; both offsets are
        // already 0, so the buffer stays empty.
        if (n <= 0) {
            if (n < 0 && wouldBlock(errno))
                BIO_set_retry_read(bio);
            return static_cast<int>(n);
        }
        incoming.end = static_cast<size_t>(n);
    }
    // May give less than asked: with 195 bytes left and 1000 wanted it gives 195, and the next
    // call goes to the socket.
    const size_t count = std::min(static_cast<size_t>(std::max(size, 0)), incoming.end - incoming.begin);
    std::memcpy(data, incoming.bytes.get() + incoming.begin, count);
    incoming.begin += count;
    return static_cast<int>(count);
}

long socketControl(BIO*, int command, long, void*) {
    // The library flushes after its handshake messages and needs a success; writes go straight to
    // the socket, so there is nothing to flush.
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int socketCreate(BIO* bio) {
    // OpenSSL refuses to read or write through a BIO that is not marked as initialised.
    BIO_set_init(bio, 1);
    return 1;
}

const BIO_METHOD* socketMethod() {
    // Made once, on first use, and kept for the life of the process, as every stream's BIO refers
    // to it. It may be null, which the stream's constructor checks.
    static BIO_METHOD* const method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                     "ferrovel socket");
        if (m) {
            BIO_meth_set_write(m, socketWrite);
            BIO_meth_set_read(m, socketRead);
            BIO_meth_set_ctrl(m, socketControl);
            BIO_meth_set_create(m, socketCreate);
        }
        return m;
    }();
    return method;
}

}  // namespace

TlsStream::TlsStream(asio::ip::tcp::socket socket, std::shared_ptr<TlsOptions> options)
    : options_(std::move(options)), socket_(std::move(socket)) {
    ssl_ = SSL_new(options_->context().ssl.native_handle());
    if (!ssl_)
        throw TlsError("TLS: cannot make a session");
    std::error_code ec;
    // The BIO calls send and recv directly, so a blocking socket would stall the executor's thread
    // inside the library.
    socket_.non_blocking(true, ec);
    BIO* bio = (ec || !socketMethod()) ? nullptr : BIO_new(socketMethod());
    if (!bio) {
        // A constructor that throws gets no destructor call, so the session is freed by hand.
        SSL_free(ssl_);
        throw TlsError("TLS: cannot attach the session to its socket");
    }
    incoming_.descriptor = socket_.native_handle();
    // The BIO keeps the address of this member, so the stream must stay where it is in memory
    // while the session lives.
    BIO_set_data(bio, &incoming_);
    SSL_set_bio(ssl_, bio, bio);  // the session owns it; it never closes the descriptor
    // Partial writes let a write hand over what the socket takes and come back for the rest; the
    // buffer of a write that would block may move before it is tried again (the caller's queue grows).
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
}

TlsStream::~TlsStream() {
    close();
    SSL_free(ssl_);
}

std::shared_ptr<TlsStream> TlsStream::make(asio::ip::tcp::socket socket, std::shared_ptr<TlsOptions> options) {
    return std::shared_ptr<TlsStream>(new TlsStream(std::move(socket), std::move(options)));
}

// Tells what the peer presented, whether or not it was accepted; peerPublicKeyBytes() is the one
// that waits for the verdict. The certificate is borrowed from the session and not freed here.
std::optional<KeyBytes> TlsStream::presentedKey() const {
    X509* peer = SSL_get0_peer_certificate(ssl_);
    if (!peer)
        return std::nullopt;
    return exportPublicKeyBytes(X509_get0_pubkey(peer));
}

void TlsStream::startHandshake(TlsRole role, std::function<void(std::error_code)> done) {
    if (role == TlsRole::client)
        SSL_set_connect_state(ssl_);
    else
        SSL_set_accept_state(ssl_);
    continueHandshake(std::move(done));
}

// One round of the handshake, called again after each wait until the library is done. An early
// failure calls done directly, so it can run before startHandshake() has returned.
void TlsStream::continueHandshake(std::function<void(std::error_code)> done) {
    if (closed_) {
        done(asio::error::operation_aborted);
        return;
    }
    ERR_clear_error();
    const int result = SSL_do_handshake(ssl_);
    if (result == 1) {
        verifyPeer(std::move(done));
        return;
    }
    StreamStep step = failedStep(result, 0);
    if (step.error) {
        done(step.error);
        return;
    }
    // The captured reference keeps the stream alive while it waits for the socket.
    wait(step.block, [self = shared_from_this(), done = std::move(done)](std::error_code ec) mutable {
        if (ec) {
            done(ec);
            return;
        }
        self->continueHandshake(std::move(done));
    });
}

void TlsStream::verifyPeer(std::function<void(std::error_code)> done) {
    // The verdict comes back to the socket's executor; the stream waits, unread, meanwhile.
    auto self = shared_from_this();
    auto executor = socket_.get_executor();
    options_->verifyPeer(presentedKey(), [self, executor, done = std::move(done)](bool accepted) {
        // Without this hop the verify queue's thread would change established_ and close the
        // socket while the socket's executor may be using them.
        asio::post(executor, [self, accepted, done] {
            if (accepted && !self->closed_)
                self->established_ = true;
            else
                self->close();
            if (done)
                done(accepted ? std::error_code() : peerRefusedError());
        });
    });
}

// Turns a failed library call into a step. Bytes moved before the failure stay in it, so a caller
// has to take them even when an error is set: 1000 bytes read and then a block gives bytes 1000
// and block readable.
StreamStep TlsStream::failedStep(int result, size_t bytes) {
    StreamStep step;
    step.bytes = bytes;
    // Saved first, since the library calls below may overwrite it.
    const int saved = errno;
    switch (SSL_get_error(ssl_, result)) {
        // Follows what the library wants, not what was called: a read can need the socket
        // writable, and a write can need it readable.
        case SSL_ERROR_WANT_READ:
            step.block = StreamStep::Block::readable;
            return step;
        case SSL_ERROR_WANT_WRITE:
            step.block = StreamStep::Block::writable;
            return step;
        case SSL_ERROR_ZERO_RETURN:
            // The peer ended with close_notify, which callers can tell from a truncated stream.
            step.error = asio::error::eof;
            return step;
        case SSL_ERROR_SYSCALL:
        case SSL_ERROR_SSL: {
            const unsigned long code = ERR_get_error();
            ERR_clear_error();
            if (code == 0) {
                // The socket failed, or ended with no close_notify in a library that says so this way.
                step.error = saved != 0 ? std::error_code(saved, std::system_category())
                                        : std::error_code(asio::ssl::error::stream_truncated);
            } else if (ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
                // OpenSSL 3 reports a missing close_notify with this reason; it becomes the same
                // error as in the branch above.
                step.error = asio::ssl::error::stream_truncated;
            } else {
                step.error = std::error_code(static_cast<int>(code), asio::error::get_ssl_category());
            }
            return step;
        }
        default:
            step.error = std::error_code(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category());
            ERR_clear_error();
            // A step with neither a block nor an error would pass for success, so an error is
            // always set here.
            if (!step.error)
                step.error = asio::ssl::error::unspecified_system_error;
            return step;
    }
}

StreamStep TlsStream::readSome(uint8_t* data, size_t size) {
    StreamStep step;
    if (closed_) {
        step.error = asio::error::operation_aborted;
        return step;
    }
    // A single library call returns data from one record at most, so this goes on until the buffer
    // is full or the socket has no more.
    while (step.bytes < size) {
        size_t n = 0;
        // SSL_get_error looks at this thread's error queue, so a leftover from another session
        // would be blamed on this call. Clearing errno lets failedStep() tell a socket failure
        // from a plain end.
        ERR_clear_error();
        errno = 0;
        const int result = SSL_read_ex(ssl_, data + step.bytes, size - step.bytes, &n);
        if (result != 1)
            return failedStep(result, step.bytes);
        step.bytes += n;
    }
    return step;
}

StreamStep TlsStream::writeSome(const uint8_t* data, size_t size) {
    StreamStep step;
    if (closed_) {
        step.error = asio::error::operation_aborted;
        return step;
    }
    // With partial writes each call may take one record: of 40000 bytes, 16384 and 16384 go out,
    // and if the third blocks, bytes is 32768. The caller must come back with the same data from
    // there on, as the library may already have encrypted that record.
    while (step.bytes < size) {
        size_t n = 0;
        ERR_clear_error();
        errno = 0;
        const int result = SSL_write_ex(ssl_, data + step.bytes, size - step.bytes, &n);
        if (result != 1)
            return failedStep(result, step.bytes);
        step.bytes += n;
    }
    return step;
}

// Adds up the three places where input can wait: 1000 bytes in the kernel, 200 in our buffer and
// 50 decrypted give 1250. The first two are still encrypted, so record overhead is counted in.
size_t TlsStream::readableAtLeast() {
    if (closed_)
        return 0;
    std::error_code ec;
    const size_t waiting = socket_.available(ec);
    const int decrypted = SSL_pending(ssl_);
    return (ec ? 0 : waiting) + (incoming_.end - incoming_.begin) +
           static_cast<size_t>(std::max(decrypted, 0));
}

bool TlsStream::peerHasSent() {
    BIO* incoming = SSL_get_rbio(ssl_);
    // Counts what the library has taken from the BIO; bytes still in the kernel or in our buffer
    // do not show until a handshake step or read consumes them.
    return !incoming || BIO_number_read(incoming) > 0;
}

std::optional<KeyBytes> TlsStream::peerPublicKeyBytes() const {
    if (!established_)
        return std::nullopt;
    return presentedKey();
}

std::optional<std::string> TlsStream::cipherSuiteName() const {
    if (!established_)
        return std::nullopt;
    const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl_);
    const char* name = cipher ? SSL_CIPHER_standard_name(cipher) : nullptr;
    if (!name)
        return std::nullopt;
    return std::string(name);
}

// Safe to repeat, and the destructor relies on that. The flag matters beyond this: the BIO holds a
// copy of the descriptor, whose number the system may reuse, so the handshake, reads and writes
// test closed_ before they enter the library.
void TlsStream::close() {
    if (closed_)
        return;
    closed_ = true;
    std::error_code ec;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    socket_.close(ec);
}

}  // namespace detail
}  // namespace ferrovel::platform
