/*
 * Writes both halves zero-padded, so the length does not depend on the values.
 */
#include "FerrovelApp/CrossedDrop/DragRepresentationKey.h"

#include <cstdio>

namespace ferrovel {

std::string dragSessionHex(const DragSessionID& session) {
    // 32 digits and the terminating zero.
    char text[33];
    std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(session.high),
                  static_cast<unsigned long long>(session.low));
    return text;
}

}  // namespace ferrovel
