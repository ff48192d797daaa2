/*
 * Puts the live network together: make() builds one Core with the I/O runtime, the service
 * directory and an optional path monitor maker, and the other methods hand these to the code that
 * does the work. Connections, listeners and UDP flows made here share that one runtime. TCP
 * connections use the directory to resolve service names, and TCP listeners use it to advertise.
 */
#include "platform/Network/Network.h"

#include "platform/Network/NetworkIo.h"

namespace ferrovel::platform {

struct LiveNetwork::Core {
    std::shared_ptr<detail::NetworkRuntime> runtime;
    std::shared_ptr<ServiceDirectory> directory;
    std::function<std::shared_ptr<PathMonitor>()> pathMonitorMaker;
};

std::shared_ptr<LiveNetwork> LiveNetwork::make(Options options) {
    std::shared_ptr<LiveNetwork> network(new LiveNetwork());
    network->core_ = std::make_shared<Core>();
    network->core_->runtime =
        detail::NetworkRuntime::make(options.ioThreads, options.readAheadBytes, options.ioThreadSliceNanos);
    // A directory passed in replaces Avahi, which is set up only when none is given.
    network->core_->directory =
        options.directory ? std::move(options.directory) : AvahiServiceDirectory::make();
    network->core_->pathMonitorMaker = std::move(options.pathMonitorMaker);
    return network;
}

LiveNetwork::~LiveNetwork() = default;

std::shared_ptr<Connection> LiveNetwork::makeConnection(const NetworkEndpoint& endpoint,
                                                        const NetworkParameters& parameters) {
    return detail::makeLiveTcpConnection(endpoint, parameters, core_->directory, core_->runtime);
}

// The port is bound and listened on during this call, so a taken port throws NetworkError here
// rather than showing up after start().
std::shared_ptr<Listener> LiveNetwork::makeListener(const NetworkParameters& parameters, uint16_t port) {
    return detail::makeLiveTcpListener(parameters, port, core_->directory, core_->runtime);
}

std::shared_ptr<UdpFlow> LiveNetwork::makeUdpFlow(const NetworkEndpoint& endpoint,
                                                  const NetworkParameters& parameters) {
    return detail::makeLiveUdpFlow(endpoint, parameters, core_->runtime);
}

std::shared_ptr<UdpListener> LiveNetwork::makeUdpListener(const NetworkParameters& parameters,
                                                          uint16_t port) {
    return detail::makeLiveUdpListener(parameters, port, core_->runtime);
}

std::shared_ptr<DnsSdBrowser> LiveNetwork::makeBrowser(const std::string& type, const std::string& domain,
                                                       const NetworkParameters&) {
    return core_->directory->makeBrowser(type, domain);
}

std::shared_ptr<PathMonitor> LiveNetwork::makePathMonitor() {
    // A given maker wins over the live monitor and is called again for each request.
    if (core_->pathMonitorMaker)
        return core_->pathMonitorMaker();
    return detail::makeLivePathMonitor(core_->runtime);
}

const std::shared_ptr<ServiceDirectory>& LiveNetwork::directory() const {
    return core_->directory;
}

}  // namespace ferrovel::platform
