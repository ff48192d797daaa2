#pragma once
#include <optional>
#include <string>
#include <vector>

namespace ferrovel {

// What to do with a local drag that reaches a screen edge: the files to transfer, and whether the
// local drag must be cancelled.
struct DragCrossPlan {
    std::vector<std::string> transferURLs;  // file-system paths, in drag order
    bool cancelLocalDrag = false;
    bool operator==(const DragCrossPlan&) const = default;
};

struct DragCrossDetector {
    // A plan when the button is still held and the drag carries files; none otherwise.
    static std::optional<DragCrossPlan> plan(bool primaryButtonHeld,
                                             const std::vector<std::string>& dragFileURLs) {
        if (!primaryButtonHeld || dragFileURLs.empty())
            return std::nullopt;
        return DragCrossPlan{dragFileURLs, true};
    }
};

}  // namespace ferrovel
