#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/Dispatch/SchedulerSlice.h"
#include "platform/Network/Connection.h"
#include "platform/Network/DnsSd.h"
#include "platform/Network/Interfaces.h"
#include "platform/Network/NetworkTypes.h"
#include "platform/Network/UdpFlow.h"

namespace ferrovel::platform {

// Makes every network object; code above takes a Network so tests choose what is behind it.
class Network {
public:
    virtual ~Network() = default;
    // An unstarted connection toward a host-and-port or a service endpoint (resolved through the
    // directory when it starts).
    virtual std::shared_ptr<Connection> makeConnection(const NetworkEndpoint& endpoint,
                                                       const NetworkParameters& parameters) = 0;
    // A listener bound to `port` (0: the system chooses). Throws NetworkError when it cannot bind.
    virtual std::shared_ptr<Listener> makeListener(const NetworkParameters& parameters, uint16_t port) = 0;
    // An unstarted UDP flow toward a host and port.
    virtual std::shared_ptr<UdpFlow> makeUdpFlow(const NetworkEndpoint& endpoint,
                                                 const NetworkParameters& parameters) = 0;
    // A UDP listener bound to `port` (0: the system chooses). Throws NetworkError when it cannot bind.
    virtual std::shared_ptr<UdpListener> makeUdpListener(const NetworkParameters& parameters,
                                                         uint16_t port) = 0;
    // A browser for a DNS-SD service type, not yet started.
    virtual std::shared_ptr<DnsSdBrowser> makeBrowser(const std::string& type, const std::string& domain,
                                                      const NetworkParameters& parameters) = 0;
    // A path monitor, not yet started.
    virtual std::shared_ptr<PathMonitor> makePathMonitor() = 0;
};

// Real sockets over Asio on I/O threads of its own (events are posted to each object's queue),
// DNS-SD through the directory given, paths from the live monitor unless a maker is given.
// The I/O threads belong to this network and to every object it made: each object handed out is
// cancelled when its last holder lets go of it, and once the network and all of its objects are gone
// the threads are stopped and joined.
class LiveNetwork final : public Network {
public:
    struct Options {
        std::shared_ptr<ServiceDirectory> directory;                     // null: an AvahiServiceDirectory
        std::function<std::shared_ptr<PathMonitor>()> pathMonitorMaker;  // null: makeLivePathMonitor
        size_t ioThreads = 1;
        // What its connections may hold read from their peers ahead of their owners' receives, in
        // all: sixteen connections' worth of read-ahead (up to 1 MiB each). Past it a connection
        // reads no further until its owner receives, or another's does, so peers that send faster
        // than this Mac takes their bytes wait on TCP's window instead of growing this process.
        size_t readAheadBytes = size_t{16} << 20;
        // The turns its I/O threads ask of the scheduler (requestSchedulerSlice): the shortest, since
        // they sleep between packets and a key or click read on them should not wait for a busy
        // processor's current turn to end (milliseconds by the system's default). 0: the system's.
        uint64_t ioThreadSliceNanos = shortestSchedulerSliceNanos;
    };
    static std::shared_ptr<LiveNetwork> make(Options options);
    static std::shared_ptr<LiveNetwork> make() { return make(Options{}); }
    ~LiveNetwork() override;

    std::shared_ptr<Connection> makeConnection(const NetworkEndpoint& endpoint,
                                               const NetworkParameters& parameters) override;
    std::shared_ptr<Listener> makeListener(const NetworkParameters& parameters, uint16_t port) override;
    std::shared_ptr<UdpFlow> makeUdpFlow(const NetworkEndpoint& endpoint,
                                         const NetworkParameters& parameters) override;
    std::shared_ptr<UdpListener> makeUdpListener(const NetworkParameters& parameters, uint16_t port) override;
    std::shared_ptr<DnsSdBrowser> makeBrowser(const std::string& type, const std::string& domain,
                                              const NetworkParameters& parameters) override;
    std::shared_ptr<PathMonitor> makePathMonitor() override;
    const std::shared_ptr<ServiceDirectory>& directory() const;

    struct Core;

private:
    LiveNetwork() = default;
    std::shared_ptr<Core> core_;
};

}  // namespace ferrovel::platform
