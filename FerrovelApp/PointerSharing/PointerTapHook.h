#pragma once
#include <functional>
#include <memory>

#include "FerrovelApp/DragGestureOwner/DragGestureTapGate.h"
#include "FerrovelApp/PointerSharing/EdgeCrossingDriver.h"
#include "FerrovelInput/Capture/InputCapture.h"

namespace ferrovel {

// The input capture's pre-swallow hook on the tap thread: Escape pressed while this Mac shows a ghost
// drag or drives a drag gesture ends that drag (`onDragEscape`, which hops off the tap thread itself)
// and is swallowed; every other event goes to the edge-crossing driver's tap handling, held weakly
// (none left: passed). The gate is read only for Escape.
using PreSwallowHook = std::function<CaptureVerdict(const platform::InputEvent&)>;
PreSwallowHook makePointerTapHook(std::shared_ptr<DragGestureTapGate> gate,
                                  std::function<void()> onDragEscape,
                                  std::weak_ptr<EdgeCrossingDriver> driver);

}  // namespace ferrovel
