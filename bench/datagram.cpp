// Sealed motion datagrams: the cost of sealing and opening one beside the kept cipher alone, and how
// long one takes from send to open on loopback beside half a raw UDP round trip.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "FerrovelNet/Motion/MotionKeys.h"
#include "platform/CryptoKit/Crypto.h"

namespace {

using namespace ferrovel;

constexpr size_t kMotionPlaintext = 100;

struct Keys {
    SessionKeyNegotiation::Completion sender;
    SessionKeyNegotiation::Acceptance receiver;
    Keys() {
        auto offer = SessionKeyNegotiation::makeOffer();
        receiver = SessionKeyNegotiation::accept(offer.message.as<control::SessionKeyOffer>()->ephPublicKey);
        sender = SessionKeyNegotiation::complete(
            offer.privateKey, receiver.message.as<control::SessionKeyAccept>()->ephPublicKey);
    }
};

const Keys& keys() {
    static const Keys k;
    return k;
}

void BM_SealMotionDatagram(benchmark::State& state) {
    const MotionSealer sealer{keys().sender.keys};
    const Bytes plaintext(static_cast<size_t>(state.range(0)), 0x5A);
    uint64_t sequence = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(sealer.seal(plaintext, 1, ++sequence));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SealMotionDatagram)->Arg(64)->Arg(kMotionPlaintext);

// The same into one datagram buffer kept across messages, as a sender that keeps its buffer seals:
// nothing allocated per message, so beside the kept cipher alone it shows the sealer's own work.
void BM_SealMotionDatagramIntoKeptBuffer(benchmark::State& state) {
    const MotionSealer sealer{keys().sender.keys};
    const Bytes plaintext(static_cast<size_t>(state.range(0)), 0x5A);
    Bytes out;
    uint64_t sequence = 0;
    for (auto _ : state) {
        sealer.seal(plaintext, 1, ++sequence, out);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SealMotionDatagramIntoKeptBuffer)->Arg(64)->Arg(kMotionPlaintext);

void BM_OpenMotionDatagram(benchmark::State& state) {
    const Bytes sealed = MotionSealer{keys().sender.keys}.seal(Bytes(static_cast<size_t>(state.range(0)), 0x5A), 1, 1);
    const MotionOpener opener{keys().receiver.keys};
    for (auto _ : state)
        benchmark::DoNotOptimize(opener.open(sealed));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpenMotionDatagram)->Arg(64)->Arg(kMotionPlaintext);

// The cipher alone, as the sealer and opener use it: one context keyed once and kept, a new 12-byte
// nonce (also the authenticated data) per message, the output written into a buffer kept across
// iterations. The floor the sealer and opener are measured against.
void BM_RawChaCha20Poly1305Seal(benchmark::State& state) {
    const auto& key = keys().sender.keys.sendKey;
    platform::chacha20poly1305::KeyedContext context(platform::chacha20poly1305::KeyedContext::Direction::seal, key);
    uint8_t nonce[12] = {};
    const Bytes plaintext(static_cast<size_t>(state.range(0)), 0x5A);
    Bytes out(plaintext.size() + 16);
    uint64_t sequence = 0;
    for (auto _ : state) {
        ++sequence;
        std::memcpy(nonce + 4, &sequence, sizeof sequence);
        context.seal(ByteView(nonce, 12), plaintext, ByteView(nonce, 12), out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawChaCha20Poly1305Seal)->Arg(64)->Arg(kMotionPlaintext);

void BM_RawChaCha20Poly1305Open(benchmark::State& state) {
    const auto& key = keys().sender.keys.sendKey;
    const Bytes nonce(12, 1);
    const Bytes sealed = platform::chacha20poly1305::seal(key, nonce, Bytes(static_cast<size_t>(state.range(0)), 0x5A), nonce);
    platform::chacha20poly1305::KeyedContext context(platform::chacha20poly1305::KeyedContext::Direction::open, key);
    Bytes out(sealed.size() - 16);
    for (auto _ : state) {
        benchmark::DoNotOptimize(context.open(nonce, sealed, nonce, out.data()));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawChaCha20Poly1305Open)->Arg(64)->Arg(kMotionPlaintext);

// The sealer beside the kept cipher alone, in alternating batches of 256 messages on one thread, so
// both meet the same load and the same core: per-batch ratios of the sealer (returning a datagram,
// and into a kept buffer) over the cipher alone. Reports each ratio's median and the spread between
// its 10th and 90th percentiles, and the cipher's median nanoseconds per message.
void BM_SealBesideKeptCipher(benchmark::State& state) {
    using SteadyClock = std::chrono::steady_clock;
    const MotionSealer sealer{keys().sender.keys};
    platform::chacha20poly1305::KeyedContext context(platform::chacha20poly1305::KeyedContext::Direction::seal,
                                                     keys().sender.keys.sendKey);
    const Bytes plaintext(static_cast<size_t>(state.range(0)), 0x5A);
    Bytes out(plaintext.size() + 16);
    Bytes kept;
    uint8_t nonce[12] = {};
    uint64_t sequence = 0;
    constexpr int batch = 256;
    auto timed = [](auto&& body) {
        const auto start = SteadyClock::now();
        for (int i = 0; i < batch; ++i)
            body();
        return std::chrono::duration<double, std::nano>(SteadyClock::now() - start).count() / batch;
    };
    std::vector<double> returning, intoKept, floor;
    for (auto _ : state) {
        const double raw = timed([&] {
            ++sequence;
            std::memcpy(nonce + 4, &sequence, sizeof sequence);
            context.seal(ByteView(nonce, 12), plaintext, ByteView(nonce, 12), out.data());
            benchmark::DoNotOptimize(out.data());
            benchmark::ClobberMemory();
        });
        const double sealed = timed([&] { benchmark::DoNotOptimize(sealer.seal(plaintext, 1, ++sequence)); });
        const double sealedKept = timed([&] {
            sealer.seal(plaintext, 1, ++sequence, kept);
            benchmark::DoNotOptimize(kept.data());
            benchmark::ClobberMemory();
        });
        floor.push_back(raw);
        returning.push_back(sealed / raw);
        intoKept.push_back(sealedKept / raw);
        state.SetIterationTime((raw + sealed + sealedKept) * batch / 1e9);
    }
    auto at = [](std::vector<double>& v, double q) {
        std::sort(v.begin(), v.end());
        return v[std::min(v.size() - 1, static_cast<size_t>(static_cast<double>(v.size()) * q))];
    };
    state.counters["floor_ns"] = at(floor, 0.5);
    state.counters["ratio"] = at(returning, 0.5);
    state.counters["ratio_p10"] = at(returning, 0.1);
    state.counters["ratio_p90"] = at(returning, 0.9);
    state.counters["kept_ratio"] = at(intoKept, 0.5);
    state.counters["kept_ratio_p10"] = at(intoKept, 0.1);
    state.counters["kept_ratio_p90"] = at(intoKept, 0.9);
}
BENCHMARK(BM_SealBesideKeptCipher)->Arg(64)->Arg(kMotionPlaintext)->UseManualTime()->Iterations(2000);

// What the sealer and opener cost before they kept a context: one keyed per call.
void BM_OneShotChaCha20Poly1305Seal(benchmark::State& state) {
    const auto& key = keys().sender.keys.sendKey;
    const Bytes nonce(12, 1);
    const Bytes plaintext(static_cast<size_t>(state.range(0)), 0x5A);
    for (auto _ : state)
        benchmark::DoNotOptimize(platform::chacha20poly1305::seal(key, nonce, plaintext, nonce));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OneShotChaCha20Poly1305Seal)->Arg(64)->Arg(kMotionPlaintext);

// Two connected UDP sockets on loopback.
struct LoopbackPair {
    int a = -1, b = -1;
    LoopbackPair() {
        a = bound();
        b = bound();
        connectTo(a, b);
        connectTo(b, a);
    }
    ~LoopbackPair() {
        ::close(a);
        ::close(b);
    }
    static int bound() {
        int s = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
        return s;
    }
    static void connectTo(int from, int to) {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        ::getsockname(to, reinterpret_cast<sockaddr*>(&address), &length);
        ::connect(from, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
};

// Seal, send, receive and open one 100-byte motion datagram: the one-way path on loopback.
void BM_LoopbackOneWaySendToOpen(benchmark::State& state) {
    LoopbackPair pair;
    const MotionSealer sealer{keys().sender.keys};
    const MotionOpener opener{keys().receiver.keys};
    const Bytes plaintext(kMotionPlaintext, 0x5A);
    uint8_t buffer[2048];
    uint64_t sequence = 0;
    for (auto _ : state) {
        const Bytes sealed = sealer.seal(plaintext, 1, ++sequence);
        ::send(pair.a, sealed.data(), sealed.size(), 0);
        const ssize_t n = ::recv(pair.b, buffer, sizeof buffer, 0);
        if (n <= 0) {
            state.SkipWithError("receive failed");
            break;
        }
        benchmark::DoNotOptimize(opener.open(ByteView(buffer, static_cast<size_t>(n))));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoopbackOneWaySendToOpen);

// A raw 128-byte UDP round trip on loopback, reported as half its time per iteration.
void BM_RawUdpRoundTripHalved(benchmark::State& state) {
    LoopbackPair pair;
    uint8_t message[kMotionPlaintext + 28] = {};
    uint8_t buffer[2048];
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        ::send(pair.a, message, sizeof message, 0);
        ::recv(pair.b, buffer, sizeof buffer, 0);
        ::send(pair.b, message, sizeof message, 0);
        const ssize_t n = ::recv(pair.a, buffer, sizeof buffer, 0);
        const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (n <= 0) {
            state.SkipWithError("receive failed");
            break;
        }
        state.SetIterationTime(elapsed / 2);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawUdpRoundTripHalved)->UseManualTime();

}  // namespace
