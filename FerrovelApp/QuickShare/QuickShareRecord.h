#pragma once
#include <nlohmann/json_fwd.hpp>

#include <string>

#include "FerrovelCore/Support/UUID.h"

namespace ferrovel {

// One folder of this Mac shared with its paired Macs.
struct QuickShareRecord {
    UUID id;                  // also the share ID peers see
    std::string displayName;  // unique among this Mac's shares when added
    std::string folderPath;   // absolute, as it was when the share was added
    bool readOnly = true;
    bool active = true;  // served while sharing from this Mac is on

    bool operator==(const QuickShareRecord&) const = default;
};

// {"id": upper-case UUID, "displayName", "folderPath", "readOnly", "active"}.
void to_json(nlohmann::json& json, const QuickShareRecord& record);
// All five keys required with their types, the UUID in either case; other keys ignored. Throws
// nlohmann::json::exception for anything else.
void from_json(const nlohmann::json& json, QuickShareRecord& record);

}  // namespace ferrovel
