/*
 * Produces the panel's layout by measuring the state, latching the session bounds if none are
 * held, and asking a one-entry cache keyed by the inputs of the computation.
 */
#include "FerrovelApp/Notch/NotchLayoutCache.h"

#include "FerrovelApp/Notch/NotchContentMetrics.h"
#include "FerrovelApp/Notch/NotchLabelWidthCache.h"

namespace ferrovel {

const NotchLayout& NotchLayoutCache::layout(const Key& next) {
    // A NaN in the key never equals itself, so such a key is computed again on each call.
    if (key && cached && *key == next)
        return *cached;
    // The next miss overwrites this object, so a caller holding the returned reference sees it
    // change.
    cached = NotchLayout::make(next.screen, next.intrinsicWidth, next.contentHeight, next.session);
    key = next;
    ++computations;
    return *cached;
}

NotchLayout notchPanelLayout(const NotchDropViewState& state, const NotchScreenSnapshot& screen,
                             std::optional<NotchSessionBounds>& latchedSessionBounds, NotchLayoutCache& cache,
                             NotchLabelWidthCache& widths) {
    const bool floating = !screen.hardwareNotch().has_value();
    NotchDropViewState measured = state;
    if (measured.phase == NotchDropPhase::hidden)
        measured.phase = NotchDropPhase::inviting;
    if (!latchedSessionBounds)
        latchedSessionBounds = panelSessionBounds(measured, floating, widths);
    const NotchLayoutCache::Key key{screen, panelIntrinsicWidth(measured, floating, widths),
                                    panelContentHeight(measured, widths), *latchedSessionBounds};
    return cache.layout(key);
}

}  // namespace ferrovel
