#include "FerrovelCore/Drag/DragGestureReducer.h"

namespace ferrovel {

void DragGestureReducer::handleSeam(const DragGestureInput::Seam&, Effects&) {}
void DragGestureReducer::handleMessage(const DragGestureInput::Message&, Effects&) {}
void DragGestureReducer::handleLocalEvent(const DragGestureInput&, Effects&) {}

}  // namespace ferrovel
