/*
 * Shares one logger across the module and sends failed preconditions through it.
 */
#include "FerrovelNet/Support/NetLog.h"

#include <string>

#include "FerrovelCore/Support/FatalStop.h"

namespace ferrovel {

const platform::Logger& netLog() {
    // Built on the first call, even when threads race for it.
    static const platform::Logger logger("app.ferrovel", "net");
    return logger;
}

void netPreconditionFailure(std::string_view what) {
    fatalStop(netLog(), "precondition failed: " + std::string(what));
}

}  // namespace ferrovel
