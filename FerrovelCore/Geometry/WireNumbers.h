#pragma once
#include <cstdint>

namespace ferrovel {

// A double coordinate as a signed 32-bit wire field: NaN becomes 0, halves round away from zero and
// the result saturates at the 32-bit limits. Every wire mapping of coordinates goes through this.
int32_t clampInt32(double value);

// The same rule at the signed 64-bit limits.
int64_t clampInt64(double value);

// A display's backing scale as an unsigned 16-bit wire field in hundredths (2.0 travels as 200): NaN
// becomes 0, halves round away from zero, negative results become 0 and results above 65535 saturate.
uint16_t scaleHundredths(double scale);

// The scale a hundredths field stands for (125 gives 1.25).
inline double scaleFromHundredths(uint16_t hundredths) {
    return static_cast<double>(hundredths) / 100.0;
}

}  // namespace ferrovel
