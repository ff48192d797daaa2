#pragma once
#include <cstddef>
#include <string>
#include <string_view>

// The name this Mac advertises to nearby Macs before pairing. The user types it, and it travels in a
// discovery record and as the shared drive's device name, so every consumer cleans it the same way.
// Pure functions; any thread.
namespace ferrovel {

// The longest broadcast name, in UTF-8 bytes.
inline constexpr size_t broadcastNameMaxBytes = 252;

// Drops the C0 controls and DEL (the C1 controls stay), then, when more than 252 bytes remain, keeps
// the longest run of whole characters (extended grapheme clusters) from the start that fits in 252.
// Does not trim. Text that is not valid UTF-8 has its ill-formed bytes replaced by U+FFFD first.
std::string sanitizeBroadcastName(std::string_view name);

// The name as every consumer uses it: trimmed of white space and newlines, sanitized, trimmed again
// (cutting a control character or the tail can expose spaces).
std::string normalizedBroadcastName(std::string_view name);

// Whether the two names differ once both are normalized; canonically equivalent names do not.
bool broadcastNameDiffers(std::string_view a, std::string_view b);

}  // namespace ferrovel
