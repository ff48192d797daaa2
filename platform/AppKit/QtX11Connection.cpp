/*
 * Puts Qt's own X connection to use for looking up atoms and telling this program's windows from
 * others'.
 */
#include "platform/AppKit/QtX11Connection.h"

#include <QGuiApplication>

#include <cstdlib>
#include <cstring>

namespace ferrovel::platform {

xcb_connection_t* qtX11Connection() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

xcb_atom_t qtAtom(xcb_connection_t* connection, const char* name) {
    auto* reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    if (!reply)
        return XCB_NONE;
    const xcb_atom_t atom = reply->atom;
    std::free(reply);
    return atom;
}

bool isOwnQtWindow(xcb_connection_t* connection, uint32_t window) {
    if (!connection || window == XCB_NONE)
        return false;
    const xcb_setup_t* setup = xcb_get_setup(connection);
    // Ids a client makes share its base outside the mask: with base 0x400000 and mask 0x1fffff,
    // window 0x400007 reduces to 0x400000 and is ours.
    return setup && (window & ~setup->resource_id_mask) == setup->resource_id_base;
}

}  // namespace ferrovel::platform
