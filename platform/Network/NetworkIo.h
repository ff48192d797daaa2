#pragma once
// Internals shared by the live network objects; not for code above platform/Network.
// A standard header first: Asio picks its allocator configuration from the library headers it finds,
// and every file that includes Asio must pick the same.
#include <cstddef>

#include <asio.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include "platform/Network/NetworkTypes.h"

namespace ferrovel::platform::detail {

// The process's network I/O context, run by its own threads from first use to process exit.
// Socket completions run there and are posted on to each object's queue.
asio::io_context& networkIoContext(size_t threadsOnFirstUse = 2);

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
}  // namespace ferrovel::platform

namespace ferrovel::platform::detail {
std::shared_ptr<Connection> makeLiveTcpConnection(const NetworkEndpoint& endpoint,
                                                  const NetworkParameters& parameters,
                                                  std::shared_ptr<ServiceDirectory> directory);
// Throws NetworkError when it cannot bind.
std::shared_ptr<Listener> makeLiveTcpListener(const NetworkParameters& parameters, uint16_t port,
                                              std::shared_ptr<ServiceDirectory> directory);
std::shared_ptr<UdpFlow> makeLiveUdpFlow(const NetworkEndpoint& endpoint,
                                         const NetworkParameters& parameters);
// Throws NetworkError when it cannot bind.
std::shared_ptr<UdpListener> makeLiveUdpListener(const NetworkParameters& parameters, uint16_t port);
}  // namespace ferrovel::platform::detail
