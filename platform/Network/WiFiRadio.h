#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

struct nlmsghdr;

namespace ferrovel::platform {

// What this machine's Wi-Fi radio is doing now. The network's name is not part of it.
struct WiFiRadioReading {
    enum class Band : uint8_t { ghz2_4, ghz5, ghz6, unknown };

    std::optional<std::string> interfaceName;
    Band band = Band::unknown;
    std::optional<int> channel;   // none without a current channel
    std::optional<int> widthMHz;  // 20, 40, 80 or 160; none for any other width
    std::string phy = "none";     // "11a", "11b", "11g", "11n", "11ac", "11ax" or "none"
    int rssiDBm = 0;              // 0 when unmeasured
    int noiseDBm = 0;             // 0 when unmeasured
    double transmitRateMbps = 0;
    bool operator==(const WiFiRadioReading&) const = default;
};

// Reads the radio of this machine's default Wi-Fi interface. May be called from any thread; a read
// may block for a moment, so it is never made on the main queue.
class WiFiRadio {
public:
    virtual ~WiFiRadio() = default;
    // None when the machine has no Wi-Fi interface.
    virtual std::optional<WiFiRadioReading> current() = 0;
};

// The kernel's wireless interface (nl80211), asked about the default Wi-Fi interface
// (defaultWiFiInterface) of the sysfs tree at sysfsRoot.
class Nl80211WiFiRadio final : public WiFiRadio {
public:
    explicit Nl80211WiFiRadio(std::string sysfsRoot = "/sys/class/net") : sysfsRoot_(std::move(sysfsRoot)) {}
    std::optional<WiFiRadioReading> current() override;

private:
    std::string sysfsRoot_;
};

// A radio for tests: gives what it was last told, and counts the reads.
class InMemoryWiFiRadio final : public WiFiRadio {
public:
    explicit InMemoryWiFiRadio(std::optional<WiFiRadioReading> reading = std::nullopt);
    std::optional<WiFiRadioReading> current() override;
    void set(std::optional<WiFiRadioReading> reading);
    int reads() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// How nl80211's answers become a reading: the parts the live radio reads, each taking one answer
// message as the kernel sent it. Answers without an attribute leave its field as unmeasured.
namespace nl80211 {

// The facts gathered from the three answers about one interface.
struct RadioFacts {
    std::optional<uint32_t> frequencyMHz;
    std::optional<uint32_t> channelWidth;  // the kernel's channel width enumeration
    std::optional<int> signalDBm;
    std::optional<double> transmitRateMbps;
    enum class RateKind : uint8_t { none, legacy, ht, vht, he } rateKind = RateKind::none;
    std::optional<int> noiseDBm;
    bool operator==(const RadioFacts&) const = default;
};

// An interface answer (the interface's frequency and width).
void readInterface(const nlmsghdr* message, RadioFacts& facts);
// A station answer (signal and transmit rate of the access point's station).
void readStation(const nlmsghdr* message, RadioFacts& facts);
// A survey answer: its noise counts for the channel in use (or, when no entry says so, the one
// on the interface's frequency).
void readSurvey(const nlmsghdr* message, RadioFacts& facts);

// The reading for an interface from what its answers said.
WiFiRadioReading reading(const std::string& interfaceName, const RadioFacts& facts);
// A channel's band and number from its centre frequency; unknown and none outside the three bands.
WiFiRadioReading::Band bandOf(uint32_t frequencyMHz);
std::optional<int> channelOf(uint32_t frequencyMHz);

}  // namespace nl80211

}  // namespace ferrovel::platform
