#pragma once
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "FerrovelCore/Geometry/DisplayID.h"
#include "FerrovelCore/Geometry/SeamSide.h"

namespace ferrovel {

// The text form of a seam side in stored arrangements: "left", "right", "top", "bottom".
std::string_view seamSideRaw(SeamSide side);
// The side for exactly one of the four texts (case-sensitive); nothing for any other text.
std::optional<SeamSide> SeamSideFromRaw(std::string_view raw);

// JSON form of a side: its text. Any other string, or a value that is not a string, is refused.
void to_json(nlohmann::json& j, const SeamSide& side);
void from_json(const nlohmann::json& j, SeamSide& side);

// The edge between this Mac and its peer that the user arranged: which display of each Mac forms it, on
// which side of the local display the peer's display lies, and how far the peer's display is shifted
// along the edge (peer's top minus local's top for left and right, peer's left minus local's left for
// top and bottom), in plane points.
struct AuthoredSeam {
    DisplayID localDisplayID;
    DisplayID peerDisplayID;
    SeamSide side = SeamSide::right;
    double crossAxisOffset = 0;

    bool operator==(const AuthoredSeam&) const = default;  // a NaN offset is never equal
};

// JSON form: {"localDisplayID": number, "peerDisplayID": number, "side": text, "crossAxisOffset":
// number}. Reading requires all four keys and ignores any others. Writing a non-finite offset throws,
// since the stored form could not carry it.
void to_json(nlohmann::json& j, const AuthoredSeam& seam);
void from_json(const nlohmann::json& j, AuthoredSeam& seam);

}  // namespace ferrovel
