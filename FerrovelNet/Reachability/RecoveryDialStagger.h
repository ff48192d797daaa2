#pragma once
#include <string_view>

namespace ferrovel {

// The extra delay, in seconds, before this Mac redials one paired Mac after waking: one of 0, 0.5,
// ..., 3.5, a pure function of the two machine IDs, so both Macs of a pair compute it alike and
// always land 2 seconds apart without talking to each other.
double recoveryDialStagger(std::string_view selfMachineID, std::string_view peerMachineID);

}  // namespace ferrovel
