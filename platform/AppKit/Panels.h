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

}  // namespace ferrovel::platform
