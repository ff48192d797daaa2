#pragma once
#include <cstdint>

class QWindow;

namespace ferrovel::platform {

// The window server's numbering of the application's windows and its stacking at a point, in
// screen coordinates with the origin at the bottom left of the main screen, y upward. GUI thread.

// The window's number, as windowNumberAtPoint answers it; 0 before the window exists natively.
uint64_t windowNumber(const QWindow& window);
// The frontmost shown window, of any program, whose input area holds the point; 0 when there is
// none or the desktop cannot tell (not on X11).
uint64_t windowNumberAtPoint(double x, double y);
// Waits until the window server has carried out every request the application made so far (a round
// trip on X11; nothing elsewhere), so that another client's view of the desktop includes them.
void syncWithWindowServer();
// Moves the window so that its bottom-left corner is at the point.
void setWindowFrameOrigin(QWindow& window, double x, double y);

}  // namespace ferrovel::platform
