#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/Dispatch/DispatchQueue.h"
#include "platform/Network/NetworkTypes.h"

namespace ferrovel::platform {

// One address of one interface, as getifaddrs lists it.
struct InterfaceAddress {
    std::string interfaceName;
    int family = 0;                   // AF_INET or AF_INET6
    std::array<uint8_t, 16> bytes{};  // IPv4 in the first 4 bytes
    uint32_t scopeID = 0;             // IPv6 only
    bool isUp = false;                // IFF_UP
    bool isRunning = false;           // IFF_RUNNING
    bool isLoopback = false;          // IFF_LOOPBACK
    bool operator==(const InterfaceAddress&) const = default;
    // The address in its presentation form ("192.168.1.9", "fe80::1"), without scope.
    std::string text() const;
};

// One interface with what /sys/class/net says about it.
struct NetworkInterface {
    std::string name;
    uint32_t index = 0;
    InterfaceType type = InterfaceType::other;
    bool isUp = false;
    bool isLoopback = false;
    // Backed by a device (/sys/class/net/<name>/device exists), not a bridge, veth or tunnel.
    bool isPhysical = false;
    // A link is present (/sys/class/net/<name>/carrier reads 1): a cable is plugged in, say.
    bool hasCarrier = false;
    bool operator==(const NetworkInterface&) const = default;
};

// A snapshot of this machine's interfaces and addresses.
struct InterfaceSnapshot {
    std::vector<NetworkInterface> interfaces;
    std::vector<InterfaceAddress> addresses;
    bool operator==(const InterfaceSnapshot&) const = default;
    const NetworkInterface* interfaceNamed(const std::string& name) const;
};

// getifaddrs; nothing when the call fails.
std::optional<std::vector<InterfaceAddress>> readInterfaceAddresses();
// getifaddrs joined with /sys/class/net (classification under sysfsRoot, "/sys/class/net" live).
InterfaceSnapshot readInterfaceSnapshot(const std::string& sysfsRoot = "/sys/class/net");
// The type of an interface from its sysfs entry: loopback; wifi for an Ethernet-type link with
// "wireless" or "phy80211"; wiredEthernet for any other Ethernet-type link (ARP type 1); other for
// tunnels and everything else.
InterfaceType classifyInterface(const std::string& name, bool isLoopback,
                                const std::string& sysfsRoot = "/sys/class/net");

// This machine's default Wi-Fi interface: the first interface of the snapshot that is classified as
// Wi-Fi, in the snapshot's order; none when there is none.
std::optional<std::string> defaultWiFiInterface(const InterfaceSnapshot& snapshot);
// The same over a snapshot read now (readInterfaceSnapshot under sysfsRoot).
std::optional<std::string> defaultWiFiInterface(const std::string& sysfsRoot = "/sys/class/net");

// Whether an interface may provide this Mac's direct host (the address a peer can dial without
// discovery): up, not loopback, and a physical Ethernet or Wi-Fi device. Tests name the interfaces
// that count instead with DirectHostInterfaceOverride.
bool isDirectHostInterface(const NetworkInterface& interface);
// The same, looked up live by name.
bool isDirectHostInterfaceName(const std::string& name);

// While it exists, exactly the named interfaces count as direct-host interfaces (whatever their
// kind), process-wide. For tests; not nestable.
class DirectHostInterfaceOverride {
public:
    explicit DirectHostInterfaceOverride(std::set<std::string> names);
    ~DirectHostInterfaceOverride();
    DirectHostInterfaceOverride(const DirectHostInterfaceOverride&) = delete;
    DirectHostInterfaceOverride& operator=(const DirectHostInterfaceOverride&) = delete;
};

// This system has no peer-to-peer Wi-Fi interface, so a second motion path over one never exists.
// Logs that once per process (later calls are silent) and returns false.
bool peerToPeerInterfaceAvailable();

// The state of the network as a whole: satisfied when some interface other than loopback is up and
// running with an address (a peer could be reached), unsatisfied otherwise.
struct NetworkPath {
    enum class Status : uint8_t { satisfied, unsatisfied };
    Status status = Status::unsatisfied;
    // The up interfaces, loopback included.
    std::vector<NetworkInterface> interfaces;
    bool operator==(const NetworkPath&) const = default;
    bool isSatisfied() const { return status == Status::satisfied; }
    bool usesInterfaceType(InterfaceType type) const;
    std::string description() const;
    static NetworkPath fromSnapshot(const InterfaceSnapshot& snapshot);
};

// Watches the network path: the handler hears the current path once after start() and again each
// time it changes (interfaces or addresses coming and going).
class PathMonitor {
public:
    using UpdateHandler = std::function<void(const NetworkPath&)>;
    virtual ~PathMonitor() = default;
    virtual void setUpdateHandler(UpdateHandler handler) = 0;
    // The handler runs on `queue`. Once per monitor.
    virtual void start(std::shared_ptr<DispatchQueue> queue) = 0;
    virtual std::optional<NetworkPath> currentPath() const = 0;
    // Safe to repeat.
    virtual void cancel() = 0;
};

// The live monitor: an rtnetlink socket for link and address changes, getifaddrs and
// /sys/class/net for the path.
std::shared_ptr<PathMonitor> makeLivePathMonitor();

// A monitor driven by the test: update() delivers a path (on the started queue) when it differs
// from the last one delivered.
class ManualPathMonitor final : public PathMonitor {
public:
    explicit ManualPathMonitor(NetworkPath initial = {});
    void setUpdateHandler(UpdateHandler handler) override;
    void start(std::shared_ptr<DispatchQueue> queue) override;
    std::optional<NetworkPath> currentPath() const override;
    void cancel() override;
    void update(const NetworkPath& path);
    bool isStarted() const;
    bool isCancelled() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace ferrovel::platform
