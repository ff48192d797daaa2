/*
 * Converts identifiers, node kinds and lock owners to and from JSON. The numeric readers share
 * unsignedFrom, which names the value in its error, and every reader assigns its target only after
 * the input has passed, so a throw leaves the target unchanged.
 */
#include "FerrovelDriveMountKit/Store/DriveStoreTypes.h"

#include <string>

namespace ferrovel {
namespace {

// In parsed text 5 is stored as unsigned, -5 as signed and 5.0 as floating point: the first is
// returned, the second throws out_of_range and the third type_error. The unsigned test must come
// first, because is_number_integer is true for unsigned numbers as well.
uint64_t unsignedFrom(const nlohmann::json& j, const char* what) {
    if (j.is_number_unsigned())
        return j.get<uint64_t>();
    if (j.is_number_integer()) {
        throw nlohmann::json::out_of_range::create(406, std::string(what) + " is negative", &j);
    }
    throw nlohmann::json::type_error::create(302, std::string(what) + " must be an unsigned integer", &j);
}

}  // namespace

std::optional<DriveNodeKind> DriveNodeKindFromRaw(uint8_t raw) {
    switch (raw) {
        case 0:
            return DriveNodeKind::file;
        case 1:
            return DriveNodeKind::directory;
        default:
            return std::nullopt;
    }
}

void to_json(nlohmann::json& j, const DriveNodeID& v) {
    j = v.rawValue;
}
void from_json(const nlohmann::json& j, DriveNodeID& v) {
    v.rawValue = unsignedFrom(j, "node ID");
}
void to_json(nlohmann::json& j, const DriveHandleID& v) {
    j = v.rawValue;
}
void from_json(const nlohmann::json& j, DriveHandleID& v) {
    v.rawValue = unsignedFrom(j, "handle ID");
}
void to_json(nlohmann::json& j, const DriveDirectoryCursor& v) {
    j = v.rawValue;
}
void from_json(const nlohmann::json& j, DriveDirectoryCursor& v) {
    v.rawValue = unsignedFrom(j, "directory cursor");
}

void to_json(nlohmann::json& j, const DriveNodeKind& v) {
    j = static_cast<uint8_t>(v);
}
void from_json(const nlohmann::json& j, DriveNodeKind& v) {
    const uint64_t raw = unsignedFrom(j, "node kind");
    // The range is tested before narrowing: 256 cast to uint8_t would become 0 and pass as a file.
    const auto kind = raw <= 0xFF ? DriveNodeKindFromRaw(static_cast<uint8_t>(raw)) : std::nullopt;
    if (!kind)
        throw nlohmann::json::out_of_range::create(406, "unknown node kind " + std::to_string(raw), &j);
    v = *kind;
}

void to_json(nlohmann::json& j, const DriveLockOwner& v) {
    j = nlohmann::json{{"rawValue", v.rawValue.uuidString()}};
}
void from_json(const nlohmann::json& j, DriveLockOwner& v) {
    // at throws the library's own out_of_range error when the key is missing.
    const auto& text = j.at("rawValue");
    if (!text.is_string())
        throw nlohmann::json::type_error::create(302, "lock owner must be a UUID string", &j);
    const auto id = UUID::parse(text.get<std::string>());
    if (!id)
        throw nlohmann::json::other_error::create(501, "lock owner is not a UUID", &j);
    v.rawValue = *id;
}

}  // namespace ferrovel
