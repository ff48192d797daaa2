/*
 * Moves each accepted connection through a table of pending entries keyed by id, in the stages
 * handshake, classifying and header. State changes, the header read and the deadline timers race
 * to finish an entry; whichever removes it with take() at the stage it expects owns the outcome,
 * and the others find nothing and return. One mutex guards the table, the stop flag and the id
 * counter, and the caller's handlers run with it released.
 */
#include "FerrovelNet/Manager/InboundAcceptor.h"

#include <vector>

#include "FerrovelCore/Codec/DecodeError.h"
#include "FerrovelCore/Support/DebugTrace.h"
#include "FerrovelCore/Support/UUID.h"
#include "FerrovelNet/Channels/LengthPrefixCodec.h"
#include "FerrovelSecurityTransport/Handshake/SecurityHandshakeMessage.h"

namespace ferrovel {

namespace {

// Whether the bytes begin one security-handshake frame: a length no larger than a message may be,
// then the message's magic.
bool opensSecurityHandshake(const platform::NetworkBytes& bytes) {
    // The two words read below cover bytes 0 to 7, so anything shorter would be indexed past its
    // end.
    if (bytes.size() < 8)
        return false;
    // Reads four bytes, most significant first: 00 00 00 13 gives 19. Each byte is widened to
    // unsigned 32 bits before the shift, so a high top byte cannot overflow a signed int.
    const auto word = [&](size_t at) {
        return static_cast<uint32_t>(bytes[at]) << 24 | static_cast<uint32_t>(bytes[at + 1]) << 16 |
               static_cast<uint32_t>(bytes[at + 2]) << 8 | static_cast<uint32_t>(bytes[at + 3]);
    };
    const uint32_t length = word(0);
    // The length counts what follows it, so it has to cover at least the four bytes of the magic.
    // Only the start of the frame is judged; the rest may still be unread on the connection.
    return length >= 4 && length <= SecurityHandshakeProtocol::maxMessageBytes &&
           word(4) == SecurityHandshakeProtocol::magic;
}

}  // namespace

const char* InboundAcceptor::refusalName(Refusal refusal) {
    switch (refusal) {
        case Refusal::handshakeFailed:
            return "handshakeFailed";
        case Refusal::handshakeDeadline:
            return "handshakeDeadline";
        case Refusal::closedBeforeHeader:
            return "closedBeforeHeader";
        case Refusal::shortHeader:
            return "shortHeader";
        case Refusal::undecodableHeader:
            return "undecodableHeader";
        case Refusal::headerDeadline:
            return "headerDeadline";
        case Refusal::crowdedOut:
            return "crowdedOut";
    }
    // Reached only by a value that is none of the enumerators; with no default label, the compiler
    // can warn when a new one is not handled above.
    return "unknown";
}

std::shared_ptr<InboundAcceptor> InboundAcceptor::make(std::shared_ptr<platform::DispatchQueueFactory> queues,
                                                       Handlers handlers, Timing timing) {
    // The constructor is private, so make_shared cannot reach it. Shared ownership is required:
    // without it weak_from_this() is empty and the callbacks would do nothing.
    return std::shared_ptr<InboundAcceptor>(
        new InboundAcceptor(std::move(queues), std::move(handlers), timing));
}

InboundAcceptor::InboundAcceptor(std::shared_ptr<platform::DispatchQueueFactory> queues, Handlers handlers,
                                 Timing timing)
    : queues_(std::move(queues)), handlers_(std::move(handlers)), timing_(timing) {}

InboundAcceptor::~InboundAcceptor() {
    // Callbacks can no longer lock their weak references at this point, so the connections still
    // in the table have to be cancelled here.
    stop();
}

size_t InboundAcceptor::pendingCount() const {
    std::lock_guard lock(mutex_);
    return pending_.size();
}

size_t InboundAcceptor::awaitingHeaderCount() const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& [id, entry] : pending_)
        n += entry.stage == Stage::header;
    return n;
}

void InboundAcceptor::accept(Connection connection, FingerprintProvider fingerprint) {
    if (!connection)
        return;
    // Zero doubles as the mark for stopped, since real ids start at 1.
    uint64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        if (!stopped_)
            id = nextID_++;
    }
    if (id == 0) {
        connection->cancel();
        return;
    }
    auto queue = queues_->makeQueue("app.ferrovel.inbound." + UUID::random().uuidString());
    auto deadline = armDeadline(queue, id, Stage::handshake);
    {
        std::lock_guard lock(mutex_);
        // Checked again because the lock was free while the queue and timer were made: an entry
        // added after stop() emptied the table would be missed by it.
        if (stopped_) {
            deadline->cancel();
            connection->cancel();
            return;
        }
        pending_[id] =
            Pending{connection, queue, deadline, Stage::handshake, std::move(fingerprint), nullptr, std::nullopt};
    }
    // Every handler holds the connection weakly: the table above is its one strong hold, so a pending
    // read or deadline can never keep the connection (and the network runtime) alive past stop().
    std::weak_ptr<InboundAcceptor> weak = weak_from_this();
    connection->setStateUpdateHandler([weak, id](const platform::ConnectionState& state) {
        if (auto self = weak.lock())
            self->stateChanged(id, state);
    });
    // Started last, so the entry and the state handler are in place before the first state is
    // reported.
    connection->start(queue);
}

std::shared_ptr<platform::DispatchTimer> InboundAcceptor::armDeadline(const Queue& queue, uint64_t id,
                                                                      Stage stage) {
    uint64_t delay = stage == Stage::handshake ? timing_.handshakeDeadlineNanos : timing_.headerDeadlineNanos;
    std::weak_ptr<InboundAcceptor> weak = weak_from_this();
    // The callback carries the stage it was armed for. A handshake timer that fires after the
    // entry moved on asks take() for the wrong stage and changes nothing.
    return queue->makeTimer(delay, 0, 0, [weak, id, stage] {
        if (auto self = weak.lock())
            self->expire(id, stage);
    });
}

std::optional<InboundAcceptor::Pending> InboundAcceptor::take(uint64_t id, Stage stage) {
    // Lookup, stage check and removal share one lock, so when a header and its deadline come
    // together exactly one caller gets the entry and the other gets none.
    std::lock_guard lock(mutex_);
    auto found = pending_.find(id);
    if (found == pending_.end() || found->second.stage != stage)
        return std::nullopt;
    Pending pending = std::move(found->second);
    pending_.erase(found);
    return pending;
}

void InboundAcceptor::stateChanged(uint64_t id, const platform::ConnectionState& state) {
    using Kind = platform::ConnectionState::Kind;
    if (state.kind == Kind::failed || state.kind == Kind::cancelled) {
        // An end the peer or the network chose: traced, not an error of this Mac.
        if (auto pending = take(id, Stage::handshake))
            refuse(std::move(*pending), Refusal::handshakeFailed,
                   state.kind == Kind::failed
                       ? "inbound handshake FAILED before classify — reason=" + state.error.message()
                       : std::string("inbound handshake CANCELLED before classify"),
                   false);
        return;
    }
    // States other than ready, failed and cancelled leave the entry waiting under its deadline.
    if (state.kind == Kind::ready)
        classify(id);
}

void InboundAcceptor::classify(uint64_t id) {
    Connection connection;
    Queue queue;
    FingerprintProvider fingerprint;
    std::shared_ptr<platform::DispatchTimer> handshakeDeadline;
    {
        std::lock_guard lock(mutex_);
        auto found = pending_.find(id);
        if (found == pending_.end() || found->second.stage != Stage::handshake)
            return;
        // This change, more than the cancel below, disarms the handshake deadline: a timer already
        // firing no longer matches. It also makes a second ready state return early.
        found->second.stage = Stage::classifying;
        handshakeDeadline = std::move(found->second.deadline);
        // Copied, not moved: the entry keeps its hold while the handlers decide, so stop() can
        // still find and cancel the connection.
        connection = found->second.connection;
        queue = found->second.queue;
        fingerprint = found->second.fingerprint;
    }
    if (handshakeDeadline)
        handshakeDeadline->cancel();
    // From here the header read reports an end or failure of the stream.
    connection->setStateUpdateHandler(nullptr);
    HeaderHandler onHeader;
    // Asked here rather than in accept(), because the peer presents its certificate during the
    // handshake.
    const std::optional<TLSFingerprint> identity = fingerprint ? fingerprint() : std::nullopt;
    if (handlers_.classify) {
        auto next = handlers_.classify(connection, queue, identity);
        if (!next) {
            // Drops the table's hold without cancelling, since the connection's fate now lies with
            // the handler.
            take(id, Stage::classifying);
            return;
        }
        onHeader = std::move(*next);
    } else if (handlers_.takeBeforeHeader && handlers_.takeBeforeHeader(connection, queue)) {
        take(id, Stage::classifying);
        return;
    }
    auto headerDeadline = armDeadline(queue, id, Stage::header);
    std::vector<Pending> crowded;
    {
        std::lock_guard lock(mutex_);
        auto found = pending_.find(id);
        if (found == pending_.end()) {
            // Stopped meanwhile: stop() cancelled the connection.
            headerDeadline->cancel();
            return;
        }
        // Stage and identity are set under the same lock that applies the caps, so the new
        // connection counts towards them.
        found->second.stage = Stage::header;
        found->second.deadline = headerDeadline;
        found->second.onHeader = std::move(onHeader);
        found->second.identity = identity;
        crowded = crowdedOutLocked(identity);
    }
    // Refused only after the lock is released: onRefused may call back into the acceptor, and the
    // mutex is not recursive. The new connection can be among these, if a slow handshake left it
    // with the lowest id; headerArrived() then finds no entry for it.
    for (auto& old : crowded)
        refuse(std::move(old), Refusal::crowdedOut,
               "inbound session: too many connections waiting for their purpose header — closed the oldest");
    std::weak_ptr<InboundAcceptor> weak = weak_from_this();
    // Equal minimum and maximum ask for exactly one header frame, leaving later bytes on the
    // stream for whoever takes the connection.
    connection->receive(SessionPurposeHeader::framedSize, SessionPurposeHeader::framedSize,
                        [weak, id](platform::NetworkBytes bytes, bool, std::error_code error) {
                            if (auto self = weak.lock())
                                self->headerArrived(id, bytes, error);
                        });
}

void InboundAcceptor::headerArrived(uint64_t id, const platform::NetworkBytes& bytes, std::error_code error) {
    auto pending = take(id, Stage::header);
    if (!pending)
        return;
    // The byte count picks the reason: none gives closedBeforeHeader, while 7 of 19 gives
    // shortHeader.
    if (error || bytes.size() != static_cast<size_t>(SessionPurposeHeader::framedSize))
        return refuse(std::move(*pending), bytes.empty() ? Refusal::closedBeforeHeader : Refusal::shortHeader,
                      "inbound session: short/failed purpose header — fail closed");
    std::optional<SessionPurposeHeader> header;
    // Either exception, like an empty parse, just leaves the header unset, so the pairing check
    // and the refusal below handle one case.
    try {
        Bytes buffer(bytes.begin(), bytes.end());
        if (auto payload = LengthPrefixCodec::parse(buffer, SessionPurposeHeader::payloadSize))
            header = SessionPurposeHeader::decode(*payload);
    } catch (const DecodeError&) {
    } catch (const ChannelError&) {
    }
    // Tried only after decoding failed, so a valid header takes precedence. An identity is needed
    // because the handler receives it.
    if (!header && handlers_.onPairingOpener && pending->identity && opensSecurityHandshake(bytes)) {
        if (pending->deadline)
            pending->deadline->cancel();
        log_.notice("inbound session: the peer opened with pairing instead of a purpose header \u2014 it asks "
                    "to pair again");
        // These bytes are already consumed from the stream, so the handshake would lack its
        // beginning without them. The identity is a reference into the local entry and ends with
        // this call.
        handlers_.onPairingOpener(Bytes(bytes.begin(), bytes.end()), std::move(pending->connection),
                                  std::move(pending->queue), *pending->identity);
        return;
    }
    if (!header)
        return refuse(std::move(*pending), Refusal::undecodableHeader,
                      "inbound session: undecodable purpose header — fail closed");
    // The entry has left the table, so a late expiry would do nothing; cancelling just retires the
    // timer early.
    if (pending->deadline)
        pending->deadline->cancel();
    auto& onHeader = pending->onHeader ? pending->onHeader : handlers_.onHeader;
    if (onHeader)
        onHeader(*header, std::move(pending->connection), std::move(pending->queue));
}

// Trims the given identity to its own cap first, then the whole table, each time from the identity
// holding the most, so a flood costs its sender before others. The caller holds the mutex and
// refuses the returned entries after releasing it. Connections with no identity count together as
// one.
std::vector<InboundAcceptor::Pending> InboundAcceptor::crowdedOutLocked(
    const std::optional<TLSFingerprint>& identity) {
    std::vector<Pending> crowded;
    // Ids grow with every accept, so the first match of a scan is the oldest.
    auto takeOldestOf = [&](const std::optional<TLSFingerprint>& of) {
        for (auto it = pending_.begin(); it != pending_.end(); ++it) {
            if (it->second.stage == Stage::header && it->second.identity == of) {
                crowded.push_back(std::move(it->second));
                pending_.erase(it);
                // Returns at once because the erase invalidated the iterator.
                return;
            }
        }
    };
    auto countAwaiting = [&](const std::optional<TLSFingerprint>& of) {
        size_t n = 0;
        for (const auto& [id, entry] : pending_)
            n += entry.stage == Stage::header && entry.identity == of;
        return n;
    };
    // With nine waiting, n starts at 9, one entry goes, and the loop ends at 8.
    for (size_t n = countAwaiting(identity); n > maxAwaitingHeaderPerIdentity; --n)
        takeOldestOf(identity);
    // Counts afresh on each pass, since every removal can change which identity is busiest. With
    // 65 waiting, one goes and the next pass stops at 64.
    for (;;) {
        size_t total = 0, most = 0;
        const std::optional<TLSFingerprint>* busiest = nullptr;
        for (const auto& [id, entry] : pending_) {
            if (entry.stage != Stage::header)
                continue;
            ++total;
            const size_t n = countAwaiting(entry.identity);
            // The strict comparison gives a tie to the identity met first, the one with the oldest
            // waiting entry.
            if (n > most) {
                most = n;
                busiest = &entry.identity;
            }
        }
        if (total <= maxAwaitingHeader || !busiest)
            break;
        // Copied because busiest points into a table entry, perhaps the very one moved out and
        // erased next.
        const auto of = *busiest;
        takeOldestOf(of);
    }
    return crowded;
}

void InboundAcceptor::expire(uint64_t id, Stage stage) {
    auto pending = take(id, stage);
    if (!pending)
        return;
    refuse(std::move(*pending),
           stage == Stage::handshake ? Refusal::handshakeDeadline : Refusal::headerDeadline,
           stage == Stage::handshake ? "inbound: TLS handshake did not complete before deadline — fail closed"
                                     : "inbound session: purpose header deadline expired — fail closed");
}

void InboundAcceptor::refuse(Pending pending, Refusal refusal, const std::string& line, bool asError) {
    if (pending.deadline)
        pending.deadline->cancel();
    // Cleared before the cancel, so that this close is not reported back as a state change.
    pending.connection->setStateUpdateHandler(nullptr);
    pending.connection->cancel();
    if (asError)
        log_.error("{}", line);
    else
        DebugTrace::log("net", line);
    if (handlers_.onRefused)
        handlers_.onRefused(refusal, line);
}

void InboundAcceptor::stop() {
    std::map<uint64_t, Pending> pending;
    {
        std::lock_guard lock(mutex_);
        // Set under the same lock as the swap, so a racing accept() either sees the flag or has
        // its entry in the swapped table. A repeated call finds an empty table.
        stopped_ = true;
        pending.swap(pending_);
    }
    for (auto& [id, entry] : pending) {
        if (entry.deadline)
            entry.deadline->cancel();
        entry.connection->setStateUpdateHandler(nullptr);
        entry.connection->cancel();
    }
}

}  // namespace ferrovel
