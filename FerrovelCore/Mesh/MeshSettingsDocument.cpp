#include "FerrovelCore/Mesh/MeshSettingsDocument.h"

#include <nlohmann/json.hpp>

#include "platform/Foundation/TextEncoding.h"

namespace ferrovel {

using json = nlohmann::json;

namespace {

const json& member(const json& j, const char* key) {
    if (!j.is_object()) throw json::type_error::create(302, "expected an object", &j);
    return j.at(key);
}

}  // namespace

void to_json(json& j, const MeshSettingsStamp& stamp) {
    j = json{{"stampMs", stamp.stampMs}, {"editorMachineID", stamp.editorMachineID}};
}

void from_json(const json& j, MeshSettingsStamp& stamp) {
    const json& ms = member(j, "stampMs");
    if (!ms.is_number_unsigned()) throw json::type_error::create(302, "stampMs is not an unsigned integer", &ms);
    stamp.stampMs = ms.get<uint64_t>();
    stamp.editorMachineID = member(j, "editorMachineID").get_ref<const std::string&>();
}

void to_json(json& j, const MeshSettingsEntry& entry) {
    j = json{{"value", platform::base64Encode(entry.value)}, {"stamp", entry.stamp}};
}

void from_json(const json& j, MeshSettingsEntry& entry) {
    const json& value = member(j, "value");
    auto bytes = platform::base64Decode(value.get_ref<const std::string&>());
    if (!bytes) throw json::type_error::create(302, "value is not base64 data", &value);
    entry.value = std::move(*bytes);
    entry.stamp = member(j, "stamp").get<MeshSettingsStamp>();
}

void to_json(json& j, const MeshSettingsDocument& document) {
    json entries = json::object();
    for (const auto& [key, entry] : document.entries) entries[key] = entry;
    j = json{{"entries", std::move(entries)}};
}

void from_json(const json& j, MeshSettingsDocument& document) {
    const json& entries = member(j, "entries");
    if (!entries.is_object()) throw json::type_error::create(302, "entries is not an object", &entries);
    document.entries.clear();
    for (const auto& [key, value] : entries.items()) document.entries.emplace(key, value.get<MeshSettingsEntry>());
}

}  // namespace ferrovel
