#pragma once
#include <string>

namespace ferrovel::platform {

// Whether a compositing manager runs on the X display named (empty: $DISPLAY): only then can a
// window's see-through parts show what lies behind it rather than black. False when the display
// cannot be opened.
bool x11CompositorRunning(const std::string& displayName);

}  // namespace ferrovel::platform
