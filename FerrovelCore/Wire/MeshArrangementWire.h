#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "FerrovelCore/Mesh/MeshArrangement.h"
#include "FerrovelCore/Wire/ControlMessage.h"

namespace ferrovel {

// The two conversions between the arrangement document and its `meshArrangement` control message.
// Neither checks anything: a receiver learns whether a copy is intact only from its content hash, which
// is built from the same rounded coordinates the wire carries.
// A coordinate as whole points on the wire: rounded half away from zero and clamped to the signed 32-bit
// range; a NaN gives 0 (a document holding one fails its hash check at the receiver anyway).
int32_t meshWireCoordinate(double value);

struct MeshArrangementWire {
    MeshArrangementWire() = delete;

    // Seats in stored order with coordinates rounded half away from zero and clamped to 32 bits (a NaN
    // goes out as 0); the stamp copied unchanged, never recomputed.
    static ControlMessage toWire(const ferrovel::MeshArrangement& document);

    // The document of a received message: seats sorted as the constructor sorts them, the stamp exactly
    // as received.
    static ferrovel::MeshArrangement fromWire(const std::vector<WireMeshSeat>& seats, uint64_t revision,
                                              const std::string& editor, const std::string& contentHash);
    static ferrovel::MeshArrangement fromWire(const control::MeshArrangement& message);
};

}  // namespace ferrovel
