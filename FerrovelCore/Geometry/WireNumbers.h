#pragma once
#include <cstdint>

namespace ferrovel {

// A double coordinate as a signed 32-bit wire field: NaN becomes 0, halves round away from zero and
// the result saturates at the 32-bit limits. Every wire mapping of coordinates goes through this.
int32_t clampInt32(double value);

}  // namespace ferrovel
