#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "FerrovelApp/DragDetection/DragActivityEvent.h"

namespace ferrovel {

// Turning local drag activity into notices for the Mac the pointer is heading for. The local side of
// a notice is EdgeCrossingDriver::noteTransferableDrag.
struct NativeDragActivityRouting {
    // Whether a transferable drag is live for a peer, and which.
    struct TransferableDragNotice {
        std::string peer;  // the machine ID of the Mac the notice is for
        bool live = false;
        uint64_t generation = 0;
        bool operator==(const TransferableDragNotice&) const = default;
    };

    // Sends each change once: the same notice for the same peer is not repeated. A value owned and
    // changed on the main queue by its owner.
    struct Publisher {
        // The last notice produced for sending. When sending it fails, the owner puts the one before
        // back, so the next report produces it again.
        std::optional<TransferableDragNotice> lastSent;
        // Owned by the caller: the generation being relayed, set by the `dragging` that starts
        // relaying and cleared by that generation's `ended`; reports of other generations are
        // dropped before they reach notice().
        std::optional<uint64_t> liveGeneration;

        // The notice to send for this report, or none when it would repeat the last one. An empty
        // peer (no Mac to tell) produces none and forgets the last notice.
        std::optional<TransferableDragNotice> notice(const std::optional<std::string>& peer,
                                                     const DragActivityReport& event);
    };
};

}  // namespace ferrovel
