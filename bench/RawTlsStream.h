#pragma once
// The raw TLS 1.3 baseline of the bulk benchmarks: a file streamed over one pinned loopback connection
// in record-sized pieces with `window` sends outstanding, with no records and no hashing, counted on
// arrival. Each benchmark that measures a bulk path runs it in the same program as its baseline.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>

#include "FerrovelCore/Wire/SessionPurpose.h"
#include "FerrovelNet/Channels/LengthPrefixCodec.h"
#include "FerrovelNet/tests/PinnedLoopback.h"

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

// The sending end: reads the file in `pieceBytes` pieces and keeps `window` sends outstanding, all on
// the connection's queue.
struct RawPump : std::enable_shared_from_this<RawPump> {
    std::shared_ptr<platform::Connection> connection;
    int fd = -1;
    uint64_t size = 0;
    size_t pieceBytes = 262'144;
    int64_t window = 8;
    uint64_t handed = 0;
    int64_t outstanding = 0;

    void pump() {
        while (outstanding < window && handed < size) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(pieceBytes, size - handed));
            platform::NetworkBytes piece(n);
            if (::pread(fd, piece.data(), n, static_cast<off_t>(handed)) != static_cast<ssize_t>(n))
                std::abort();
            handed += n;
            outstanding += 1;
            connection->send(std::move(piece), [self = shared_from_this()](std::error_code) {
                self->outstanding -= 1;
                self->pump();
            });
        }
    }
};

// Streams `size` bytes of `payload` once per iteration and labels the run with the negotiated suite.
inline void runRawTlsStream(benchmark::State& state, const std::filesystem::path& payload, uint64_t size,
                            size_t pieceBytes, int64_t window, int networkThreads) {
    using namespace std::chrono_literals;
    nettest::PinnedLoopback loopback(networkThreads);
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
    if (fd < 0)
        std::abort();
    uint64_t target = 0;
    for (auto _ : state) {
        target += size;
        auto pump = std::make_shared<RawPump>();
        pump->connection = connection;
        pump->fd = fd;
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
    if (auto suite = connection->negotiatedCipherSuite())
        state.SetLabel(*suite);
    else
        state.SkipWithError("the connection did not report its cipher suite");
    connection->cancel();
    loopback.shutDown();
    ::close(fd);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

}  // namespace ferrovel::bench
