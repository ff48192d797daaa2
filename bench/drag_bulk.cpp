// Aggregate throughput of 16 drag representation streams from 2 peers (8 each, fed by one thread per
// peer) through the registry into sinks that drop the bytes, beside one SHA-256 stream over the same
// bytes. Each transfer is hashed under its own delivery's lock, not the registry's state lock, so the
// two feeding threads hash side by side. Goal: at least 0.9x the single SHA-256 stream.
#include <benchmark/benchmark.h>

#include <thread>

#include "FerrovelNet/Bulk/DragBulkReceiveRegistry.h"
#include "platform/Dispatch/ManualDispatch.h"

using ferrovel::Bytes;

namespace {

constexpr size_t kChunk = 262'144;
constexpr size_t kChunksPerStream = 32;  // 8 MiB per stream, 128 MiB in all
// 262,144 x 32 = 8,388,608 bytes. Registration and the start message both declare this length, so
// it has to equal what the chunk loop feeds.
constexpr size_t kStreamBytes = kChunk * kChunksPerStream;

const Bytes& chunk() {
    // Allocated once and never freed, so the reference stays valid through program exit.
    static const Bytes& bytes = *new Bytes([] {
        Bytes b(kChunk);
        // A xorshift generator with a fixed seed gives the same bytes in each run. The seed must
        // not be zero: the shifts and XORs would then yield zero for ever.
        uint32_t x = 123456789u;
        for (auto& byte : b) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            byte = static_cast<uint8_t>(x);
        }
        return b;
    }());
    return bytes;
}

// Every stream repeats the same chunk 32 times, so this one digest is the expected value for all
// sixteen. One call is also one stream's worth of work for the baseline.
Bytes streamDigest() {
    ferrovel::platform::SHA256 hasher;
    for (size_t i = 0; i < kChunksPerStream; ++i)
        hasher.update(chunk());
    auto d = hasher.finalize();
    return Bytes(d.begin(), d.end());
}

// Failures are not recorded here; a failed stream shows up as finished still being false after the
// round.
struct DroppingSink : ferrovel::DragBulkSink {
    bool finished = false;
    void begin(uint64_t, uint64_t) override {}
    void receive(const Bytes& bytes) override { benchmark::DoNotOptimize(bytes.data()); }
    void finish(const Bytes&) override { finished = true; }
    void fail(const ferrovel::DragBulkReceiveFailure&) override {}
};

void BM_SHA256OneStream(benchmark::State& state) {
    for (auto _ : state)
        for (int s = 0; s < 16; ++s)
            benchmark::DoNotOptimize(streamDigest());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 16 * kStreamBytes));
}

void BM_RegistrySixteenStreams(benchmark::State& state) {
    ferrovel::platform::ManualDispatchQueueFactory queues;
    auto registry = ferrovel::DragBulkReceiveRegistry::make(
        16, 30'000'000'000, std::nullopt, [] { return uint64_t{1}; }, queues);
    const Bytes digest = streamDigest();
    const ferrovel::MachineID peers[2] = {ferrovel::MachineID("peer-a"), ferrovel::MachineID("peer-b")};
    uint64_t round = 0;
    for (auto _ : state) {
        // Ids are spaced by round, 101 to 108 in the first and 201 to 208 in the second, so none
        // repeats. Both peers use the same eight ids, and only the peer tells their transfers
        // apart.
        ++round;
        std::vector<std::shared_ptr<DroppingSink>> sinks;
        for (int p = 0; p < 2; ++p)
            for (uint64_t s = 0; s < 8; ++s) {
                sinks.push_back(std::make_shared<DroppingSink>());
                registry->registerTransfer(peers[p], round * 100 + s + 1, kStreamBytes, digest, sinks.back(),
                                           ferrovel::DragBulkTransferClass::promisedFile);
            }
        auto feed = [&](const ferrovel::MachineID& peer) {
            for (uint64_t s = 0; s < 8; ++s)
                registry->handle(
                    ferrovel::BulkStart{round * 100 + s + 1, 0, 1, 0, "r", "public.data", kStreamBytes,
                                        ferrovel::BulkOrigin::nativeDragRepresentation, 0, 0},
                    peer);
            // Sequence number outermost: chunk 0 of all eight streams, then chunk 1, and so on.
            // Each stream sees its chunks in order while all eight stay open together, 256 chunks
            // per peer.
            for (uint32_t seq = 0; seq < kChunksPerStream; ++seq)
                for (uint64_t s = 0; s < 8; ++s)
                    registry->handle(ferrovel::BulkChunk{round * 100 + s + 1, seq, chunk()}, peer);
            for (uint64_t s = 0; s < 8; ++s)
                registry->handle(ferrovel::BulkEnd{round * 100 + s + 1, digest}, peer);
        };
        // Both feeders hold references to this round's locals, so they must be joined before the
        // round ends. The joins also make the sinks' flags safe to read below.
        std::thread a(feed, peers[0]), b(feed, peers[1]);
        a.join();
        b.join();
        for (const auto& sink : sinks)
            if (!sink->finished)
                state.SkipWithError("a stream did not finish");
    }
    // The same total as the baseline, 134,217,728 bytes per iteration, so the two rates divide
    // directly into the goal's ratio.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 16 * kStreamBytes));
}

}  // namespace

BENCHMARK(BM_SHA256OneStream)->Unit(benchmark::kMillisecond)->UseRealTime();
// The hashing runs on the feeder threads while this one waits in join, so wall time is what shows
// the gain from running side by side.
BENCHMARK(BM_RegistrySixteenStreams)->Unit(benchmark::kMillisecond)->UseRealTime();
