/*
 * Loose matching, sort text and JSON forms of screen identities and sizes; decoding reads its
 * fields through the meshjson helpers.
 */
#include "FerrovelCore/Mesh/ScreenID.h"

#include "FerrovelCore/Mesh/MeshJSON.h"

namespace ferrovel {

bool ScreenID::isSameScreen(const ScreenID& other) const {
    if (machine != other.machine)
        return false;
    // Two empty UUIDs prove nothing, so they go on to the fallback, as do two different ones: a
    // screen whose UUID changed can still match.
    if (!uuid.empty() && uuid == other.uuid)
        return true;
    // Testing one side is enough, since an ambiguous other side then differs in the comparison
    // below.
    if (fallback == ambiguousFallback)
        return false;
    return fallback == other.fallback;
}

std::string ScreenID::sortKey() const {
    std::string key;
    key.reserve(machine.raw.size() + uuid.size() + fallback.size() + 2);
    key += machine.raw;
    key += '\x1F';
    key += uuid;
    key += '\x1F';
    key += fallback;
    return key;
}

void to_json(nlohmann::json& j, const ScreenID& id) {
    j = nlohmann::json{{"machine", id.machine}, {"uuid", id.uuid}, {"fallback", id.fallback}};
}

void from_json(const nlohmann::json& j, ScreenID& id) {
    // Filled apart from id, so that a throw part way leaves the caller's value as it was.
    ScreenID decoded;
    meshjson::member(j, "machine").get_to(decoded.machine);
    decoded.uuid = meshjson::requiredString(j, "uuid");
    decoded.fallback = meshjson::requiredString(j, "fallback");
    id = std::move(decoded);
}

void to_json(nlohmann::json& j, const ScreenSize& size) {
    j = nlohmann::json{{"width", meshjson::finiteForJSON(size.width, "width")},
                       {"height", meshjson::finiteForJSON(size.height, "height")}};
}

void from_json(const nlohmann::json& j, ScreenSize& size) {
    size = ScreenSize{meshjson::requiredNumber(j, "width"), meshjson::requiredNumber(j, "height")};
}

}  // namespace ferrovel
