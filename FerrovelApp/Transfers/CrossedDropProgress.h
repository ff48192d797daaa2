#pragma once
#include <cstdint>
#include <string>

// DropTransferState: where one file of a drop (or a pull shown beside drops) stands. The drive's
// watermark of a staged drop carries the same value, so the one enumeration lives with it.
#include "FerrovelDrive/Volume/DropWatermark.h"

namespace ferrovel {

// One progress row of the notch panel.
struct CrossedDropProgress {
    std::string id;
    std::string name;
    uint64_t done = 0;
    uint64_t total = 0;
    DropTransferState state = DropTransferState::streaming;
    bool operator==(const CrossedDropProgress&) const = default;
};

}  // namespace ferrovel
