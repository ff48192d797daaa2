/*
 * Gives the panel's width and height for the current phase, and the largest of both over a whole
 * session. The chooser's numbers come from NotchChooserPlan, so they follow its row, grid and list
 * rules; the other phases use fixed sizes or a count of progress rows. The session bounds repeat
 * the sizes used by the two per-phase functions, so a size changed in one place must be changed in
 * the other.
 */
#include "FerrovelApp/Notch/NotchContentMetrics.h"

#include <algorithm>

#include "FerrovelApp/Notch/NotchChooserPlan.h"
#include "FerrovelApp/Notch/NotchLabelWidthCache.h"
#include "FerrovelApp/Notch/NotchTargetMetrics.h"

namespace ferrovel {

namespace {

constexpr double outcomeWidth = 380;

double invitationWidth(bool floating) {
    return floating ? 280 : 0;
}

// The chooser's width by target layout, which the choosing, preparing and sending phases keep.
double layoutWidth(const NotchDropViewState& state, NotchLabelWidthCache& widths) {
    const NotchTargetLayout& layout = state.targetLayout;
    switch (layout.kind) {
        case NotchTargetLayout::Kind::none:
            return 260;
        case NotchTargetLayout::Kind::single: {
            // Tested first because front() on an empty vector is undefined.
            if (layout.targets.empty())
                return 360;
            const double title = widths.width(notchTargetTitle(layout.targets.front(), state.peers), 13);
            // A 200-point title would need 318 and gets the minimum of 360; a 300-point one gets
            // 418.
            return std::max(title + 118, 360.0);
        }
        case NotchTargetLayout::Kind::tiles:
            if (layout.targets.empty())
                return 58;
            return NotchChooserPlan::make(layout.targets, state.peers, widths).contentWidth + 58;
    }
    return 260;
}

double choosingHeight(const NotchDropViewState& state, NotchLabelWidthCache& widths) {
    const NotchTargetLayout& layout = state.targetLayout;
    if (layout.kind != NotchTargetLayout::Kind::tiles)
        return 64;
    if (layout.targets.empty())
        return 0;
    // Matches the 64 that NotchChooserPlan gives a plain row, without building a plan or measuring
    // titles.
    if (layout.targets.size() <= 2)
        return 64;
    return NotchChooserPlan::make(layout.targets, state.peers, widths).contentHeight;
}

// Rows of 28 points, 12 apart: at least one shown, at most three.
double progressRowsHeight(size_t rows) {
    // No rows still take the height of one, 28; two take 68, and three or more take 108.
    const double k = static_cast<double>(std::clamp<size_t>(rows, 1, 3));
    return 28 * k + 12 * (k - 1);
}

}  // namespace

double panelIntrinsicWidth(const NotchDropViewState& state, bool floating, NotchLabelWidthCache& widths) {
    switch (state.phase) {
        case NotchDropPhase::inviting:
            return invitationWidth(floating);
        // A hidden panel already has the chooser's width, not zero; only its height is zero.
        case NotchDropPhase::hidden:
        case NotchDropPhase::choosing:
        case NotchDropPhase::preparing:
        case NotchDropPhase::sending:
            return layoutWidth(state, widths);
        default:
            return outcomeWidth;
    }
}

double panelContentHeight(const NotchDropViewState& state, NotchLabelWidthCache& widths) {
    switch (state.phase) {
        case NotchDropPhase::hidden:
            return 0;
        case NotchDropPhase::inviting:
            return 36;
        case NotchDropPhase::choosing:
            return choosingHeight(state, widths);
        case NotchDropPhase::sending:
            return progressRowsHeight(state.children.size());
        case NotchDropPhase::receiving:
            return progressRowsHeight(state.incoming.size());
        case NotchDropPhase::notice:
            return 44;
        // Preparing lands here with the outcome phases, though its width is still the chooser's.
        default:
            return 28;
    }
}

NotchSessionBounds panelSessionBounds(const NotchDropViewState& state, bool floating,
                                      NotchLabelWidthCache& widths) {
    // inviting, then choosing, preparing and sending at the chooser's width, then every later phase at
    // the outcome width; sending and receiving as tall as three rows.
    const double chooserWidth = layoutWidth(state, widths);
    const double width = std::max({invitationWidth(floating), chooserWidth, outcomeWidth});
    // Three progress rows make 108, so only a taller chooser raises the result: a grid of five
    // targets gives 160.
    const double height = std::max({36.0, choosingHeight(state, widths), 28.0, progressRowsHeight(3), 44.0});
    return NotchSessionBounds{width, height};
}

}  // namespace ferrovel
