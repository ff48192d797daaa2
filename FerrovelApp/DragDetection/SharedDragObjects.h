#pragma once
#include <memory>

namespace ferrovel {

class DropReadingMemory;
class FilePromiseDump;
class LocalGhostDragPasteboardStamp;
class NativeDragCaptureInterlock;

// The drag objects there is one of per process: the stamp of this Mac's own ghost drag, the count of
// seam captures in progress, what the drop readers remember between them and the promise dump's
// memory. Made once by the composition root and handed to everything that reads the drag pasteboard
// or captures at a seam (the notch drop zone, the remote-control sink, the drag stack), so they all see
// the same ones. A member left null is one that part does without.
struct SharedDragObjects {
    std::shared_ptr<LocalGhostDragPasteboardStamp> ghostStamp;
    std::shared_ptr<NativeDragCaptureInterlock> captureInterlock;
    std::shared_ptr<DropReadingMemory> dropReadingMemory;
    std::shared_ptr<FilePromiseDump> promiseDump;

    // A fresh set of all four, the dump beside the stamp.
    static SharedDragObjects make();
    // Whether every member is there.
    bool complete() const { return ghostStamp && captureInterlock && dropReadingMemory && promiseDump; }
};

}  // namespace ferrovel
