#pragma once
#include <array>
#include <cstdint>
#include <optional>

namespace ferrovel {

// Admits each (epoch, sequence) of one receive key at most once within the newest 1024 sequences of
// the current epoch, in any order; older sequences and older epochs are refused, and a newer epoch
// starts the window afresh.
struct DatagramReplayWindow {
    static constexpr uint64_t size = 1024;

    std::optional<uint32_t> epoch;
    uint64_t highest = 0;
    std::array<uint64_t, 16> seen{};  // bit s mod 1024 marks sequence s
    bool operator==(const DatagramReplayWindow&) const = default;

    // Whether the datagram is new; records it when it is. A refusal changes nothing.
    bool admit(uint32_t epoch, uint64_t sequence);
    // Whether the bit of the sequence is set (for tests and diagnostics).
    bool isMarked(uint64_t sequence) const;

private:
    void mark(uint64_t sequence);
    void clearAll() { seen.fill(0); }
};

}  // namespace ferrovel
