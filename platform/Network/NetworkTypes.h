#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace ferrovel::platform {

class TlsOptions;

// Raised when a listener or socket cannot be set up (the port is taken, the address is not ours).
class NetworkError : public std::system_error {
public:
    using std::system_error::system_error;
};

// Where a connection goes or comes from: a host and port, or a DNS-SD service instance that is
// resolved when the connection starts.
struct NetworkEndpoint {
    enum class Kind : uint8_t { hostPort, service };
    Kind kind = Kind::hostPort;
    // hostPort: an IPv4 or IPv6 literal or a host name; a link-local IPv6 host may carry its scope
    // as "%<interface>".
    std::string host;
    uint16_t port = 0;
    // service: instance name, service type ("_ferrovel._tcp") and domain ("local.").
    std::string serviceName;
    std::string serviceType;
    std::string serviceDomain;

    bool operator==(const NetworkEndpoint&) const = default;

    static NetworkEndpoint hostPort(std::string host, uint16_t port);
    static NetworkEndpoint service(std::string name, std::string type, std::string domain = "local.");
    bool isHostPort() const { return kind == Kind::hostPort; }
    // "10.0.0.7:50123", "[fe80::1%en0]:7000", "service(name._ferrovel._tcp.local.)".
    std::string description() const;
};

// The states a connection or listener goes through. waiting and failed carry the error that put
// the object there; waiting means the system may still get through and keeps trying (for example
// the peer refused, and may listen again, or the path may change), failed is final.
struct NetworkState {
    enum class Kind : uint8_t { setup, preparing, ready, waiting, failed, cancelled };
    Kind kind = Kind::setup;
    std::error_code error;

    bool operator==(const NetworkState&) const = default;

    static NetworkState setup() { return {Kind::setup, {}}; }
    static NetworkState preparing() { return {Kind::preparing, {}}; }
    static NetworkState ready() { return {Kind::ready, {}}; }
    static NetworkState waiting(std::error_code error) { return {Kind::waiting, error}; }
    static NetworkState failed(std::error_code error) { return {Kind::failed, error}; }
    static NetworkState cancelled() { return {Kind::cancelled, {}}; }
    // "setup", "preparing", "ready", "waiting(<error>)", "failed(<error>)", "cancelled".
    std::string description() const;
};
using ConnectionState = NetworkState;
using ListenerState = NetworkState;

// How urgently the system should carry a flow's packets. Mapped to DSCP (IP_TOS / IPV6_TCLASS) and
// SO_PRIORITY on the socket.
enum class ServiceClass : uint8_t {
    bestEffort,        // the default: nothing is set
    interactiveVoice,  // DSCP EF (46), priority 6: control, input and motion
    responsiveData,    // DSCP AF21 (18), priority 4: bulk and drive
    background,        // DSCP CS1 (8), priority 1
};

// The kinds of interface a flow may be carried on.
enum class InterfaceType : uint8_t {
    loopback,
    wiredEthernet,  // an Ethernet-type link
    wifi,           // a wireless Ethernet-type link
    other,          // tunnels, point-to-point and unknown links
};

// TCP keep-alive: probes after `idleSeconds` of silence, every `intervalSeconds`, the connection
// failing after `probeCount` unanswered probes.
struct TcpKeepAlive {
    bool enabled = false;
    uint32_t idleSeconds = 2;
    uint32_t intervalSeconds = 2;
    uint32_t probeCount = 3;
    bool operator==(const TcpKeepAlive&) const = default;
};

// The settings a connection, listener or UDP flow is made with.
struct NetworkParameters {
    // TLS 1.3 on top of TCP; null for plain TCP. Ignored by UDP.
    std::shared_ptr<TlsOptions> tls;
    // TCP only: switch Nagle's coalescing off.
    bool noDelay = false;
    TcpKeepAlive keepAlive;
    // TCP only: how long written data may stay unacknowledged before the connection fails, in
    // milliseconds; 0 leaves the kernel's retries (many minutes).
    uint32_t userTimeoutMs = 0;
    ServiceClass serviceClass = ServiceClass::bestEffort;
    // Whether peer-to-peer links may carry the flow. This system has none, so it only records intent.
    bool includePeerToPeer = false;
    // A flow whose local interface is of one of these types fails instead of going out on it.
    std::vector<InterfaceType> prohibitedInterfaceTypes;
    // Listeners: the local address to bind ("" = every address).
    std::string localHost;
    // Listeners: accepted connections that have not finished their handshake. Past the per-address
    // cap an accepted socket is closed before its handshake starts; past the total cap the oldest
    // unfinished connection of the busiest group of sources (an IPv4 /24, an IPv6 /64, one local
    // user's loopback connections) is ended to make room. One that has not finished within the
    // deadline fails with timed_out (its owner's own deadline can only be shorter), and so does one
    // whose peer has sent no byte at all within the silent deadline.
    struct AcceptLimits {
        size_t maxUnfinished = 64;
        size_t maxUnfinishedPerAddress = 8;
        uint32_t handshakeDeadlineMs = 10'000;
        uint32_t silentDeadlineMs = 2'000;
    };
    AcceptLimits acceptLimits;

    // No-delay and keep-alive (idle 2 s, interval 2 s, 3 probes) over the given TLS options.
    static NetworkParameters tcp(std::shared_ptr<TlsOptions> tls);
    static NetworkParameters udp();
};

// What a failed UDP send means for the path it was sent on. The four named cases say the path
// itself is gone; everything else is a passing failure.
enum class SendFailure : uint8_t {
    none,
    addressNotAvailable,
    networkDown,
    networkUnreachable,
    hostUnreachable,
    other
};
// EADDRNOTAVAIL, ENETDOWN, ENETUNREACH, EHOSTUNREACH by name; no error gives none.
SendFailure classifySendError(const std::error_code& error);
// True for the four cases that retire a path.
bool sendFailureRetiresPath(SendFailure failure);

}  // namespace ferrovel::platform
