#pragma once
// Qt's own connection to the X server, for the few requests the toolkit has no call for.
#include <xcb/xcb.h>

#include <cstdint>

namespace ferrovel::platform {

// Qt's connection to the X server; none off X11 or before the application exists. GUI thread.
xcb_connection_t* qtX11Connection();
// The atom of the name, asked of the server; XCB_NONE when it does not answer.
xcb_atom_t qtAtom(xcb_connection_t* connection, const char* name);
// Whether the window was made by this process's own X connection (Qt's clipboard window is).
bool isOwnQtWindow(xcb_connection_t* connection, uint32_t window);

}  // namespace ferrovel::platform
