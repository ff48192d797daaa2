#pragma once
// The intake of every connection another Mac opens to this one: it starts the accepted connection on a
// queue of its own, waits (bounded) for the TLS handshake, lets the caller take a connection that opens
// with no purpose header (a pairing), and otherwise reads the 19-byte purpose header (bounded) and hands
// the header, the running connection and its queue on. Anything else closes the connection and says why.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelCore/Bytes.h"
#include "FerrovelCore/Wire/SessionPurpose.h"
#include "FerrovelSecurityTransport/Identity/TLSFingerprint.h"
#include "platform/Dispatch/DispatchQueue.h"
#include "platform/Log/Logger.h"
#include "platform/Network/Connection.h"

namespace ferrovel {

class InboundAcceptor : public std::enable_shared_from_this<InboundAcceptor> {
public:
    // Why a connection was closed before it was handed on.
    enum class Refusal : uint8_t {
        handshakeFailed,     // the handshake failed or the connection closed before it was ready
        handshakeDeadline,   // the handshake did not finish in time
        closedBeforeHeader,  // the peer closed (or the read failed) before a byte of the header
        shortHeader,         // fewer than 19 bytes arrived before the stream ended
        undecodableHeader,   // 19 bytes that are not one purpose header frame (a wrong purpose among them)
        headerDeadline,      // the header did not arrive in time
        crowdedOut,          // still waiting for its header when newer ones past the cap came in
    };
    // "handshakeFailed", "shortHeader", ...
    static const char* refusalName(Refusal refusal);

    struct Timing {
        uint64_t handshakeDeadlineNanos = 10'000'000'000ull;
        // A peer sends its header in its first flight after the handshake.
        uint64_t headerDeadlineNanos = 1'000'000'000ull;
    };
    // Connections waiting for their header: at most this many of one presented identity, and in all.
    // Past either cap the oldest of that identity (in all: of the identity holding the most) is closed.
    static constexpr size_t maxAwaitingHeaderPerIdentity = 8;
    static constexpr size_t maxAwaitingHeader = 64;

    using Connection = std::shared_ptr<platform::Connection>;
    using Queue = std::shared_ptr<platform::DispatchQueue>;
    // The leaf fingerprint the peer presented, as the listener's TLS check recorded it.
    using FingerprintProvider = std::function<std::optional<TLSFingerprint>()>;
    using HeaderHandler = std::function<void(const SessionPurposeHeader&, Connection, Queue)>;
    struct Handlers {
        // When set, runs instead of takeBeforeHeader with the presented fingerprint: none when the
        // caller took the connection as it is, else the handler its purpose header goes to.
        std::function<std::optional<HeaderHandler>(const Connection&, const Queue&,
                                                   const std::optional<TLSFingerprint>&)>
            classify;
        // Runs on the connection's queue once its handshake finished; true when the caller took the
        // connection as it is (no purpose header is read). Empty: every connection reads its header.
        std::function<bool(const Connection&, const Queue&)> takeBeforeHeader;
        // Runs on the connection's queue with a well-formed header, once per connection.
        std::function<void(const SessionPurposeHeader&, Connection, Queue)> onHeader;
        // Runs on the connection's queue when a peer with a fingerprint opened with a security-handshake
        // frame where its purpose header belongs: a peer that asks to pair again (it was set up afresh,
        // or no longer trusts this Mac's identity). Given the bytes read so far, which begin that frame.
        // Empty: such a connection is refused as undecodable.
        std::function<void(Bytes alreadyRead, Connection, Queue, const TLSFingerprint&)> onPairingOpener;
        // Runs after the connection was cancelled, with the reason and the line that was logged.
        std::function<void(Refusal, const std::string&)> onRefused;
    };

    // `queues` makes each connection's queue ("app.ferrovel.inbound." and a fresh UUID) and its timers.
    static std::shared_ptr<InboundAcceptor> make(std::shared_ptr<platform::DispatchQueueFactory> queues,
                                                 Handlers handlers, Timing timing);
    static std::shared_ptr<InboundAcceptor> make(std::shared_ptr<platform::DispatchQueueFactory> queues,
                                                 Handlers handlers) {
        return make(std::move(queues), std::move(handlers), Timing{});
    }
    ~InboundAcceptor();

    // Takes one connection from the listener, unstarted. After stop() it is cancelled at once.
    void accept(Connection connection) { accept(std::move(connection), nullptr); }
    void accept(Connection connection, FingerprintProvider fingerprint);
    // Cancels every connection not yet handed on and their deadlines; later accepts are cancelled.
    // Nothing is reported for them. Safe to repeat, from any thread.
    void stop();
    // Connections accepted and not yet handed on or refused.
    size_t pendingCount() const;
    // Of those, the ones whose handshake finished and whose header is awaited.
    size_t awaitingHeaderCount() const;

private:
    // handshake: waiting for ready; classifying: the caller may take it; header: reading the header.
    enum class Stage : uint8_t { handshake, classifying, header };
    struct Pending {
        Connection connection;  // the one strong hold until it is handed on or refused
        Queue queue;
        std::shared_ptr<platform::DispatchTimer> deadline;
        Stage stage = Stage::handshake;
        FingerprintProvider fingerprint;
        HeaderHandler onHeader;                  // from classify; else the handlers' own
        std::optional<TLSFingerprint> identity;  // as presented, once the handshake finished
    };

    InboundAcceptor(std::shared_ptr<platform::DispatchQueueFactory> queues, Handlers handlers, Timing timing);
    // Removes the entry when it is still at `stage`; the caller then owns its outcome.
    std::optional<Pending> take(uint64_t id, Stage stage);
    void stateChanged(uint64_t id, const platform::ConnectionState& state);
    void classify(uint64_t id);
    void headerArrived(uint64_t id, const platform::NetworkBytes& bytes, std::error_code error);
    void expire(uint64_t id, Stage stage);
    // Under the lock: takes out the connections waiting for their header past the caps.
    std::vector<Pending> crowdedOutLocked(const std::optional<TLSFingerprint>& identity);
    // The line is logged at error level, or only traced.
    void refuse(Pending pending, Refusal refusal, const std::string& line, bool asError = true);
    std::shared_ptr<platform::DispatchTimer> armDeadline(const Queue& queue, uint64_t id, Stage stage);

    std::shared_ptr<platform::DispatchQueueFactory> queues_;
    Handlers handlers_;
    Timing timing_;
    platform::Logger log_{"app.ferrovel", "inbound"};
    mutable std::mutex mutex_;
    bool stopped_ = false;
    uint64_t nextID_ = 1;
    std::map<uint64_t, Pending> pending_;
};

}  // namespace ferrovel
