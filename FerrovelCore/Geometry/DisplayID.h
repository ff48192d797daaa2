#pragma once
#include <compare>
#include <cstdint>
#include <functional>

#include <nlohmann/json_fwd.hpp>

namespace ferrovel {

// The platform's identifier of one active display on its Mac. Unique only within that Mac; across Macs
// a display is named by a DisplayRef.
struct DisplayID {
    uint32_t raw = 0;

    DisplayID() = default;
    explicit DisplayID(uint32_t value) : raw(value) {}

    bool operator==(const DisplayID&) const = default;
    std::strong_ordering operator<=>(const DisplayID&) const = default;  // unsigned 32-bit order
};

// JSON form: the bare unsigned 32-bit number. Anything else (a negative, fractional or too large number,
// or not a number) is refused with a json exception.
void to_json(nlohmann::json& j, const DisplayID& id);
void from_json(const nlohmann::json& j, DisplayID& id);

}  // namespace ferrovel

template <>
struct std::hash<ferrovel::DisplayID> {
    size_t operator()(const ferrovel::DisplayID& id) const noexcept { return std::hash<uint32_t>{}(id.raw); }
};
