#pragma once
#include <cstdint>
#include <optional>

#include "FerrovelApp/Notch/NotchDropViewState.h"
#include "FerrovelApp/Notch/NotchLayout.h"
#include "FerrovelApp/Notch/NotchScreenSnapshot.h"

namespace ferrovel {

class NotchLabelWidthCache;

// The last layout computed, kept so that asking again for the same screen and sizes computes nothing.
struct NotchLayoutCache {
    struct Key {
        NotchScreenSnapshot screen;
        double intrinsicWidth = 0;
        double contentHeight = 0;
        NotchSessionBounds session;
        bool operator==(const Key&) const = default;
    };

    std::optional<Key> key;
    std::optional<NotchLayout> cached;
    int64_t computations = 0;  // layouts actually computed; only grows

    // The layout for the key: the cached one when the key is the last one, else a new one kept in its
    // place.
    const NotchLayout& layout(const Key& next);
};

// The panel's layout for a state on a screen. A hidden state is measured as inviting, so the shape
// unfolds to the size it is about to show. The session bounds are latched on the first layout and kept
// until the owner clears `latchedSessionBounds` (when the panel hides), so one drag session keeps one
// window size.
NotchLayout notchPanelLayout(const NotchDropViewState& state, const NotchScreenSnapshot& screen,
                             std::optional<NotchSessionBounds>& latchedSessionBounds, NotchLayoutCache& cache,
                             NotchLabelWidthCache& widths);

}  // namespace ferrovel
