#pragma once
#include <vector>

#include "FerrovelCore/Arrangement/ArrangementMaps.h"
#include "FerrovelCore/Geometry/Display.h"
#include "FerrovelCore/Geometry/Machine.h"
#include "FerrovelCore/Arrangement/WireDisplay.h"

namespace ferrovel {

// A display as it travels to a peer: coordinates in whole points (halves away from zero, saturated),
// the scale in hundredths.
WireDisplay toWire(const Display& display);

// A display received from a peer: every integer as the equal double, the scale from its hundredths.
Display toDisplay(const WireDisplay& wire);

// Every display of the Mac in wire form, in the Mac's own display order.
std::vector<WireDisplay> wireDisplays(const Machine& machine);

// Conversions between an offsets map and its wire records.
struct ArrangementOffsets {
    ArrangementOffsets() = delete;

    // One entry per record; a later record for the same Mac replaces an earlier one.
    static OffsetMap toMap(const std::vector<WireArrangementOffset>& records);
    // One record per entry, by machine ID ascending.
    static std::vector<WireArrangementOffset> toWire(const OffsetMap& offsets);
};

// Conversions between per-display virtual origins, their wire records and per-Mac offsets.
struct ArrangementVirtualOrigins {
    ArrangementVirtualOrigins() = delete;

    // One entry per record; later duplicates replace earlier ones.
    static VirtualOriginMap toMap(const std::vector<WireDisplayVirtualOrigin>& records);
    // One record per entry, by machine ID and then display ID ascending.
    static std::vector<WireDisplayVirtualOrigin> toWire(const VirtualOriginMap& origins);

    // Every display of every Mac placed by its Mac's offset ((0, 0) without one).
    static VirtualOriginMap derived(const MachineMap& machines, const OffsetMap& offsets);

    // The offset of each Mac read back from its lowest-ID display that has an origin; a Mac none of
    // whose displays has one gets no entry.
    static OffsetMap machineOffsets(const MachineMap& machines, const VirtualOriginMap& origins);
};

}  // namespace ferrovel
