#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ferrovel {

// Why a paired Mac cannot be trusted or reached the way it should be, and the one notice worth showing
// the user about it. The app model fills the notices; the panel's trust banner shows the chosen one.
namespace TrustTrouble {

enum class Cause : uint8_t {
    // This Mac keeps connecting to a paired Mac that never answers: that Mac has most likely dropped
    // this one.
    peerNotAnswering,
    // A peer introduced a Mac whose fingerprint differs from the one pinned here (a reinstall, mostly).
    introductionIdentityChanged,
    // A peer introduced a Mac after it had already introduced as many as this Mac takes from it.
    introductionOverLimit,
};

inline constexpr Cause allCauses[] = {Cause::peerNotAnswering, Cause::introductionIdentityChanged,
                                      Cause::introductionOverLimit};

// The case name: "peerNotAnswering", "introductionIdentityChanged", "introductionOverLimit".
const char* causeName(Cause cause);

struct Notice {
    std::string machineID;  // the affected Mac
    std::string name;       // its display name
    Cause cause = Cause::peerNotAnswering;
    bool operator==(const Notice&) const = default;

    // The machine ID, "|" and the cause's name: one notice per Mac and cause.
    std::string id() const;
};

// The notice to show: the more pressing cause (a changed identity before a silent peer, a silent peer
// before an introduction over the limit), then the
// machine ID that sorts first by its UTF-8 bytes; of equal ones the earliest. None for no notices.
std::optional<Notice> mostPressing(const std::vector<Notice>& notices);

}  // namespace TrustTrouble

}  // namespace ferrovel
