#pragma once
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "FerrovelCore/Geometry/Point.h"
#include "FerrovelCore/Mesh/ScreenID.h"

namespace ferrovel {

// One screen's place on the shared plane: the origin corner of its rectangle, in points.
struct MeshSeat {
    ScreenID screen;
    double x = 0;
    double y = 0;
    bool operator==(const MeshSeat&) const = default;
};

// What orders the copies of the arrangement document: revision, then editor, then content hash
// (strings byte-wise). The one order that decides every conflict between copies.
struct MeshStamp {
    uint64_t revision = 0;
    std::string editor;       // the raw machine ID of the Mac that stamped this revision
    std::string contentHash;  // MeshHash::hex16 of the document's canonical text

    // No accepted document carries a higher revision than this (2^40); 2^40 itself is accepted.
    static constexpr uint64_t revisionCeiling = uint64_t{1} << 40;

    // The placeholder stamp of a document not stamped yet.
    static MeshStamp zero() { return MeshStamp{}; }

    // The larger argument plus one, staying at the largest value instead of wrapping.
    static uint64_t nextRevision(uint64_t local, uint64_t highestSeen);

    bool operator==(const MeshStamp&) const = default;
    std::strong_ordering operator<=>(const MeshStamp&) const = default;
};

// The content hash: the first 16 bytes of SHA-256 over the UTF-8 text, as 32 lower-case hex digits.
struct MeshHash {
    MeshHash() = delete;
    static std::string hex16(std::string_view text);
};

// The replicated arrangement document: every placed screen of every Mac, and the stamp of this copy.
// The seats are always stable-sorted ascending by sortKey (equal keys keep the order they were given in)
// and cannot be changed after construction; the stamp may be replaced.
class MeshArrangement {
public:
    // The one maximum coordinate and size every caller validates with.
    static constexpr double maxDimension = 100000.0;

    MeshStamp stamp;

    MeshArrangement() = default;
    // Sorts the seats; keeps the stamp as given without testing it.
    MeshArrangement(std::vector<MeshSeat> seats, MeshStamp stamp);

    const std::vector<MeshSeat>& seats() const { return seats_; }

    bool operator==(const MeshArrangement&) const = default;

    // The records "r=<revision>", "e=<editor>" and one per seat ("machine␟uuid␟fallback=x,y", the
    // coordinates rounded half away from zero, U+2205 for one with no 64-bit integer form), joined by
    // U+001E. The content hash itself is not part of it.
    std::string canonicalForm() const;
    std::string computedContentHash() const;
    // Whether the stamp's hash is the one the seats, revision and editor give.
    bool contentHashMatches() const;

    // The same seats stamped anew: revision above both this one and highestSeen, the given editor and
    // the matching hash. This document is left unchanged.
    MeshArrangement stamped(const std::string& editor, uint64_t highestSeen) const;

    // Whether the document may become current: it has seats, every coordinate is finite within
    // maxDimension, every seat with an exact entry in `sizes` has a finite positive size within
    // maxDimension, and no two such sized seats share positive area. The stamp is not looked at.
    bool validated(const ScreenSizeMap& sizes, double maxDimension) const;

    // The origin of the first seat whose screen equals `screen` exactly, else of the first that is the
    // same screen by isSameScreen (the seat's screen asking); absent otherwise.
    std::optional<Point> seat(const ScreenID& screen) const;

private:
    std::vector<MeshSeat> seats_;
};

// The coordinate as the canonical text writes it: rounded half away from zero, or U+2205 when the
// rounded value is not finite or lies outside [-2^63, 2^63).
std::string meshCanonicalCoordinate(double value);

// JSON forms: {"screen", "x", "y"}; {"revision", "editor", "contentHash"}; {"seats", "stamp"}. Every key
// required; decoding a document sorts its seats; a non-finite coordinate cannot be encoded.
void to_json(nlohmann::json& j, const MeshSeat& seat);
void from_json(const nlohmann::json& j, MeshSeat& seat);
void to_json(nlohmann::json& j, const MeshStamp& stamp);
void from_json(const nlohmann::json& j, MeshStamp& stamp);
void to_json(nlohmann::json& j, const MeshArrangement& arrangement);
void from_json(const nlohmann::json& j, MeshArrangement& arrangement);

}  // namespace ferrovel
