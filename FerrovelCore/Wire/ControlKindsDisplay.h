#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelCore/Mesh/MeshActivityFrame.h"
#include "FerrovelCore/Mesh/MeshSettingsDocument.h"
#include "FerrovelCore/Wire/ControlKind.h"
#include "FerrovelCore/Wire/NetworkLinkContext.h"
#include "FerrovelCore/Arrangement/WireDisplay.h"

// Payloads of the kinds that describe screens, arrangements, the mesh and the network path.
namespace ferrovel::control {

struct UdpProbe {
    uint64_t token = 0;
    FERROVEL_CONTROL_KIND(UdpProbe, udpProbe);
};

struct UdpProbeAck {
    uint64_t token = 0;
    FERROVEL_CONTROL_KIND(UdpProbeAck, udpProbeAck);
};

// The UDP port for motion datagrams and, when there is one, the peer-to-peer Wi-Fi host. An empty
// host travels as an empty block and comes back as no host.
struct MotionEndpoint {
    uint16_t port = 0;
    std::optional<std::string> awdlHost;  // at most 64 bytes
    FERROVEL_CONTROL_KIND(MotionEndpoint, motionEndpoint);
};

// At most 64 displays.
struct DisplaySet {
    std::vector<WireDisplay> displays;
    FERROVEL_CONTROL_KIND(DisplaySet, displaySet);
};

// At most 256 offsets.
struct Arrangement {
    std::vector<WireArrangementOffset> offsets;
    uint64_t revision = 0;
    std::string editor;
    FERROVEL_CONTROL_KIND(Arrangement, arrangement);
};

// At most 1,024 origins.
struct DisplayArrangement {
    std::vector<WireDisplayVirtualOrigin> origins;
    uint64_t revision = 0;
    std::string editor;
    FERROVEL_CONTROL_KIND(DisplayArrangement, displayArrangement);
};

// At most 8 endpoints, no MAC twice.
struct WakeEndpoints {
    std::vector<WireWakeEndpoint> endpoints;
    FERROVEL_CONTROL_KIND(WakeEndpoints, wakeEndpoints);
};

struct MeshActivity {
    MeshActivityFrame frame;
    FERROVEL_CONTROL_KIND(MeshActivity, meshActivity);
};

// At most 1,024 seats.
struct MeshArrangement {
    std::vector<WireMeshSeat> seats;
    uint64_t revision = 0;
    std::string editor;
    std::string contentHash;
    FERROVEL_CONTROL_KIND(MeshArrangement, meshArrangement);
};

// At most 1,024 identities.
struct ScreenIdentitySet {
    std::vector<WireScreenIdentity> identities;
    FERROVEL_CONTROL_KIND(ScreenIdentitySet, screenIdentitySet);
};

// At most 32 peers.
struct MeshRoster {
    std::vector<WireMeshPeer> peers;
    FERROVEL_CONTROL_KIND(MeshRoster, meshRoster);
};

// At most 64 entries, written in ascending key order; a repeated key on reading keeps the later entry.
struct MeshSettings {
    MeshSettingsDocument document;
    FERROVEL_CONTROL_KIND(MeshSettings, meshSettings);
};

// Travels without SSID unless the kind is wifi.
struct NetworkContext {
    NetworkLinkContext context;
    FERROVEL_CONTROL_KIND(NetworkContext, networkContext);
};

}  // namespace ferrovel::control
