/*
 * Builds each kind of decoding error in a named factory that formats the message once and sets the
 * counts that belong to that kind; the others stay zero, so they cannot upset a comparison of two
 * errors of the same kind.
 */
#include "FerrovelDriveLegacySpike/XDR/XDRError.h"

namespace ferrovel {

XDRError XDRError::truncated(int64_t needed, int64_t available) {
    XDRError e(Kind::truncated);
    e.needed_ = needed;
    e.available_ = available;
    e.text_ = "XDR record truncated: needed " + std::to_string(needed) + " bytes, " +
              std::to_string(available) + " available";
    return e;
}

XDRError XDRError::lengthExceedsMaximum(uint64_t declared, int64_t maximum) {
    XDRError e(Kind::lengthExceedsMaximum);
    e.declared_ = declared;
    e.maximum_ = maximum;
    e.text_ = "XDR length " + std::to_string(declared) + " exceeds maximum " + std::to_string(maximum);
    return e;
}

XDRError XDRError::invalidUTF8() {
    XDRError e(Kind::invalidUTF8);
    e.text_ = "XDR string is not valid UTF-8";
    return e;
}

}  // namespace ferrovel
