#pragma once
#include <cstddef>
#include <functional>
#include <string>
#include <unordered_map>

#include <nlohmann/json_fwd.hpp>

#include "FerrovelCore/Geometry/MachineID.h"
#include "FerrovelCore/Geometry/Rect.h"

namespace ferrovel {

// The stable identity of one screen across the mesh: its Mac, the display's UUID and a second key that
// still matches when the UUID changed or is missing ("builtin", "vendor:model:serial", or "0:0:0").
// The operating system's display number is never part of it.
struct ScreenID {
    MachineID machine;
    std::string uuid;      // upper-case dashed UUID text; empty when the display has none
    std::string fallback;  // opaque here, except for ambiguousFallback

    // The fallback of a display that reports no vendor, model and serial: it identifies nothing.
    static constexpr const char* ambiguousFallback = "0:0:0";

    ScreenID() = default;
    ScreenID(MachineID machine, std::string uuid, std::string fallback)
        : machine(std::move(machine)), uuid(std::move(uuid)), fallback(std::move(fallback)) {}

    // Exact: all three fields. The loose match is isSameScreen.
    bool operator==(const ScreenID&) const = default;

    // The loose identity used to match a document written elsewhere against the screens seen now: same
    // Mac, and either the same non-empty UUID or the same fallback other than "0:0:0". Symmetric.
    bool isSameScreen(const ScreenID& other) const;

    // machine, U+001F, uuid, U+001F, fallback: the one order of screens in the mesh, compared byte-wise
    // (which is Unicode scalar order), so a machine ID that is a prefix of another sorts first.
    std::string sortKey() const;
};

// A screen's extent in points; any value is accepted, finiteness and bounds are tested where used.
struct ScreenSize {
    double width = 0;
    double height = 0;
    bool operator==(const ScreenSize&) const = default;
};

// JSON: {"machine": string, "uuid": string, "fallback": string}, every key required.
void to_json(nlohmann::json& j, const ScreenID& id);
void from_json(const nlohmann::json& j, ScreenID& id);
// JSON: {"width": number, "height": number}, both required; a non-finite number cannot be encoded.
void to_json(nlohmann::json& j, const ScreenSize& size);
void from_json(const nlohmann::json& j, ScreenSize& size);

}  // namespace ferrovel

template <>
struct std::hash<ferrovel::ScreenID> {
    // The machine's text, then the UUID, then the fallback, combined in that order.
    size_t operator()(const ferrovel::ScreenID& id) const noexcept {
        size_t seed = std::hash<std::string>{}(id.machine.raw);
        for (const std::string* part : {&id.uuid, &id.fallback})
            seed ^= std::hash<std::string>{}(*part) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
        return seed;
    }
};

namespace ferrovel {

// The screen sizes a Mac knows, keyed by exact identity.
using ScreenSizeMap = std::unordered_map<ScreenID, ScreenSize>;
// Screen frames (a Mac's own global coordinates, or the plane's), keyed by exact identity.
using ScreenFrameMap = std::unordered_map<ScreenID, Rect>;

}  // namespace ferrovel
