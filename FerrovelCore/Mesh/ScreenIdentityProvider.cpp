/*
 * Builds a display's screen identity from its hardware facts, choosing the fallback text by what
 * the display reports.
 */
#include "FerrovelCore/Mesh/ScreenIdentityProvider.h"

#include <fmt/format.h>

namespace ferrovel {

std::string ScreenIdentityProvider::fallbackString(const ScreenHardwareFacts& facts) {
    if (facts.isBuiltIn)
        return builtInFallback;
    // One non-zero number is enough: model 5 alone gives "0:5:0", which can't equal the ambiguous
    // text.
    if (facts.vendor != 0 || facts.model != 0 || facts.serial != 0)
        return fmt::format("{}:{}:{}", facts.vendor, facts.model, facts.serial);
    return ScreenID::ambiguousFallback;
}

ScreenID ScreenIdentityProvider::screenID(const ScreenHardwareFacts& facts, const MachineID& machine) {
    return ScreenID(machine, facts.uuid, fallbackString(facts));
}

}  // namespace ferrovel
