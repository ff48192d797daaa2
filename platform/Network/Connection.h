#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/Dispatch/DispatchQueue.h"
#include "platform/Network/DnsSd.h"
#include "platform/Network/NetworkTypes.h"

namespace ferrovel::platform {

using NetworkBytes = std::vector<uint8_t>;

// One TCP connection, with TLS 1.3 on top when its parameters carry TLS options. Made unstarted,
// either toward an endpoint (Network::makeConnection) or by a listener for a peer that connected.
//
// - Everything it reports (state updates, receive and send completions) runs on the queue given to
//   start(), in the order the events happened.
// - It goes setup -> preparing (resolving, connecting, the TLS handshake) -> ready; a refused or
//   unreachable peer gives waiting(error), a rejected handshake or a broken link failed(error), and
//   cancel() cancelled. failed and cancelled are final.
// - While waiting it tries again by itself, a service name resolved anew each time, after delays
//   that grow from 200 ms to a second; once a try gets through it goes on to preparing and ready. It
//   never gives up on its own: how long to wait is the owner's call, who cancels it.
// - Sends and receives may be issued at any time, from any thread, also before start() and before
//   ready: they are kept in order and carried out once the connection is ready. A connection that
//   fails or is cancelled completes whatever is still pending with its error (ECANCELED after
//   cancel()).
// - With TLS it becomes ready only after its options' verifier accepted the peer.
// - Letting go of the last reference cancels it (the state handler is dropped first).
class Connection {
public:
    using StateHandler = std::function<void(const ConnectionState&)>;
    // `data` holds what arrived (possibly nothing), `isComplete` marks the end of the stream (the
    // peer closed its side), `error` is set when the read failed.
    using ReceiveCompletion = std::function<void(NetworkBytes data, bool isComplete, std::error_code error)>;
    using SendCompletion = std::function<void(std::error_code error)>;

    virtual ~Connection() = default;

    // The endpoint it was made toward; for an accepted connection the peer's address.
    virtual const NetworkEndpoint& endpoint() const = 0;
    // The peer's address on the path in use, once connected.
    virtual std::optional<NetworkEndpoint> remoteEndpoint() const = 0;
    // This side's address on the path in use, once connected.
    virtual std::optional<NetworkEndpoint> localEndpoint() const = 0;

    // Replaces the state handler (nullptr removes it). A handler set after start() hears only later
    // changes. Any thread.
    virtual void setStateUpdateHandler(StateHandler handler) = 0;
    virtual ConnectionState state() const = 0;

    // Starts connecting (or, for an accepted connection, the server side of the TLS handshake) and
    // makes `queue` the queue of every callback. Once per connection; later calls are ignored.
    virtual void start(std::shared_ptr<DispatchQueue> queue) = 0;
    // The queue given to start(); null before.
    virtual std::shared_ptr<DispatchQueue> queue() const = 0;

    // Asks for at least minimumLength and at most maximumLength bytes (fewer than the minimum only at
    // the end of the stream or on an error). One receive is served at a time, in the order asked.
    virtual void receive(size_t minimumLength, size_t maximumLength, ReceiveCompletion completion) = 0;
    // Sends the bytes as one complete message; `completion` (may be empty) runs once the bytes were
    // handed to the kernel, or with the error that stopped them.
    virtual void send(NetworkBytes content, SendCompletion completion) = 0;
    // Closes the connection and ends every pending operation. Safe to repeat, from any thread, also
    // before start().
    virtual void cancel() = 0;
    // Lets send completions run at once on the thread that finished the send when the queue given to
    // start() is idle, instead of waking a thread of that queue (still as work of that queue, in
    // order; state updates are posted as ever, and receive completions unless
    // setInlineReceiveDelivery asks otherwise, since what a receiver does with its bytes may block).
    // A send that finds nothing waiting to be written is then written on the sending thread itself,
    // as far as the socket takes it without waiting, and only the rest goes to the network's thread.
    // For a stream of small sends whose completions are short and never block. Any thread; ignored
    // where a connection cannot do it.
    virtual void setInlineDelivery(bool) {}
    // Lets receive completions that carry bytes of a stream going on run at once on the network's own
    // thread when the queue given to start() is idle, as setInlineDelivery does for sends (still as
    // work of that queue, in order; the end of the stream, errors and state updates are posted as
    // ever). For a receiver whose handling of its bytes is short and never waits for the network.
    // Any thread; ignored where a connection cannot do it.
    virtual void setInlineReceiveDelivery(bool) {}

    // The exported bytes of the peer's TLS leaf public key (for P-256 the 65-byte point 04 || X || Y);
    // nothing before the TLS handshake completed or on a plain TCP connection.
    virtual std::optional<std::vector<uint8_t>> peerPublicKeyBytes() const = 0;
    // The standard name of the negotiated TLS cipher suite ("TLS_AES_256_GCM_SHA384"); nothing before
    // the TLS handshake completed, on a plain TCP connection, or where the connection cannot tell.
    virtual std::optional<std::string> negotiatedCipherSuite() const { return std::nullopt; }
};

// Accepts TCP (and TLS) connections on a port and hands each one, unstarted, to its handler; the
// handler decides whether to start or cancel it. It may also advertise a DNS-SD service for its
// port. States: setup -> ready (bound and accepting) -> failed(error) or cancelled. Letting go of the
// last reference cancels it.
class Listener {
public:
    using NewConnectionHandler = std::function<void(std::shared_ptr<Connection>)>;
    using StateHandler = std::function<void(const ListenerState&)>;

    virtual ~Listener() = default;

    // Any thread; handlers run on the queue given to start().
    virtual void setNewConnectionHandler(NewConnectionHandler handler) = 0;
    virtual void setStateUpdateHandler(StateHandler handler) = 0;
    virtual ListenerState state() const = 0;
    // Begins accepting; the listener becomes ready on `queue`. Once per listener.
    virtual void start(std::shared_ptr<DispatchQueue> queue) = 0;
    // The bound port; the listener binds when it is made, so this is known at once.
    virtual std::optional<uint16_t> port() const = 0;
    // The DNS-SD service to advertise for this listener's port: registered once the listener is
    // ready, updated in place when set again with the same name and type (a new TXT record), replaced
    // when the name or type changes, withdrawn by nullopt.
    virtual void setService(std::optional<DnsSdService> service) = 0;
    // Stops accepting, withdraws the service and closes the socket. Connections already handed out
    // are not touched. Safe to repeat.
    virtual void cancel() = 0;
};

}  // namespace ferrovel::platform
