#pragma once
// The few bytes of a compact-motion event that the session rewrites: the event type at bytes 1-4
// and the x and y deltas at bytes 14-17 and 18-21, all big-endian.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "FerrovelCore/Bytes.h"

namespace ferrovel {

// 4 bytes big-endian at `offset`; the caller guarantees they exist.
uint32_t readUInt32BE(ByteView bytes, size_t offset);
// The value clamped to the signed 32-bit range, as 4 bytes big-endian at `offset`; the caller
// guarantees they exist.
void writeInt32BESaturating(int64_t value, size_t offset, Bytes& bytes);
// A copy typed as a plain move; none unless the event is compact motion.
std::optional<Bytes> compactMotionAsMove(const Bytes& event);
// A copy of a plain move typed as a left-button drag; none for anything else.
std::optional<Bytes> compactMotionAsLeftDrag(const Bytes& event);
// The motion coalescer's rebuild: a copy of a compact-motion event of at least 22 bytes carrying dx at
// byte 14 and dy at byte 18; none for any other event.
std::optional<Bytes> rebuildCompactMotion(const Bytes& event, int64_t dx, int64_t dy);

}  // namespace ferrovel
