#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "FerrovelCore/Drag/DragManifest.h"
#include "FerrovelCore/Drag/DragSessionID.h"

namespace ferrovel {

// One representation of a crossed drag on the receiving Mac: the drag, the item within its manifest
// and the representation within the item.
struct DragRepresentationKey {
    DragSessionID sessionID;
    uint32_t itemID = 0;
    DragRepresentationID representationID;
    bool operator==(const DragRepresentationKey&) const = default;
};

// The session as the staging folder, its incoming-drop folder and the staging sweep name it: both
// halves as 16 lower-case hexadecimal digits each, high half first (32 digits in all).
std::string dragSessionHex(const DragSessionID& session);

}  // namespace ferrovel

template <>
struct std::hash<ferrovel::DragRepresentationKey> {
    // Session high, session low, item, representation: in that order.
    size_t operator()(const ferrovel::DragRepresentationKey& key) const noexcept {
        size_t seed = ferrovel::detail::hashDragIDHalves(key.sessionID.high, key.sessionID.low);
        seed = ferrovel::detail::hashDragIDHalves(seed, key.itemID);
        return ferrovel::detail::hashDragIDHalves(seed, key.representationID.rawValue);
    }
};
