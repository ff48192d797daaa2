#include "FerrovelCore/Geometry/DisplayID.h"

#include <limits>

#include <nlohmann/json.hpp>

namespace ferrovel {

void to_json(nlohmann::json& j, const DisplayID& id) {
    j = id.raw;
}

void from_json(const nlohmann::json& j, DisplayID& id) {
    if (j.is_number_unsigned()) {
        const auto value = j.get<uint64_t>();
        if (value > std::numeric_limits<uint32_t>::max()) {
            throw nlohmann::json::out_of_range::create(406, "display ID exceeds the unsigned 32-bit range",
                                                       &j);
        }
        id.raw = static_cast<uint32_t>(value);
        return;
    }
    if (j.is_number_integer()) {  // signed and therefore negative
        throw nlohmann::json::out_of_range::create(406, "display ID is negative", &j);
    }
    throw nlohmann::json::type_error::create(302, "display ID must be an unsigned integer", &j);
}

}  // namespace ferrovel
