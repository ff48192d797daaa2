/*
 * Turns a share record into a five-key JSON object and back, throwing a JSON exception on a
 * missing key, a wrong type or a malformed UUID, so a caller can reject one record on its own.
 */
#include "FerrovelApp/QuickShare/QuickShareRecord.h"

#include <nlohmann/json.hpp>

namespace ferrovel {

void to_json(nlohmann::json& json, const QuickShareRecord& record) {
    json = nlohmann::json{{"id", record.id.uuidString()},
                          {"displayName", record.displayName},
                          {"folderPath", record.folderPath},
                          {"readOnly", record.readOnly},
                          {"active", record.active}};
}

void from_json(const nlohmann::json& json, QuickShareRecord& record) {
    const auto id = UUID::parse(json.at("id").get_ref<const std::string&>());
    if (!id)
        throw nlohmann::json::other_error::create(501, "\"id\" is not a UUID", &json);
    // Fields are filled one by one, so a throw further down leaves the record partly overwritten.
    record.id = *id;
    record.displayName = json.at("displayName").get_ref<const std::string&>();
    record.folderPath = json.at("folderPath").get_ref<const std::string&>();
    record.readOnly = json.at("readOnly").get_ref<const bool&>();
    record.active = json.at("active").get_ref<const bool&>();
}

}  // namespace ferrovel
