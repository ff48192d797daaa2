#include "FerrovelCore/Arrangement/ArrangementWire.h"

#include <algorithm>

#include "FerrovelCore/Geometry/WireNumbers.h"

namespace ferrovel {

WireDisplay toWire(const Display& display) {
    return WireDisplay{display.id.raw,
                       clampInt32(display.frame.origin.x),
                       clampInt32(display.frame.origin.y),
                       clampInt32(display.frame.width),
                       clampInt32(display.frame.height),
                       scaleHundredths(display.scale)};
}

Display toDisplay(const WireDisplay& wire) {
    return Display{DisplayID(wire.displayID),
                   Rect{static_cast<double>(wire.x), static_cast<double>(wire.y),
                        static_cast<double>(wire.width), static_cast<double>(wire.height)},
                   scaleFromHundredths(wire.scaleHundredths)};
}

std::vector<WireDisplay> wireDisplays(const Machine& machine) {
    std::vector<WireDisplay> result;
    result.reserve(machine.displays.size());
    for (const Display& display : machine.displays)
        result.push_back(toWire(display));
    return result;
}

OffsetMap ArrangementOffsets::toMap(const std::vector<WireArrangementOffset>& records) {
    OffsetMap result;
    for (const auto& record : records)
        result[MachineID(record.machineID)] = Point{static_cast<double>(record.x), static_cast<double>(record.y)};
    return result;
}

std::vector<WireArrangementOffset> ArrangementOffsets::toWire(const OffsetMap& offsets) {
    std::vector<WireArrangementOffset> result;
    result.reserve(offsets.size());
    // The map already iterates by machine ID ascending.
    for (const auto& [machine, offset] : offsets)
        result.push_back(WireArrangementOffset{machine.raw, clampInt32(offset.x), clampInt32(offset.y)});
    return result;
}

VirtualOriginMap ArrangementVirtualOrigins::toMap(const std::vector<WireDisplayVirtualOrigin>& records) {
    VirtualOriginMap result;
    for (const auto& record : records) {
        result[DisplayRef{MachineID(record.machineID), DisplayID(record.displayID)}] =
            Point{static_cast<double>(record.x), static_cast<double>(record.y)};
    }
    return result;
}

std::vector<WireDisplayVirtualOrigin> ArrangementVirtualOrigins::toWire(const VirtualOriginMap& origins) {
    std::vector<WireDisplayVirtualOrigin> result;
    result.reserve(origins.size());
    // DisplayRef orders by machine ID, then by display ID as an unsigned number.
    for (const auto& [ref, origin] : origins) {
        result.push_back(WireDisplayVirtualOrigin{ref.machineID.raw, ref.displayID.raw, clampInt32(origin.x),
                                                  clampInt32(origin.y)});
    }
    return result;
}

VirtualOriginMap ArrangementVirtualOrigins::derived(const MachineMap& machines, const OffsetMap& offsets) {
    VirtualOriginMap result;
    for (const auto& [id, machine] : machines) {
        const auto offset = offsets.find(id);
        const Point shift = offset == offsets.end() ? Point{} : offset->second;
        for (const Display& display : machine.displays) {
            result[DisplayRef{id, display.id}] =
                Point{display.frame.origin.x + shift.x, display.frame.origin.y + shift.y};
        }
    }
    return result;
}

OffsetMap ArrangementVirtualOrigins::machineOffsets(const MachineMap& machines, const VirtualOriginMap& origins) {
    OffsetMap result;
    for (const auto& [id, machine] : machines) {
        std::vector<const Display*> sorted;
        sorted.reserve(machine.displays.size());
        for (const Display& display : machine.displays)
            sorted.push_back(&display);
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const Display* a, const Display* b) { return a->id < b->id; });
        for (const Display* display : sorted) {
            const auto origin = origins.find(DisplayRef{id, display->id});
            if (origin == origins.end())
                continue;
            result[id] = Point{origin->second.x - display->frame.origin.x, origin->second.y - display->frame.origin.y};
            break;
        }
    }
    return result;
}

}  // namespace ferrovel
