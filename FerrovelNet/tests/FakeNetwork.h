#pragma once
// The fake network lives in the shared test support; its names stay reachable here.
#include "testsupport/FakeNetwork.h"

namespace ferrovel::testing {
using testsupport::FakeConnection;
using testsupport::FakeNetwork;
using testsupport::FakeUdpFlow;
}  // namespace ferrovel::testing
