#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "FerrovelCore/Support/DeviceRole.h"

namespace ferrovel {

// The user's clipboard setting: content flows both ways, or only from the host of the pairing to its
// client. Stored as "oneWay" or "twoWay".
enum class ClipboardDirection : uint8_t { oneWay, twoWay };

inline constexpr std::array<ClipboardDirection, 2> allClipboardDirections = {ClipboardDirection::oneWay,
                                                                             ClipboardDirection::twoWay};

std::string_view rawValue(ClipboardDirection direction);
std::optional<ClipboardDirection> ClipboardDirectionFromRaw(std::string_view raw);

// The JSON form is the raw string; a value that is not a string, or an unknown string, throws
// nlohmann::json's type_error or other_error.
void to_json(nlohmann::json& json, ClipboardDirection direction);
void from_json(const nlohmann::json& json, ClipboardDirection& direction);

// Which way one clipboard transfer goes, seen from this Mac.
enum class ClipboardTransfer : uint8_t { outbound, inbound };

struct ClipboardPolicy {
    // Whether this Mac, in the given pairing role, may send (outbound) or accept (inbound) clipboard
    // content under the direction setting.
    static bool allows(ClipboardDirection direction, DeviceRole role, ClipboardTransfer transfer);
};

}  // namespace ferrovel
