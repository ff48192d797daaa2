/*
 * Reads the machine's interfaces and addresses from getifaddrs, if_nameindex and sysfs and draws
 * conclusions from them: an interface's type, whether it counts as a direct host, and whether the
 * network is reachable. readInterfaceSnapshot() gathers the facts, calling classifyInterface() for
 * each interface, and defaultWiFiInterface(), isDirectHostInterfaceName() and
 * NetworkPath::fromSnapshot() work on such a snapshot. The process-wide direct-host override,
 * guarded by overrideMutex, replaces the usual direct-host test while it is set.
 */
#include "platform/Network/Interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "platform/Log/Logger.h"

namespace ferrovel::platform {

std::string InterfaceAddress::text() const {
    char buffer[INET6_ADDRSTRLEN] = {};
    if (family == AF_INET) {
        if (!inet_ntop(AF_INET, bytes.data(), buffer, sizeof buffer))
            return {};
    } else if (family == AF_INET6) {
        if (!inet_ntop(AF_INET6, bytes.data(), buffer, sizeof buffer))
            return {};
    } else {
        return {};
    }
    return buffer;
}

// The pointer refers into this snapshot's vector, so it is good only while the snapshot lives and
// its list is unchanged.
const NetworkInterface* InterfaceSnapshot::interfaceNamed(const std::string& name) const {
    for (const auto& interface : interfaces)
        if (interface.name == name)
            return &interface;
    return nullptr;
}

std::optional<std::vector<InterfaceAddress>> readInterfaceAddresses() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return std::nullopt;
    std::vector<InterfaceAddress> out;
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        // getifaddrs can list an interface without an address. Other families, such as AF_PACKET,
        // are dropped below too, and an interface with two IP addresses yields two elements.
        if (!entry->ifa_addr || !entry->ifa_name)
            continue;
        int family = entry->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6)
            continue;
        InterfaceAddress address;
        address.interfaceName = entry->ifa_name;
        address.family = family;
        address.isUp = (entry->ifa_flags & IFF_UP) != 0;
        address.isRunning = (entry->ifa_flags & IFF_RUNNING) != 0;
        address.isLoopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
        if (family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            // Only 4 of the 16 bytes are written; the rest stay zero, so the defaulted comparison
            // holds for two equal IPv4 addresses.
            std::memcpy(address.bytes.data(), &in->sin_addr, 4);
        } else {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
            std::memcpy(address.bytes.data(), &in6->sin6_addr, 16);
            address.scopeID = in6->sin6_scope_id;
        }
        out.push_back(std::move(address));
    }
    freeifaddrs(list);
    return out;
}

namespace {

std::optional<long> readNumber(const std::filesystem::path& path) {
    std::ifstream in(path);
    long value = 0;
    if (!(in >> value))
        return std::nullopt;
    return value;
}

std::mutex overrideMutex;
// Unset means the usual test applies; set but empty means no interface counts.
std::optional<std::set<std::string>> directHostOverride;

}  // namespace

InterfaceType classifyInterface(const std::string& name, bool isLoopback, const std::string& sysfsRoot) {
    namespace fs = std::filesystem;
    if (isLoopback)
        return InterfaceType::loopback;
    fs::path base = fs::path(sysfsRoot) / name;
    std::error_code ec;
    // A missing or unreadable type file leaves this empty, which ends in "other" below.
    auto type = readNumber(base / "type");
    if (type && *type == 772)
        return InterfaceType::loopback;  // ARPHRD_LOOPBACK
    if (!type || *type != 1)
        return InterfaceType::other;  // not ARPHRD_ETHER
    // Wi-Fi links report type 1 as well, so this check has to come before the wired answer. The
    // error_code overloads keep exists() from throwing on a file system error, which counts as
    // absent.
    if (fs::exists(base / "wireless", ec) || fs::exists(base / "phy80211", ec))
        return InterfaceType::wifi;
    return InterfaceType::wiredEthernet;
}

std::optional<std::string> defaultWiFiInterface(const InterfaceSnapshot& snapshot) {
    for (const NetworkInterface& interface : snapshot.interfaces)
        if (interface.type == InterfaceType::wifi)
            return interface.name;
    return std::nullopt;
}

std::optional<std::string> defaultWiFiInterface(const std::string& sysfsRoot) {
    return defaultWiFiInterface(readInterfaceSnapshot(sysfsRoot));
}

InterfaceSnapshot readInterfaceSnapshot(const std::string& sysfsRoot) {
    namespace fs = std::filesystem;
    InterfaceSnapshot snapshot;
    // A failed getifaddrs becomes an empty list here, which NetworkPath::fromSnapshot() then reads
    // as unsatisfied.
    snapshot.addresses = readInterfaceAddresses().value_or(std::vector<InterfaceAddress>{});
    struct if_nameindex* names = ::if_nameindex();
    if (names) {
        for (struct if_nameindex* entry = names; entry->if_index != 0 && entry->if_name; ++entry) {
            NetworkInterface interface;
            interface.name = entry->if_name;
            interface.index = entry->if_index;
            fs::path base = fs::path(sysfsRoot) / interface.name;
            auto flags = [&]() -> std::optional<long> {
                std::ifstream in(base / "flags");
                std::string text;
                if (!(in >> text))
                    return std::nullopt;
                try {
                    // Base 0 accepts a 0x prefix: "0x1003" has bit 0x1 set and bit 0x8 clear, so
                    // the interface is up and not loopback. Text that is not a number makes stol
                    // throw, and the fallback below is used.
                    return std::stol(text, nullptr, 0);
                } catch (...) {
                    return std::nullopt;
                }
            }();
            if (flags) {
                interface.isUp = (*flags & IFF_UP) != 0;
                interface.isLoopback = (*flags & IFF_LOOPBACK) != 0;
            } else {
                // Without usable sysfs flags the address entries supply them; an interface with no
                // address keeps both false and so counts as down.
                for (const auto& address : snapshot.addresses) {
                    if (address.interfaceName != interface.name)
                        continue;
                    interface.isUp = address.isUp;
                    interface.isLoopback = address.isLoopback;
                }
            }
            std::error_code ec;
            interface.isPhysical = fs::exists(base / "device", ec);
            {
                // Reading carrier fails while the interface is down; that counts as no link.
                std::ifstream in(base / "carrier");
                std::string text;
                interface.hasCarrier = (in >> text) && text == "1";
            }
            interface.type = classifyInterface(interface.name, interface.isLoopback, sysfsRoot);
            snapshot.interfaces.push_back(std::move(interface));
        }
        if_freenameindex(names);
    }
    return snapshot;
}

bool isDirectHostInterface(const NetworkInterface& interface) {
    {
        std::lock_guard lock(overrideMutex);
        if (directHostOverride)
            return directHostOverride->count(interface.name) > 0;
    }
    return interface.isUp && !interface.isLoopback && interface.isPhysical &&
           (interface.type == InterfaceType::wiredEthernet || interface.type == InterfaceType::wifi);
}

bool isDirectHostInterfaceName(const std::string& name) {
    {
        // The lock ends with this block because isDirectHostInterface() below takes the same
        // non-recursive mutex. With an override set, the name need not exist on this machine;
        // without one, an unknown name gives false.
        std::lock_guard lock(overrideMutex);
        if (directHostOverride)
            return directHostOverride->count(name) > 0;
    }
    auto snapshot = readInterfaceSnapshot();
    const NetworkInterface* interface = snapshot.interfaceNamed(name);
    return interface && isDirectHostInterface(*interface);
}

DirectHostInterfaceOverride::DirectHostInterfaceOverride(std::set<std::string> names) {
    std::lock_guard lock(overrideMutex);
    directHostOverride = std::move(names);
}

DirectHostInterfaceOverride::~DirectHostInterfaceOverride() {
    std::lock_guard lock(overrideMutex);
    // Clears the override instead of restoring an earlier one, so with two alive at once the first
    // to go ends both.
    directHostOverride.reset();
}

bool peerToPeerInterfaceAvailable() {
    static std::once_flag logged;
    std::call_once(logged, [] {
        Logger("app.ferrovel", "net")
            .notice(
                "no peer-to-peer Wi-Fi interface on this system — the secondary motion path stays suspended");
    });
    return false;
}

bool NetworkPath::usesInterfaceType(InterfaceType type) const {
    return std::any_of(interfaces.begin(), interfaces.end(),
                       [type](const NetworkInterface& i) { return i.isUp && i.type == type; });
}

std::string NetworkPath::description() const {
    std::string text = isSatisfied() ? "satisfied" : "unsatisfied";
    text += " (";
    bool first = true;
    for (const auto& interface : interfaces) {
        if (!first)
            text += ", ";
        first = false;
        text += interface.name;
    }
    text += ")";
    return text;
}

NetworkPath NetworkPath::fromSnapshot(const InterfaceSnapshot& snapshot) {
    NetworkPath path;
    for (const auto& interface : snapshot.interfaces)
        if (interface.isUp)
            path.interfaces.push_back(interface);
    // Judged from the address entries and their own flags, not from the list built above: with
    // only lo up, the path lists lo and is still unsatisfied.
    bool reachable =
        std::any_of(snapshot.addresses.begin(), snapshot.addresses.end(), [](const InterfaceAddress& a) {
            if (!a.isUp || !a.isRunning || a.isLoopback)
                return false;
            if (a.family == AF_INET)
                return true;
            // An IPv6 link-local address alone exists on every link, cabled or not.
            bool linkLocal = a.bytes[0] == 0xfe && (a.bytes[1] & 0xc0) == 0x80;
            // Link-local is fe80::/10, ten fixed bits, hence the mask: a second byte of 0xbf gives
            // 0x80 and matches, while 0xc0 stays 0xc0 and does not.
            return !linkLocal;
        });
    path.status = reachable ? Status::satisfied : Status::unsatisfied;
    return path;
}

}  // namespace ferrovel::platform
