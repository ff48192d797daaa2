#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "FerrovelCore/Arrangement/ArrangementMaps.h"
#include "FerrovelCore/Arrangement/AuthoredSeam.h"
#include "FerrovelCore/Bytes.h"

namespace ferrovel {

// An instant as seconds since 2001-01-01 00:00:00 UTC, the form stored profiles carry it in.
struct ProfileInstant {
    double secondsSinceReferenceDate = 0;

    // The instant of a wall-clock reading in milliseconds since 1970.
    static ProfileInstant fromUnixMs(uint64_t unixMs) {
        return ProfileInstant{static_cast<double>(unixMs) / 1000.0 - secondsFrom1970To2001};
    }

    static constexpr double secondsFrom1970To2001 = 978307200.0;
    bool operator==(const ProfileInstant&) const = default;
};

// How the user arranged this Mac's screens next to one peer for one set of displays, kept per peer and
// topology ID so that the arrangement comes back when that set of displays is seen again.
struct ArrangementProfile {
    std::string topologyID;
    VirtualOriginMap virtualOrigins;  // the top-left corner in the shared plane of each arranged display
    std::optional<AuthoredSeam> authoredSeam;
    ProfileInstant lastModified;

    bool operator==(const ArrangementProfile&) const = default;

    // The stored JSON: {"topologyID", "authoredSeam" (only when present), "lastModified" (seconds since
    // 2001 as a number), "virtualOrigins" (an array alternating {"machineID", "displayID"} key objects and
    // {"x", "y"} value objects)}. Throws nlohmann::json::exception when a number is not finite, since the
    // stored form could not carry it.
    Bytes encodeJSON() const;

    // Reads the stored JSON; throws nlohmann::json::exception (bad JSON, a missing or mistyped key, an
    // unknown seam side, an odd-length or malformed origins array). A repeated display keeps the later
    // pair; unknown keys are ignored. Nothing partial is returned.
    static ArrangementProfile decodeJSON(ByteView json);
};

void to_json(nlohmann::json& j, const ArrangementProfile& profile);
void from_json(const nlohmann::json& j, ArrangementProfile& profile);

}  // namespace ferrovel
