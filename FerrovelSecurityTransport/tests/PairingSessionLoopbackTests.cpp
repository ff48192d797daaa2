/*
 * Runs whole pairings between two owners in one process, over real TLS connections on a loopback
 * listener. A message arrives on an owner's channel, PairingIngress classifies it, the
 * PairingSession turns it into events, and the owner acts on them by sending, showing the value,
 * pinning or closing. Tests start and confirm from their own thread, wait on the owner's Condition
 * and then read its state, so an owner stores its results before it announces them. The last test
 * leaves the session out and checks how UnpinnedPairingRegistry limits concurrent strangers.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <list>

#include "FerrovelSecurityTransport/Pairing/PairingSession.h"
#include "FerrovelSecurityTransport/Pairing/UnpinnedPairingRegistry.h"
#include "FerrovelSecurityTransport/tests/SecurityHandshakeLoopback.h"

namespace ferrovel {
namespace {
using namespace ferrovel::testing;
using Msg = SecurityHandshakeMessage;

// The owner of one side's pairing, doing what a peer session does with the session's events: sends
// on the channel, shows the SAS, pins, and retires the link on a failure, a rejected message or a
// decline (undoing its own pin after a decline).
class PairingOwner {
public:
    PairingOwner(DeviceRole role, std::string machineID, std::string deviceName,
                 const TLSFingerprint& revealed, std::shared_ptr<platform::Connection> connection,
                 std::shared_ptr<platform::DispatchQueue> queue)
        : queue_(std::move(queue)) {
        guard_->owner = this;
        // The TLS handshake must be finished by now, because the peer's fingerprint is read from
        // the live connection. This also has to come before the connection is moved into the
        // channel below.
        auto presented = SecureInboundTLSAdmission::fingerprintProvider(connection)();
        EXPECT_TRUE(presented);
        presentedFingerprint = presented.value_or(TLSFingerprint{});
        session_.emplace(role, std::move(machineID), std::move(deviceName), revealed, PairingKeyPair(),
                         presentedFingerprint);
        channel_ = SecurityHandshakeChannel::make(std::move(connection), queue_);
    }
    // Taking the mutex waits for a callback that is still inside the owner; a later one finds a
    // null pointer and does nothing.
    ~PairingOwner() {
        {
            std::lock_guard lock(guard_->mutex);
            guard_->owner = nullptr;
        }
        channel_->cancel();
    }

    void begin() {
        // Messages still queued when the owner goes away find no owner.
        channel_->startAdopted([guard = guard_](const Msg& m) {
            std::lock_guard lock(guard->mutex);
            if (guard->owner)
                guard->owner->onMessage(m);
        });
        // Runs on the queue that the channel was also given. sync returns once the events of the
        // start have been carried out.
        queue_->sync([this] { perform(session_->start()); });
    }
    void confirm() {
        queue_->sync([this] {
            if (!retired)
                perform(session_->userConfirmed());
        });
    }
    void refuse() {
        // Retires only from the send's completion, because cancelling the channel at once could
        // drop the refusal before it leaves. The session is not told; the owner ends the attempt
        // itself.
        channel_->send(Msg::pairSasConfirm(false), [guard = guard_] {
            std::lock_guard lock(guard->mutex);
            if (guard->owner)
                guard->owner->retire();
        });
    }

    template <typename P>
    bool waitFor(P predicate) {
        return condition.waitFor([&] { return predicate(*this); });
    }
    template <typename T>
    T read(T PairingOwner::*field) {
        std::lock_guard lock(condition.mutex());
        return this->*field;
    }

    TLSFingerprint presentedFingerprint;
    InMemoryPinStore pins;
    Condition condition;
    // Guarded by condition.mutex().
    std::optional<uint32_t> sas;
    std::optional<PairingSASError> failure;
    bool peerConfirmed = false;
    bool pinned = false;
    bool declined = false;
    bool retired = false;

private:
    // Changes state under the lock and notifies after releasing it, so a woken waiter does not run
    // straight into a held mutex. Writes to the guarded fields go through here, which is how
    // waiting tests learn of them.
    template <typename F>
    void update(F change) {
        {
            std::lock_guard lock(condition.mutex());
            change();
        }
        condition.notify();
    }
    // Called with the guard's mutex held, so the owner cannot be destroyed halfway through.
    // Messages after retirement are dropped. The others are handed to the session, handed over and
    // also noted as the peer's confirmation, or rejected, which ends the link.
    void onMessage(const Msg& m) {
        if (read(&PairingOwner::retired))
            return;
        auto decision = PairingIngress::decide(m, true);
        switch (decision.kind) {
            case PairingIngressDecision::Kind::drive:
                perform(session_->handle(m));
                break;
            case PairingIngressDecision::Kind::peerConfirmation: {
                auto events = session_->handle(m);
                update([&] { peerConfirmed = true; });
                perform(events);
                break;
            }
            case PairingIngressDecision::Kind::reject:
                // A decline differs from other rejected messages: the local user may have pinned
                // already, so that pin is taken back. This happens before declined is set, so a
                // test woken by the flag finds the store without it.
                if (auto* c = m.as<Msg::PairSasConfirm>(); c && !c->accepted) {
                    if (pinnedID_)
                        pins.remove(*pinnedID_);
                    update([&] { declined = true; });
                }
                retire();
                break;
        }
    }
    void perform(const std::vector<PairingEvent>& events) {
        for (const auto& e : events) {
            if (auto* s = e.as<PairingEvent::Send>())
                channel_->send(s->message);
            if (auto* d = e.as<PairingEvent::DisplaySAS>())
                update([&] { sas = d->value; });
            if (auto* p = e.as<PairingEvent::PinPeer>()) {
                // Stored before pinned is set, so whoever waits for the flag finds the pin.
                // pinnedID_ remembers what a later decline has to remove.
                pins.add(PinnedPeer{p->machineID, p->fingerprint, p->deviceName});
                pinnedID_ = p->machineID;
                update([&] { pinned = true; });
            }
            if (auto* f = e.as<PairingEvent::Failed>()) {
                update([&] { failure = f->error; });
                retire();
            }
        }
    }
    void retire() {
        // The flag goes up before the cancel, so a message or confirmation that still gets through
        // is ignored.
        update([&] { retired = true; });
        channel_->cancel();
    }

    // Channel callbacks share ownership of this block and not of the owner, so it can outlive the
    // owner and tell them that it is gone.
    struct Guard {
        std::mutex mutex;
        PairingOwner* owner = nullptr;
    };
    std::shared_ptr<Guard> guard_ = std::make_shared<Guard>();
    std::shared_ptr<platform::DispatchQueue> queue_;
    std::optional<PairingSession> session_;
    std::shared_ptr<SecurityHandshakeChannel> channel_;
    std::optional<std::string> pinnedID_;
};

// Two Macs joined by one real TLS 1.3 connection, dialed through the live network to its listener:
// the accepting Mac hosts the pairing unless the host is the one that dials.
struct TwoMacs {
    HandshakeLogCapture log;  // keeps the expected teardown lines out of the test output
    PairingTls tls;
    TestIdentity hostIdentity = makeTestIdentity("host");
    TestIdentity clientIdentity = makeTestIdentity("client");
    bool hostDials = false;
    // Declared after tls and the identities, which its initialiser uses. The two owners come last
    // and so are destroyed first, while the queues and the loopback still exist.
    Loopback loopback;
    std::shared_ptr<platform::DispatchQueue> hostQueue = tls.queues.makeQueue("host session");
    std::shared_ptr<platform::DispatchQueue> clientQueue = tls.queues.makeQueue("client session");
    std::unique_ptr<PairingOwner> host, client;

    explicit TwoMacs(bool hostDialsOut = false)
        : hostDials(hostDialsOut),
          loopback(hostDialsOut ? tls.listener(clientIdentity) : tls.listener(hostIdentity), tls.queues) {}

    // The fingerprints each side puts in its reveal; normally its own.
    void connect(const TLSFingerprint& hostReveals, const TLSFingerprint& clientReveals) {
        // hostDials decides only who dials and who accepts; the pairing roles are given out
        // afterwards. Each connection is started on the queue of the owner that will take it.
        auto dialed = loopback.dial(hostDials ? tls.dialer(hostIdentity) : tls.dialer(clientIdentity));
        dialed->start(hostDials ? hostQueue : clientQueue);
        auto accepted = loopback.nextAccepted();
        ASSERT_TRUE(accepted);
        accepted->start(hostDials ? clientQueue : hostQueue);
        // waitUntilReady returns an error, so false means ready. Both ends must get there before
        // an owner is built, as its constructor reads the presented fingerprint.
        ASSERT_FALSE(waitUntilReady(dialed));
        ASSERT_FALSE(waitUntilReady(accepted));
        auto hostConnection = hostDials ? dialed : accepted;
        auto clientConnection = hostDials ? accepted : dialed;
        host = std::make_unique<PairingOwner>(DeviceRole::host, "host-machine", "Studio", hostReveals,
                                              hostConnection, hostQueue);
        client = std::make_unique<PairingOwner>(DeviceRole::client, "client-machine", "Laptop", clientReveals,
                                                clientConnection, clientQueue);
        client->begin();
        host->begin();
    }
    void connect() { connect(hostIdentity.fingerprint, clientIdentity.fingerprint); }
};

TEST(PairingSessionLoopback, BothMacsShowTheSameWordsAndPinTheFingerprintTlsPresented) {
  // Over a dialed connection and over an accepted one, whichever Mac hosts.
  for (bool hostDials : {false, true}) {
    SCOPED_TRACE(hostDials ? "the host dials" : "the client dials");
    TwoMacs macs(hostDials);
    macs.connect();
    ASSERT_TRUE(macs.host->waitFor([](auto& o) { return o.sas.has_value(); }));
    ASSERT_TRUE(macs.client->waitFor([](auto& o) { return o.sas.has_value(); }));
    auto hostWords = PairingSAS::words(*macs.host->read(&PairingOwner::sas));
    EXPECT_EQ(hostWords.size(), 3u);
    EXPECT_EQ(hostWords, PairingSAS::words(*macs.client->read(&PairingOwner::sas)));

    macs.host->confirm();
    macs.client->confirm();
    // Both flags are needed: a side pins on its own user's confirmation, which can come before the
    // other side's arrives.
    for (auto* side : {macs.host.get(), macs.client.get()})
        EXPECT_TRUE(side->waitFor([](auto& o) { return o.pinned && o.peerConfirmed; }));
    EXPECT_EQ(macs.host->presentedFingerprint, macs.clientIdentity.fingerprint);
    EXPECT_EQ(macs.client->presentedFingerprint, macs.hostIdentity.fingerprint);
    EXPECT_EQ(
        macs.host->pins.load(),
        (std::vector<PinnedPeer>{PinnedPeer{"client-machine", macs.clientIdentity.fingerprint, "Laptop"}}));
    EXPECT_EQ(macs.client->pins.load(),
              (std::vector<PinnedPeer>{PinnedPeer{"host-machine", macs.hostIdentity.fingerprint, "Studio"}}));
    EXPECT_FALSE(macs.host->read(&PairingOwner::failure));
    EXPECT_FALSE(macs.client->read(&PairingOwner::failure));
  }
}

TEST(PairingSessionLoopback, ASwappedFingerprintFailsWithFingerprintMismatch) {
    for (bool clientLies : {true, false}) {
        SCOPED_TRACE(clientLies ? "client reveals the host's fingerprint"
                                : "host reveals the client's fingerprint");
        TwoMacs macs;
        if (clientLies)
            macs.connect(macs.hostIdentity.fingerprint, macs.hostIdentity.fingerprint);
        else
            macs.connect(macs.clientIdentity.fingerprint, macs.clientIdentity.fingerprint);
        // Both sides reveal the same fingerprint, which is true for only one of them. The honest
        // side notices, because the reveal differs from what TLS presented, and it fails before it
        // has any words to show.
        PairingOwner& checker = clientLies ? *macs.host : *macs.client;
        ASSERT_TRUE(checker.waitFor([](auto& o) { return o.failure.has_value(); }));
        EXPECT_EQ(checker.read(&PairingOwner::failure), PairingSASError::fingerprintMismatch);
        EXPECT_FALSE(checker.read(&PairingOwner::sas));
        checker.confirm();
        EXPECT_TRUE(checker.pins.load().empty());
    }
}

TEST(PairingSessionLoopback, ARefusalOnEitherSidePinsNothingOnBoth) {
    for (bool hostRefuses : {true, false}) {
        SCOPED_TRACE(hostRefuses ? "host refuses" : "client refuses");
        TwoMacs macs;
        macs.connect();
        PairingOwner& refuser = hostRefuses ? *macs.host : *macs.client;
        PairingOwner& other = hostRefuses ? *macs.client : *macs.host;
        ASSERT_TRUE(refuser.waitFor([](auto& o) { return o.sas.has_value(); }));
        ASSERT_TRUE(other.waitFor([](auto& o) { return o.sas.has_value(); }));
        // The other user accepts first and pins; the refusal must take that pin back off.
        other.confirm();
        ASSERT_TRUE(other.waitFor([](auto& o) { return o.pinned; }));
        // Waits until the acceptance has crossed over, so that the refusal is sure to come after
        // it.
        ASSERT_TRUE(refuser.waitFor([](auto& o) { return o.peerConfirmed; }));
        refuser.refuse();
        ASSERT_TRUE(other.waitFor([](auto& o) { return o.declined && o.retired; }));
        EXPECT_TRUE(refuser.waitFor([](auto& o) { return o.retired; }));
        EXPECT_TRUE(other.pins.load().empty());
        EXPECT_TRUE(refuser.pins.load().empty());
        refuser.confirm();  // too late: the attempt is over
        EXPECT_TRUE(refuser.pins.load().empty());
    }
}

// A listener that gives each stranger an unpinned pairing slot and refuses the connection without one.
struct PairingListener {
    PairingListener(PairingTls& options, const TestIdentity& id)
        : tls(options), identity(id), loopback(tls.listener(identity), tls.queues) {}
    // Held by reference, so both must outlive the listener. They stand before loopback because its
    // initialiser uses them.
    PairingTls& tls;
    const TestIdentity& identity;
    Loopback loopback;
    std::shared_ptr<UnpinnedPairingRegistry> registry = UnpinnedPairingRegistry::make();
    // Keeps an attempt together with its link and the messages heard on it. Entries stay when an
    // attempt ends, so the list counts admissions and not open slots.
    struct Admitted {
        std::shared_ptr<UnpinnedPairingAttempt> attempt;
        std::shared_ptr<SecurityHandshakeChannel> channel;
        std::shared_ptr<Inbox> inbox;
    };
    std::mutex mutex;
    std::list<Admitted> admitted;
    std::atomic<int> refused{0};

    // One call covers every later connection, not just the next, until the destructor replaces the
    // handler. A null attempt means that no slot is free. The channel's handler holds only the
    // inbox, so it needs neither the listener nor its mutex.
    void acceptNext() {
        loopback.onAccept([this](std::shared_ptr<platform::Connection> connection) {
            auto now = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
            if (auto attempt = registry->beginInbound(now)) {
                auto inbox = std::make_shared<Inbox>();
                auto channel = SecurityHandshakeChannel::make(std::move(connection), tls.queues);
                channel->start([inbox](const Msg& m) { inbox->handler()(m); });
                std::lock_guard lock(mutex);
                admitted.push_back({attempt, channel, inbox});
            } else {
                // Counted before the cancel, so a dialer that has seen its connection fail also
                // finds the new count.
                ++refused;
                connection->cancel();
            }
        });
    }
    ~PairingListener() {
        // Replaces the handler that uses this object before the members go away; a connection that
        // still comes in is just dropped.
        loopback.onAccept([](std::shared_ptr<platform::Connection> connection) { connection->cancel(); });
        std::lock_guard lock(mutex);
        for (auto& a : admitted)
            a.channel->cancel();
    }
};

TEST(PairingSessionLoopback, AFifthConcurrentUnpinnedAttemptIsRefused) {
    HandshakeLogCapture log;
    PairingTls tls;
    auto listenerIdentity = makeTestIdentity("listener");
    PairingListener listener{tls, listenerIdentity};
    listener.acceptNext();
    auto peerQueue = tls.queues.makeQueue("strangers");

    // Returns the handshake error together with the peer, so the caller decides whether a refusal
    // was expected. Each label gives the stranger an identity of its own.
    auto dial = [&](const std::string& label) {
        RawPeer peer{listener.loopback.dial(tls.dialer(makeTestIdentity(label)))};
        peer.connection->start(peerQueue);
        return std::make_pair(waitUntilReady(peer.connection), peer);
    };
    std::vector<RawPeer> strangers;
    for (int i = 0; i < 4; ++i) {
        auto [error, peer] = dial("stranger " + std::to_string(i));
        ASSERT_FALSE(error) << error.message();
        ASSERT_FALSE(peer.write(SecurityFrameCodec::frame(Msg::negotiate(1).encode())));
        strangers.push_back(peer);
    }
    // Every admitted stranger is heard on its own channel.
    Condition poll;
    // Takes the listener's mutex on each check, because the accept handler appends to the list.
    // Exactly one message per inbox shows that no stranger's message landed on another's channel.
    ASSERT_TRUE(poll.waitFor([&] {
        std::lock_guard lock(listener.mutex);
        if (listener.admitted.size() != 4)
            return false;
        for (auto& a : listener.admitted)
            if (a.inbox->snapshot().size() != 1)
                return false;
        return true;
    }));

    auto [fifthError, fifth] = dial("stranger 4");
    EXPECT_TRUE(fifthError);
    EXPECT_EQ(listener.refused.load(), 1);

    // Once one attempt ends, its slot takes the next stranger.
    {
        std::lock_guard lock(listener.mutex);
        listener.admitted.front().attempt->finish();
        listener.admitted.front().channel->cancel();
    }
    auto [sixthError, sixth] = dial("stranger 5");
    EXPECT_FALSE(sixthError) << sixthError.message();
    // The ended entry is still in the list, so four earlier admissions and this one make five,
    // although only four attempts are open.
    EXPECT_TRUE(poll.waitFor([&] {
        std::lock_guard lock(listener.mutex);
        return listener.admitted.size() == 5;
    }));
    EXPECT_EQ(listener.refused.load(), 1);
}

}  // namespace
}  // namespace ferrovel
