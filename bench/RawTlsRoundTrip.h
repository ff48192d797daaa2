#pragma once
// The raw TLS 1.3 baseline of the clipboard benchmarks: one length-prefixed frame of `bytes` sent over
// one pinned loopback connection of our own network layer and echoed back by the peer, with no
// session and no control message encoding or decoding. p50 and p99 of the round trips are reported.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "FerrovelCore/Wire/SessionPurpose.h"
#include "FerrovelNet/Channels/LengthPrefixCodec.h"
#include "FerrovelNet/tests/PinnedLoopback.h"
#include "bench/LatencyReport.h"

namespace ferrovel::bench {

// Echoes whatever arrives. The read holds the connection weakly, so the last reference is never
// dropped on the network's own thread.
inline void echoEverything(const std::shared_ptr<platform::Connection>& connection) {
    std::weak_ptr<platform::Connection> weak = connection;
    connection->receive(1, 65'536, [weak](platform::NetworkBytes data, bool complete, std::error_code error) {
        auto connection = weak.lock();
        if (error || complete || !connection)
            return;
        connection->send(std::move(data), nullptr);
        echoEverything(connection);
    });
}

inline void rawTlsRoundTrip(benchmark::State& state, size_t bytes) {
    nettest::PinnedLoopback loopback(2);
    const uint16_t port =
        loopback.listen([](const SessionPurposeHeader&, std::shared_ptr<platform::Connection> connection,
                           std::shared_ptr<platform::DispatchQueue>) { echoEverything(connection); });
    auto connection = loopback.dial(port);
    connection->start(loopback.queues().makeQueue("app.ferrovel.bench.raw"));
    auto header = LengthPrefixCodec::frameData(SessionPurposeHeader{SessionPurpose::control, 1}.encode());
    connection->send(platform::NetworkBytes(header.begin(), header.end()), nullptr);
    const Bytes frame = LengthPrefixCodec::frameData(Bytes(bytes, 'x'));

    std::mutex mutex;
    std::condition_variable changed;
    uint64_t arrived = 0;
    std::atomic<size_t> received{0};
    std::function<void()> read;
    read = [&] {
        connection->receive(1, 65'536,
                            [&](platform::NetworkBytes data, bool complete, std::error_code error) {
                                if (error || complete)
                                    return;
                                if (received.fetch_add(data.size()) + data.size() >= frame.size()) {
                                    received.fetch_sub(frame.size());
                                    {
                                        std::lock_guard lock(mutex);
                                        ++arrived;
                                    }
                                    changed.notify_all();
                                }
                                read();
                            });
    };
    read();
    uint64_t trips = 0;
    std::vector<double> micros;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        connection->send(platform::NetworkBytes(frame.begin(), frame.end()), nullptr);
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return arrived >= trips + 1; });
        ++trips;
        micros.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    connection->cancel();
    loopback.shutDown();
    reportLatencyMicros(state, micros);
}

}  // namespace ferrovel::bench
