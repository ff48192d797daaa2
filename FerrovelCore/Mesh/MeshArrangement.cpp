/*
 * Gives the arrangement document a canonical text, a hash over that text and new stamps, and
 * handles its geometry check, seat lookup and JSON forms. The constructor sorts the seats, and the
 * text is written in that order, so the hash does not depend on the order of seats with different
 * sort keys. Decoding goes through the same constructor but judges neither hash nor geometry:
 * contentHashMatches and validated are separate calls.
 */
#include "FerrovelCore/Mesh/MeshArrangement.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "FerrovelCore/Mesh/MeshJSON.h"
#include "platform/CryptoKit/Crypto.h"

namespace ferrovel {

namespace {

// These separators and the sign below go into the hashed text, so changing one changes the content
// hash of documents that use it, and stored or received hashes stop matching.
constexpr char recordSeparator = '\x1E';
constexpr char unitSeparator = '\x1F';
constexpr const char* emptySetSign = "\xE2\x88\x85";  // U+2205

void sortSeats(std::vector<MeshSeat>& seats) {
    std::stable_sort(seats.begin(), seats.end(), [](const MeshSeat& a, const MeshSeat& b) {
        return a.screen.sortKey() < b.screen.sortKey();
    });
}

}  // namespace

// With local 4 and highestSeen 7 the result is 8. At the largest uint64 value the result equals
// the larger argument instead of exceeding it.
uint64_t MeshStamp::nextRevision(uint64_t local, uint64_t highestSeen) {
    const uint64_t larger = std::max(local, highestSeen);
    return larger == std::numeric_limits<uint64_t>::max() ? larger : larger + 1;
}

std::string MeshHash::hex16(std::string_view text) {
    const auto digest = platform::SHA256::hash(
        platform::CryptoView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(32);
    // Sixteen bytes give 32 characters, high half first: the byte 0x3F becomes "3f".
    for (size_t i = 0; i < 16; ++i) {
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 0x0F];
    }
    return hex;
}

std::string meshCanonicalCoordinate(double value) {
    const double rounded = std::round(value);  // halves away from zero
    // Tested before converting: converting a NaN, an infinity or a value outside int64 is undefined.
    constexpr double lower = -9223372036854775808.0;  // -2^63, exactly representable
    constexpr double upper = 9223372036854775808.0;   // 2^63, excluded
    if (!std::isfinite(rounded) || rounded < lower || rounded >= upper)
        return emptySetSign;
    // The integer conversion also removes a negative zero: -0.4 rounds to -0.0 and is written as
    // "0".
    return std::to_string(static_cast<int64_t>(rounded));
}

MeshArrangement::MeshArrangement(std::vector<MeshSeat> seats, MeshStamp stamp)
    : stamp(std::move(stamp)), seats_(std::move(seats)) {
    // Sorts the member, because the parameter has already been moved from.
    sortSeats(seats_);
}

std::string MeshArrangement::canonicalForm() const {
    std::string text = "r=" + std::to_string(stamp.revision);
    text += recordSeparator;
    text += "e=";
    text += stamp.editor;
    for (const MeshSeat& seat : seats_) {
        text += recordSeparator;
        text += seat.screen.machine.raw;
        text += unitSeparator;
        text += seat.screen.uuid;
        text += unitSeparator;
        text += seat.screen.fallback;
        text += '=';
        // Only the rounded value is hashed, so seats at x 10.0 and 10.4 give the same text and the
        // same hash.
        text += meshCanonicalCoordinate(seat.x);
        text += ',';
        text += meshCanonicalCoordinate(seat.y);
    }
    return text;
}

std::string MeshArrangement::computedContentHash() const {
    return MeshHash::hex16(canonicalForm());
}

bool MeshArrangement::contentHashMatches() const {
    return stamp.contentHash == computedContentHash();
}

MeshArrangement MeshArrangement::stamped(const std::string& editor, uint64_t highestSeen) const {
    MeshArrangement copy = *this;
    copy.stamp.revision = MeshStamp::nextRevision(stamp.revision, highestSeen);
    copy.stamp.editor = editor;
    // Must come last, since the hash covers the revision and editor set just above. The old hash
    // still in the copy does no harm, because it is not part of the text.
    copy.stamp.contentHash = copy.computedContentHash();
    return copy;
}

bool MeshArrangement::validated(const ScreenSizeMap& sizes, double maxDimension) const {
    if (seats_.empty())
        return false;
    struct Box {
        double x, y, width, height;
    };
    std::vector<Box> boxes;
    for (const MeshSeat& seat : seats_) {
        // Written so that a NaN coordinate or a NaN maximum fails.
        if (!(std::isfinite(seat.x) && std::isfinite(seat.y) && std::abs(seat.x) <= maxDimension &&
              std::abs(seat.y) <= maxDimension))
            return false;
        // With no sizes at all, only the coordinates are judged.
        if (sizes.empty())
            continue;
        // An exact lookup: a seat whose screen has no entry passes and takes no part in the
        // overlap test below.
        const auto size = sizes.find(seat.screen);
        if (size == sizes.end())
            continue;
        const double w = size->second.width;
        const double h = size->second.height;
        if (!(std::isfinite(w) && std::isfinite(h) && w > 0 && h > 0 && w <= maxDimension &&
              h <= maxDimension))
            return false;
        boxes.push_back(Box{seat.x, seat.y, w, h});
    }
    for (size_t i = 0; i < boxes.size(); ++i) {
        for (size_t k = i + 1; k < boxes.size(); ++k) {
            const Box& a = boxes[i];
            const Box& b = boxes[k];
            // The comparisons are strict, so touching edges are allowed: a box at x 0 with width
            // 100 and one at x 100 do not overlap, as 100 < 100 is false.
            if (a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height)
                return false;
        }
    }
    return true;
}

std::optional<Point> MeshArrangement::seat(const ScreenID& screen) const {
    for (const MeshSeat& s : seats_) {
        if (s.screen == screen)
            return Point{s.x, s.y};
    }
    // A second pass rather than one combined test, so that a looser match early in the list cannot
    // win over an exact match further on.
    for (const MeshSeat& s : seats_) {
        if (s.screen.isSameScreen(screen))
            return Point{s.x, s.y};
    }
    return std::nullopt;
}

void to_json(nlohmann::json& j, const MeshSeat& seat) {
    j = nlohmann::json{{"screen", seat.screen},
                       {"x", meshjson::finiteForJSON(seat.x, "x")},
                       {"y", meshjson::finiteForJSON(seat.y, "y")}};
}

void from_json(const nlohmann::json& j, MeshSeat& seat) {
    // Filled in a local first, so the caller's seat keeps its old value if reading a member
    // throws.
    MeshSeat decoded;
    meshjson::member(j, "screen").get_to(decoded.screen);
    decoded.x = meshjson::requiredNumber(j, "x");
    decoded.y = meshjson::requiredNumber(j, "y");
    seat = std::move(decoded);
}

void to_json(nlohmann::json& j, const MeshStamp& stamp) {
    j = nlohmann::json{
        {"revision", stamp.revision}, {"editor", stamp.editor}, {"contentHash", stamp.contentHash}};
}

void from_json(const nlohmann::json& j, MeshStamp& stamp) {
    stamp = MeshStamp{meshjson::requiredUnsigned(j, "revision"), meshjson::requiredString(j, "editor"),
                      meshjson::requiredString(j, "contentHash")};
}

void to_json(nlohmann::json& j, const MeshArrangement& arrangement) {
    j = nlohmann::json{{"seats", arrangement.seats()}, {"stamp", arrangement.stamp}};
}

void from_json(const nlohmann::json& j, MeshArrangement& arrangement) {
    const nlohmann::json& seats = meshjson::member(j, "seats");
    if (!seats.is_array())
        throw nlohmann::json::type_error::create(302, "seats must be an array", &seats);
    MeshStamp stamp;
    meshjson::member(j, "stamp").get_to(stamp);
    // Assigned only after the seats and stamp have been decoded, so a throw leaves the target
    // unchanged.
    arrangement = MeshArrangement(seats.get<std::vector<MeshSeat>>(), std::move(stamp));
}

}  // namespace ferrovel
