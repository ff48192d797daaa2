#include "FerrovelCore/Arrangement/AuthoredSeam.h"

#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

namespace ferrovel {

std::string_view seamSideRaw(SeamSide side) {
    switch (side) {
        case SeamSide::left: return "left";
        case SeamSide::right: return "right";
        case SeamSide::top: return "top";
        case SeamSide::bottom: return "bottom";
    }
    return "right";
}

std::optional<SeamSide> SeamSideFromRaw(std::string_view raw) {
    for (const SeamSide side : {SeamSide::left, SeamSide::right, SeamSide::top, SeamSide::bottom}) {
        if (raw == seamSideRaw(side))
            return side;
    }
    return std::nullopt;
}

void to_json(nlohmann::json& j, const SeamSide& side) { j = std::string(seamSideRaw(side)); }

void from_json(const nlohmann::json& j, SeamSide& side) {
    if (!j.is_string())
        throw nlohmann::json::type_error::create(302, "seam side must be a string", &j);
    const auto parsed = SeamSideFromRaw(j.get_ref<const std::string&>());
    if (!parsed)
        throw nlohmann::json::other_error::create(501, "unknown seam side \"" + j.get<std::string>() + "\"", &j);
    side = *parsed;
}

void to_json(nlohmann::json& j, const AuthoredSeam& seam) {
    if (!std::isfinite(seam.crossAxisOffset)) {
        throw nlohmann::json::type_error::create(
            302, "authored seam crossAxisOffset is not a finite number", static_cast<const nlohmann::json*>(nullptr));
    }
    j = nlohmann::json::object();
    j["localDisplayID"] = seam.localDisplayID;
    j["peerDisplayID"] = seam.peerDisplayID;
    j["side"] = seam.side;
    j["crossAxisOffset"] = seam.crossAxisOffset;
}

void from_json(const nlohmann::json& j, AuthoredSeam& seam) {
    if (!j.is_object())
        throw nlohmann::json::type_error::create(302, "authored seam must be an object", &j);
    const auto& offset = j.at("crossAxisOffset");
    if (!offset.is_number())
        throw nlohmann::json::type_error::create(302, "authored seam crossAxisOffset must be a number", &offset);
    AuthoredSeam decoded;
    decoded.localDisplayID = j.at("localDisplayID").get<DisplayID>();
    decoded.peerDisplayID = j.at("peerDisplayID").get<DisplayID>();
    decoded.side = j.at("side").get<SeamSide>();
    decoded.crossAxisOffset = offset.get<double>();
    seam = decoded;
}

}  // namespace ferrovel
