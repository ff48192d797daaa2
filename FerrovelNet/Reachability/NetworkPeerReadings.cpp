#include "FerrovelNet/Reachability/NetworkPeerReadings.h"

namespace ferrovel {

std::vector<NetworkPeerReading> NetworkPeerReadings::make(
    const std::vector<PinnedPeer>& pairedPeers, const std::unordered_map<std::string, LinkHealth>& snapshot,
    uint64_t clockNanos, const Telemetry& telemetry, const Name& name) {
    std::vector<NetworkPeerReading> readings;
    for (const PinnedPeer& peer : pairedPeers) {
        MotionTelemetrySnapshot motion = telemetry(peer.machineID);
        if (!motion.connected)
            continue;
        NetworkPeerReading reading{peer.machineID, name(peer.machineID), motion, {}, {}, {}};
        if (const auto health = snapshot.find(peer.machineID); health != snapshot.end()) {
            uint64_t nanos = health->second.establishedNanos;
            const std::optional<uint64_t>& since = health->second.establishedSinceNanos;
            if (since && *since <= clockNanos)
                nanos += clockNanos - *since;
            reading.connectedSeconds = static_cast<double>(nanos) / 1e9;
            reading.drops = health->second.drops;
            reading.redials = health->second.redials;
        }
        readings.push_back(std::move(reading));
    }
    return readings;
}

}  // namespace ferrovel
