/*
 * Both forms end in the abort, so the logging one records its fault first.
 */
#include "FerrovelCore/Support/FatalStop.h"

#include <cstdio>
#include <cstdlib>

#include "platform/Log/Logger.h"

namespace ferrovel {

void fatalStop(std::string_view what) {
    // The length is passed because a string_view need not end in NUL.
    std::fprintf(stderr, "%.*s\n", static_cast<int>(what.size()), what.data());
    std::abort();
}

void fatalStop(const platform::Logger& log, std::string_view what) {
    log.fault("{}", what);
    fatalStop(what);
}

}  // namespace ferrovel
