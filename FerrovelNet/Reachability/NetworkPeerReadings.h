#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "FerrovelNet/Motion/MotionGates.h"
#include "FerrovelNet/Status/LinkHealth.h"
#include "FerrovelSecurityTransport/Identity/TLSFingerprint.h"

namespace ferrovel {

// Whether this Mac itself is on the network, as its Wi-Fi monitor reports it.
enum class LocalLinkState : uint8_t {
    attached,       // a usable link
    wifiOff,        // the Wi-Fi radio is off
    wifiNotJoined,  // the radio is on but no Wi-Fi network is joined
};

// One row of the Network pane: a paired Mac whose motion path is connected, with its link figures.
// The three figures are absent, not zero, when the manager keeps no link record of the Mac.
struct NetworkPeerReading {
    std::string machineID;
    std::string name;
    MotionTelemetrySnapshot motion;
    std::optional<double> connectedSeconds;
    std::optional<uint64_t> drops;
    std::optional<uint64_t> redials;

    bool operator==(const NetworkPeerReading&) const = default;
};

namespace NetworkPeerReadings {

using Telemetry = std::function<MotionTelemetrySnapshot(const std::string& machineID)>;
using Name = std::function<std::string(const std::string& machineID)>;

// The rows for the paired Macs, in their order, skipping each whose motion path is not connected.
// The connected time is the finished up time plus, while the link is up (since a reading not later
// than `clockNanos`), the current run.
std::vector<NetworkPeerReading> make(const std::vector<PinnedPeer>& pairedPeers,
                                     const std::unordered_map<std::string, LinkHealth>& snapshot,
                                     uint64_t clockNanos, const Telemetry& telemetry, const Name& name);

}  // namespace NetworkPeerReadings

}  // namespace ferrovel
