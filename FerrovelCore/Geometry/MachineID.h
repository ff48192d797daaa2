#pragma once
#include <compare>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace ferrovel {

// The identity of one Mac across the mesh, generated once per Mac and kept in the defaults database.
// Construction accepts any text; the wire decoders that carry machine IDs enforce the character rule.
struct MachineID {
    std::string raw;

    MachineID() = default;
    explicit MachineID(std::string text) : raw(std::move(text)) {}

    bool operator==(const MachineID&) const = default;
    // Sorted as strings in ascending order wherever machine IDs are ordered.
    std::strong_ordering operator<=>(const MachineID& other) const { return raw <=> other.raw; }
};

// JSON form: a single string, not an object.
void to_json(nlohmann::json& j, const MachineID& id);
void from_json(const nlohmann::json& j, MachineID& id);

// True as soon as one byte is outside ASCII letters, digits, "-", "." and "_"; false for the empty
// text. Callers make their own empty and length checks.
bool machineIDHasDisallowedCharacter(std::string_view text);

}  // namespace ferrovel

template <>
struct std::hash<ferrovel::MachineID> {
    size_t operator()(const ferrovel::MachineID& id) const noexcept { return std::hash<std::string>{}(id.raw); }
};
