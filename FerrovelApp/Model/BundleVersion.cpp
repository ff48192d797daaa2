/*
 * Takes the version from a build macro, with a fallback definition; an empty text is reported as
 * "1.0".
 */
#include "FerrovelApp/Model/BundleVersion.h"

#ifndef FERROVEL_SHORT_VERSION
#define FERROVEL_SHORT_VERSION ""
#endif

namespace ferrovel {

std::string shortVersionOrDefault(std::string_view version) {
    if (version.empty())
        return "1.0";
    return std::string(version);
}

std::string bundleShortVersion() {
    return shortVersionOrDefault(FERROVEL_SHORT_VERSION);
}

}  // namespace ferrovel
