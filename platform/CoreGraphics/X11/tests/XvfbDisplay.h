// The X11 tests' name for the shared private X server (testsupport/).
#pragma once
#include "platform/CoreGraphics/X11/tests/TestServerProcess.h"
#include "testsupport/XvfbDisplay.h"

namespace ferrovel::x11test {
using testsupport::XvfbDisplay;
}  // namespace ferrovel::x11test
