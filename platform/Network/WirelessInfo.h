#pragma once
#include <memory>
#include <optional>
#include <string>

namespace ferrovel::platform {

// What the link-state rule needs of this machine's default Wi-Fi interface.
struct WirelessReading {
    std::string interfaceName;
    bool powerOn = true;    // the radio is not blocked (soft or hard)
    bool associated = false;  // joined to a network: operstate "up" with a carrier
    // The joined network's name as its raw bytes (not necessarily UTF-8); none when unknown.
    std::optional<std::string> ssid;
    bool operator==(const WirelessReading&) const = default;
};

// Reads the default Wi-Fi interface. May block for a moment (a bus round trip), so it is never
// called on the main queue.
class WirelessInfo {
public:
    virtual ~WirelessInfo() = default;
    // None when the machine has no Wi-Fi interface.
    virtual std::optional<WirelessReading> current() = 0;
};

// The live reading: the interface from defaultWiFiInterface, radio power from its rfkill switch,
// association from sysfs, and the network's name from NetworkManager on the system bus when it
// answers.
class LiveWirelessInfo final : public WirelessInfo {
public:
    struct Paths {
        std::string netRoot = "/sys/class/net";
        std::string rfkillRoot = "/sys/class/rfkill";
        // The bus NetworkManager is asked on. A bus that does not answer gives no name.
        std::string busAddress = "unix:path=/run/dbus/system_bus_socket";
        int busTimeoutMs = 500;
    };
    LiveWirelessInfo();
    explicit LiveWirelessInfo(Paths paths);
    std::optional<WirelessReading> current() override;
    // The reading of a named interface, without the default-interface lookup.
    WirelessReading read(const std::string& interfaceName) const;

private:
    Paths paths_;
};

namespace wireless {
// Whether the radio of the interface is on: the rfkill switches under its phy (or, when it names
// none, every rfkill entry of type "wlan" under rfkillRoot) — on unless every such switch is
// blocked soft or hard; on when there is no switch at all.
bool radioPowerOn(const std::string& netRoot, const std::string& rfkillRoot, const std::string& interfaceName);
// operstate "up" and carrier 1.
bool isAssociated(const std::string& netRoot, const std::string& interfaceName);
// NetworkManager's answer for the interface (its device's active access point's SSID); none when
// the bus or NetworkManager does not answer or the device is not joined.
std::optional<std::string> networkManagerSSID(const std::string& busAddress, const std::string& interfaceName,
                                              int timeoutMs);
}  // namespace wireless

// A wireless reading for tests: gives what it was last told.
class InMemoryWirelessInfo final : public WirelessInfo {
public:
    explicit InMemoryWirelessInfo(std::optional<WirelessReading> reading = std::nullopt);
    std::optional<WirelessReading> current() override;
    void set(std::optional<WirelessReading> reading);
    int reads() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace ferrovel::platform
