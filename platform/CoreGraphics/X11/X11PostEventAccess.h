#pragma once
// Whether this process may post input events on an X display: the display opens (with the authority
// of XAUTHORITY, as every X client takes it) and offers the XTEST extension. An X server has no
// permission prompt, so asking and checking are the same question.
#include <string>

namespace ferrovel::platform {

// displayName as DISPLAY spells it; empty: not granted.
bool x11PostEventAccess(const std::string& displayName);

}  // namespace ferrovel::platform
