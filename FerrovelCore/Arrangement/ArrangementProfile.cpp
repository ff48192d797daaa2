#include "FerrovelCore/Arrangement/ArrangementProfile.h"

#include <cmath>

#include <nlohmann/json.hpp>

namespace ferrovel {

namespace {

using nlohmann::json;

void requireFinite(double value, const char* field) {
    if (!std::isfinite(value)) {
        throw json::type_error::create(302, std::string(field) + " is not a finite number",
                                       static_cast<const json*>(nullptr));
    }
}

const json& requireNumber(const json& object, const char* key) {
    const json& value = object.at(key);
    if (!value.is_number())
        throw json::type_error::create(302, std::string(key) + " must be a number", &value);
    return value;
}

// Written in the record's key order; readers do not depend on it.
template <typename Json>
Json encodeProfile(const ArrangementProfile& profile) {
    Json j = Json::object();
    j["topologyID"] = profile.topologyID;
    if (profile.authoredSeam) {
        const AuthoredSeam& seam = *profile.authoredSeam;
        requireFinite(seam.crossAxisOffset, "authored seam crossAxisOffset");
        Json s = Json::object();
        s["localDisplayID"] = seam.localDisplayID.raw;
        s["peerDisplayID"] = seam.peerDisplayID.raw;
        s["side"] = std::string(seamSideRaw(seam.side));
        s["crossAxisOffset"] = seam.crossAxisOffset;
        j["authoredSeam"] = std::move(s);
    }
    requireFinite(profile.lastModified.secondsSinceReferenceDate, "lastModified");
    j["lastModified"] = profile.lastModified.secondsSinceReferenceDate;
    Json origins = Json::array();
    for (const auto& [ref, origin] : profile.virtualOrigins) {
        requireFinite(origin.x, "virtual origin x");
        requireFinite(origin.y, "virtual origin y");
        Json key = Json::object();
        key["machineID"] = ref.machineID.raw;
        key["displayID"] = ref.displayID.raw;
        Json value = Json::object();
        value["x"] = origin.x;
        value["y"] = origin.y;
        origins.push_back(std::move(key));
        origins.push_back(std::move(value));
    }
    j["virtualOrigins"] = std::move(origins);
    return j;
}

VirtualOriginMap decodeOrigins(const json& array) {
    if (!array.is_array())
        throw json::type_error::create(302, "virtualOrigins must be an array", &array);
    if (array.size() % 2 != 0)
        throw json::out_of_range::create(401, "virtualOrigins has a key without a value", &array);
    VirtualOriginMap origins;
    for (size_t i = 0; i < array.size(); i += 2) {
        const json& key = array[i];
        const json& value = array[i + 1];
        if (!key.is_object())
            throw json::type_error::create(302, "virtualOrigins key must be an object", &key);
        if (!value.is_object())
            throw json::type_error::create(302, "virtualOrigins value must be an object", &value);
        const json& machineID = key.at("machineID");
        if (!machineID.is_string())
            throw json::type_error::create(302, "machineID must be a string", &machineID);
        const DisplayRef ref{MachineID(machineID.get<std::string>()), key.at("displayID").get<DisplayID>()};
        const Point origin{requireNumber(value, "x").get<double>(), requireNumber(value, "y").get<double>()};
        origins[ref] = origin;  // a later pair for the same display wins
    }
    return origins;
}

}  // namespace

void to_json(nlohmann::json& j, const ArrangementProfile& profile) { j = encodeProfile<nlohmann::json>(profile); }

void from_json(const nlohmann::json& j, ArrangementProfile& profile) {
    if (!j.is_object())
        throw json::type_error::create(302, "arrangement profile must be an object", &j);
    const json& topologyID = j.at("topologyID");
    if (!topologyID.is_string())
        throw json::type_error::create(302, "topologyID must be a string", &topologyID);

    ArrangementProfile decoded;
    decoded.topologyID = topologyID.get<std::string>();
    if (const auto seam = j.find("authoredSeam"); seam != j.end() && !seam->is_null())
        decoded.authoredSeam = seam->get<AuthoredSeam>();
    decoded.lastModified = ProfileInstant{requireNumber(j, "lastModified").get<double>()};
    decoded.virtualOrigins = decodeOrigins(j.at("virtualOrigins"));
    profile = std::move(decoded);
}

Bytes ArrangementProfile::encodeJSON() const {
    const std::string text = encodeProfile<nlohmann::ordered_json>(*this).dump();
    return Bytes(text.begin(), text.end());
}

ArrangementProfile ArrangementProfile::decodeJSON(ByteView bytes) {
    return nlohmann::json::parse(bytes.begin(), bytes.end()).get<ArrangementProfile>();
}

}  // namespace ferrovel
