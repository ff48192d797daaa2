#pragma once
// Internals shared by the live network objects; not for code above platform/Network.
// A standard header first: Asio picks its allocator configuration from the library headers it finds,
// and every file that includes Asio must pick the same.
#include <cstddef>

#include <asio.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/Log/LogLineRateLimiter.h"
#include "platform/Network/NetworkTypes.h"

namespace ferrovel::platform::detail {

// The group a listener counts a source address under besides the address itself: the /24 of an IPv4
// address (an IPv4-mapped one as IPv4), the /64 of an IPv6 one, as text ("192.0.2.0/24", "2001:db8::/64").
std::string sourceAddressGroup(const asio::ip::address& address);

// The room the connections of one live network share for what they read from their peers ahead of
// their owners' receives: so many peers that send while their owners do not read cannot make the
// process hold more than this in all, whatever their number. A connection takes room before it reads
// ahead and gives it back as its owner receives the bytes; one that finds no room reads nothing more
// (its peer waits on TCP's window) and is told when room is given back. Any thread.
class ReadAheadRoom {
public:
    explicit ReadAheadRoom(size_t capacity) : capacity_(capacity) {}
    ReadAheadRoom(const ReadAheadRoom&) = delete;
    ReadAheadRoom& operator=(const ReadAheadRoom&) = delete;

    // What a take got: some room, or none and the ticket of the wait for it.
    struct Take {
        size_t bytes = 0;
        uint64_t ticket = 0;  // when no room was free: `resume` runs once some is given back
    };
    // Up to `wanted` bytes of room, as many as are free; with none free, `resume` is kept and run (once,
    // on the thread that gives room back, with no lock held) when any is.
    Take take(size_t wanted, std::function<void()> resume);
    // Gives back room taken, and runs every resume that waited for it.
    void give(size_t bytes);
    // Drops the wait of `ticket` (one that has run or was dropped already is no matter).
    void withdraw(uint64_t ticket);

    size_t capacity() const { return capacity_; }
    // The room taken now.
    size_t taken() const;

private:
    const size_t capacity_;
    mutable std::mutex mutex_;
    size_t taken_ = 0;
    uint64_t lastTicket_ = 0;
    std::map<uint64_t, std::function<void()>> waiting_;
};

// A kind of refusal the live network reports gets a line at most this often (ten seconds); the
// refusals between are counted into the next.
inline constexpr uint64_t refusalLineIntervalNanos = 10'000'000'000;

// The I/O context of one live network, the read-ahead room of its connections and the pace of its
// dialers' refusal lines. Every live socket object holds it, so it outlives their sockets; it runs
// only while a NetworkRuntime holds it too.
struct NetworkContext {
    explicit NetworkContext(size_t readAheadBytes) : readAhead(readAheadBytes) {}
    asio::io_context io;
    ReadAheadRoom readAhead;  // after io: its waits post to strands of io
    struct {
        std::mutex mutex;
        LogLineRateLimiter line{refusalLineIntervalNanos, {}, 0};
    } dialRefusals;
};

// The threads that run a NetworkContext. The live network and every socket object handed to code
// above hold it; when the last of them lets go it lets the cancelled work finish (bounded), stops
// the context and joins its threads. Socket completions run on these threads and are posted on to
// each object's queue; nothing on them ever waits for another queue.
class NetworkRuntime {
public:
    // `readAheadBytes`: what the connections made on it may read ahead of their owners in all.
    // `sliceNanos`: the turns its threads ask of the scheduler (requestSchedulerSlice), so a thread
    // woken by a packet runs at once on a busy machine; 0 leaves them the system's.
    static std::shared_ptr<NetworkRuntime> make(size_t threads, size_t readAheadBytes, uint64_t sliceNanos);
    ~NetworkRuntime();
    NetworkRuntime(const NetworkRuntime&) = delete;
    NetworkRuntime& operator=(const NetworkRuntime&) = delete;

    const std::shared_ptr<NetworkContext>& context() const { return context_; }
    asio::io_context& io() const { return context_->io; }
    // True on one of this runtime's threads.
    bool isRuntimeThread() const;
    // How many runtimes of this process were let go with work still running after the grace they
    // give it, and were stopped: a socket object that let go without cancelling all of its work.
    static size_t stoppedUnfinishedCount();

private:
    // How many threads still run the context. Shared with them: a runtime released inside one of
    // its own handlers is gone before that thread leaves its loop.
    struct Progress {
        std::mutex mutex;
        std::condition_variable finished;
        size_t running = 0;
    };
    explicit NetworkRuntime(size_t readAheadBytes)
        : context_(std::make_shared<NetworkContext>(readAheadBytes)) {}
    static void run(NetworkContext& context, Progress& progress, uint64_t sliceNanos);

    std::shared_ptr<NetworkContext> context_;
    std::shared_ptr<Progress> progress_ = std::make_shared<Progress>();
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
};

// A handle for code above: `object` is shared with in-flight handlers, the handle holds it and the
// runtime. When code above lets go of the last copy, `release` runs on that thread (it cancels the
// object and drops the callbacks given to it), then the runtime reference goes.
template <typename Interface, typename Object>
std::shared_ptr<Interface> makeOwnedHandle(std::shared_ptr<Object> object, std::shared_ptr<NetworkRuntime> runtime,
                                           std::type_identity_t<void (*)(Object&)> release) {
    struct Handle {
        std::shared_ptr<NetworkRuntime> runtime;  // released last
        std::shared_ptr<Object> object;
        void (*release)(Object&);
        ~Handle() {
            if (object && release)
                release(*object);
        }
    };
    auto handle = std::make_shared<Handle>();
    handle->runtime = std::move(runtime);
    handle->object = object;
    handle->release = release;
    Interface* target = object.get();
    return std::shared_ptr<Interface>(std::move(handle), target);
}

// A delay that starts at `first` and doubles each time it is taken, up to `cap`, until reset(): how
// long a live object waits before it tries again something that just failed.
class DoublingBackoff {
public:
    DoublingBackoff(std::chrono::milliseconds first, std::chrono::milliseconds cap)
        : first_(first), cap_(cap) {}
    std::chrono::milliseconds next() {
        current_ = current_ == std::chrono::milliseconds(0) ? first_ : std::min(current_ * 2, cap_);
        return current_;
    }
    void reset() { current_ = std::chrono::milliseconds(0); }

private:
    std::chrono::milliseconds first_;
    std::chrono::milliseconds cap_;
    std::chrono::milliseconds current_{0};
};

// No-delay, keep-alive, DSCP and SO_PRIORITY as the parameters ask. Returns the first error.
std::error_code applySocketOptions(int fd, int family, const NetworkParameters& parameters, bool tcp);
// Asio reports socket errors in a category of its own; owners compare against std::errc, so
// errno-valued errors are handed out in the standard system category.
std::error_code normalizeError(const std::error_code& error);

// The DSCP code point and SO_PRIORITY of a service class (nothing for best effort).
struct ServiceClassMarking {
    int dscp = 0;
    int priority = 0;
};
std::optional<ServiceClassMarking> markingFor(ServiceClass serviceClass);

// ENETUNREACH when the local address sits on an interface of a prohibited type; no error otherwise.
std::error_code checkInterfacePolicy(const asio::ip::address& local, const NetworkParameters& parameters);

template <typename Endpoint>
NetworkEndpoint toNetworkEndpoint(const Endpoint& endpoint) {
    auto address = endpoint.address();
    std::string host;
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        host = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
    else
        host = address.to_string();
    return NetworkEndpoint::hostPort(std::move(host), endpoint.port());
}

}  // namespace ferrovel::platform::detail

#include <memory>

namespace ferrovel::platform {
class Connection;
class Listener;
class UdpFlow;
class UdpListener;
class ServiceDirectory;
class PathMonitor;
}  // namespace ferrovel::platform

namespace ferrovel::platform::detail {
std::shared_ptr<Connection> makeLiveTcpConnection(const NetworkEndpoint& endpoint,
                                                  const NetworkParameters& parameters,
                                                  std::shared_ptr<ServiceDirectory> directory,
                                                  std::shared_ptr<NetworkRuntime> runtime);
// Throws NetworkError when it cannot bind.
std::shared_ptr<Listener> makeLiveTcpListener(const NetworkParameters& parameters, uint16_t port,
                                              std::shared_ptr<ServiceDirectory> directory,
                                              std::shared_ptr<NetworkRuntime> runtime);
std::shared_ptr<UdpFlow> makeLiveUdpFlow(const NetworkEndpoint& endpoint, const NetworkParameters& parameters,
                                         std::shared_ptr<NetworkRuntime> runtime);
// Throws NetworkError when it cannot bind.
std::shared_ptr<UdpListener> makeLiveUdpListener(const NetworkParameters& parameters, uint16_t port,
                                                 std::shared_ptr<NetworkRuntime> runtime);
std::shared_ptr<PathMonitor> makeLivePathMonitor(std::shared_ptr<NetworkRuntime> runtime);
}  // namespace ferrovel::platform::detail
