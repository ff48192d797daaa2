#pragma once
#include <map>

#include "FerrovelCore/Geometry/DisplayRef.h"
#include "FerrovelCore/Geometry/Machine.h"
#include "FerrovelCore/Geometry/Point.h"

namespace ferrovel {

// The Macs of an arrangement by identity.
using MachineMap = std::map<MachineID, Machine>;
// One translation per Mac: every display of the Mac moves by the same amount.
using OffsetMap = std::map<MachineID, Point>;
// One top-left corner in the shared plane per display.
using VirtualOriginMap = std::map<DisplayRef, Point>;

}  // namespace ferrovel
