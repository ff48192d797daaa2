#pragma once
// The descriptor layer under the RPC server: a loopback listener that accepts under the connection
// limit, and one accepted non-blocking socket with readiness waits, single-writer sends and a close
// that closes the descriptor exactly once, when no source watches it any more.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "FerrovelCore/Bytes.h"
#include "FerrovelDriveLegacySpike/RPC/InFlightBudget.h"
#include "platform/Dispatch/DispatchSource.h"
#include "platform/Network/NetworkTypes.h"

namespace ferrovel {

// Delivers one value to one waiter; later deliveries are ignored.
template <typename T>
class OneShot {
public:
    // True when this call delivered the value.
    bool settle(T value) {
        {
            std::lock_guard lock(mutex_);
            if (settled_)
                return false;
            settled_ = std::move(value);
        }
        ready_.notify_all();
        return true;
    }
    T wait() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return settled_.has_value(); });
        return *settled_;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::optional<T> settled_;
};

// Binds and listens on one loopback address; accepts on the given queue.
class LoopbackListener : public std::enable_shared_from_this<LoopbackListener> {
public:
    // Throws RPCServerError::listenerFailed.
    static std::shared_ptr<LoopbackListener> bind(bool ipv6, uint16_t port, int backlog,
                                                  std::shared_ptr<platform::DispatchSourceFactory> sources);
    ~LoopbackListener();

    uint16_t port() const { return port_; }
    const platform::NetworkEndpoint& endpoint() const { return endpoint_; }

    // Accepts while the admission count allows, up to 32 a readiness event; the handler gets each
    // admitted descriptor on the queue. Connections over the limit are closed at once.
    void startAccepting(std::shared_ptr<platform::DispatchQueue> queue,
                        std::shared_ptr<ConnectionAdmission> admission,
                        std::function<void(int descriptor)> handler);
    // Stops accepting and closes the descriptor; safe to repeat. The close itself comes once the
    // accepting source has let go of the descriptor, on the queue.
    void cancel();
    // Whether the descriptor is closed, waiting up to `bound` for it.
    bool waitUntilClosed(std::chrono::milliseconds bound);

    static constexpr int acceptsPerEvent = 32;

private:
    LoopbackListener(int descriptor, uint16_t port, platform::NetworkEndpoint endpoint,
                     std::shared_ptr<platform::DispatchSourceFactory> sources);
    void closeDescriptor();

    const int descriptor_;
    const uint16_t port_;
    const platform::NetworkEndpoint endpoint_;
    const std::shared_ptr<platform::DispatchSourceFactory> sources_;
    std::mutex mutex_;
    std::condition_variable closed_;
    std::shared_ptr<platform::DispatchSource> source_;
    bool cancelled_ = false;
    bool descriptorClosed_ = false;  // the close has begun
    bool socketClosed_ = false;      // and is done
};

// One accepted socket. Waits end false once the socket is closed.
class SocketHandle : public std::enable_shared_from_this<SocketHandle> {
public:
    static std::shared_ptr<SocketHandle> make(int descriptor, std::shared_ptr<platform::DispatchQueue> queue,
                                              std::shared_ptr<platform::DispatchSourceFactory> sources);
    ~SocketHandle();

    int descriptor() const { return descriptor_; }
    // One read: bytes; empty when nothing is there now; none at end of stream, on an error or once closed.
    std::optional<Bytes> read(int64_t maxBytes);
    // The same scattered over the caller's buffers in order: the count read, 0 when nothing is there now.
    std::optional<size_t> readInto(std::span<const std::span<uint8_t>> parts);
    // The bytes that have arrived and wait to be read; 0 once closed or when it cannot tell.
    size_t bytesWaiting() const;
    // Calls back on the queue once: true when readable (or writable), false when closed first.
    void waitAsync(bool readable, std::function<void(bool ready)> done);
    // The same, blocking; never on the socket's own queue.
    bool wait(bool readable);
    // One watch for the socket's whole life, for a reader that reads on every event: the handler runs
    // on the queue with true whenever the socket is readable (or at its end) while reading is not
    // paused, and once with false when the socket closes. Only the first call acts. When the queue is
    // idle the thread that saw the event runs the handler itself, holding the queue, so the handler
    // must never block long.
    void startReading(std::function<void(bool ready)> handler);
    // Holds back readiness events until resumeReading(); both on the queue.
    void pauseReading();
    void resumeReading();
    // The socket counts as readable once this many bytes are there (or at its end, or when the
    // system can hold no more), so a reader that knows how much is coming is woken once for it rather
    // than for every segment; 1 is every byte. On the queue; a socket that refuses keeps waking for
    // every byte.
    void wakeForBytes(size_t bytes);
    // Writes all bytes as one unit, one writer at a time in the order they came; blocking, never on
    // the socket's queue. True when every byte went out. The parts of a gathered send go out in order
    // as one unit, in as few writes as the socket takes.
    bool send(ByteView bytes);
    bool send(std::span<const ByteView> parts);
    // A send that never waits, for the socket's own queue: when no writer holds the write side it
    // writes what the socket takes now. Partial leaves the write side held: finish the rest with
    // finishSend, off the queue.
    struct SendAttempt {
        enum class Outcome : uint8_t { sent, partial, busy, failed };
        Outcome outcome = Outcome::busy;
        size_t written = 0;
    };
    SendAttempt trySend(ByteView bytes);
    SendAttempt trySend(std::span<const ByteView> parts);
    // The rest of a partial trySend, blocking; then lets go of the write side. True when all went out.
    bool finishSend(ByteView rest);
    bool finishSend(std::span<const ByteView> rest);
    // What is left of the parts once the first `count` of their bytes went out.
    static std::vector<ByteView> partsAfter(std::span<const ByteView> parts, size_t count);
    // Idempotent: no more reads, waits or sends succeed.
    void close();
    bool isClosed() const;

private:
    SocketHandle(int descriptor, std::shared_ptr<platform::DispatchQueue> queue,
                 std::shared_ptr<platform::DispatchSourceFactory> sources);
    bool writeAll(std::vector<ByteView> parts);
    void endTurn();
    void closeDescriptorIfDrained();

    const int descriptor_;
    const std::shared_ptr<platform::DispatchQueue> queue_;
    const std::shared_ptr<platform::DispatchSourceFactory> sources_;
    mutable std::mutex mutex_;
    std::condition_variable writeTurn_;
    bool closed_ = false;
    bool descriptorClosed_ = false;
    std::map<uint64_t, std::shared_ptr<platform::DispatchSource>> waits_;
    std::shared_ptr<platform::DispatchSource> reading_;
    uint64_t nextWait_ = 0;
    uint64_t nextWriter_ = 0;     // the ticket the next writer takes
    uint64_t servingWriter_ = 0;  // the ticket that holds the write side
};

}  // namespace ferrovel
