#include "platform/CoreGraphics/HostTime.h"

namespace ferrovel::platform {

HostTimebase hostTimebase() { return HostTimebase{1, 1}; }

}  // namespace ferrovel::platform
