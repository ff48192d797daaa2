#include "FerrovelNet/Reachability/LastKnownPeerEndpointStore.h"

#include <cmath>
#include <string_view>

#include <nlohmann/json.hpp>

#include "FerrovelCore/Codec/BinaryReader.h"
#include "FerrovelNet/Policy/UndiscoveredPeerDial.h"

namespace ferrovel {

namespace {

using nlohmann::json;

const json& requiredMember(const json& j, const char* name) {
    if (!j.is_object())
        throw json::type_error::create(302, "an endpoint record must be an object", &j);
    const auto found = j.find(name);
    if (found == j.end())
        throw json::out_of_range::create(403, std::string("missing member ") + name, &j);
    return *found;
}

// The text before any interface zone: the first non-empty piece between "%" signs, or the text itself
// when there is none.
std::string withoutZone(const std::string& host) {
    std::string_view rest = host;
    while (!rest.empty()) {
        const size_t percent = rest.find('%');
        const std::string_view piece = rest.substr(0, percent);
        if (!piece.empty())
            return std::string(piece);
        if (percent == std::string_view::npos)
            break;
        rest.remove_prefix(percent + 1);
    }
    return host;
}

}  // namespace

void to_json(json& j, const LastKnownPeerEndpoint& endpoint) {
    j = json{{"host", endpoint.host},
             {"port", endpoint.port},
             {"recordedAt", endpoint.recordedAt.secondsSinceReferenceDate}};
}

void from_json(const json& j, LastKnownPeerEndpoint& endpoint) {
    const json& host = requiredMember(j, "host");
    const json& port = requiredMember(j, "port");
    const json& recordedAt = requiredMember(j, "recordedAt");
    if (!host.is_string())
        throw json::type_error::create(302, "host must be a string", &host);
    // The parser makes every non-negative integer unsigned; negative ones and fractions fail here.
    if (!port.is_number_unsigned() || port.get<uint64_t>() > 65535)
        throw json::type_error::create(302, "port must be an integer from 0 to 65535", &port);
    if (!recordedAt.is_number() || !std::isfinite(recordedAt.get<double>()))
        throw json::type_error::create(302, "recordedAt must be a number", &recordedAt);
    endpoint = LastKnownPeerEndpoint{host.get<std::string>(), port.get<uint16_t>(),
                                     ProfileInstant{recordedAt.get<double>()}};
}

LastKnownPeerEndpointStore::LastKnownPeerEndpointStore(std::shared_ptr<platform::DefaultsStore> defaults)
    : defaults_(std::move(defaults)) {
    const std::optional<platform::DefaultsValue::Data> data = defaults_->dataForKey(key);
    if (!data)
        return;
    try {
        const json table = json::parse(data->begin(), data->end());
        if (!table.is_object())
            return;
        std::map<std::string, LastKnownPeerEndpoint> loaded;
        for (const auto& [machineID, record] : table.items())
            loaded.emplace(machineID, record.get<LastKnownPeerEndpoint>());
        cache_ = std::move(loaded);
    } catch (const json::exception&) {
        // a malformed table reads as empty and is replaced by the next write
    }
}

std::optional<LastKnownPeerEndpoint> LastKnownPeerEndpointStore::endpoint(
    const std::string& machineID) const {
    const auto found = cache_.find(machineID);
    if (found == cache_.end())
        return std::nullopt;
    return found->second;
}

void LastKnownPeerEndpointStore::record(const std::string& machineID, const std::string& host, uint16_t port,
                                        ProfileInstant at) {
    // A machine ID that is not UTF-8 could never be written, and would keep the whole table from it.
    if (port == 0 || !UndiscoveredPeerDial::isDialableHost(host) || !isValidUTF8(machineID))
        return;
    LastKnownPeerEndpoint endpoint{host, port, at};
    const auto found = cache_.find(machineID);
    if (found != cache_.end() && found->second == endpoint)
        return;
    cache_.insert_or_assign(machineID, std::move(endpoint));
    save();
}

void LastKnownPeerEndpointStore::save() {
    std::string text;
    try {
        text = json(cache_).dump();
    } catch (const json::exception&) {
        return;
    }
    defaults_->set(key, platform::DefaultsValue(platform::DefaultsValue::Data(text.begin(), text.end())));
}

void LastKnownPeerEndpointStore::prune(const std::set<std::string>& keeping) {
    const size_t before = cache_.size();
    std::erase_if(cache_, [&](const auto& entry) { return !keeping.contains(entry.first); });
    if (cache_.size() != before)
        save();
}

std::optional<platform::NetworkEndpoint> LastKnownPeerEndpointStore::networkEndpoint(
    const LastKnownPeerEndpoint& endpoint) {
    if (endpoint.port == 0 || !UndiscoveredPeerDial::isDialableHost(endpoint.host))
        return std::nullopt;
    return platform::NetworkEndpoint::hostPort(endpoint.host, endpoint.port);
}

std::optional<LastKnownPeerEndpointStore::HostPort> LastKnownPeerEndpointStore::dialableEndpoint(
    const DiscoveredPeer& peer) {
    if (!peer.directEndpoint || !peer.directEndpoint->isHostPort())
        return std::nullopt;
    std::string host = withoutZone(peer.directEndpoint->host);
    if (!UndiscoveredPeerDial::isDialableHost(host))
        return std::nullopt;
    return HostPort{std::move(host), peer.directEndpoint->port};
}

}  // namespace ferrovel
