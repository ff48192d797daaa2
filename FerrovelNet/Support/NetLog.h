#pragma once
#include <string_view>

#include "platform/Log/Logger.h"

namespace ferrovel {

// The logger of the networking module's channels, datagrams and policies.
const platform::Logger& netLog();

// Stops the process after a programming error (a channel started twice, a frame too large to
// describe); never a reaction to outside input.
[[noreturn]] void netPreconditionFailure(std::string_view what);

}  // namespace ferrovel
