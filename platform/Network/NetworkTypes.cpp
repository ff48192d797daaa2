/*
 * Builds the endpoint and parameter values that network objects are made from, renders endpoints
 * and states as text, and sorts send errors by what they mean for a path. A failed send goes
 * through two steps: its error code becomes a SendFailure, which then tells whether the path
 * should be retired. Nothing here touches a socket or keeps shared state.
 */
#include "platform/Network/NetworkTypes.h"

#include <fmt/format.h>

#include <cerrno>

namespace ferrovel::platform {

NetworkEndpoint NetworkEndpoint::hostPort(std::string host, uint16_t port) {
    NetworkEndpoint e;
    e.kind = Kind::hostPort;
    e.host = std::move(host);
    e.port = port;
    return e;
}

NetworkEndpoint NetworkEndpoint::service(std::string name, std::string type, std::string domain) {
    NetworkEndpoint e;
    e.kind = Kind::service;
    e.serviceName = std::move(name);
    e.serviceType = std::move(type);
    // An explicitly empty domain gets the same value as the default argument, so both spellings
    // compare equal.
    e.serviceDomain = domain.empty() ? std::string("local.") : std::move(domain);
    return e;
}

std::string NetworkEndpoint::description() const {
    if (kind == Kind::service)
        return fmt::format("service({}.{}.{})", serviceName, serviceType, serviceDomain);
    // A colon in the host marks an IPv6 literal, which needs brackets to keep its own colons apart
    // from the port's.
    if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
    return fmt::format("{}:{}", host, port);
}

std::string NetworkState::description() const {
    switch (kind) {
        case Kind::setup:
            return "setup";
        case Kind::preparing:
            return "preparing";
        case Kind::ready:
            return "ready";
        case Kind::waiting:
            return fmt::format("waiting({})", error.message());
        case Kind::failed:
            return fmt::format("failed({})", error.message());
        case Kind::cancelled:
            return "cancelled";
    }
    // Reached only by a value outside the enumeration.
    return "unknown";
}

NetworkParameters NetworkParameters::tcp(std::shared_ptr<TlsOptions> tls) {
    NetworkParameters p;
    p.tls = std::move(tls);
    p.noDelay = true;
    // A silent, vanished peer is noticed after about 2 + 3 × 2 = 8 seconds.
    p.keepAlive = TcpKeepAlive{true, 2, 2, 3};
    return p;
}

NetworkParameters NetworkParameters::udp() { return NetworkParameters{}; }

// Comparing with std::errc matches by meaning, so the code's category must map to the generic one,
// as the system category does.
SendFailure classifySendError(const std::error_code& error) {
    if (!error) return SendFailure::none;
    if (error == std::errc::address_not_available) return SendFailure::addressNotAvailable;
    if (error == std::errc::network_down) return SendFailure::networkDown;
    if (error == std::errc::network_unreachable) return SendFailure::networkUnreachable;
    if (error == std::errc::host_unreachable) return SendFailure::hostUnreachable;
    return SendFailure::other;
}

bool sendFailureRetiresPath(SendFailure failure) {
    switch (failure) {
        case SendFailure::addressNotAvailable:
        case SendFailure::networkDown:
        case SendFailure::networkUnreachable:
        case SendFailure::hostUnreachable:
            return true;
        // Covers `none` and `other`, and any value added later until it is listed above.
        default:
            return false;
    }
}

}  // namespace ferrovel::platform
