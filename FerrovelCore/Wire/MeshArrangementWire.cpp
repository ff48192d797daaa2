#include "FerrovelCore/Wire/MeshArrangementWire.h"

#include <cmath>
#include <limits>

namespace ferrovel {

int32_t meshWireCoordinate(double value) {
    const double rounded = std::round(value);
    // Tested before converting, which would be undefined outside the 32-bit range.
    if (std::isnan(rounded))
        return 0;
    if (rounded <= static_cast<double>(std::numeric_limits<int32_t>::min()))
        return std::numeric_limits<int32_t>::min();
    if (rounded >= static_cast<double>(std::numeric_limits<int32_t>::max()))
        return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(rounded);
}

ControlMessage MeshArrangementWire::toWire(const ferrovel::MeshArrangement& document) {
    control::MeshArrangement message;
    message.seats.reserve(document.seats().size());
    for (const MeshSeat& seat : document.seats()) {
        message.seats.push_back(WireMeshSeat{seat.screen.machine.raw, seat.screen.uuid, seat.screen.fallback,
                                             meshWireCoordinate(seat.x), meshWireCoordinate(seat.y)});
    }
    message.revision = document.stamp.revision;
    message.editor = document.stamp.editor;
    message.contentHash = document.stamp.contentHash;
    return ControlMessage(std::move(message));
}

ferrovel::MeshArrangement MeshArrangementWire::fromWire(const std::vector<WireMeshSeat>& seats,
                                                        uint64_t revision, const std::string& editor,
                                                        const std::string& contentHash) {
    std::vector<MeshSeat> documentSeats;
    documentSeats.reserve(seats.size());
    for (const WireMeshSeat& seat : seats) {
        documentSeats.push_back(MeshSeat{ScreenID(MachineID(seat.machineID), seat.uuid, seat.fallback),
                                         static_cast<double>(seat.x), static_cast<double>(seat.y)});
    }
    return ferrovel::MeshArrangement(std::move(documentSeats), MeshStamp{revision, editor, contentHash});
}

ferrovel::MeshArrangement MeshArrangementWire::fromWire(const control::MeshArrangement& message) {
    return fromWire(message.seats, message.revision, message.editor, message.contentHash);
}

}  // namespace ferrovel
