#pragma once
#include "FerrovelApp/Notch/NotchDropViewState.h"
#include "FerrovelApp/Notch/NotchLayout.h"

namespace ferrovel {

class NotchLabelWidthCache;

// The size the panel's content asks for in the state's phase, before anything is drawn. `floating`: the
// screen has no hardware notch, so the invitation needs a body of its own.

// The width the content wants.
double panelIntrinsicWidth(const NotchDropViewState& state, bool floating, NotchLabelWidthCache& widths);
// The height the content wants.
double panelContentHeight(const NotchDropViewState& state, NotchLabelWidthCache& widths);
// The largest width and height of every phase for the state's peers and layout, with three rows of
// sends or arrivals: one window size for a whole drag session.
NotchSessionBounds panelSessionBounds(const NotchDropViewState& state, bool floating,
                                      NotchLabelWidthCache& widths);

}  // namespace ferrovel
