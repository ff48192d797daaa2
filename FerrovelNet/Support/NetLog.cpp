#include "FerrovelNet/Support/NetLog.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace ferrovel {

const platform::Logger& netLog() {
    static const platform::Logger logger("app.ferrovel", "net");
    return logger;
}

void netPreconditionFailure(std::string_view what) {
    netLog().fault("precondition failed: {}", what);
    std::fprintf(stderr, "precondition failed: %s\n", std::string(what).c_str());
    std::abort();
}

}  // namespace ferrovel
