#include "FerrovelNet/Motion/DatagramReplayWindow.h"

namespace ferrovel {

namespace {
constexpr uint64_t wordOf(uint64_t s) {
    return (s / 64) % 16;
}
constexpr uint64_t bitOf(uint64_t s) {
    return uint64_t(1) << (s % 64);
}
}  // namespace

bool DatagramReplayWindow::isMarked(uint64_t s) const {
    return (seen[wordOf(s)] & bitOf(s)) != 0;
}

void DatagramReplayWindow::mark(uint64_t s) {
    seen[wordOf(s)] |= bitOf(s);
}

bool DatagramReplayWindow::admit(uint32_t e, uint64_t s) {
    if (!epoch || e > *epoch) {
        clearAll();
        epoch = e;
        highest = s;
        mark(s);
        return true;
    }
    if (e < *epoch)
        return false;
    if (s > highest) {
        if (s - highest >= size) {
            clearAll();
        } else {
            for (uint64_t skipped = highest + 1; skipped < s; ++skipped)
                seen[wordOf(skipped)] &= ~bitOf(skipped);
        }
        highest = s;
        mark(s);
        return true;
    }
    if (highest - s >= size)
        return false;
    if (isMarked(s))
        return false;
    mark(s);
    return true;
}

}  // namespace ferrovel
