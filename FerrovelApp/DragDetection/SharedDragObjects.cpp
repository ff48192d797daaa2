/*
 * Builds the set of drag objects in one call; copies of the returned struct share the same
 * instances through their shared pointers.
 */
#include "FerrovelApp/DragDetection/SharedDragObjects.h"

#include "FerrovelApp/DragDetection/LocalGhostDragPasteboardStamp.h"
#include "FerrovelApp/DropRouter/DropPasteboardReading.h"
#include "FerrovelApp/DropRouter/FilePromiseGuards.h"
#include "FerrovelApp/SeamCaptureRuntime/NativeDragCaptureInterlock.h"

namespace ferrovel {

SharedDragObjects SharedDragObjects::make() {
    SharedDragObjects objects;
    objects.ghostStamp = std::make_shared<LocalGhostDragPasteboardStamp>();
    objects.captureInterlock = NativeDragCaptureInterlock::make();
    objects.dropReadingMemory = std::make_shared<DropReadingMemory>();
    // The dump is handed the stamp made above, so ghostStamp has to be filled in first.
    objects.promiseDump = std::make_shared<FilePromiseDump>(objects.ghostStamp);
    return objects;
}

}  // namespace ferrovel
