#pragma once
// Internal to platform/Network: the TLS stream a live TCP connection runs on.
// A standard header first: Asio decides how it allocates from the library configuration it finds, and
// every file that includes Asio must decide the same way.
#include <cstddef>

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <atomic>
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

// One TLS stream over a connected TCP socket. The handshake and every operation run on the socket's
// executor.
class TlsStream : public std::enable_shared_from_this<TlsStream> {
public:
    static std::shared_ptr<TlsStream> make(asio::ip::tcp::socket socket, std::shared_ptr<TlsOptions> options);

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
    asio::ssl::stream<asio::ip::tcp::socket>& stream() { return stream_; }
    // Closes the socket; safe to call more than once.
    void close();

private:
    TlsStream(asio::ip::tcp::socket socket, std::shared_ptr<TlsOptions> options);
    std::optional<KeyBytes> presentedKey();
    std::shared_ptr<TlsOptions> options_;
    asio::ssl::stream<asio::ip::tcp::socket> stream_;
    std::atomic<bool> established_{false};
};

}  // namespace detail
}  // namespace ferrovel::platform
