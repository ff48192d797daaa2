#pragma once
#include "FerrovelDriveMountKit/Store/DriveStore.h"
#include "FerrovelDriveMountKit/Store/DriveStoreTypes.h"

namespace ferrovel {

// Walks a store through its own operations and pictures what it visibly holds. Paths start at "/"
// (the root); a directory's path ends in "/", a file's does not; each directory's entries follow it
// in listing order, depth first. Throws whatever the store throws.
DriveStoreSnapshot takeDriveStoreSnapshot(DriveStore& store);

}  // namespace ferrovel
