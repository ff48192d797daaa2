#include "FerrovelCore/Geometry/MachineID.h"

#include <nlohmann/json.hpp>

namespace ferrovel {

void to_json(nlohmann::json& j, const MachineID& id) { j = id.raw; }
void from_json(const nlohmann::json& j, MachineID& id) { id.raw = j.get<std::string>(); }

bool machineIDHasDisallowedCharacter(std::string_view text) {
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                             c == '-' || c == '.' || c == '_';
        if (!allowed) return true;
    }
    return false;
}

}  // namespace ferrovel
