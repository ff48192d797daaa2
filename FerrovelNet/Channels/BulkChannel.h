#pragma once
#include "FerrovelCore/Bulk/BulkRecord.h"
#include "FerrovelNet/Channels/RecordStreamChannel.h"

namespace ferrovel {

// The bulk connection of a peer session: start, chunk, end and cancel records, each one frame.
using BulkChannel = BasicBulkChannel<BulkRecord>;

}  // namespace ferrovel
