#pragma once
#include <cstdint>
#include <string>

namespace ferrovel {

// Where one file of a drop (or a pull shown beside drops) stands.
enum class DropTransferState : uint8_t { streaming, complete, failed };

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
