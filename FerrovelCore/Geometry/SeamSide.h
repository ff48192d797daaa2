#pragma once
#include <cstdint>

namespace ferrovel {

// The side of a display, as seen from that display, on which a neighbour lies. y grows downward, so
// `top` is the side of smaller y. The declaration order is the tie order wherever sides are ranked.
enum class SeamSide : uint8_t { left, right, top, bottom };

}  // namespace ferrovel
