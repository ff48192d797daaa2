#pragma once
#include <cstdint>
#include <functional>

namespace ferrovel {

// The identity of one cross-Mac drag gesture, and of the native drag handoff session it carries.
struct DragSessionID {
    uint64_t high = 0;
    uint64_t low = 0;
    bool operator==(const DragSessionID&) const = default;
    auto operator<=>(const DragSessionID&) const = default;  // high, then low, unsigned
};

// The identity of one hop of a gesture: same shape as DragSessionID, but never interchangeable with it.
struct DragHopID {
    uint64_t high = 0;
    uint64_t low = 0;
    bool operator==(const DragHopID&) const = default;
    auto operator<=>(const DragHopID&) const = default;
};

namespace detail {
inline size_t hashDragIDHalves(uint64_t high, uint64_t low) {
    size_t seed = std::hash<uint64_t>{}(high);
    seed ^= std::hash<uint64_t>{}(low) + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2);
    return seed;
}
}  // namespace detail

}  // namespace ferrovel

template <>
struct std::hash<ferrovel::DragSessionID> {
    size_t operator()(const ferrovel::DragSessionID& id) const noexcept {
        return ferrovel::detail::hashDragIDHalves(id.high, id.low);
    }
};

template <>
struct std::hash<ferrovel::DragHopID> {
    size_t operator()(const ferrovel::DragHopID& id) const noexcept {
        return ferrovel::detail::hashDragIDHalves(id.high, id.low);
    }
};
