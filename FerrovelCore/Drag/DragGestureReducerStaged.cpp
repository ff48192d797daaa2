/*
 * Takes a peer message and does nothing, adding no effects.
 */
#include "FerrovelCore/Drag/DragGestureReducer.h"

namespace ferrovel {

void DragGestureReducer::handleMessage(const DragGestureInput::Message&, Effects&) {}

}  // namespace ferrovel
