#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <thread>

#include "FerrovelSecurityTransport/Identity/IdentityFactory.h"
#include "FerrovelSecurityTransport/Trust/PinVerification.h"
#include "TestSupport.h"
#include "platform/Network/Network.h"
#include "testsupport/PinnedTls.h"

namespace ferrovel {
namespace {

using namespace std::chrono_literals;

// Metadata with fixed key bytes, to exercise the fingerprint rule without a network.
struct FixedMetadata final : TLSPeerPublicKeyMetadata {
    // No value stands for a peer whose key is not available, which differs from a value that is
    // present but empty.
    std::optional<Bytes> bytes;
    std::optional<Bytes> copyPeerPublicKeyBytes() const override { return bytes; }
};

TEST(PeerConnectionFingerprint, OnlyUncompressedP256PointsHaveOne) {
    auto key = platform::P256PrivateKey::generate();
    Bytes point = key.publicKey().rawPoint();
    auto metadata = std::make_shared<FixedMetadata>();
    // The provider is made once and called after later changes to the metadata, so it has to read
    // the key bytes at call time and not keep a copy from here.
    auto provider = SecureInboundTLSAdmission::fingerprintProvider(metadata);
    EXPECT_EQ(provider(), std::nullopt);
    metadata->bytes = point;
    EXPECT_EQ(provider(), TLSFingerprint::ofSPKI(SPKI::der(point)));
    // A compressed P-256 point is 33 bytes, a 0x02 or 0x03 prefix and the 32-byte X, while the
    // uncompressed form is 65 bytes, 0x04 then X and Y.
    Bytes compressed(point.begin(), point.begin() + 33);
    compressed[0] = 0x02;
    // An uncompressed P-384 point takes 1 + 48 + 48 = 97 bytes, so this one has the right prefix
    // and the wrong length; the next value has the right length and the wrong prefix.
    Bytes p384(97, 0x04);
    Bytes notUncompressed = point;
    notUncompressed[0] = 0x05;
    for (const Bytes& other : {compressed, p384, notUncompressed, Bytes{}}) {
        metadata->bytes = other;
        EXPECT_EQ(provider(), std::nullopt);
        // The verify path hashes whatever it is given.
        EXPECT_EQ(PinVerification::spkiFingerprint(other), TLSFingerprint::ofSPKI(SPKI::der(other)));
    }
}

// Two ends of TLS over loopback through the live network: a listener with the options a test serves
// with, and dials toward it.
struct Loopback : ::testing::Test {
    // Handed to the options under test, so a test can look up the verify queues they made; the
    // connections themselves run on the live queue below.
    testing::RecordingQueueFactory queues;
    platform::LiveDispatchQueueFactory live;
    testing::TempDir dir;
    std::shared_ptr<platform::LiveNetwork> network =
        platform::LiveNetwork::make({std::make_shared<platform::InProcessServiceDirectory>(), nullptr, 1});
    std::shared_ptr<platform::DispatchQueue> queue = live.makeQueue("loopback");
    std::shared_ptr<platform::Listener> listener;
    // The options the current listener was made with, compared by pointer: equal settings in
    // another object still lead to a new listener.
    std::shared_ptr<platform::TlsOptions> served;
    struct Accepted {
        std::mutex mutex;
        std::condition_variable cv;
        std::deque<std::shared_ptr<platform::Connection>> connections;
    };
    // Held by shared pointer because the listener's handler and the serving task each keep a copy,
    // so neither depends on the fixture's own lifetime.
    std::shared_ptr<Accepted> accepted = std::make_shared<Accepted>();

    ~Loopback() override {
        if (listener)
            listener->cancel();
    }
    // Valid only after serveOnce, which creates the listener.
    uint16_t port() const { return *listener->port(); }

    // Waits, bounded, until a started connection is ready; the error that stopped it otherwise.
    static std::error_code settle(const std::shared_ptr<platform::Connection>& connection) {
        using Kind = platform::ConnectionState::Kind;
        for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
            auto state = connection->state();
            if (state.kind == Kind::ready)
                return {};
            // A waiting connection counts as stopped, so a refused dial does not use up the whole
            // limit. A state without an error still gives a nonzero code, because callers read an
            // empty code as ready.
            if (state.kind == Kind::failed || state.kind == Kind::waiting || state.kind == Kind::cancelled)
                return state.error ? state.error : std::make_error_code(std::errc::connection_aborted);
            std::this_thread::yield();
        }
        return std::make_error_code(std::errc::timed_out);
    }

    // Serves the next connection with `options` and runs its server handshake.
    std::future<std::pair<std::error_code, std::shared_ptr<platform::Connection>>> serveOnce(
        std::shared_ptr<platform::TlsOptions> options) {
        // Serving the same options object again keeps the listener and its port; other options
        // cancel it and start a new one.
        if (!listener || served != options) {
            if (listener)
                listener->cancel();
            auto parameters = platform::NetworkParameters::tcp(options);
            parameters.localHost = "127.0.0.1";
            // Port 0 asks for a free port, which port() reads back, so parallel test runs do not
            // collide.
            listener = network->makeListener(parameters, 0);
            listener->setNewConnectionHandler([accepted = accepted](std::shared_ptr<platform::Connection> c) {
                {
                    std::lock_guard lock(accepted->mutex);
                    accepted->connections.push_back(std::move(c));
                }
                accepted->cv.notify_all();
            });
            listener->start(queue);
            served = options;
        }
        // Runs on its own thread so the test can go on to dial while this waits. A future from
        // std::async also blocks in its destructor until the task is done.
        return std::async(std::launch::async, [accepted = accepted, queue = queue]()
                                                  -> std::pair<std::error_code, std::shared_ptr<platform::Connection>> {
            std::shared_ptr<platform::Connection> connection;
            {
                std::unique_lock lock(accepted->mutex);
                // On a timeout the connection is null, so callers look at the error before they
                // use it.
                if (!accepted->cv.wait_for(lock, 10s, [&] { return !accepted->connections.empty(); }))
                    return {std::make_error_code(std::errc::timed_out), nullptr};
                connection = accepted->connections.front();
                accepted->connections.pop_front();
            }
            // The accepted connection is started here and not in the listener's handler, so the
            // server handshake begins only once a serving task has taken it.
            connection->start(queue);
            return {settle(connection), connection};
        });
    }

    // When `before` is given, it receives the peer fingerprint as read between creating the
    // connection and starting it, when no handshake can have run.
    std::pair<std::error_code, std::shared_ptr<platform::Connection>> dial(std::shared_ptr<platform::TlsOptions> options,
                                                                          std::optional<TLSFingerprint>* before = nullptr) {
        auto connection = network->makeConnection(platform::NetworkEndpoint::hostPort("127.0.0.1", port()),
                                                  platform::NetworkParameters::tcp(std::move(options)));
        if (before)
            *before = SecureInboundTLSAdmission::fingerprintProvider(connection)();
        connection->start(queue);
        return {settle(connection), connection};
    }

    template <typename F>
    static auto await(F& future) {
        // The 10 s check only records a failure; get() still blocks until the task ends, which its
        // own two limits of 10 s each bound.
        EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
        return future.get();
    }

    // PEM certificate and key made by OpenSSL itself.
    std::pair<std::string, std::string> opensslCertificate(const std::string& name, const std::vector<std::string>& keyArgs) {
        // The name becomes both the file names and the certificate's subject, so two certificates
        // in one test need different names. The key is written unencrypted, so s_client can load
        // it without a passphrase.
        auto cert = (dir.path / (name + ".pem")).string(), key = (dir.path / (name + ".key")).string();
        std::vector<std::string> args = {"openssl", "req", "-x509", "-nodes", "-subj", "/CN=" + name, "-days", "1",
                                         "-keyout", key, "-out", cert};
        args.insert(args.end(), keyArgs.begin(), keyArgs.end());
        auto result = platform::runProcess(args);
        EXPECT_EQ(result.exitCode, 0) << result.standardError;
        return {cert, key};
    }
    // Returns once openssl has exited, so the server side must already be waiting. The exit code
    // is left to the caller, as several tests expect a refusal.
    platform::ProcessResult sClient(const std::vector<std::string>& extra) {
        std::vector<std::string> args = {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port())};
        args.insert(args.end(), extra.begin(), extra.end());
        return platform::runProcess(args);
    }
};

TEST_F(Loopback, PinnedPeersCompleteMutualTLS13AndReadEachOthersFingerprint) {
    auto server = testsupport::makeTestIdentity("server"), client = testsupport::makeTestIdentity("client");
    auto serverFP = server.fingerprint, clientFP = client.fingerprint;
    // Atomic because the predicates run on the verify queues while the test thread reads the
    // count.
    std::atomic<int> verifiesOnQueue{0};
    // Builds a predicate that accepts one fingerprint and counts a call only when it runs on a
    // recorded queue with the verify label. A call from another thread would leave the total
    // short.
    auto expect = [&](TLSFingerprint expected) {
        return [&, expected](const TLSFingerprint& presented) {
            for (auto& q : queues.queues())
                if (q->isCurrent() && q->label() == "app.ferrovel.tls.verify") ++verifiesOnQueue;
            return presented == expected;
        };
    };
    auto serverOptions = PinVerification::makeTLSOptions(server.self.identity, expect(clientFP), queues);
    auto clientOptions = PinVerification::makeTLSOptions(client.self.identity, expect(serverFP), queues);
    EXPECT_EQ(queues.labels(), (std::vector<std::string>{"app.ferrovel.tls.verify", "app.ferrovel.tls.verify"}));

    auto accepted = serveOnce(serverOptions);
    // Starts with a real fingerprint so that the later nullopt can only come from dial having
    // overwritten it.
    std::optional<TLSFingerprint> beforeHandshake = serverFP;
    auto [clientError, clientConnection] = dial(clientOptions, &beforeHandshake);
    auto [serverError, serverConnection] = await(accepted);
    ASSERT_FALSE(clientError) << clientError.message();
    ASSERT_FALSE(serverError) << serverError.message();
    EXPECT_EQ(beforeHandshake, std::nullopt);
    // One verification per side: the server checks the client's key and the client checks the
    // server's.
    EXPECT_EQ(verifiesOnQueue.load(), 2);
    EXPECT_EQ(SecureInboundTLSAdmission::fingerprintProvider(serverConnection)(), clientFP);
    EXPECT_EQ(SecureInboundTLSAdmission::fingerprintProvider(clientConnection)(), serverFP);
    // The second cancel checks that repeating it does no harm.
    clientConnection->cancel();
    clientConnection->cancel();
    // The version these options speak, as a client that offers every version sees it.
    auto [probeCert, probeKey] = opensslCertificate("probe", {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"});
    // The probe's key is not the pinned one, so the server refuses it and its result is ignored.
    // In TLS 1.3 the version is settled before the client's certificate is judged, so the output
    // still names it.
    auto probed = serveOnce(serverOptions);
    auto offered = sClient({"-cert", probeCert, "-key", probeKey});
    await(probed);
    EXPECT_NE(offered.standardOutput.find("TLSv1.3"), std::string::npos) << offered.standardOutput;
}

TEST_F(Loopback, AClientPinningAnotherKeyRefusesTheServer) {
    auto server = testsupport::makeTestIdentity("server"), client = testsupport::makeTestIdentity("client");
    // The pairing options would admit this client, which leaves the client's own predicate as the
    // reason for the failure.
    auto serverOptions = SecureInboundTLSAdmission::makePairingTLSOptions(server.self.identity, queues);
    auto clientOptions = PinVerification::makeTLSOptions(
        client.self.identity, [](const TLSFingerprint&) { return false; }, queues);
    auto accepted = serveOnce(serverOptions);
    auto [clientError, connection] = dial(clientOptions);
    EXPECT_TRUE(clientError);
    EXPECT_NE(connection->state().kind, platform::ConnectionState::Kind::ready);
    // A refused server must not leave a readable key behind, even though it presented a
    // certificate.
    EXPECT_EQ(connection->peerPublicKeyBytes(), std::nullopt);
    connection->cancel();
    await(accepted);
}

TEST_F(Loopback, ThePinnedServerRefusesOtherCertificatesAndTLS12) {
    auto server = testsupport::makeTestIdentity("server");
    auto pinnedFP = testsupport::makeTestIdentity("pinned").fingerprint;
    std::atomic<int> asked{0};
    auto options = PinVerification::makeTLSOptions(
        server.self.identity, [&](const TLSFingerprint& f) { ++asked; return f == pinnedFP; }, queues);
    auto [cert, key] = opensslCertificate("other", {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"});

    auto accepted = serveOnce(options);
    // The server's result is what counts here: a TLS 1.3 client can finish its side of the
    // handshake before the server has judged its certificate.
    sClient({"-tls1_3", "-cert", cert, "-key", key});
    EXPECT_TRUE(await(accepted).first) << "a certificate that is not pinned must be refused";
    // The predicate was consulted once and said no, so the refusal comes from the pin and not from
    // an earlier failure.
    EXPECT_EQ(asked.load(), 1);

    accepted = serveOnce(options);
    auto tls12 = sClient({"-tls1_2", "-cert", cert, "-key", key});
    EXPECT_TRUE(await(accepted).first) << "TLS 1.2 must be refused";
    EXPECT_NE(tls12.exitCode, 0) << tls12.standardOutput << tls12.standardError;
    EXPECT_EQ(asked.load(), 1) << "a TLS 1.2 client never reaches verification";
}

TEST_F(Loopback, PairingAdmissionNeedsACertificateButAcceptsAnyKind) {
    auto server = testsupport::makeTestIdentity("server");
    auto options = SecureInboundTLSAdmission::makePairingTLSOptions(server.self.identity, queues);

    auto accepted = serveOnce(options);
    // Without -cert the client answers the server's certificate request with an empty list.
    sClient({"-tls1_3"});
    EXPECT_TRUE(await(accepted).first) << "a client without a certificate must be refused";

    auto [cert, key] = opensslCertificate("rsa", {"-newkey", "rsa:2048"});
    accepted = serveOnce(options);
    sClient({"-tls1_3", "-cert", cert, "-key", key});
    auto [error, connection] = await(accepted);
    ASSERT_FALSE(error) << error.message();
    auto keyBytes = connection->peerPublicKeyBytes();
    ASSERT_TRUE(keyBytes);
    // 65 is the size of an uncompressed P-256 point; the modulus of a 2048-bit RSA key alone takes
    // 256 bytes. The peer is admitted, yet it has no fingerprint to pin.
    EXPECT_NE(keyBytes->size(), 65u);
    EXPECT_EQ(SecureInboundTLSAdmission::fingerprintProvider(connection)(), std::nullopt);
}

TEST(PinVerification, RefusesToBuildOptionsWithoutAnIdentity) {
    testing::RecordingQueueFactory queues;
    // The predicate accepts everything, so the throw can only come from the missing identity, and
    // it comes while building the options, before a connection exists.
    EXPECT_THROW(PinVerification::makeTLSOptions(std::nullopt, [](const TLSFingerprint&) { return true; }, queues),
                 platform::TlsError);
    EXPECT_THROW(SecureInboundTLSAdmission::makePairingTLSOptions(std::nullopt, queues), platform::TlsError);
    // A certificate that does not carry the key is no identity either.
    auto a = testsupport::makeTestIdentity("a").self, b = testsupport::makeTestIdentity("b").self;
    // Both halves are valid by themselves, but the certificate holds the public key of b while the
    // private key is that of a.
    platform::TlsLocalIdentity mixed{a.identity.privateKey, b.identity.certificate};
    EXPECT_THROW(PinVerification::makeTLSOptions(mixed, [](const TLSFingerprint&) { return true; }, queues),
                 platform::TlsError);
}

}  // namespace
}  // namespace ferrovel
