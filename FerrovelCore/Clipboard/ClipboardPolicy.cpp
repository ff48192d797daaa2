/*
 * Converts the clipboard direction setting to and from its stored string and decides whether a
 * transfer may go ahead under it. The JSON functions go through the same string conversions, so
 * the spelling is defined in one place.
 */
#include "FerrovelCore/Clipboard/ClipboardPolicy.h"

#include <string>

#include <nlohmann/json.hpp>

namespace ferrovel {

std::string_view rawValue(ClipboardDirection direction) {
    return direction == ClipboardDirection::oneWay ? "oneWay" : "twoWay";
}

std::optional<ClipboardDirection> ClipboardDirectionFromRaw(std::string_view raw) {
    // Compares against rawValue itself, so the match is exact: "oneway" gives none.
    for (ClipboardDirection direction : allClipboardDirections)
        if (rawValue(direction) == raw)
            return direction;
    return std::nullopt;
}

void to_json(nlohmann::json& json, ClipboardDirection direction) {
    json = std::string(rawValue(direction));
}

void from_json(const nlohmann::json& json, ClipboardDirection& direction) {
    const std::string raw = json.get<std::string>();
    const std::optional<ClipboardDirection> known = ClipboardDirectionFromRaw(raw);
    // Thrown before the assignment, so the caller's direction keeps its old value when the string
    // is unknown.
    if (!known)
        throw nlohmann::json::other_error::create(501, "unknown clipboard direction \"" + raw + "\"", &json);
    direction = *known;
}

bool ClipboardPolicy::allows(ClipboardDirection direction, DeviceRole role, ClipboardTransfer transfer) {
    // Two-way needs no look at the role. Under one-way the host may only send and the other role
    // may only receive, so a client's outbound transfer gives false.
    if (direction == ClipboardDirection::twoWay)
        return true;
    // One way: content flows only from the host to the client.
    return role == DeviceRole::host ? transfer == ClipboardTransfer::outbound
                                    : transfer == ClipboardTransfer::inbound;
}

}  // namespace ferrovel
