// The X11 tests' name for the shared test server process (testsupport/).
#pragma once
#include "testsupport/TestServerProcess.h"

namespace ferrovel::x11test {
using testsupport::TestServerProcess;
}  // namespace ferrovel::x11test
