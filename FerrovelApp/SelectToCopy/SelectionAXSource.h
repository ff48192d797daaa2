#pragma once
// The seam every call of copy on select into another program goes through: the desktop's
// selection source (platform/CoreGraphics/SelectionSource.h), live on X11 and in memory in tests.
#include "platform/CoreGraphics/SelectionSource.h"

namespace ferrovel {

using SelectionAXSource = platform::SelectionSource;
using SelectionAXApplication = platform::SelectionApplication;

}  // namespace ferrovel
