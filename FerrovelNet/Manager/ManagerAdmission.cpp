#include "FerrovelNet/Manager/ManagerAdmission.h"

#include "FerrovelCore/Codec/DecodeError.h"
#include "FerrovelCore/Support/DebugTrace.h"
#include "FerrovelCore/Support/UUID.h"
#include "FerrovelCore/Wire/ControlMessage.h"
#include "FerrovelNet/Channels/LengthPrefixCodec.h"
#include "FerrovelNet/Manager/ManagerCore.h"
#include "FerrovelNet/Manager/ManagerDialing.h"
#include "FerrovelNet/Mesh/UnpairTombstoneBook.h"
#include "FerrovelNet/Session/PeerSession.h"
#include "FerrovelSecurityTransport/Pairing/UnpinnedPairingRegistry.h"
#include "platform/Network/LoopbackSockets.h"

namespace ferrovel {

namespace {

constexpr const char* traceCategory = "net";

const char* keyRoleName(PeerKeyRole role) {
    return role == PeerKeyRole::loginWindow ? "loginWindow" : "main";
}

// One purpose header frame of at most 15 bytes in exactly the bytes read, or none.
std::optional<SessionPurposeHeader> decodeHeader(const platform::NetworkBytes& bytes) {
    try {
        Bytes buffer(bytes.begin(), bytes.end());
        if (auto payload = LengthPrefixCodec::parse(buffer, SessionPurposeHeader::payloadSize))
            return SessionPurposeHeader::decode(*payload);
    } catch (const DecodeError&) {
    } catch (const ChannelError&) {
    }
    return std::nullopt;
}

}  // namespace

std::shared_ptr<InboundAcceptor> ManagerAdmission::acceptor() {
    auto& c = core();
    std::weak_ptr<PeerSessionOwner> weakOwner = sessionOwner();
    return c.acceptor.with([&](std::shared_ptr<InboundAcceptor>& acceptor) {
        if (!acceptor) {
            InboundAcceptor::Handlers handlers;
            handlers.classify = [this, weakOwner](const Connection& connection, const Queue& queue,
                                                  const std::optional<TLSFingerprint>& fingerprint)
                -> std::optional<InboundAcceptor::HeaderHandler> {
                // A manager that is gone leaves the connection as it is.
                auto owner = weakOwner.lock();
                if (!owner)
                    return std::nullopt;
                return classify(connection, queue, fingerprint);
            };
            // A pinned Mac that opens with pairing wants to pair again: it was set up afresh and
            // presents the key this Mac pinned for it no longer, or it was told this Mac's identity
            // and dropped it. It is answered as any Mac that asks to pair, the code shown on both.
            handlers.onPairingOpener = [this, weakOwner](Bytes alreadyRead, Connection connection, Queue queue,
                                                         const TLSFingerprint& fingerprint) {
                auto owner = weakOwner.lock();
                if (!owner) {
                    connection->cancel();
                    return;
                }
                startPairingResponder(connection, queue, fingerprint, std::move(alreadyRead));
            };
            acceptor = InboundAcceptor::make(c.args.queues, std::move(handlers));
        }
        return acceptor;
    });
}

void ManagerAdmission::accept(std::shared_ptr<platform::Connection> connection,
                              InboundAcceptor::FingerprintProvider fingerprint) {
    DebugTrace::log(traceCategory, "inbound offered \u2014 starting TLS handshake + classify");
    acceptor()->accept(std::move(connection), std::move(fingerprint));
}

void ManagerAdmission::stopAdmission() {
    acceptor()->stop();
}

int ManagerAdmission::farewellsInFlight() {
    return core().farewellsInFlight.get();
}

std::optional<InboundAcceptor::HeaderHandler> ManagerAdmission::classify(
    const Connection& connection, const Queue& queue, const std::optional<TLSFingerprint>& fingerprint) {
    auto& c = core();
    if (!fingerprint) {
        admissionLog_.error("inbound: no presented leaf fingerprint \u2014 fail closed");
        connection->cancel();
        return std::nullopt;
    }
    std::optional<PinnedLeaf> leaf;
    if (c.args.pinStore)
        leaf = PinnedLeaf::resolve(*fingerprint, *c.args.pinStore, c.args.loginWindowPins.get());
    if (leaf) {
        std::weak_ptr<PeerSessionOwner> weakOwner = sessionOwner();
        return [this, weakOwner, leaf = *leaf, fingerprint = *fingerprint](
                   const SessionPurposeHeader& header, Connection adopted, Queue adoptedQueue) {
            if (auto owner = weakOwner.lock())
                adoptPinned(leaf, fingerprint, header, std::move(adopted), std::move(adoptedQueue));
        };
    }
    if (auto tombstones = c.args.unpairTombstones)
        if (auto machineID = tombstones->machineID(*fingerprint)) {
            runFarewell(connection, queue, *machineID);
            return std::nullopt;
        }
    startPairingResponder(connection, queue, *fingerprint);
    return std::nullopt;
}

void ManagerAdmission::adoptPinned(const PinnedLeaf& leaf, const TLSFingerprint& fingerprint,
                                   const SessionPurposeHeader& header, Connection connection, Queue queue) {
    auto& c = core();
    DebugTrace::log(traceCategory, [&] {
        return "inbound classified PINNED session peer=" + leaf.machineID + " key=" + keyRoleName(leaf.role) +
               " purpose=" + std::to_string(static_cast<int>(header.purpose)) + " \u2014 adopting";
    });
    stampInboundDial(c, leaf.machineID);
    // A bulk or drive connection belongs to a session whose control connection is established; with
    // no session it is stale (a peer that just unpaired or retired this link may still be dialing one),
    // and a session made for it would stay registered with no link at all.
    const bool sideChannel =
        header.purpose == SessionPurpose::bulk || header.purpose == SessionPurpose::drive;
    std::shared_ptr<PeerSession> session;
    bool created = false;
    {
        std::lock_guard lifeCycle(c.lifeCycleLock);
        session = c.sessions.session(leaf.machineID);
        if (!session && !sideChannel) {
            // Not started and no status: the adoption below brings it alive.
            session = PeerSession::makeInboundSession(leaf.machineID, fingerprint, sessionOwner());
            session->withLock([](PeerSession::Core& state) { state.wasRegisteredWithManager = true; });
            c.sessions.store(leaf.machineID, session);
            created = true;
        }
    }
    if (!session) {
        admissionLog_.error("inbound: purpose {} from a pinned peer with no live session — refusing stale "
                            "connection (fail closed)",
                            static_cast<unsigned>(header.purpose));
        connection->cancel();
        return;
    }
    if (created)
        admissionLog_.notice(
            "accept: created inbound responder session for pinned peer with no live session "
            "(relaunch/reconnect)");
    session->attachAdopted(std::move(connection), header.purpose, header.sessionID, std::move(queue),
                           leaf.role);
}

void ManagerAdmission::startPairingResponder(const Connection& connection, const Queue& queue,
                                             const TLSFingerprint& fingerprint, Bytes alreadyRead) {
    auto& c = core();
    // One attempt per source address, so one host cannot hold every pairing slot. On loopback, where
    // any local user may pick any address, one attempt per user owning the other end.
    auto remote = connection->remoteEndpoint();
    std::string source = remote ? remote->host : std::string();
    if (remote && platform::isLoopback(*remote)) {
        const auto local = connection->localEndpoint();
        const auto uid = local ? platform::loopbackPeerUID(*local, *remote) : std::nullopt;
        source = uid ? "loopback uid " + std::to_string(*uid) : std::string("loopback, owner unknown");
    }
    auto attempt = c.unpinnedPairings->beginInbound(c.now(), source);
    if (!attempt) {
        admissionLog_.error("inbound pairing capacity reached \u2014 rejecting unpinned connection");
        connection->cancel();
        return;
    }
    DebugTrace::log(traceCategory,
                    "inbound classified PAIRING (leaf not pinned) \u2014 fresh pairing responder");
    std::string key = "inbound-" + UUID::random().uuidString();
    auto session = PeerSession::make(key, PeerSession::Origin::inbound(connection, queue, fingerprint, std::move(alreadyRead)),
                                     DeviceRole::client, std::move(attempt), sessionOwner());
    std::lock_guard lifeCycle(c.lifeCycleLock);
    registerSession(key, session);
}

void ManagerAdmission::runFarewell(const Connection& connection, const Queue& queue,
                                   const std::string& machineID) {
    auto& c = core();
    bool admitted = c.farewellsInFlight.with([](int& running) {
        if (running >= maxFarewellsInFlight)
            return false;
        ++running;
        return true;
    });
    if (!admitted) {
        admissionLog_.error("inbound farewell: too many in flight \u2014 dropping");
        connection->cancel();
        return;
    }
    // The deadline and the read race; whichever acts first counts the farewell out.
    auto resolved = std::make_shared<std::atomic<bool>>(false);
    std::weak_ptr<PeerSessionOwner> weakOwner = sessionOwner();
    endFarewellAfter(queue, farewellHeaderDeadlineNanos, connection, resolved, platform::LogLevel::error,
                     "inbound farewell: purpose header deadline expired");
    std::weak_ptr<platform::Connection> weakConnection = connection;
    connection->receive(SessionPurposeHeader::framedSize, SessionPurposeHeader::framedSize,
                        [this, weakOwner, resolved, weakConnection, machineID](platform::NetworkBytes bytes,
                                                                               bool, std::error_code error) {
                            if (resolved->exchange(true))
                                return;
                            auto read = weakConnection.lock();
                            auto owner = weakOwner.lock();
                            if (!owner) {
                                if (read)
                                    read->cancel();
                                return;
                            }
                            if (!read) {
                                countFarewellOut();
                                return;
                            }
                            farewellHeader(read, machineID, bytes, error);
                        });
}

void ManagerAdmission::farewellHeader(const Connection& connection, const std::string& machineID,
                                      const platform::NetworkBytes& bytes, std::error_code error) {
    if (error || bytes.size() != static_cast<size_t>(SessionPurposeHeader::framedSize)) {
        connection->cancel();
        countFarewellOut();
        return;
    }
    auto header = decodeHeader(bytes);
    if (!header) {
        // The peer opened with pairing bytes: it wants to pair again, so the next attempt may.
        if (auto tombstones = core().args.unpairTombstones)
            tombstones->remove(machineID);
        DebugTrace::log(traceCategory, [&] {
            return "inbound farewell: peer=" + machineID +
                   " opened with pairing bytes \u2014 tombstone dropped, retry pairs";
        });
        connection->cancel();
        countFarewellOut();
        return;
    }
    if (header->purpose != SessionPurpose::control) {
        // Another connection of the link this Mac ended. Cut now, it would tell the peer only that
        // the link broke, and the peer might give it up (and redial into this same farewell) before
        // it has read the unpair on its control connection: it is held unanswered until the peer,
        // told, closes it.
        admissionLog_.info("inbound farewell: holding purpose {} of an unpaired Mac until it closes it",
                           static_cast<unsigned>(header->purpose));
        lingerUntilPeerCloses(connection);
        return;
    }
    DebugTrace::log(traceCategory, [&] { return "inbound farewell: sending unpair peer=" + machineID; });
    std::weak_ptr<PeerSessionOwner> weakOwner = sessionOwner();
    auto frame = LengthPrefixCodec::frameData(ControlMessage(control::Unpair{}).encode());
    connection->send(platform::NetworkBytes(frame.begin(), frame.end()),
                     [this, weakOwner, connection](std::error_code error) {
                         auto owner = weakOwner.lock();
                         if (error || !owner) {
                             connection->cancel();
                             if (owner)
                                 countFarewellOut();
                             return;
                         }
                         // The peer's hello and whatever else it sent on a link it took for live are
                         // still unread here: closing over them resets the connection, and a reset
                         // can cost the peer the unpair it has not read yet. The peer closes once it
                         // has.
                         lingerUntilPeerCloses(connection);
                     });
}

void ManagerAdmission::lingerUntilPeerCloses(const Connection& connection) {
    auto resolved = std::make_shared<std::atomic<bool>>(false);
    auto queue = connection->queue();
    if (!queue) {
        connection->cancel();
        countFarewellOut();
        return;
    }
    endFarewellAfter(queue, farewellLingerNanos, connection, resolved, platform::LogLevel::notice,
                     "inbound farewell: the unpaired Mac kept its connection open — closing it");
    drainFarewell(connection, resolved);
}

void ManagerAdmission::endFarewellAfter(const Queue& queue, uint64_t nanos, const Connection& connection,
                                        const std::shared_ptr<std::atomic<bool>>& resolved,
                                        platform::LogLevel level, const char* why) {
    std::weak_ptr<PeerSessionOwner> weakOwner = sessionOwner();
    queue->asyncAfter(nanos, [this, weakOwner, resolved, connection, level, why] {
        if (resolved->exchange(true))
            return;
        connection->cancel();
        auto owner = weakOwner.lock();
        if (!owner)
            return;
        admissionLog_.log(level, "{}", why);
        countFarewellOut();
    });
}

void ManagerAdmission::drainFarewell(const Connection& connection,
                                     const std::shared_ptr<std::atomic<bool>>& resolved) {
    std::weak_ptr<PeerSessionOwner> weakOwner = sessionOwner();
    std::weak_ptr<platform::Connection> weakConnection = connection;
    connection->receive(1, farewellDrainBytes,
                        [this, weakOwner, weakConnection, resolved](platform::NetworkBytes bytes,
                                                                    bool complete, std::error_code error) {
                            if (*resolved)
                                return;
                            auto read = weakConnection.lock();
                            auto owner = weakOwner.lock();
                            if (!owner) {
                                if (read)
                                    read->cancel();
                                return;
                            }
                            if (read && !error && !complete && !bytes.empty()) {
                                drainFarewell(read, resolved);
                                return;
                            }
                            if (resolved->exchange(true))
                                return;
                            if (read)
                                read->cancel();
                            countFarewellOut();
                        });
}

void ManagerAdmission::countFarewellOut() {
    core().farewellsInFlight.with([](int& running) {
        if (running > 0)
            --running;
    });
}

}  // namespace ferrovel
