#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "FerrovelCore/Arrangement/ArrangementProfile.h"
#include "FerrovelNet/Discovery/PeerDiscovery.h"
#include "platform/Foundation/Defaults.h"

namespace ferrovel {

// Where a paired Mac was last seen: the direct IPv4 address and port it advertised, and when.
struct LastKnownPeerEndpoint {
    std::string host;
    uint16_t port = 0;
    ProfileInstant recordedAt;
    bool operator==(const LastKnownPeerEndpoint&) const = default;
};

// {"host": text, "port": 0-65535, "recordedAt": seconds since 2001}; every member required, nothing else
// read. Decoding throws nlohmann::json::exception for anything else.
void to_json(nlohmann::json& j, const LastKnownPeerEndpoint& endpoint);
void from_json(const nlohmann::json& j, LastKnownPeerEndpoint& endpoint);

// The last direct endpoint of each paired Mac, kept across launches so that a Mac discovery does not see
// can still be dialled. The whole table lives in memory and is written whole, as JSON data, after every
// change. Confined to the main queue.
class LastKnownPeerEndpointStore {
public:
    static constexpr const char* key = "app.ferrovel.peer.lastKnownEndpoints";

    // A host and port worth remembering.
    struct HostPort {
        std::string host;
        uint16_t port = 0;
        bool operator==(const HostPort&) const = default;
    };

    // Loads the table; absent or undecodable data, a single malformed record included, loads as empty.
    explicit LastKnownPeerEndpointStore(std::shared_ptr<platform::DefaultsStore> defaults);

    std::optional<LastKnownPeerEndpoint> endpoint(const std::string& machineID) const;
    // Remembers a sighting. Port 0 or a host that cannot be dialled is ignored, and so is a record equal
    // to the one held; anything else is written at once.
    void record(const std::string& machineID, const std::string& host, uint16_t port, ProfileInstant at);
    // Writes the whole table; a table that cannot be encoded is not written.
    void save();
    // Forgets the Macs not kept; writes only when that removed any.
    void prune(const std::set<std::string>& keeping);

    // The endpoint to dial for a record, when its host is still one that may be dialled and its port is
    // not 0.
    static std::optional<platform::NetworkEndpoint> networkEndpoint(const LastKnownPeerEndpoint& endpoint);
    // What to remember of a discovered Mac: its direct host-and-port endpoint, the host without an
    // interface zone ("10.0.0.7%en0" is "10.0.0.7"), when that host may be dialled.
    static std::optional<HostPort> dialableEndpoint(const DiscoveredPeer& peer);

private:
    std::shared_ptr<platform::DefaultsStore> defaults_;
    std::map<std::string, LastKnownPeerEndpoint> cache_;
};

}  // namespace ferrovel
