/*
 * Drives PairingSession state machines without any network: each call to start, handle or
 * userConfirmed returns a list of events, and the tests compare those lists with the expected
 * ones. A Pair holds two sessions whose fingerprints mirror each other. Tests either pass messages
 * by hand, to check each step, or let run() carry them until neither side has more to send. The
 * order under test is negotiate, commitments, reveals, SAS display, then the user's confirmation,
 * which yields the pin. Later tests break that order or the data, and the last one checks the
 * filter that decides which messages may reach a session.
 */
#include <gtest/gtest.h>

#include "FerrovelSecurityTransport/Pairing/PairingSession.h"

namespace ferrovel {
namespace {
using Msg = SecurityHandshakeMessage;
using Events = std::vector<PairingEvent>;

// All 32 bytes share one value, so two different fills give two fingerprints that differ and can
// be told apart in a failure message.
TLSFingerprint fingerprintOf(uint8_t fill) {
    return TLSFingerprint{Bytes(32, fill)};
}

// Two Macs whose TLS layer presented each one's real fingerprint to the other.
struct Pair {
    // The fourth argument is the session's own fingerprint and the last is the one the peer
    // presented, so the values must cross: the host's 0xCC is the client's own, and the client's
    // last 0xAA is the host's own. If they don't cross, the reveal check fails.
    PairingSession host{DeviceRole::host,    "host-id",        "Studio",
                        fingerprintOf(0xAA), PairingKeyPair(), fingerprintOf(0xCC)};
    PairingSession client{DeviceRole::client,  "client-id",      "Laptop",
                          fingerprintOf(0xCC), PairingKeyPair(), fingerprintOf(0xAA)};
};

// Drops events that are not sends but keeps the order, so an index into the result is the position
// among sent messages, not among events.
std::vector<Msg> sent(const Events& events) {
    std::vector<Msg> out;
    for (const auto& e : events)
        if (auto* s = e.as<PairingEvent::Send>())
            out.push_back(s->message);
    return out;
}

// Delivers every message either side sends until both are quiet; gives all events in order.
struct Exchange {
    Events hostEvents, clientEvents;
};
// Both sessions are started before anything is delivered. After that, each round gives the client
// all its waiting messages, then the host, whose queue already includes the client's new replies.
// There is no limit on rounds, so run() returns only if the sessions stop answering each other.
Exchange run(Pair& p) {
    Exchange x;
    std::vector<Msg> toClient, toHost;
    auto take = [](Events events, Events& log, std::vector<Msg>& out) {
        for (auto& m : sent(events))
            out.push_back(m);
        log.insert(log.end(), events.begin(), events.end());
    };
    take(p.host.start(), x.hostEvents, toClient);
    take(p.client.start(), x.clientEvents, toHost);
    while (!toClient.empty() || !toHost.empty()) {
        auto c = std::move(toClient);
        // A moved-from vector has unspecified contents, so it is cleared before the loop condition
        // reads it or new messages are pushed.
        toClient.clear();
        for (auto& m : c)
            take(p.client.handle(m), x.clientEvents, toHost);
        auto h = std::move(toHost);
        toHost.clear();
        for (auto& m : h)
            take(p.host.handle(m), x.hostEvents, toClient);
    }
    return x;
}

// Empty means that no SAS was shown. Used as a condition, the result tests presence, not value, so
// a SAS of 0 would still count as shown.
std::optional<uint32_t> sasOf(const Events& events) {
    for (const auto& e : events)
        if (auto* d = e.as<PairingEvent::DisplaySAS>())
            return d->value;
    return std::nullopt;
}

Msg revealFrom(const PairingSession& s) {
    const auto& r = s.ownReveal();
    return Msg::pairReveal(r.ephPublicKey, r.nonce, r.tlsFingerprint, r.machineID, r.deviceName);
}

TEST(PairingSession, HostAndClientShowTheSameSasAndPinEachOther) {
    Pair p;
    auto startEvents = p.host.start();
    // The host sends its commitment along with negotiate, without waiting for the client. The
    // client opens with negotiate alone and commits only in reply.
    EXPECT_EQ(
        sent(startEvents),
        (std::vector<Msg>{Msg::negotiate(1), Msg::pairCommit(PairingSAS::commitment(p.host.ownReveal()))}));
    EXPECT_EQ(sent(p.client.start()), std::vector<Msg>{Msg::negotiate(1)});
    EXPECT_TRUE(p.host.start().empty());

    EXPECT_TRUE(p.client.handle(Msg::negotiate(1)).empty());
    EXPECT_TRUE(p.host.handle(Msg::negotiate(1)).empty());
    // Index 1 of the host's opening messages is its commitment; index 0 is negotiate.
    auto clientCommit = p.client.handle(sent(startEvents)[1]);
    EXPECT_EQ(sent(clientCommit),
              std::vector<Msg>{Msg::pairCommit(PairingSAS::commitment(p.client.ownReveal()))});
    // The host reveals only once it holds the client's commitment, so neither side can pick its
    // values after seeing the other's.
    auto hostReveal = p.host.handle(sent(clientCommit)[0]);
    EXPECT_EQ(sent(hostReveal), std::vector<Msg>{revealFrom(p.host)});
    EXPECT_FALSE(sasOf(hostReveal));

    // The client sends its reveal first, then shows the SAS.
    auto clientDone = p.client.handle(sent(hostReveal)[0]);
    // The size is asserted, not just expected, because element 1 is read below.
    ASSERT_EQ(clientDone.size(), 2u);
    EXPECT_EQ(sent(clientDone), std::vector<Msg>{revealFrom(p.client)});
    ASSERT_TRUE(clientDone[1].as<PairingEvent::DisplaySAS>());
    auto hostDone = p.host.handle(sent(clientDone)[0]);
    ASSERT_EQ(hostDone.size(), 1u);
    // Two empty results would also compare equal, but the assertion above has already shown that
    // the client has a SAS.
    EXPECT_EQ(sasOf(hostDone), sasOf(clientDone));
    // The value fits in 24 bits, so the largest one allowed is 16777215.
    EXPECT_LT(*sasOf(hostDone), 1u << 24);
    EXPECT_EQ(p.host.pairedPeerMachineID(), "client-id");
    EXPECT_EQ(p.client.pairedPeerDeviceName(), "Studio");

    // The pin comes before the outgoing confirmation, and it holds the client's identity, not the
    // host's own.
    EXPECT_EQ(p.host.userConfirmed(),
              (Events{PairingEvent::pinPeer("client-id", fingerprintOf(0xCC), "Laptop"),
                      PairingEvent::send(Msg::pairSasConfirm(true))}));
    EXPECT_TRUE(p.host.userConfirmed().empty());
    // The peer's confirmation produces no event and does not stand in for the local one: the
    // client still gets its pin and send events from its own user's confirmation.
    EXPECT_TRUE(p.client.handle(Msg::pairSasConfirm(true)).empty());
    EXPECT_EQ(p.client.userConfirmed().size(), 2u);
    EXPECT_TRUE(p.host.handle(Msg::pairSasConfirm(true)).empty());
}

TEST(PairingSession, PinCarriesThePresentedFingerprintAndAnEmptyName) {
    PairingSession host{DeviceRole::host, "h", "", fingerprintOf(1), PairingKeyPair(), fingerprintOf(2)};
    PairingSession client{DeviceRole::client, "c", "", fingerprintOf(2), PairingKeyPair(), fingerprintOf(1)};
    // Giving both members replaces the default Studio and Laptop sessions.
    Pair p{std::move(host), std::move(client)};
    run(p);
    EXPECT_EQ(p.host.userConfirmed()[0], PairingEvent::pinPeer("c", fingerprintOf(2), ""));
}

TEST(PairingSession, ARevealedFingerprintOtherThanThePresentedOneFails) {
    // The client reveals (and commits to) a fingerprint that is not the one its TLS handshake showed.
    Pair p{PairingSession{DeviceRole::host, "h", "H", fingerprintOf(0xAA), PairingKeyPair(),
                          fingerprintOf(0xCC)},
           PairingSession{DeviceRole::client, "c", "C", fingerprintOf(0xDD), PairingKeyPair(),
                          fingerprintOf(0xAA)}};
    // Only the host has something to object to. It was shown 0xCC but the reveal says 0xDD, while
    // the client sees 0xAA both times and so gets as far as its SAS.
    auto x = run(p);
    EXPECT_TRUE(sasOf(x.clientEvents));
    EXPECT_EQ(x.hostEvents.back(), PairingEvent::failed(PairingSASError::fingerprintMismatch));
    EXPECT_FALSE(sasOf(x.hostEvents));
    // A failed session ignores the user's confirmation, so no pin can come out of it.
    EXPECT_TRUE(p.host.userConfirmed().empty());
    EXPECT_TRUE(p.host.handle(Msg::negotiate(1)).empty());
}

TEST(PairingSession, TwoHostsFailOnTheCommitmentAndTwoClientsWait) {
    Pair hosts{
        PairingSession{DeviceRole::host, "a", "", fingerprintOf(1), PairingKeyPair(), fingerprintOf(2)},
        PairingSession{DeviceRole::host, "b", "", fingerprintOf(2), PairingKeyPair(), fingerprintOf(1)}};
    // Both sessions are consistent in all but role. The role is part of the committed reveal but
    // not a field of the message, so the receiver has to supply it, and with two hosts the
    // commitments do not match.
    auto x = run(hosts);
    EXPECT_EQ(x.hostEvents.back(), PairingEvent::failed(PairingSASError::commitmentMismatch));
    EXPECT_EQ(x.clientEvents.back(), PairingEvent::failed(PairingSASError::commitmentMismatch));

    Pair clients{
        PairingSession{DeviceRole::client, "a", "", fingerprintOf(1), PairingKeyPair(), fingerprintOf(2)},
        PairingSession{DeviceRole::client, "b", "", fingerprintOf(2), PairingKeyPair(), fingerprintOf(1)}};
    auto y = run(clients);
    // Each client has sent its negotiate and waits for a commitment that a client sends only in
    // reply to one. Neither fails or finishes, so a timeout would have to come from outside the
    // session.
    EXPECT_EQ(y.hostEvents.size(), 1u);
    EXPECT_EQ(y.clientEvents.size(), 1u);
    EXPECT_FALSE(clients.host.finished());
}

TEST(PairingSession, OutOfOrderAndForeignMessages) {
    struct Case {
        const char* what;
        std::vector<Msg> before;  // delivered to a started client first
        Msg message;
        Events expected;
        bool finished;
    };
    const Bytes commit(32, 7);
    // An empty expected list means the message is ignored and the session goes on. A reveal is
    // fatal before negotiate but ignored between negotiate and the commitment. A decline and a
    // failure message both end as peerRejected.
    const Case cases[] = {
        {"commit before negotiate",
         {},
         Msg::pairCommit(commit),
         {PairingEvent::failed(PairingSASError::unexpectedMessage)},
         true},
        {"reveal before negotiate",
         {},
         Msg::pairReveal(Bytes(32, 1), Bytes(16, 1), Bytes(32, 1), "x", ""),
         {PairingEvent::failed(PairingSASError::unexpectedMessage)},
         true},
        {"reveal before commitment is ignored",
         {Msg::negotiate(1)},
         Msg::pairReveal(Bytes(32, 1), Bytes(16, 1), Bytes(32, 1), "x", ""),
         {},
         false},
        {"other version",
         {},
         Msg::negotiate(2),
         {PairingEvent::failed(PairingSASError::unsupportedProtocolVersion)},
         true},
        {"confirm before SAS",
         {Msg::negotiate(1)},
         Msg::pairSasConfirm(true),
         {PairingEvent::failed(PairingSASError::unexpectedMessage)},
         true},
        {"decline",
         {},
         Msg::pairSasConfirm(false),
         {PairingEvent::failed(PairingSASError::peerRejected)},
         true},
        {"failure",
         {Msg::negotiate(1)},
         Msg::failure(SecurityHandshakeFailure::internalError),
         {PairingEvent::failed(PairingSASError::peerRejected)},
         true},
        {"session offer",
         {Msg::negotiate(1)},
         Msg::sessionKeyOffer(Bytes(32, 1)),
         {PairingEvent::failed(PairingSASError::unexpectedMessage)},
         true},
        {"session accept",
         {},
         Msg::sessionKeyAccept(Bytes(32, 1)),
         {PairingEvent::failed(PairingSASError::unexpectedMessage)},
         true},
        {"complete", {}, Msg::complete(), {PairingEvent::failed(PairingSASError::unexpectedMessage)}, true},
        {"second commitment ignored",
         {Msg::negotiate(1), Msg::pairCommit(commit)},
         Msg::pairCommit(Bytes(32, 8)),
         {},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new session for each case keeps one case's failure from affecting the next.
        PairingSession s{DeviceRole::client, "c", "", fingerprintOf(1), PairingKeyPair(), fingerprintOf(2)};
        s.start();
        for (const auto& m : c.before)
            s.handle(m);
        EXPECT_EQ(s.handle(c.message), c.expected);
        EXPECT_EQ(s.finished(), c.finished);
        if (c.finished) {
            // Exactly one failure; afterwards only a decline still answers.
            EXPECT_TRUE(s.handle(Msg::negotiate(1)).empty());
            EXPECT_TRUE(s.start().empty());
            EXPECT_EQ(s.handle(Msg::pairSasConfirm(false)),
                      Events{PairingEvent::failed(PairingSASError::peerRejected)});
        }
    }
}

TEST(PairingSession, TheFirstCommitmentIsTheOneChecked) {
    Pair p;
    auto hostStart = p.host.start();
    p.client.start();
    p.client.handle(Msg::negotiate(1));
    p.host.handle(Msg::negotiate(1));
    auto clientCommit = p.client.handle(sent(hostStart)[1]);
    // The forged commitment arrives after the real one and before the reveal. If it replaced the
    // first, the host's honest reveal would no longer match and no SAS would appear.
    EXPECT_TRUE(p.client.handle(Msg::pairCommit(Bytes(32, 0x55))).empty());
    auto hostReveal = p.host.handle(sent(clientCommit)[0]);
    EXPECT_TRUE(sasOf(p.client.handle(sent(hostReveal)[0])));
}

TEST(PairingSession, ConfirmationsBeforeAndAfterTheSas) {
    Pair p;
    // Confirming before a SAS is shown is not remembered: locallyConfirmed stays false, and the
    // later call still gives both events.
    EXPECT_TRUE(p.host.userConfirmed().empty());
    EXPECT_FALSE(p.host.locallyConfirmed());
    run(p);
    // The session counts as finished once the SAS is shown, before either user has confirmed.
    EXPECT_TRUE(p.host.finished());
    EXPECT_EQ(p.host.userConfirmed().size(), 2u);
    EXPECT_TRUE(p.host.locallyConfirmed());
    EXPECT_TRUE(p.host.handle(Msg::pairSasConfirm(true)).empty());
    // A decline still counts after both sides have confirmed, so a caller must be ready for a
    // failure after the pin event.
    EXPECT_EQ(p.host.handle(Msg::pairSasConfirm(false)),
              Events{PairingEvent::failed(PairingSASError::peerRejected)});
}

TEST(PairingSession, ABadEphemeralKeyFailsTheAgreement) {
    PairingSession host{DeviceRole::host, "h", "", fingerprintOf(1), PairingKeyPair(), fingerprintOf(2)};
    host.start();
    host.handle(Msg::negotiate(1));
    // A low-order key: the commitment verifies but no secret can be agreed.
    PairingReveal bogus{Bytes(32, 0), Bytes(16, 3), fingerprintOf(2).bytes, "c", "", DeviceRole::client};
    // The commitment is computed from the same bogus values, and the fingerprint is the one the
    // host was shown, so the key agreement is the step that fails.
    host.handle(Msg::pairCommit(PairingSAS::commitment(bogus)));
    EXPECT_EQ(host.handle(Msg::pairReveal(bogus.ephPublicKey, bogus.nonce, bogus.tlsFingerprint, "c", "")),
              Events{PairingEvent::failed(PairingSASError::keyAgreementFailed)});
}

TEST(PairingSession, IngressLetsOnlyPairingMessagesThrough) {
    using D = PairingIngressDecision;
    struct Case {
        Msg message;
        // The decision expected while pairing is active; with the second argument false, every
        // message here is rejected.
        D active;
    };
    // A confirmation gets its own decision instead of drive, and a decline is rejected here
    // although PairingSession itself would answer it.
    const Case cases[] = {
        {Msg::negotiate(1), D::drive()},
        {Msg::pairCommit(Bytes(32, 0)), D::drive()},
        {Msg::pairReveal(Bytes(32, 0), Bytes(16, 0), Bytes(32, 0), "m", ""), D::drive()},
        {Msg::failure(SecurityHandshakeFailure::rejectedByUser), D::drive()},
        {Msg::sessionKeyOffer(Bytes(32, 0)), D::reject()},
        {Msg::sessionKeyAccept(Bytes(32, 0)), D::reject()},
        {Msg::complete(), D::reject()},
        {Msg::pairSasConfirm(true), D::peerConfirmation(true)},
        {Msg::pairSasConfirm(false), D::reject()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.message.kind()));
        EXPECT_EQ(PairingIngress::decide(c.message, true), c.active);
        EXPECT_EQ(PairingIngress::decide(c.message, false), D::reject());
    }
}

}  // namespace
}  // namespace ferrovel
