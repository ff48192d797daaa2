#pragma once
#include <cstdint>

namespace ferrovel {

// Why this Mac stopped driving a peer, or why a peer stopped driving this Mac.
enum class ExitReason : uint8_t { geometricReturn, hotkey, handoff, channelLost, controlLost, suspend };

// The case name ("geometricReturn", ...).
const char* exitReasonName(ExitReason reason);

}  // namespace ferrovel
