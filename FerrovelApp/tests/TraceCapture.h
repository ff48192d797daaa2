#pragma once
#include "testsupport/TraceCapture.h"

namespace ferrovel {

using testsupport::TraceCapture;

}  // namespace ferrovel
