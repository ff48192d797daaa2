#pragma once
// The drive as a FUSE file system (libfuse's path-based interface): each call is answered by the
// NFSv4 client, its errors passed on as the errno the calling program gets.
#define FUSE_USE_VERSION 312
#include <fuse.h>

#include <cstdint>

#include "ferrovel-drive-mount/NFS4DriveClient.h"

namespace ferrovel::drivemount {

// What every call reaches through fuse_get_context()->private_data.
struct DriveFilesystemContext {
    NFS4DriveClient* client = nullptr;
    bool readOnly = false;
    double fileAttributesSeconds = 0;
    double folderAttributesSeconds = 0;
    uint32_t readBytes = 0;
    uint32_t writeBytes = 0;
};

fuse_operations driveFilesystemOperations();

}  // namespace ferrovel::drivemount
