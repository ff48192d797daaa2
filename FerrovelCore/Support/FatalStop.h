#pragma once
#include <string_view>

namespace ferrovel {

namespace platform {
class Logger;
}

// Stops the process on a programming error that must never reach a peer or a file: the text goes to
// stderr (and to `log` as a fault where one is given), then the process aborts.
[[noreturn]] void fatalStop(std::string_view what);
[[noreturn]] void fatalStop(const platform::Logger& log, std::string_view what);

}  // namespace ferrovel
