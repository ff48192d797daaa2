#pragma once
// The raw TLS 1.3 baseline of the bulk benchmarks: a file streamed over one pinned loopback connection
// in record-sized pieces with `window` sends outstanding, with no records and no hashing, counted on
// arrival. Each benchmark that measures a bulk path runs it in the same program as its baseline.
// Its own floor, runPlainOpenSslStream: the same file's bytes through OpenSSL alone, one blocking
// socket pair on 127.0.0.1 and two threads (the writer reads the file in the same pieces and writes
// them as 16 KiB records, the reader only counts), TLS 1.3 with the suite our layer negotiated.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FerrovelCore/Wire/SessionPurpose.h"
#include "FerrovelNet/Channels/LengthPrefixCodec.h"
#include "FerrovelNet/tests/PinnedLoopback.h"
#include "testsupport/PinnedTls.h"

namespace ferrovel::bench {

// The receiving end: counts what arrives and wakes the benchmark at each target.
struct RawCounter {
    std::mutex mutex;
    std::condition_variable changed;
    uint64_t received = 0;
    bool broken = false;

    void read(const std::shared_ptr<platform::Connection>& connection) {
        connection->receive(1, 1 << 20,
                            [this, connection](platform::NetworkBytes data, bool complete, std::error_code error) {
                                {
                                    std::lock_guard lock(mutex);
                                    received += data.size();
                                    broken = broken || complete || static_cast<bool>(error);
                                }
                                changed.notify_all();
                                if (!complete && !error)
                                    read(connection);
                            });
    }
};

// The sending end: copies the mapped file into sends of `pieceBytes` and keeps `window` of them
// outstanding, all on the connection's queue. Each byte is copied once into its send, as the floor
// reads each once into its buffer (a send made zero-filled and then read into would pay twice).
struct RawPump : std::enable_shared_from_this<RawPump> {
    std::shared_ptr<platform::Connection> connection;
    const uint8_t* mapped = nullptr;
    uint64_t size = 0;
    size_t pieceBytes = 262'144;
    int64_t window = 8;
    uint64_t handed = 0;
    int64_t outstanding = 0;

    void pump() {
        while (outstanding < window && handed < size) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(pieceBytes, size - handed));
            platform::NetworkBytes piece(mapped + handed, mapped + handed + n);
            handed += n;
            outstanding += 1;
            connection->send(std::move(piece), [self = shared_from_this()](std::error_code) {
                self->outstanding -= 1;
                self->pump();
            });
        }
    }
};

// The suite our layer negotiated in the last raw stream run; the floor takes the same one.
inline std::string& negotiatedRawSuite() {
    static std::string suite;
    return suite;
}

// Streams `size` bytes of `payload` once per iteration and labels the run with the negotiated suite.
// The network runs on `ioThreads` threads: with two, the sending and the receiving end each have
// one, as on two Macs (and as the floor's two threads).
inline void runRawTlsStream(benchmark::State& state, const std::filesystem::path& payload, uint64_t size,
                            size_t pieceBytes, int64_t window, int queueThreads, int ioThreads) {
    using namespace std::chrono_literals;
    nettest::PinnedLoopback loopback(queueThreads, ioThreads);
    RawCounter counter;
    const uint16_t port = loopback.listen(
        [&](const SessionPurposeHeader&, std::shared_ptr<platform::Connection> connection,
            std::shared_ptr<platform::DispatchQueue>) { counter.read(connection); });
    auto connection = loopback.dial(port);
    auto queue = loopback.queues().makeQueue("app.ferrovel.bench.raw");
    connection->start(queue);
    const SessionPurposeHeader header{SessionPurpose::bulk, 1};
    const auto framed = LengthPrefixCodec::frame(header.encode());
    connection->send(platform::NetworkBytes(framed.begin(), framed.end()), nullptr);
    const int fd = ::open(payload.c_str(), O_RDONLY | O_CLOEXEC);
    void* mapping = fd < 0 ? MAP_FAILED : ::mmap(nullptr, size, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0);
    if (mapping == MAP_FAILED)
        std::abort();
    uint64_t target = 0;
    for (auto _ : state) {
        target += size;
        auto pump = std::make_shared<RawPump>();
        pump->connection = connection;
        pump->mapped = static_cast<const uint8_t*>(mapping);
        pump->size = size;
        pump->pieceBytes = pieceBytes;
        pump->window = window;
        queue->async([pump] { pump->pump(); });
        std::unique_lock lock(counter.mutex);
        if (!counter.changed.wait_for(lock, 300s,
                                      [&] { return counter.received >= target || counter.broken; }) ||
            counter.received < target) {
            state.SkipWithError("the raw stream did not arrive");
            break;
        }
    }
    queue->sync([] {});
    // Labels the run with the suite the bulk paths use too (they ride the same options).
    if (auto suite = connection->negotiatedCipherSuite()) {
        state.SetLabel(*suite);
        negotiatedRawSuite() = *suite;
    }
    else
        state.SkipWithError("the connection did not report its cipher suite");
    connection->cancel();
    loopback.shutDown();
    ::munmap(mapping, size);
    ::close(fd);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// Streams `size` bytes of `payload` once per iteration through OpenSSL alone: this thread writes,
// another reads. The suite is the one our layer negotiated (TLS_AES_256_GCM_SHA384 when no raw run
// came first).
inline void runPlainOpenSslStream(benchmark::State& state, const std::filesystem::path& payload, uint64_t size,
                                  size_t pieceBytes) {
    using namespace std::chrono_literals;
    const std::string suite =
        negotiatedRawSuite().empty() ? std::string("TLS_AES_256_GCM_SHA384") : negotiatedRawSuite();
    const auto identity = testsupport::makeTestIdentity("floor");
    SSL_CTX* serverContext = SSL_CTX_new(TLS_server_method());
    SSL_CTX* clientContext = SSL_CTX_new(TLS_client_method());
    for (SSL_CTX* context : {serverContext, clientContext}) {
        SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION);
        SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION);
        SSL_CTX_set_ciphersuites(context, suite.c_str());
    }
    const auto& der = identity.self.identity.certificate.der();
    if (SSL_CTX_use_certificate_ASN1(serverContext, static_cast<int>(der.size()), der.data()) != 1 ||
        SSL_CTX_use_PrivateKey(serverContext, identity.self.identity.privateKey.evpKey()) != 1) {
        state.SkipWithError("OpenSSL refused the identity");
        return;
    }
    // A listening socket on an ephemeral loopback port, one connection to it.
    const int listening = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listening, 1) != 0 || ::getsockname(listening, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        std::abort();
    const int dialed = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(dialed, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        std::abort();
    const int accepted = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listening);
    SSL* server = SSL_new(serverContext);
    SSL* client = SSL_new(clientContext);
    SSL_set_fd(server, accepted);
    SSL_set_fd(client, dialed);
    std::thread handshake([server] { (void)SSL_accept(server); });
    const bool shook = SSL_connect(client) == 1;
    handshake.join();
    if (!shook) {
        state.SkipWithError("the plain OpenSSL handshake failed");
        return;
    }

    // The reader: counts what arrives until the end of the stream.
    std::mutex mutex;
    std::condition_variable changed;
    uint64_t received = 0;
    bool ended = false;
    std::thread reader([&] {
        std::vector<uint8_t> buffer(1 << 20);
        for (;;) {
            size_t n = 0;
            if (SSL_read_ex(server, buffer.data(), buffer.size(), &n) != 1)
                break;
            {
                std::lock_guard lock(mutex);
                received += n;
            }
            changed.notify_all();
        }
        {
            std::lock_guard lock(mutex);
            ended = true;
        }
        changed.notify_all();
    });

    const int fd = ::open(payload.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        std::abort();
    std::vector<uint8_t> piece(pieceBytes);
    uint64_t target = 0;
    for (auto _ : state) {
        target += size;
        for (uint64_t handed = 0; handed < size;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(pieceBytes, size - handed));
            if (::pread(fd, piece.data(), n, static_cast<off_t>(handed)) != static_cast<ssize_t>(n))
                std::abort();
            // One record per 16 KiB, as the library cuts them.
            size_t written = 0;
            if (SSL_write_ex(client, piece.data(), n, &written) != 1 || written != n) {
                state.SkipWithError("the plain OpenSSL write failed");
                break;
            }
            handed += n;
        }
        std::unique_lock lock(mutex);
        if (!changed.wait_for(lock, 300s, [&] { return received >= target || ended; }) || received < target) {
            state.SkipWithError("the plain OpenSSL stream did not arrive");
            break;
        }
    }
    const SSL_CIPHER* cipher = SSL_get_current_cipher(client);
    state.SetLabel(cipher ? SSL_CIPHER_standard_name(cipher) : "unknown suite");
    ::shutdown(dialed, SHUT_RDWR);
    reader.join();
    SSL_free(client);
    SSL_free(server);
    ::close(dialed);
    ::close(accepted);
    ::close(fd);
    SSL_CTX_free(clientContext);
    SSL_CTX_free(serverContext);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

}  // namespace ferrovel::bench
