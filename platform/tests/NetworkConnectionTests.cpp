/*
 * Runs live connections and listeners over loopback and checks the handshake, byte delivery,
 * cancelling, failure and retry that a caller of the network can observe. The shared fixture
 * builds one network, its queues and two TLS identities; listen() must come before dial(), which
 * reads the port the listener really bound. Callbacks arrive on dispatch queues and put what they
 * hear into shared Recorders, and the test thread waits on those before it asserts. Where a peer
 * must misbehave, such as by resetting, the test uses a raw socket. The last tests work without
 * the fixture on a refused dial, port binding and socket options.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>

#include "NetworkTestSupport.h"
#include "platform/Network/Network.h"
#include "platform/Network/NetworkIo.h"
#include "testsupport/LoopbackSocket.h"

using namespace ferrovel::platform;
using nettest::Recorder;
using namespace std::chrono_literals;

namespace {

// Holds the three arguments of one receive callback, so that a Recorder can keep them for the test
// thread. A default error is the zero code, which tests as false.
struct Received {
    NetworkBytes data;
    bool isComplete = false;
    std::error_code error;
};

// Copies the characters without a terminating null, so "hello" is exactly 5 bytes; the byte counts
// in the receives below depend on that.
NetworkBytes networkBytesOf(const std::string& text) {
    return NetworkBytes(text.begin(), text.end());
}

// Two Macs on loopback: a server identity behind a listener and a client identity that dials it.
struct LoopbackTls : ::testing::Test {
    // The network and the test share this one object: a service announced through a listener of
    // the network can then be found by a browser made straight from the directory.
    std::shared_ptr<InProcessServiceDirectory> directory = std::make_shared<InProcessServiceDirectory>();
    std::shared_ptr<LiveNetwork> network = LiveNetwork::make({directory, nullptr, 1});
    // After the network, so it goes first: the state reports still queued at teardown hold TLS streams,
    // which must be dropped while the network's runtime they belong to still exists.
    LiveDispatchQueueFactory queues{2};
    TlsLocalIdentity serverIdentity = nettest::makeIdentity("server");
    TlsLocalIdentity clientIdentity = nettest::makeIdentity("client");
    // Kept apart from the queues that carry the connections' callbacks, because one test blocks
    // inside a verifier for as long as 10 s.
    std::shared_ptr<DispatchQueue> verifyQueue = queues.makeQueue("app.ferrovel.tls.verify");
    std::shared_ptr<DispatchQueue> listenQueue = queues.makeQueue("listener");
    std::shared_ptr<DispatchQueue> clientQueue = queues.makeQueue("client");

    // Null until listen() runs. Tests that make their own listeners leave it null, which is why
    // TearDown checks it.
    std::shared_ptr<Listener> listener;
    // Shared with the callbacks, which may still run after a test's last line.
    std::shared_ptr<Recorder<std::shared_ptr<Connection>>> accepted =
        std::make_shared<Recorder<std::shared_ptr<Connection>>>();
    // Gathers the states of the connections accepted through listen() into one list, so a kind
    // found here says that one of them got there, not which.
    std::shared_ptr<Recorder<ConnectionState>> serverStates = std::make_shared<Recorder<ConnectionState>>();

    // Options that accept exactly the peer whose exported key equals `expected`.
    std::shared_ptr<TlsOptions> pinnedTo(const TlsLocalIdentity& self, const TlsLocalIdentity& expected) {
        // The lambda keeps its own copy of the key, so the options may outlive `expected`. A peer
        // without a key is turned down by the first half of the condition, before any comparison.
        auto expectedKey = expected.certificate.publicKeyBytes();
        return TlsOptions::make(
            self, [expectedKey](const std::optional<KeyBytes>& key) { return key && key == expectedKey; },
            verifyQueue);
    }

    // A listener whose accepted connections are started at once on the listener's queue; port 0 takes
    // any free one.
    void listen(std::shared_ptr<TlsOptions> options, uint16_t port) {
        // Replaces the fixture's listener, and TearDown cancels just the last one. A test that
        // calls this again has to cancel the earlier listener itself.
        listener = network->makeListener(NetworkParameters::tcp(std::move(options)), port);
        // Captures copies of the shared pointers and not the fixture, since the handler may still
        // run when the test body is over.
        listener->setNewConnectionHandler([accepted = accepted, states = serverStates,
                                           queue = listenQueue](std::shared_ptr<Connection> connection) {
            EXPECT_TRUE(queue->isCurrent());
            // Set before start, so that the first report, `preparing`, is not missed.
            connection->setStateUpdateHandler([states](const ConnectionState& s) { states->add(s); });
            connection->start(queue);
            // Recorded after start: a test that sees the connection in `accepted` may call receive
            // or send on a connection that is already started.
            accepted->add(connection);
        });
        listener->start(listenQueue);
    }

    // Needs a running listener, since it dereferences that listener's port. The connection comes
    // back started but usually still in its handshake; wait with reached() for the state the test
    // needs.
    std::shared_ptr<Connection> dial(std::shared_ptr<TlsOptions> options,
                                     const std::shared_ptr<Recorder<ConnectionState>>& states) {
        auto connection = network->makeConnection(NetworkEndpoint::hostPort("127.0.0.1", *listener->port()),
                                                  NetworkParameters::tcp(std::move(options)));
        // `states` is a reference parameter, but capturing it by value copies the shared pointer,
        // so the recorder lives as long as the handler does.
        connection->setStateUpdateHandler([states, queue = clientQueue](const ConnectionState& s) {
            EXPECT_TRUE(queue->isCurrent());
            states->add(s);
        });
        connection->start(clientQueue);
        // Registered for TearDown, which cancels it even if a failed ASSERT leaves the test early.
        dialed.push_back(connection);
        return connection;
    }
    // Touched by the test thread alone, so a plain vector will do; `accepted` is filled from a
    // queue and needs a Recorder.
    std::vector<std::shared_ptr<Connection>> dialed;

    // Looks at the reports recorded so far and does not wait. A false answer means something only
    // once the connection has reached an end such as `failed`.
    static bool everReady(const std::shared_ptr<Recorder<ConnectionState>>& states) {
        auto all = states->values();
        return std::any_of(all.begin(), all.end(),
                           [](const ConnectionState& s) { return s.kind == ConnectionState::Kind::ready; });
    }

    // Waits until the kind appears anywhere in the history, not until it is the current state: a
    // connection that was ready and then failed still satisfies `ready`. Returns false when the
    // wait runs out.
    static bool reached(const std::shared_ptr<Recorder<ConnectionState>>& states,
                        ConnectionState::Kind kind) {
        return states->waitFor([kind](const std::vector<ConnectionState>& all) {
            return std::any_of(all.begin(), all.end(),
                               [kind](const ConnectionState& s) { return s.kind == kind; });
        });
    }

    // The listener goes first, to stop new connections before the accepted ones are walked. Many
    // of these were already cancelled by their test, which relies on cancel being repeatable.
    void TearDown() override {
        if (listener)
            listener->cancel();
        for (auto& connection : accepted->values())
            connection->cancel();
        for (auto& connection : dialed)
            connection->cancel();
    }
};

// The full good path: both sides pin the right key, each sends one word, and each then reports the
// other's key and endpoint.
TEST_F(LoopbackTls, PinnedPeersConnectAndExchangeBytesBothWays) {
    listen(pinnedTo(serverIdentity, clientIdentity), 0);
    auto clientStates = std::make_shared<Recorder<ConnectionState>>();
    auto client = dial(pinnedTo(clientIdentity, serverIdentity), clientStates);
    // Written before the handshake finished: it leaves once the connection is ready.
    client->send(networkBytesOf("hello"), nullptr);

    ASSERT_TRUE(reached(clientStates, ConnectionState::Kind::ready));
    ASSERT_TRUE(accepted->waitForCount(1));
    auto server = accepted->values()[0];
    ASSERT_TRUE(reached(serverStates, ConnectionState::Kind::ready));
    // The handler was set before start, so the first entry is the first state the connection ever
    // reported.
    EXPECT_EQ(clientStates->values().front().kind, ConnectionState::Kind::preparing);

    auto serverReads = std::make_shared<Recorder<Received>>();
    // With minimum and maximum both 5 the read completes on the whole word and not on a part of
    // it, even if the bytes came in separately.
    server->receive(5, 5, [=, this](NetworkBytes d, bool c, std::error_code e) {
        EXPECT_TRUE(listenQueue->isCurrent());
        serverReads->add({std::move(d), c, e});
    });
    ASSERT_TRUE(serverReads->waitForCount(1));
    EXPECT_EQ(serverReads->values()[0].data, networkBytesOf("hello"));

    auto sent = std::make_shared<Recorder<std::error_code>>();
    server->send(networkBytesOf("world"), [=, this](std::error_code e) { sent->add(e); });
    auto clientReads = std::make_shared<Recorder<Received>>();
    client->receive(1, 65536, [=, this](NetworkBytes d, bool c, std::error_code e) {
        clientReads->add({std::move(d), c, e});
    });
    ASSERT_TRUE(sent->waitForCount(1));
    // A default error code is false, so this says that the send went out without an error.
    EXPECT_FALSE(sent->values()[0]);
    ASSERT_TRUE(clientReads->waitForCount(1));
    EXPECT_EQ(clientReads->values()[0].data, networkBytesOf("world"));

    // Each side sees the other's key after the handshake.
    EXPECT_EQ(client->peerPublicKeyBytes(), serverIdentity.certificate.publicKeyBytes());
    EXPECT_EQ(server->peerPublicKeyBytes(), clientIdentity.certificate.publicKeyBytes());
    ASSERT_TRUE(client->remoteEndpoint());
    EXPECT_EQ(client->remoteEndpoint()->host, "127.0.0.1");
    EXPECT_EQ(client->remoteEndpoint()->port, *listener->port());
    client->cancel();
}

// The server shows its usual identity, but the client pins a stranger's key, so it is the client's
// own verifier that says no.
TEST_F(LoopbackTls, AnUnpinnedServerIsRefusedAndTheConnectionFails) {
    listen(pinnedTo(serverIdentity, clientIdentity), 0);
    auto stranger = nettest::makeIdentity("stranger");
    auto clientStates = std::make_shared<Recorder<ConnectionState>>();
    auto client = dial(pinnedTo(clientIdentity, stranger), clientStates);
    auto reads = std::make_shared<Recorder<Received>>();
    // Queued while the handshake is still running, so that there is a read for the failure to end.
    client->receive(1, 10, [=, this](NetworkBytes d, bool c, std::error_code e) {
        reads->add({std::move(d), c, e});
    });
    ASSERT_TRUE(reached(clientStates, ConnectionState::Kind::failed));
    // Checked after `failed` was seen: a connection refused by its verifier must not have passed
    // through `ready` on the way.
    EXPECT_FALSE(everReady(clientStates));
    EXPECT_TRUE(clientStates->values().back().error);
    EXPECT_EQ(client->peerPublicKeyBytes(), std::nullopt);
    // The pending read ends with the failure.
    ASSERT_TRUE(reads->waitForCount(1));
    EXPECT_TRUE(reads->values()[0].error);
    // A cancel afterwards is still reported, once.
    client->cancel();
    client->cancel();
    ASSERT_TRUE(reached(clientStates, ConnectionState::Kind::cancelled));
}

// The client trusts the server but presents a stranger's certificate. Only the server's states are
// checked, because a client can finish its side of a handshake before the server has judged its
// certificate, as in TLS 1.3.
TEST_F(LoopbackTls, AClientWithoutThePinnedKeyIsRefusedByTheServer) {
    listen(pinnedTo(serverIdentity, clientIdentity), 0);
    auto stranger = nettest::makeIdentity("stranger");
    auto clientStates = std::make_shared<Recorder<ConnectionState>>();
    auto client = dial(pinnedTo(stranger, serverIdentity), clientStates);
    // The connection is handed over before its peer is verified, so it counts as accepted although
    // it then fails.
    ASSERT_TRUE(accepted->waitForCount(1));
    ASSERT_TRUE(reached(serverStates, ConnectionState::Kind::failed));
    EXPECT_FALSE(everReady(serverStates));
    client->cancel();
}

TEST_F(LoopbackTls, AVerifierThatTakesItsTimeHoldsUpNoOtherConnection) {
    // The only network thread must go on serving a plain connection while a verifier is still out.
    auto verifying = std::make_shared<Recorder<bool>>();
    // The verifier says yes once the plain connection has carried its byte. If that never happens
    // it gives up after 10 s and says no, so a blocked network thread shows as a failed test and
    // not as a hang. The future is shared because the verifier has to be copyable.
    auto carried = std::make_shared<std::promise<void>>();
    std::shared_future<void> carriedFuture = carried->get_future().share();
    auto slowClient = TlsOptions::make(
        clientIdentity,
        [verifying, carriedFuture](const std::optional<KeyBytes>&) {
            // Tells the test thread that the verifier is now running; the plain connection is
            // dialed only after this, which makes sure the two overlap.
            verifying->add(true);
            return carriedFuture.wait_for(10s) == std::future_status::ready;
        },
        verifyQueue);
    listen(pinnedTo(serverIdentity, clientIdentity), 0);
    auto clientStates = std::make_shared<Recorder<ConnectionState>>();
    auto client = dial(slowClient, clientStates);
    ASSERT_TRUE(verifying->waitForCount(1));

    auto plainQueue = queues.makeQueue("plain");
    auto plainListener = network->makeListener(NetworkParameters::tcp(nullptr), 0);
    auto received = std::make_shared<Recorder<NetworkBytes>>();
    plainListener->setNewConnectionHandler([received, plainQueue](std::shared_ptr<Connection> c) {
        c->start(plainQueue);
        // The read's callback holds `c`, the accepted end, which is stored nowhere else in this
        // test.
        c->receive(1, 1, [c, received](NetworkBytes d, bool, std::error_code) { received->add(std::move(d)); });
    });
    plainListener->start(plainQueue);
    auto plain = network->makeConnection(NetworkEndpoint::hostPort("127.0.0.1", *plainListener->port()),
                                         NetworkParameters::tcp(nullptr));
    plain->start(plainQueue);
    plain->send(networkBytesOf("x"), nullptr);
    // An EXPECT and not an ASSERT, so that a failure still goes on to set the promise and let the
    // waiting verifier go.
    EXPECT_TRUE(received->waitForCount(1));
    carried->set_value();
    EXPECT_TRUE(reached(clientStates, ConnectionState::Kind::ready));
    // This pair is in neither `dialed` nor `listener`, so TearDown would not cancel it.
    plain->cancel();
    plainListener->cancel();
}

// Queues several receives ahead of the data and checks how the stream is cut between them, then
// how the end of the stream is told.
TEST_F(LoopbackTls, ReceivesHonourTheirMinimumAndMaximumAndEndOfStream) {
    listen(pinnedTo(serverIdentity, clientIdentity), 0);
    auto clientStates = std::make_shared<Recorder<ConnectionState>>();
    auto client = dial(pinnedTo(clientIdentity, serverIdentity), clientStates);
    ASSERT_TRUE(accepted->waitForCount(1));
    auto server = accepted->values()[0];

    auto reads = std::make_shared<Recorder<Received>>();
    auto read = [=, this](size_t min, size_t max) {
        server->receive(min, max, [=, this](NetworkBytes d, bool c, std::error_code e) {
            reads->add({std::move(d), c, e});
        });
    };
    // 19 bytes asked for exactly, arriving as 7 + 12 in two sends.
    read(19, 19);
    // The two sends make 7 + 18 = 25 bytes, and the first read takes 19. Of the 6 left, this one
    // takes its maximum of 4, "abcd", and the next takes the last 2, well below its maximum.
    read(1, 4);
    read(1, 65536);
    client->send(networkBytesOf("PURPOSE"), nullptr);
    client->send(networkBytesOf("-HEADER-1234abcdef"), nullptr);
    ASSERT_TRUE(reads->waitForCount(3));
    auto got = reads->values();
    EXPECT_EQ(got[0].data, networkBytesOf("PURPOSE-HEADER-1234"));
    EXPECT_EQ(got[1].data, networkBytesOf("abcd"));
    EXPECT_EQ(got[2].data, networkBytesOf("ef"));
    // Running out of bytes is not the end of the stream: the peer has not closed yet.
    EXPECT_FALSE(got[2].isComplete);

    // The peer closing its side completes the next read as the end of the stream.
    read(1, 10);
    client->cancel();
    ASSERT_TRUE(reads->waitForCount(4));
    EXPECT_TRUE(reads->values()[3].isComplete);
    EXPECT_TRUE(reads->values()[3].data.empty());
    // A peer that cancels ends the stream in order, with no data, the complete flag and no error.
    // A reset ends it with an error instead.
    EXPECT_FALSE(reads->values()[3].error);
}

// A stream much larger than the socket's buffers, written before the reader asks for any of it, read
// back through receives of several shapes on a TLS and on a plain connection: every byte arrives once
// and in order, and each receive gets at least its minimum and at most its maximum.
TEST_F(LoopbackTls, ALargeStreamArrivesWholeThroughReceivesOfEveryShape) {
    // 6 MiB, or 6,291,456 bytes.
    constexpr size_t kStreamBytes = size_t{6} << 20;
    NetworkBytes stream(kStreamBytes);
    // Each byte depends on its position; the first three are 0, 187 and 119. A stretch that is
    // lost, repeated or swapped therefore shows up in the final comparison.
    for (size_t i = 0; i < stream.size(); ++i)
        stream[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
    struct Shape {
        size_t minimum, maximum;
    };
    // Used in turn, starting over after the sixth: receive 8 takes shape 8 % 6 = 2, which is {1,
    // 100'003}. Exact sizes, large minimums and tiny reads thus follow each other within one
    // stream.
    const std::vector<Shape> shapes = {{1, size_t{1} << 20},       {65'536, 65'536}, {1, 100'003},
                                       {300'000, size_t{2} << 20}, {7, 7},           {1, size_t{4} << 20}};
    struct Case {
        const char* name;
        bool tls;
    };
    for (const Case& c : {Case{"TLS", true}, Case{"plain TCP", false}}) {
        SCOPED_TRACE(c.name);
        // A new recorder for each case, so that the first entry is this case's connection;
        // `accepted` still holds the earlier case's connection in the second round.
        auto server = std::make_shared<Recorder<std::shared_ptr<Connection>>>();
        auto thisListener = network->makeListener(
            NetworkParameters::tcp(c.tls ? pinnedTo(serverIdentity, clientIdentity) : nullptr), 0);
        thisListener->setNewConnectionHandler(
            [server, queue = listenQueue](std::shared_ptr<Connection> connection) {
                connection->start(queue);
                server->add(connection);
            });
        thisListener->start(listenQueue);
        auto client = network->makeConnection(
            NetworkEndpoint::hostPort("127.0.0.1", *thisListener->port()),
            NetworkParameters::tcp(c.tls ? pinnedTo(clientIdentity, serverIdentity) : nullptr));
        client->start(clientQueue);
        dialed.push_back(client);
        ASSERT_TRUE(server->waitForCount(1));
        auto reader = server->values()[0];
        // Added by hand, because this listener's handler does not do it, so that TearDown cancels
        // the accepted end too.
        accepted->add(reader);

        // All of it handed over in uneven sends before the first receive.
        for (size_t at = 0; at < stream.size();) {
            // Gives eight sends of 700,001 bytes and a last one of 691,448, so the send borders do
            // not line up with the sizes the receives ask for.
            const size_t n = std::min<size_t>(stream.size() - at, 700'001);
            client->send(NetworkBytes(stream.begin() + static_cast<ptrdiff_t>(at),
                                      stream.begin() + static_cast<ptrdiff_t>(at + n)),
                         nullptr);
            at += n;
        }
        // Keeps the bounds that were asked for beside the result, so the test thread can check
        // them after the stream is through.
        struct Piece {
            Shape shape;
            Received got;
        };
        auto pieces = std::make_shared<Recorder<Piece>>();
        auto total = std::make_shared<size_t>(0);  // on the listener's queue
        // The function holds the shared pointer to itself so that a callback can issue the next
        // receive. That is an ownership cycle; setting the function to nullptr after the
        // comparison breaks it.
        auto next = std::make_shared<std::function<void(size_t)>>();
        *next = [=, &shapes](size_t index) {
            // The last receive asks for no more than is left, which it could otherwise wait for forever.
            const Shape shape{std::min(shapes[index % shapes.size()].minimum, kStreamBytes - *total),
                              shapes[index % shapes.size()].maximum};
            // With 5 bytes left and the shape {7, 7} next in turn, the minimum becomes 5 and the
            // maximum stays 7.
            reader->receive(shape.minimum, shape.maximum,
                            [=](NetworkBytes d, bool complete, std::error_code e) {
                                *total += d.size();
                                // Worked out before the piece is recorded, for two reasons:
                                // recording moves `d` away, and recording the last piece may wake
                                // the test thread, which then clears `*next`. With `more` false
                                // the callback does not touch `*next` again.
                                const bool more = !complete && !e && *total < kStreamBytes;
                                pieces->add({shape, {std::move(d), complete, e}});
                                if (more)
                                    (*next)(index + 1);
                            });
        };
        (*next)(0);
        ASSERT_TRUE(pieces->waitFor(
            [](const std::vector<Piece>& all) {
                size_t sum = 0;
                for (const auto& piece : all) {
                    // An error or an early end stops the chain of receives, so waiting for the
                    // full sum would only use up the 60 s. Returning here lets the asserts below
                    // name the cause.
                    if (piece.got.error || piece.got.isComplete)
                        return true;
                    sum += piece.got.data.size();
                }
                return sum >= kStreamBytes;
            },
            60s));
        NetworkBytes joined;
        for (const auto& piece : pieces->values()) {
            // A receive cut short by an error or by the end of the stream may hold less than its
            // minimum, so those cases are ruled out before the sizes are judged.
            ASSERT_FALSE(piece.got.error) << piece.got.error.message();
            ASSERT_FALSE(piece.got.isComplete);
            EXPECT_LE(piece.got.data.size(), piece.shape.maximum);
            EXPECT_GE(piece.got.data.size(), piece.shape.minimum);
            joined.insert(joined.end(), piece.got.data.begin(), piece.got.data.end());
        }
        EXPECT_EQ(joined.size(), stream.size());
        EXPECT_TRUE(joined == stream) << "the bytes arrived changed or out of order";
        *next = nullptr;
        thisListener->cancel();
    }
}

// A peer that writes its last bytes and resets the connection: the bytes that arrived before the reset
// are delivered, and the failure after them.
TEST_F(LoopbackTls, BytesThatArrivedBeforeAResetAreDeliveredBeforeTheFailure) {
    // Read before: the connection has served a receive, so it reads on while none waits, and meets
    // the last bytes and the reset before anyone asks for them.
    for (const bool readBefore : {false, true}) {
        SCOPED_TRACE(readBefore ? "a message read before" : "nothing read before");
        auto plainListener = network->makeListener(NetworkParameters::tcp(nullptr), 0);
        auto states = std::make_shared<Recorder<ConnectionState>>();
        auto server = std::make_shared<Recorder<std::shared_ptr<Connection>>>();
        plainListener->setNewConnectionHandler(
            [accepted = accepted, server, states, queue = listenQueue](std::shared_ptr<Connection> c) {
                c->setStateUpdateHandler([states](const ConnectionState& s) { states->add(s); });
                c->start(queue);
                accepted->add(c);
                server->add(c);
            });
        plainListener->start(listenQueue);

        // A raw socket stands in for the peer, because the test has to control how it closes.
        const int peer = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(peer, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(*plainListener->port());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(peer, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ASSERT_TRUE(server->waitForCount(1));
        ASSERT_TRUE(reached(states, ConnectionState::Kind::ready));
        auto connection = server->values()[0];

        auto reads = std::make_shared<Recorder<Received>>();
        // The outer lambda borrows locals, since it is called only within this round. The callback
        // copies `reads`, because it runs later on a queue.
        auto read = [&] {
            connection->receive(1, 100,
                                [reads](NetworkBytes d, bool c, std::error_code e) { reads->add({std::move(d), c, e}); });
        };
        // How many reads are already recorded when the farewell is sent. It shifts the indices
        // below: the bytes and the failure are entries 0 and 1 in the first round, and 1 and 2 in
        // the second.
        size_t before = 0;
        if (readBefore) {
            const std::string hello = "HELLO";
            ASSERT_EQ(::send(peer, hello.data(), hello.size(), 0), static_cast<ssize_t>(hello.size()));
            read();
            // Waiting here makes sure the first message is consumed, so the farewell cannot be
            // joined to it in one read.
            ASSERT_TRUE(reads->waitForCount(1));
            EXPECT_EQ(reads->values()[0].data, networkBytesOf(hello));
            before = 1;
        }
        const std::string farewell = "FAREWELL";
        ASSERT_EQ(::send(peer, farewell.data(), farewell.size(), 0), static_cast<ssize_t>(farewell.size()));
        // Lingering switched on with a time of zero makes close drop the connection with a reset
        // instead of the usual orderly end.
        const linger resetOnClose{1, 0};
        ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &resetOnClose, sizeof resetOnClose);
        ::close(peer);

        // Two reads, one for the bytes and one for the failure. Both are issued after the peer has
        // closed, so the reset may already be there when they are made.
        for (int i = 0; i < 2; ++i)
            read();
        ASSERT_TRUE(reads->waitForCount(before + 2));
        const auto got = reads->values();
        EXPECT_EQ(got[before].data, networkBytesOf(farewell));
        EXPECT_FALSE(got[before].error) << got[before].error.message();
        // The error comes in a read of its own, not attached to the farewell, so a caller that
        // looks at the error first loses no data.
        EXPECT_TRUE(got[before + 1].data.empty());
        EXPECT_TRUE(got[before + 1].error) << "the reset follows the bytes";
        EXPECT_TRUE(reached(states, ConnectionState::Kind::failed));
        plainListener->cancel();
    }
}

// Checks that cancelling answers what is pending, answers what comes later, and reports itself
// once however often it is called.
TEST_F(LoopbackTls, CancelEndsPendingWorkAndIsSafeToRepeat) {
    listen(pinnedTo(serverIdentity, clientIdentity), 0);
    auto clientStates = std::make_shared<Recorder<ConnectionState>>();
    auto client = dial(pinnedTo(clientIdentity, serverIdentity), clientStates);
    ASSERT_TRUE(reached(clientStates, ConnectionState::Kind::ready));
    auto reads = std::make_shared<Recorder<Received>>();
    // The server sends nothing in this test, so this read can end only through the cancel.
    client->receive(1, 10, [=, this](NetworkBytes d, bool c, std::error_code e) {
        reads->add({std::move(d), c, e});
    });
    client->cancel();
    client->cancel();
    ASSERT_TRUE(reads->waitForCount(1));
    EXPECT_EQ(reads->values()[0].error, std::errc::operation_canceled);
    ASSERT_TRUE(reached(clientStates, ConnectionState::Kind::cancelled));

    auto sent = std::make_shared<Recorder<std::error_code>>();
    // A send after the cancel is not dropped silently: its callback still runs, with the same
    // error the pending read got. A caller that waits for its callback is not left waiting.
    client->send(networkBytesOf("late"), [=, this](std::error_code e) { sent->add(e); });
    ASSERT_TRUE(sent->waitForCount(1));
    EXPECT_EQ(sent->values()[0], std::errc::operation_canceled);
    // Exactly one cancelled report.
    auto states = clientStates->values();
    EXPECT_EQ(
        std::count_if(states.begin(), states.end(),
                      [](const ConnectionState& s) { return s.kind == ConnectionState::Kind::cancelled; }),
        1);

    // Cancelling a connection that never started reports nothing and needs no queue.
    auto idle =
        network->makeConnection(NetworkEndpoint::hostPort("127.0.0.1", 1), NetworkParameters::tcp(nullptr));
    idle->cancel();
    idle->cancel();
    // No state handler was set on this connection, so the state is read from it directly.
    EXPECT_EQ(idle->state().kind, ConnectionState::Kind::cancelled);
}

// With inline delivery a send is written on the sending thread; one the socket cannot take whole goes
// on from the network's thread, and the sends behind it wait. Two threads send tagged 64 KiB pieces to
// a peer that reads only once all of them are handed over, far more than the socket holds: the peer
// reads every piece whole, each thread's in the order sent, and the sends' ends are told on the
// owner's queue, one at a time, in the order the pieces reached the peer.
TEST_F(LoopbackTls, InlineSendsAreWrittenOnTheSendingThreadAndGoOnInOrderWhereTheSocketIsFull) {
    listen(pinnedTo(serverIdentity, clientIdentity), 0);
    auto clientStates = std::make_shared<Recorder<ConnectionState>>();
    auto client = dial(pinnedTo(clientIdentity, serverIdentity), clientStates);
    // Switched on after the connection was started and before the first send.
    client->setInlineDelivery(true);
    ASSERT_TRUE(reached(clientStates, ConnectionState::Kind::ready));
    ASSERT_TRUE(accepted->waitForCount(1));
    auto server = accepted->values()[0];
    // Both ends are ready before anything is sent, so the handshake cannot delay the first send.
    ASSERT_TRUE(reached(serverStates, ConnectionState::Kind::ready));

    // The owner's queue idle, the first send is written and told here.
    clientQueue->sync([] {});
    // Records which thread ran the callback and whether the owner's queue was current there. Both
    // must hold at once: the callback runs on the test's own thread while counting as being on
    // that queue.
    auto first = std::make_shared<Recorder<std::pair<std::thread::id, bool>>>();
    client->send(networkBytesOf("first"), [first, queue = clientQueue](std::error_code) {
        first->add({std::this_thread::get_id(), queue->isCurrent()});
    });
    // Reads the size without waiting, because the point is that the callback has run by the time
    // send returns.
    ASSERT_EQ(first->size(), 1u) << "the send was not told before it returned";
    EXPECT_EQ(first->values()[0].first, std::this_thread::get_id());
    EXPECT_TRUE(first->values()[0].second);

    constexpr size_t pieceBytes = 64 * 1024;
    constexpr uint32_t piecesEach = 64;
    // A piece: its thread (0 or 1), its number, then filler derived from both.
    auto piece = [](uint8_t thread, uint32_t number) {
        NetworkBytes bytes(pieceBytes);
        bytes[0] = thread;
        std::memcpy(&bytes[1], &number, sizeof number);
        for (size_t i = 5; i < bytes.size(); ++i)
            bytes[i] = static_cast<uint8_t>(i * 31 + number * 7 + thread);
        return bytes;
    };
    auto told = std::make_shared<Recorder<std::pair<uint8_t, uint32_t>>>();
    auto errors = std::make_shared<std::atomic<int>>(0);
    auto offQueue = std::make_shared<std::atomic<bool>>(false);
    // Counts the callbacks that are running at this moment. fetch_add returns the value from
    // before, so anything but 0 means another callback had not finished yet.
    auto busy = std::make_shared<std::atomic<int>>(0);
    auto overlapped = std::make_shared<std::atomic<bool>>(false);
    std::vector<std::thread> senders;
    // `thread` is copied into each sender because the loop goes on changing it. The rest is
    // captured by reference, which holds because both threads are joined before those locals go
    // away.
    for (uint8_t thread = 0; thread < 2; ++thread)
        senders.emplace_back([&, thread] {
            for (uint32_t number = 0; number < piecesEach; ++number)
                client->send(piece(thread, number), [=, queue = clientQueue](std::error_code e) {
                    if (busy->fetch_add(1) != 0)
                        overlapped->store(true);
                    if (!queue->isCurrent())
                        offQueue->store(true);
                    if (e)
                        errors->fetch_add(1);
                    // Recorded while `busy` is still raised, so if no two callbacks overlap, the
                    // order of this list is the order in which they ran.
                    told->add({thread, number});
                    busy->fetch_sub(1);
                });
        });
    // Joined before the first receive is issued, so the peer starts reading only when all 128
    // pieces have been handed over.
    for (auto& sender : senders)
        sender.join();

    // "first", then every piece.
    const size_t total = 5 + 2 * piecesEach * pieceBytes;
    auto stream = std::make_shared<Recorder<NetworkBytes>>();
    auto received = std::make_shared<std::atomic<size_t>>(0);
    std::function<void()> readMore;
    // Issues one receive at a time, and its callback issues the next, so the chunks are recorded
    // in stream order. An error or an empty read ends the chain.
    readMore = [&] {
        server->receive(1, 1 << 20, [&, stream, received](NetworkBytes d, bool, std::error_code e) {
            if (e || d.empty())
                return;
            // The count goes up before the chunk is recorded. Recording is what wakes the waiting
            // test thread, whose condition reads the count; the other way round, the last wake-up
            // could see the old total, with no later one to follow.
            received->fetch_add(d.size());
            stream->add(std::move(d));
            if (received->load() < total)
                readMore();
        });
    };
    readMore();
    ASSERT_TRUE(stream->waitFor([&](const auto&) { return received->load() >= total; }, 20s));
    ASSERT_TRUE(told->waitForCount(2 * piecesEach, 10s));

    NetworkBytes all;
    for (const auto& chunk : stream->values())
        all.insert(all.end(), chunk.begin(), chunk.end());
    ASSERT_EQ(all.size(), total);
    EXPECT_EQ(NetworkBytes(all.begin(), all.begin() + 5), networkBytesOf("first"));
    std::vector<std::pair<uint8_t, uint32_t>> arrived;
    // The number expected next from each thread. The threads may mix with each other in any way,
    // but each one's own pieces have to count up from 0.
    uint32_t next[2] = {0, 0};
    // Steps from one piece to the next at offsets 5, 65,541 and so on. This finds the headers only
    // if pieces are not mixed into one another; a torn piece fails one of the checks below.
    for (size_t at = 5; at < all.size(); at += pieceBytes) {
        const uint8_t thread = all[at];
        // Must come before `next[thread]`, which has two entries.
        ASSERT_LT(thread, 2);
        uint32_t number = 0;
        std::memcpy(&number, &all[at + 1], sizeof number);
        ASSERT_EQ(number, next[thread]) << "thread " << int(thread) << "'s pieces out of order";
        ++next[thread];
        // Builds the expected piece again from its header and compares the whole of it, so foreign
        // bytes inside the filler are found too.
        ASSERT_TRUE(std::equal(all.begin() + static_cast<ptrdiff_t>(at),
                               all.begin() + static_cast<ptrdiff_t>(at + pieceBytes), piece(thread, number).begin()))
            << "piece " << number << " of thread " << int(thread) << " is not whole";
        arrived.emplace_back(thread, number);
    }
    // `arrived` is the order on the wire and `told` the order of the callbacks; across both
    // threads they have to be the same list.
    EXPECT_EQ(told->values(), arrived) << "the sends' ends were told in another order than they were written";
    EXPECT_EQ(errors->load(), 0);
    EXPECT_FALSE(offQueue->load()) << "a send's end was told outside the owner's queue";
    EXPECT_FALSE(overlapped->load()) << "a send's end was told beside another";
    server->cancel();
    client->cancel();
}

// A send written on its own thread into a connection the peer reset: its end carries the error, the
// connection fails, and a send after that is told the failure too.
TEST_F(LoopbackTls, AnInlineSendThatFailsIsToldWithTheErrorAndEndsTheConnection) {
    const auto bound = ferrovel::testsupport::bindLoopbackSocket(SOCK_STREAM);
    const int listening = bound.descriptor;
    ASSERT_GE(listening, 0);
    // A raw listening socket, so that the test owns the accepted end and can reset it.
    ASSERT_EQ(::listen(listening, 1), 0);

    auto states = std::make_shared<Recorder<ConnectionState>>();
    auto client = network->makeConnection(NetworkEndpoint::hostPort("127.0.0.1", bound.port),
                                          NetworkParameters::tcp(nullptr));
    client->setStateUpdateHandler([states](const ConnectionState& s) { states->add(s); });
    client->setInlineDelivery(true);
    client->start(clientQueue);
    dialed.push_back(client);
    ASSERT_TRUE(reached(states, ConnectionState::Kind::ready));
    // The client can be ready before this accept: the kernel completes the TCP connection from the
    // backlog, and without TLS no further handshake is needed.
    const int peer = ::accept(listening, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    const linger resetOnClose{1, 0};
    ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &resetOnClose, sizeof resetOnClose);
    ::close(peer);
    ::close(listening);

    // The reset reaches this side at once on loopback; the first sends may still be taken before it.
    auto sent = std::make_shared<Recorder<std::error_code>>();
    // Each send is answered before the next is made, so the last entry belongs to this try. The
    // loop ends at the first error, and after 100 tries at the latest.
    for (size_t tries = 0; tries < 100; ++tries) {
        client->send(networkBytesOf("ping"), [sent](std::error_code e) { sent->add(e); });
        ASSERT_TRUE(sent->waitForCount(tries + 1));
        if (sent->values().back())
            break;
    }
    ASSERT_TRUE(sent->values().back()) << "no send heard of the reset";
    EXPECT_TRUE(reached(states, ConnectionState::Kind::failed));
    // Taken before the late send, so that the wait below cannot be satisfied by an earlier answer.
    const size_t before = sent->size();
    client->send(networkBytesOf("late"), [sent](std::error_code e) { sent->add(e); });
    ASSERT_TRUE(sent->waitForCount(before + 1));
    EXPECT_TRUE(sent->values().back()) << "a send after the failure was told it went out";
}

// The client never learns a port: it dials the endpoint that the browser reported, and the
// connection has to resolve that by itself.
TEST_F(LoopbackTls, AServiceEndpointIsResolvedThroughTheDirectory) {
    listen(pinnedTo(serverIdentity, clientIdentity), 0);
    // The type has to match the one browsed for below. The name, type and domain together make up
    // the endpoint that the browser is expected to report.
    listener->setService(DnsSdService{"abc123", "_ferrovel._tcp", "local.", {{"v", "3"}}});
    auto browser = directory->makeBrowser("_ferrovel._tcp", "");
    auto results = std::make_shared<Recorder<std::vector<DnsSdBrowseResult>>>();
    browser->setResultsHandler([=, this](const std::vector<DnsSdBrowseResult>& r) { results->add(r); });
    browser->start(clientQueue);
    ASSERT_TRUE(results->waitForCount(1));
    // at(0) throws on an empty result list, so an update that found nothing fails the test instead
    // of reading past the end.
    auto endpoint = results->values().back().at(0).endpoint;
    EXPECT_EQ(endpoint, NetworkEndpoint::service("abc123", "_ferrovel._tcp", "local."));

    auto clientStates = std::make_shared<Recorder<ConnectionState>>();
    auto client =
        network->makeConnection(endpoint, NetworkParameters::tcp(pinnedTo(clientIdentity, serverIdentity)));
    client->setStateUpdateHandler([=, this](const ConnectionState& s) { clientStates->add(s); });
    client->start(clientQueue);
    ASSERT_TRUE(reached(clientStates, ConnectionState::Kind::ready));
    client->cancel();
    browser->cancel();
}

// A Mac that restarts is back on the port its peer keeps dialing, or under the name the peer keeps
// resolving: the dial that found nobody there gets through by itself once the listener is up, well
// inside the 8 s a session gives a dial, and what was sent while it waited arrives.
TEST_F(LoopbackTls, AWaitingDialGetsThroughOnceThePeerListensAgain) {
    constexpr auto sessionDialLimit = 8000ms;
    // One row per way of finding nobody, with the error that the waiting state has to carry in
    // that case.
    struct Case {
        const char* what;
        bool byName;
        std::errc waitingFor;
    };
    const Case cases[] = {
        {"same port, refused meanwhile", false, std::errc::connection_refused},
        {"same service name, unresolved meanwhile", true, std::errc::host_unreachable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The dial comes before the listener here, so the port number has to be known while nobody
        // listens on it. The case by name uses it neither to dial nor to listen.
        nettest::RefusingPort refusing;
        ASSERT_NE(refusing.port(), 0);
        const DnsSdService service{
            std::string("restarting-") + (c.byName ? "name" : "port"), "_ferrovel._tcp", "local.", {}};
        const auto endpoint = c.byName ? NetworkEndpoint::service(service.name, service.type, service.domain)
                                       : NetworkEndpoint::hostPort("127.0.0.1", refusing.port());
        auto states = std::make_shared<Recorder<ConnectionState>>();
        auto client = network->makeConnection(
            endpoint, NetworkParameters::tcp(pinnedTo(clientIdentity, serverIdentity)));
        client->setStateUpdateHandler([states](const ConnectionState& s) { states->add(s); });
        client->start(clientQueue);
        dialed.push_back(client);
        client->send(networkBytesOf("hello"), nullptr);
        ASSERT_TRUE(reached(states, ConnectionState::Kind::waiting));
        EXPECT_EQ(states->values().back().error, c.waitingFor);

        // Counted before listen(), because the waiting dial may get through as soon as the
        // listener is up. `accepted` also holds the connections of earlier rounds.
        const size_t acceptedBefore = accepted->size();
        // Given up first, so that the listener can bind the same port.
        refusing.release();
        listen(pinnedTo(serverIdentity, clientIdentity), c.byName ? 0 : refusing.port());
        if (c.byName)
            listener->setService(service);
        const auto listening = std::chrono::steady_clock::now();
        // Asks for `ready` as the latest report, within the limit, and not merely somewhere in the
        // history.
        ASSERT_TRUE(states->waitFor(
            [](const std::vector<ConnectionState>& all) {
                return !all.empty() && all.back().kind == ConnectionState::Kind::ready;
            },
            sessionDialLimit));
        const auto linkedAfter = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - listening);
        // Puts the measured time into the test report without judging it; the limit above does
        // that. The two cases use different keys so that the second does not overwrite the first.
        RecordProperty(c.byName ? "readyAfterListeningByNameMs" : "readyAfterListeningByPortMs",
                       static_cast<int>(linkedAfter.count()));

        // One wait, then straight on: the retries that found nobody say nothing new.
        std::vector<std::string> heard;
        for (const auto& s : states->values())
            heard.push_back(s.description());
        const auto waited = ConnectionState::waiting(std::make_error_code(c.waitingFor)).description();
        EXPECT_EQ(heard, (std::vector<std::string>{"preparing", waited, "preparing", "ready"}));
        ASSERT_TRUE(accepted->waitForCount(acceptedBefore + 1));
        auto reads = std::make_shared<Recorder<Received>>();
        // The last accepted connection is this round's, since the count has just grown past the
        // earlier ones.
        accepted->values().back()->receive(5, 5, [reads](NetworkBytes d, bool complete, std::error_code e) {
            reads->add({std::move(d), complete, e});
        });
        ASSERT_TRUE(reads->waitForCount(1));
        EXPECT_EQ(reads->values()[0].data, networkBytesOf("hello"));
        // Cancelled here because the next round's listen() replaces the fixture's listener.
        listener->cancel();
        client->cancel();
    }
}

// A refused dial is not a failure: the connection stays in `waiting` and carries the reason.
// `refusing` lives to the end of the test, so the port goes on refusing.
TEST(NetworkConnection, ARefusedPeerLeavesTheConnectionWaiting) {
    LiveDispatchQueueFactory queues{1};
    auto network = LiveNetwork::make({std::make_shared<InProcessServiceDirectory>(), nullptr, 1});
    nettest::RefusingPort refusing;
    ASSERT_NE(refusing.port(), 0);
    uint16_t port = refusing.port();
    auto states = std::make_shared<Recorder<ConnectionState>>();
    auto connection = network->makeConnection(NetworkEndpoint::hostPort("127.0.0.1", port),
                                              NetworkParameters::tcp(nullptr));
    connection->setStateUpdateHandler([=](const ConnectionState& s) { states->add(s); });
    connection->start(queues.makeQueue("dial"));
    ASSERT_TRUE(states->waitFor([](const std::vector<ConnectionState>& all) {
        return !all.empty() && all.back().kind == ConnectionState::Kind::waiting;
    }));
    EXPECT_EQ(states->values().back().error, std::errc::connection_refused);
    // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
    // wording of the error open.
    EXPECT_EQ(states->values().back().description().rfind("waiting(", 0), 0u);
    connection->cancel();
}

TEST(NetworkListener, BindsAnyPortOrRefusesATakenOne) {
    auto network = LiveNetwork::make({std::make_shared<InProcessServiceDirectory>(), nullptr, 1});
    auto first = network->makeListener(NetworkParameters::tcp(nullptr), 0);
    // The port is known before start, which shows that the listener binds when it is made.
    ASSERT_TRUE(first->port());
    EXPECT_NE(*first->port(), 0);
    // For the same reason a taken port is refused by makeListener itself, with an exception, and
    // not later through a state.
    EXPECT_THROW(network->makeListener(NetworkParameters::tcp(nullptr), *first->port()), NetworkError);
    first->cancel();
    first->cancel();
}

// Applies the options to an unconnected socket and reads them back from the kernel, so no peer is
// needed.
TEST(NetworkSocketOptions, ServiceClassesAndKeepAliveReachTheSocket) {
    // The type-of-service byte carries its class in the upper six bits, hence the shift by 2: 46
    // << 2 is 184, 18 << 2 is 72 and 8 << 2 is 32.
    struct Case {
        ServiceClass serviceClass;
        int tos;
        int priority;
    };
    const Case cases[] = {
        {ServiceClass::interactiveVoice, 46 << 2, 6},
        {ServiceClass::responsiveData, 18 << 2, 4},
        {ServiceClass::background, 8 << 2, 1},
        {ServiceClass::bestEffort, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.serviceClass));
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        NetworkParameters parameters = NetworkParameters::tcp(nullptr);
        parameters.serviceClass = c.serviceClass;
        parameters.userTimeoutMs = 4000;
        // The result tests as false when the options were applied.
        EXPECT_FALSE(detail::applySocketOptions(fd, AF_INET, parameters, true));
        auto get = [fd](int level, int name) {
            // Stays -1 if getsockopt fails. No value expected below is -1, so a failed read cannot
            // pass for a match.
            int value = -1;
            socklen_t size = sizeof value;
            ::getsockopt(fd, level, name, &value, &size);
            return value;
        };
        EXPECT_EQ(get(IPPROTO_TCP, TCP_NODELAY), 1);
        EXPECT_EQ(get(SOL_SOCKET, SO_KEEPALIVE), 1);
        // Probing starts after 2 s of silence and repeats every 2 s, with 3 unanswered probes
        // allowed. These are seconds, while the user timeout below is in milliseconds.
        EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPIDLE), 2);
        EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPINTVL), 2);
        EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPCNT), 3);
        EXPECT_EQ(get(IPPROTO_TCP, TCP_USER_TIMEOUT), 4000);
        EXPECT_EQ(get(IPPROTO_IP, IP_TOS), c.tos);
        EXPECT_EQ(get(SOL_SOCKET, SO_PRIORITY), c.priority);
        ::close(fd);
    }
}

}  // namespace
