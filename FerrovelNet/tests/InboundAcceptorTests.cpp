#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "FerrovelNet/Channels/LengthPrefixCodec.h"
#include "FerrovelNet/Manager/InboundAcceptor.h"
#include "FerrovelSecurityTransport/Handshake/SecurityHandshakeMessage.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "platform/Network/Network.h"
#include "testsupport/PinnedTls.h"
#include "testsupport/ProcessResources.h"
#include "testsupport/Wait.h"

using namespace ferrovel;
using Refusal = InboundAcceptor::Refusal;

namespace {

using testsupport::threadCount;
using testsupport::threadNames;

// The manual queues, remembering every queue the acceptor made so a test can see them go.
class TrackedQueues final : public platform::DispatchQueueFactory {
public:
    explicit TrackedQueues(std::shared_ptr<platform::ManualDispatchQueueFactory> manual)
        : manual_(std::move(manual)) {}
    std::shared_ptr<platform::DispatchQueue> makeQueue(const std::string& label) override {
        auto queue = manual_->makeQueue(label);
        std::lock_guard lock(mutex_);
        made_.push_back(queue);
        return queue;
    }
    std::shared_ptr<platform::DispatchQueue> mainQueue() override { return manual_->mainQueue(); }
    bool isMainThread() const override { return manual_->isMainThread(); }
    std::shared_ptr<platform::Clock> clock() override { return manual_->clock(); }
    size_t made() {
        std::lock_guard lock(mutex_);
        return made_.size();
    }
    size_t alive() {
        std::lock_guard lock(mutex_);
        size_t n = 0;
        for (auto& queue : made_)
            n += !queue.expired();
        return n;
    }

private:
    std::shared_ptr<platform::ManualDispatchQueueFactory> manual_;
    std::mutex mutex_;
    std::vector<std::weak_ptr<platform::DispatchQueue>> made_;
};

// A pinned listener whose connections go to an acceptor on manual queues, and what came out of it.
struct AcceptorRig {
    std::shared_ptr<platform::ManualDispatchQueueFactory> manual =
        std::make_shared<platform::ManualDispatchQueueFactory>(1'000'000'000);
    std::shared_ptr<TrackedQueues> queues = std::make_shared<TrackedQueues>(manual);
    std::unique_ptr<testsupport::PinnedTlsPair> tls = std::make_unique<testsupport::PinnedTlsPair>(*manual);
    std::shared_ptr<InboundAcceptor> acceptor;
    std::shared_ptr<platform::Listener> listener;
    std::shared_ptr<platform::DispatchQueue> clientQueue = manual->makeQueue("client");
    uint16_t port = 0;

    struct Handed {
        SessionPurposeHeader header;
        std::shared_ptr<platform::Connection> connection;
        std::shared_ptr<platform::DispatchQueue> queue;
    };
    std::mutex mutex;
    std::vector<Handed> handed;
    std::vector<Refusal> refusals;
    std::vector<std::weak_ptr<platform::Connection>> accepted;
    size_t classified = 0;  // connections whose handshake the acceptor saw finish

    // With `pairingOpener`, each connection presents a fingerprint and a pairing opener goes there.
    explicit AcceptorRig(std::function<bool(const std::shared_ptr<platform::Connection>&,
                                            const std::shared_ptr<platform::DispatchQueue>&)>
                             takeBeforeHeader = nullptr,
                         std::function<void(Bytes, std::shared_ptr<platform::Connection>)> pairingOpener = nullptr) {
        InboundAcceptor::Handlers handlers;
        if (pairingOpener)
            handlers.onPairingOpener = [opener = std::move(pairingOpener)](
                                           Bytes read, std::shared_ptr<platform::Connection> connection,
                                           std::shared_ptr<platform::DispatchQueue>, const TLSFingerprint&) {
                opener(std::move(read), std::move(connection));
            };
        const bool presentsFingerprint = static_cast<bool>(handlers.onPairingOpener);
        handlers.takeBeforeHeader = [this, take = std::move(takeBeforeHeader)](
                                        const std::shared_ptr<platform::Connection>& connection,
                                        const std::shared_ptr<platform::DispatchQueue>& queue) {
            {
                std::lock_guard lock(mutex);
                ++classified;
            }
            return take && take(connection, queue);
        };
        handlers.onHeader = [this](const SessionPurposeHeader& header,
                                   std::shared_ptr<platform::Connection> c,
                                   std::shared_ptr<platform::DispatchQueue> q) {
            std::lock_guard lock(mutex);
            handed.push_back({header, std::move(c), std::move(q)});
        };
        handlers.onRefused = [this](Refusal refusal, const std::string&) {
            std::lock_guard lock(mutex);
            refusals.push_back(refusal);
        };
        acceptor = InboundAcceptor::make(queues, std::move(handlers));
        // The acceptor is tried with more handshakes at once, all from this Mac, than a listener
        // admits by default.
        listener = tls->makeListener({.maxUnfinished = 1024, .maxUnfinishedPerAddress = 1024});
        // Only the acceptor holds what the listener hands out.
        listener->setNewConnectionHandler([this, presentsFingerprint](std::shared_ptr<platform::Connection> connection) {
            {
                std::lock_guard lock(mutex);
                accepted.push_back(connection);
            }
            if (presentsFingerprint)
                acceptor->accept(std::move(connection),
                                 [] { return std::optional(TLSFingerprint{Bytes(32, 0x5a)}); });
            else
                acceptor->accept(std::move(connection));
        });
        listener->start(manual->makeQueue("listener"));
        port = *listener->port();
    }
    ~AcceptorRig() {
        if (listener)
            listener->cancel();
        if (acceptor)
            acceptor->stop();
        {
            std::lock_guard lock(mutex);
            for (auto& h : handed)
                h.connection->cancel();
        }
        // A test that stopped early leaves handshake verdicts queued, each holding its stream: they
        // run now, while the network they belong to is still there.
        manual->runUntilIdle();
    }

    template <typename P>
    bool pumpUntil(P predicate) {
        return testsupport::waitFor([&] {
            manual->runUntilIdle();
            return predicate();
        });
    }
    // For hundreds of connections at once, whose handshakes take as long as the machine's load makes
    // them: fails only when the count has not moved for `stallBound`.
    template <typename P, typename Counter>
    bool pumpWhileCounting(P predicate, Counter count,
                           std::chrono::milliseconds stallBound = testsupport::defaultWaitBound) {
        return testsupport::waitWhileProgressing(
            [&] {
                manual->runUntilIdle();
                return predicate();
            },
            [&] { return static_cast<uint64_t>(count()); }, stallBound);
    }
    std::shared_ptr<platform::Connection> dial() {
        auto connection = tls->dial(port);
        connection->start(clientQueue);
        return connection;
    }
    size_t acceptedCount() {
        std::lock_guard lock(mutex);
        return accepted.size();
    }
    size_t classifiedCount() {
        std::lock_guard lock(mutex);
        return classified;
    }
    size_t handedCount() {
        std::lock_guard lock(mutex);
        return handed.size();
    }
    std::vector<Refusal> refused() {
        std::lock_guard lock(mutex);
        return refusals;
    }
    size_t acceptedAlive() {
        std::lock_guard lock(mutex);
        size_t n = 0;
        for (auto& c : accepted)
            n += !c.expired();
        return n;
    }
};

bool ready(const std::shared_ptr<platform::Connection>& c) {
    return c->state().kind == platform::ConnectionState::Kind::ready;
}

platform::NetworkBytes framedHeader(SessionPurpose purpose, uint64_t sessionID) {
    auto framed = LengthPrefixCodec::frame(SessionPurposeHeader{purpose, sessionID}.encode());
    return platform::NetworkBytes(framed.begin(), framed.end());
}

}  // namespace

TEST(InboundAcceptor, RefusesAnythingButOneWholeHeaderInTime) {
    auto wrongPurpose = framedHeader(SessionPurpose::control, 1);
    wrongPurpose[10] = 9;
    auto tooLong = framedHeader(SessionPurpose::control, 1);
    tooLong[3] = 16;
    auto shortHeader = framedHeader(SessionPurpose::control, 1);
    shortHeader.resize(10);
    struct Case {
        const char* what;
        std::optional<platform::NetworkBytes> sent;  // none: nothing is sent
        bool closeAfter;
        uint64_t advanceNanos;
        Refusal expected;
    };
    const Case cases[] = {
        {"a short header, then the peer closes", shortHeader, true, 0, Refusal::shortHeader},
        {"a purpose that does not exist", wrongPurpose, false, 0, Refusal::undecodableHeader},
        {"a frame longer than a header", tooLong, false, 0, Refusal::undecodableHeader},
        {"the peer closes before sending", std::nullopt, true, 0, Refusal::closedBeforeHeader},
        {"nothing arrives within the deadline", std::nullopt, false, 1'000'000'000ull,
         Refusal::headerDeadline},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AcceptorRig rig;
        auto client = rig.dial();
        ASSERT_TRUE(rig.pumpUntil([&] { return ready(client) && rig.classifiedCount() == 1; }));
        if (c.sent) {
            client->send(*c.sent, [client, close = c.closeAfter](std::error_code) {
                if (close)
                    client->cancel();
            });
        } else if (c.closeAfter) {
            client->cancel();
        }
        if (c.advanceNanos) {
            // One nanosecond short of the deadline nothing happens.
            rig.manual->advance(c.advanceNanos - 1);
            EXPECT_TRUE(rig.refused().empty());
            rig.manual->advance(1);
        }
        ASSERT_TRUE(rig.pumpUntil([&] { return !rig.refused().empty(); }));
        EXPECT_EQ(rig.refused(), std::vector<Refusal>{c.expected});
        EXPECT_EQ(rig.handedCount(), 0u);
        EXPECT_EQ(rig.acceptor->pendingCount(), 0u);
        // The refused connection was let go of and closed.
        EXPECT_TRUE(rig.pumpUntil([&] { return rig.acceptedAlive() == 0; }));
        client->cancel();
    }
}

// A peer that opens with a security-handshake frame where its purpose header belongs asks to pair:
// with a handler for it, the connection and the bytes read so far go there, nothing refused; without
// one, or when the frame only looks like one, it is an undecodable header.
TEST(InboundAcceptor, APeerOpeningWithPairingIsHandedOnWithWhatWasRead) {
    const Bytes message = SecurityHandshakeMessage::negotiate(SecurityHandshakeProtocol::version).encode();
    const Bytes frame = SecurityFrameCodec::frameData(message);
    Bytes oversized = frame;
    oversized[2] = 0x10;  // a length past any handshake message
    struct Case {
        const char* what;
        Bytes sent;
        bool handled;
        bool handedOn;
    };
    const Case cases[] = {
        {"a handshake frame", frame, true, true},
        {"no handler for it", frame, false, false},
        {"the magic behind an oversized length", oversized, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::mutex mutex;
        std::optional<Bytes> read;
        std::shared_ptr<platform::Connection> taken;
        std::function<void(Bytes, std::shared_ptr<platform::Connection>)> opener;
        if (c.handled)
            opener = [&](Bytes bytes, std::shared_ptr<platform::Connection> connection) {
                std::lock_guard lock(mutex);
                read = std::move(bytes);
                taken = std::move(connection);
            };
        AcceptorRig rig(nullptr, opener);
        auto client = rig.dial();
        Bytes sent = c.sent;
        // Enough to fill a header's 19 bytes.
        while (sent.size() < static_cast<size_t>(SessionPurposeHeader::framedSize))
            sent.insert(sent.end(), c.sent.begin(), c.sent.end());
        client->send(platform::NetworkBytes(sent.begin(), sent.end()), nullptr);
        const auto done = [&] {
            std::lock_guard lock(mutex);
            return read.has_value() || !rig.refused().empty();
        };
        ASSERT_TRUE(rig.pumpUntil(done));
        if (c.handedOn) {
            std::lock_guard lock(mutex);
            EXPECT_EQ(*read, Bytes(sent.begin(), sent.begin() + SessionPurposeHeader::framedSize));
            EXPECT_TRUE(rig.refused().empty());
            ASSERT_TRUE(taken);
            EXPECT_TRUE(ready(taken));
        } else {
            EXPECT_EQ(rig.refused(), std::vector<Refusal>{Refusal::undecodableHeader});
            EXPECT_FALSE(read);
        }
        EXPECT_EQ(rig.handedCount(), 0u);
        EXPECT_EQ(rig.acceptor->pendingCount(), 0u);
        if (taken)
            taken->cancel();
        client->cancel();
    }
}

TEST(InboundAcceptor, RefusesAHandshakeThatDoesNotFinishInTime) {
    AcceptorRig rig;
    // Plain TCP: the listener waits for a TLS hello that never comes.
    auto client =
        rig.tls->network()->makeConnection(platform::NetworkEndpoint::hostPort("127.0.0.1", rig.port),
                                           platform::NetworkParameters::tcp(nullptr));
    client->start(rig.clientQueue);
    ASSERT_TRUE(rig.pumpUntil([&] { return rig.acceptor->pendingCount() == 1; }));
    rig.manual->advance(10'000'000'000ull - 1);
    EXPECT_TRUE(rig.refused().empty());
    rig.manual->advance(1);
    EXPECT_EQ(rig.refused(), std::vector<Refusal>{Refusal::handshakeDeadline});
    EXPECT_EQ(rig.acceptor->pendingCount(), 0u);
    client->cancel();
}

TEST(InboundAcceptor, HandsOnEachPurposeOnceWithItsRunningConnectionAndQueue) {
    AcceptorRig rig;
    std::vector<std::shared_ptr<platform::Connection>> clients;
    uint64_t sessionID = 41;
    for (auto purpose : allSessionPurposes) {
        auto client = rig.dial();
        client->send(framedHeader(purpose, ++sessionID), nullptr);
        clients.push_back(client);
    }
    ASSERT_TRUE(rig.pumpUntil([&] { return rig.handedCount() == allSessionPurposes.size(); }));
    // Well past both deadlines nothing more is reported and the connections stay up.
    rig.manual->advance(20'000'000'000ull);
    rig.manual->runUntilIdle();
    EXPECT_TRUE(rig.refused().empty());
    EXPECT_EQ(rig.acceptor->pendingCount(), 0u);
    std::lock_guard lock(rig.mutex);
    ASSERT_EQ(rig.handed.size(), allSessionPurposes.size());
    std::vector<SessionPurposeHeader> headers;
    for (auto& h : rig.handed) {
        headers.push_back(h.header);
        EXPECT_TRUE(ready(h.connection));
        EXPECT_EQ(h.connection->queue(), h.queue);
        EXPECT_EQ(h.queue->label().rfind("app.ferrovel.inbound.", 0), 0u);
    }
    std::sort(headers.begin(), headers.end(),
              [](const auto& x, const auto& y) { return x.sessionID < y.sessionID; });
    EXPECT_EQ(headers, (std::vector<SessionPurposeHeader>{{SessionPurpose::control, 42},
                                                          {SessionPurpose::reliableInput, 43},
                                                          {SessionPurpose::bulk, 44},
                                                          {SessionPurpose::drive, 45}}));
    for (auto& client : clients)
        client->cancel();
}

TEST(InboundAcceptor, AConnectionTakenBeforeItsHeaderKeepsEveryByte) {
    std::shared_ptr<platform::Connection> taken;
    AcceptorRig rig([&](const std::shared_ptr<platform::Connection>& connection,
                        const std::shared_ptr<platform::DispatchQueue>&) {
        taken = connection;
        return true;
    });
    auto client = rig.dial();
    client->send(framedHeader(SessionPurpose::control, 7), nullptr);
    ASSERT_TRUE(rig.pumpUntil([&] { return taken != nullptr; }));
    std::optional<platform::NetworkBytes> read;
    taken->receive(SessionPurposeHeader::framedSize, SessionPurposeHeader::framedSize,
                   [&](platform::NetworkBytes bytes, bool, std::error_code) { read = std::move(bytes); });
    ASSERT_TRUE(rig.pumpUntil([&] { return read.has_value(); }));
    EXPECT_EQ(*read, framedHeader(SessionPurpose::control, 7));
    rig.manual->advance(20'000'000'000ull);
    EXPECT_EQ(rig.handedCount(), 0u);
    EXPECT_TRUE(rig.refused().empty());
    EXPECT_EQ(rig.acceptor->pendingCount(), 0u);
    taken->cancel();
    client->cancel();
}

TEST(InboundAcceptor, ConnectionsClosedBeforeTheirHeaderLeaveNothingBehindOnceStopped) {
    const auto networkThreads = [] {
        const auto names = threadNames();
        return std::count(names.begin(), names.end(), "ferrovel.net");
    };
    // An earlier test's network may still be ending its thread, which would end after the baseline
    // was taken: start from none.
    ASSERT_TRUE(testsupport::waitFor([&] { return networkThreads() == 0; }, std::chrono::seconds(10)));
    // ThreadSanitizer starts a thread of its own with the first one the program makes: one made and
    // joined first puts it in the baseline when this test runs alone.
    std::thread([] {}).join();
    const size_t baseline = threadCount();
    constexpr size_t kConnections = 200;
    {
        AcceptorRig rig;
        std::vector<std::shared_ptr<platform::Connection>> dialed;
        for (size_t i = 0; i < kConnections; ++i) {
            auto client = rig.tls->dial(rig.port);
            std::weak_ptr<platform::Connection> weak = client;
            client->setStateUpdateHandler([weak](const platform::ConnectionState& state) {
                if (state.kind == platform::ConnectionState::Kind::ready)
                    if (auto c = weak.lock())
                        c->cancel();
            });
            client->start(rig.clientQueue);
            dialed.push_back(client);
        }
        ASSERT_TRUE(rig.pumpWhileCounting([&] { return rig.acceptedCount() == kConnections; },
                                          [&] { return rig.acceptedCount(); }))
            << rig.acceptedCount() << " accepted, " << rig.classifiedCount() << " through the handshake, "
            << rig.refused().size() << " refused";
        // Most are refused as they close; the rest are still pending when the acceptor stops. Each is
        // refused only after its handshake, and the network works through the whole batch's handshake
        // steps in turns: under ThreadSanitizer on a loaded machine, more than five seconds can pass
        // before the first of them finishes. So the stall allowed here is the batch's, not one
        // connection's.
        ASSERT_TRUE(rig.pumpWhileCounting([&] { return rig.refused().size() >= kConnections / 2; },
                                          [&] { return rig.classifiedCount() + rig.refused().size(); },
                                          std::chrono::seconds(60)))
            << rig.refused().size() << " refused, " << rig.classifiedCount() << " through the handshake";
        rig.listener->cancel();
        rig.acceptor->stop();
        EXPECT_EQ(rig.acceptor->pendingCount(), 0u);
        EXPECT_EQ(rig.handedCount(), 0u);
        EXPECT_TRUE(rig.pumpWhileCounting([&] { return rig.acceptedAlive() == 0; },
                                          [&] { return rig.acceptedAlive(); }))
            << rig.acceptedAlive();
        EXPECT_EQ(rig.queues->made(), kConnections);
        EXPECT_TRUE(rig.pumpWhileCounting([&] { return rig.queues->alive() == 0; },
                                          [&] { return rig.queues->alive(); }))
            << rig.queues->alive();
        for (auto& r : rig.refused())
            EXPECT_TRUE(r == Refusal::closedBeforeHeader || r == Refusal::handshakeFailed ||
                        r == Refusal::crowdedOut)
                << InboundAcceptor::refusalName(r);
        // A connection accepted after the stop is closed at once.
        rig.acceptor->accept(rig.tls->dial(rig.port));
        EXPECT_EQ(rig.acceptor->pendingCount(), 0u);
    }
    // With the listener, the acceptor and the network gone, so is the network's runtime thread (and no
    // other thread this test started is left; one counted in the baseline may have ended meanwhile).
    EXPECT_TRUE(testsupport::waitFor([&] { return networkThreads() == 0 && threadCount() <= baseline; },
                                     std::chrono::seconds(10)))
        << threadCount() << " threads, " << baseline << " before: " << [] {
        std::string text;
        for (const auto& name : threadNames())
            text += name + " ";
        return text;
    }();
}

// A paired peer opening connection after connection without a header holds at most the cap of them,
// and the sessions it opened properly before carry on meanwhile.
TEST(InboundAcceptor, AnIdentityHoldingConnectionsBeforeTheirHeaderIsCappedWhileItsSessionsCarryOn) {
    AcceptorRig rig;
    auto control = rig.dial();
    control->send(framedHeader(SessionPurpose::control, 1), nullptr);
    auto bulk = rig.dial();
    bulk->send(framedHeader(SessionPurpose::bulk, 2), nullptr);
    ASSERT_TRUE(rig.pumpUntil([&] { return rig.handedCount() == 2; }));
    std::shared_ptr<platform::Connection> controlServer, bulkServer;
    {
        std::lock_guard lock(rig.mutex);
        for (auto& h : rig.handed)
            (h.header.purpose == SessionPurpose::control ? controlServer : bulkServer) = h.connection;
    }

#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer makes each handshake many times slower; a smaller flood still overruns the cap
    // many times over.
    constexpr size_t kSilent = 120;
#else
    constexpr size_t kSilent = 500;
#endif
    std::vector<std::shared_ptr<platform::Connection>> silent;
    for (size_t i = 0; i < kSilent; ++i)
        silent.push_back(rig.dial());
    // The bulk transfer and the input run beside the flood.
    constexpr size_t kBulkBytes = 4 << 20;
    bulk->send(platform::NetworkBytes(kBulkBytes, 0x5a), nullptr);
    size_t bulkReceived = 0;
    std::function<void()> readBulk = [&] {
        bulkServer->receive(1, 65536, [&](platform::NetworkBytes bytes, bool, std::error_code error) {
            bulkReceived += bytes.size();
            if (!error && bulkReceived < kBulkBytes)
                readBulk();
        });
    };
    readBulk();
    size_t most = 0;
    ASSERT_TRUE(rig.pumpWhileCounting(
        [&] {
            most = std::max(most, rig.acceptor->awaitingHeaderCount());
            return rig.classifiedCount() == kSilent + 2;
        },
        [&] { return rig.classifiedCount(); }, std::chrono::seconds(60)))
        << rig.classifiedCount() << " through the handshake";
    EXPECT_LE(most, InboundAcceptor::maxAwaitingHeaderPerIdentity);
    EXPECT_EQ(rig.acceptor->awaitingHeaderCount(), InboundAcceptor::maxAwaitingHeaderPerIdentity);
    const auto refusals = rig.refused();
    EXPECT_EQ(std::count(refusals.begin(), refusals.end(), Refusal::crowdedOut),
              static_cast<long>(kSilent - InboundAcceptor::maxAwaitingHeaderPerIdentity));

    // The session still carries input, and the bulk transfer completes.
    std::optional<platform::NetworkBytes> input;
    controlServer->receive(3, 3, [&](platform::NetworkBytes bytes, bool, std::error_code) { input = bytes; });
    control->send(platform::NetworkBytes{1, 2, 3}, nullptr);
    EXPECT_TRUE(rig.pumpUntil([&] { return input.has_value(); }));
    EXPECT_EQ(input, (platform::NetworkBytes{1, 2, 3}));
    EXPECT_TRUE(
        rig.pumpWhileCounting([&] { return bulkReceived == kBulkBytes; }, [&] { return bulkReceived; }))
        << bulkReceived << " of " << kBulkBytes << " bulk bytes";
    for (auto& c : silent)
        c->cancel();
    control->cancel();
    bulk->cancel();
    controlServer->cancel();
    bulkServer->cancel();
    rig.manual->runUntilIdle();
}
