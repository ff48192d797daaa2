#pragma once
#include "FerrovelCore/Drive/DriveMessage.h"
#include "FerrovelNet/Channels/RecordStreamChannel.h"

namespace ferrovel {

// The drive connection of a peer session: one drive message per frame, up to 16 MiB; a record that
// does not decode closes the connection.
using DriveChannel = BasicDriveChannel<DriveMessage>;

}  // namespace ferrovel
