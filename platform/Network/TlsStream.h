#pragma once
// Internal to platform/Network: the TLS stream a live TCP connection runs on.
// A standard header first: Asio decides how it allocates from the library configuration it finds, and
// every file that includes Asio must decide the same way.
#include <cstddef>

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "platform/Network/Tls.h"

namespace ferrovel::platform {

struct TlsOptions::Context {
    asio::ssl::context ssl{asio::ssl::context::tls};
};

namespace detail {

enum class TlsRole { client, server };

// The error of a peer the verifier refused ("certificate verify failed").
std::error_code peerRefusedError();

// What one non-blocking transfer on a stream did: `bytes` moved, then either an error, or what it
// would wait for to move more (nothing when it stopped because the caller's buffer was full or empty).
struct StreamStep {
    enum class Block : uint8_t { none, readable, writable };
    size_t bytes = 0;
    Block block = Block::none;
    std::error_code error;  // asio::error::eof at a clean end, asio::ssl::error::stream_truncated at an
                            // end without the peer's close_notify
};

// One TLS stream over a connected TCP socket, driven straight over the socket's descriptor: records
// are read and written by the crypto library itself, with no buffers in between, and the socket is
// waited on only when it would block. The handshake and every operation run on the socket's executor.
class TlsStream : public std::enable_shared_from_this<TlsStream> {
public:
    // Throws TlsError when the crypto library cannot make a session.
    static std::shared_ptr<TlsStream> make(asio::ip::tcp::socket socket, std::shared_ptr<TlsOptions> options);
    ~TlsStream();
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    // Runs the handshake, then asks the options' verifier about the peer's key (on the verify queue,
    // without holding this thread); `done` runs on the socket's executor with the outcome: no error
    // once the peer is accepted, peerRefusedError() when it was refused.
    void startHandshake(TlsRole role, std::function<void(std::error_code)> done);
    // True once the handshake completed and the peer was accepted.
    bool isEstablished() const { return established_.load(); }
    // The exported bytes of the peer's leaf public key; nothing before the peer was accepted.
    std::optional<KeyBytes> peerPublicKeyBytes() const;
    // The standard name of the negotiated cipher suite; nothing before the peer was accepted.
    std::optional<std::string> cipherSuiteName() const;
    // Whether the handshake has read any byte from the peer; on the socket's executor.
    bool peerHasSent();

    // Once established, on the socket's executor or under the owner's lock that keeps every read,
    // write and close of the stream apart: decrypts what has arrived into `data`, up to `size` bytes,
    // without waiting.
    StreamStep readSome(uint8_t* data, size_t size);
    // Once established, as readSome: encrypts and writes what the socket takes of `data` without
    // waiting. After a step that would block, the next write starts with the same bytes.
    StreamStep writeSome(const uint8_t* data, size_t size);
    // Calls `handler(error_code)` once the socket is ready for what `block` waits for.
    template <typename Handler>
    void wait(StreamStep::Block block, Handler&& handler) {
        socket_.async_wait(block == StreamStep::Block::writable ? asio::socket_base::wait_write
                                                                : asio::socket_base::wait_read,
                           std::forward<Handler>(handler));
    }
    // Closes the socket (as readSome); safe to call more than once. Nothing is read or written after.
    void close();

private:
    TlsStream(asio::ip::tcp::socket socket, std::shared_ptr<TlsOptions> options);
    void continueHandshake(std::function<void(std::error_code)> done);
    void verifyPeer(std::function<void(std::error_code)> done);
    // What a failed call's SSL_get_error says, as an error; nothing for a call that would block.
    StreamStep failedStep(int result, size_t bytes);
    std::optional<KeyBytes> presentedKey() const;
    std::shared_ptr<TlsOptions> options_;
    asio::ip::tcp::socket socket_;
    SSL* ssl_ = nullptr;
    bool closed_ = false;  // as readSome
    std::atomic<bool> established_{false};
};

}  // namespace detail
}  // namespace ferrovel::platform
