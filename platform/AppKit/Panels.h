#pragma once

class QRegion;
class QWindow;

namespace ferrovel::platform {

// Makes a window an overlay panel: a frameless tool window above the others that never takes the
// focus, lets every click through to the windows beneath and draws no background or shadow of its
// own. Call before the window is first shown.
void makeOverlayPanel(QWindow& window);

// Asks the window manager to show the window on every workspace. Where it cannot (not on X11, or
// no window manager that knows workspaces) the window stays on the current one.
void showOnAllWorkspaces(QWindow& window);

// Limits where the window takes the pointer to the region (in the window's own coordinates), leaving
// what it draws alone: clicks and drags elsewhere reach the windows beneath. An empty region takes
// none at all. On X11 this is the window's input shape; elsewhere its mask, which also clips what it
// draws.
void setInputRegion(QWindow& window, const QRegion& region);

// Takes the window's surface down for good, leaving the toolkit no pointer press it read for the window.
// On X11 the toolkit remembers the window the last press went to until it sees the release or hides
// that window, and it forgets nothing when the surface is destroyed: a press it reads for a window
// already hidden (one that reached the server while the window was still shown), whose release goes
// elsewhere, outlives the window, holds back every later pointer entry and is read again when any
// window is next hidden. So a hidden window is shown again and its surface destroyed at once, which
// hides it in the toolkit's own order with no event read in between; the server never draws it. Call
// before the window is deleted (its destructor does); a window never shown is left as it is.
void destroySurfaceForgettingPress(QWindow& window);

}  // namespace ferrovel::platform
