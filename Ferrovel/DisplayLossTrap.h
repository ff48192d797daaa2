#pragma once
#include <QtGlobal>

class QString;

namespace ferrovel {

// Thrown out of the GUI loop when the X server the program shows on has gone.
struct DisplayLost {};

// Qt's X11 layer, once its connection to the X server breaks (the server ended, as it does at a
// log-out), warns and ends the process with status 1 from inside the event loop, before anything of
// the program's can stop. While a trap lives, that warning, on the GUI thread, throws DisplayLost
// instead: it leaves the loop for the code that ran it, which quits the orderly way (leaving the loop
// and cleaning up before the exit is the one recovery Qt supports from an exception out of its loop).
// Qt's loop must not turn again after that (its next turn meets the broken connection and ends the
// process), so the quit runs the main queue on a loop of its own. One per process, around the GUI loop; every other
// message goes to the handler it found, which comes back when the trap goes.
class DisplayLossTrap {
public:
    DisplayLossTrap();
    ~DisplayLossTrap();
    DisplayLossTrap(const DisplayLossTrap&) = delete;
    DisplayLossTrap& operator=(const DisplayLossTrap&) = delete;

    // Whether a message is Qt's word that the X server connection broke.
    static bool isDisplayLossWarning(QtMsgType type, const QString& message);

private:
    QtMessageHandler previous_ = nullptr;
};

}  // namespace ferrovel
