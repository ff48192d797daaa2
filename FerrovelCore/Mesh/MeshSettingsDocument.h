#pragma once
#include <compare>
#include <cstdint>
#include <map>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "FerrovelCore/Bytes.h"

namespace ferrovel {

// Who set a shared setting and when; orders concurrent edits (time first, then editor as text).
struct MeshSettingsStamp {
    uint64_t stampMs = 0;         // the editing Mac's settings clock; never 0 for a real edit
    std::string editorMachineID;  // at most 128 bytes on the wire
    bool operator==(const MeshSettingsStamp&) const = default;
    auto operator<=>(const MeshSettingsStamp&) const = default;
};

// The replicated record of one shared setting: its encoded value and its stamp.
struct MeshSettingsEntry {
    Bytes value;  // at most 512 bytes on the wire
    MeshSettingsStamp stamp;
    bool operator==(const MeshSettingsEntry&) const = default;
};

// Many shared settings at once, keyed by settings key. The ordered map makes the wire form (entries
// in ascending key order) independent of insertion order.
struct MeshSettingsDocument {
    std::map<std::string, MeshSettingsEntry> entries;
    bool operator==(const MeshSettingsDocument&) const = default;
};

// The keyed coded forms: {"stampMs", "editorMachineID"}, {"value" (base64), "stamp"} and {"entries"}.
// A missing or mistyped key throws nlohmann::json's exception for it.
void to_json(nlohmann::json& j, const MeshSettingsStamp& stamp);
void from_json(const nlohmann::json& j, MeshSettingsStamp& stamp);
void to_json(nlohmann::json& j, const MeshSettingsEntry& entry);
void from_json(const nlohmann::json& j, MeshSettingsEntry& entry);
void to_json(nlohmann::json& j, const MeshSettingsDocument& document);
void from_json(const nlohmann::json& j, MeshSettingsDocument& document);

}  // namespace ferrovel
