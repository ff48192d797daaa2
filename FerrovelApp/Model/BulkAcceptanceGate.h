#pragma once
#include <cstdint>

#include "FerrovelCore/Bulk/BulkRecord.h"
#include "platform/Foundation/Defaults.h"

// Whether this Mac takes a file transfer a peer starts, by where it comes from: a dragged file while
// file drags across screens are on, a notch drop and a clipboard file while transfers are accepted
// automatically (a clipboard file also only within the clipboard size limit, unless this Mac asked for
// it), never a native drag representation (those have a path of their own). Reads the settings afresh
// on each call; any thread.
namespace ferrovel::BulkAcceptanceGate {

// `requestedPull`: the transfer answers a pull this Mac itself requested, as its own record of pending
// pulls says; a peer's claim that it does is never enough (the receiver refuses such a transfer before
// it asks here).
bool shouldAccept(const platform::DefaultsStore& defaults, BulkOrigin origin, uint64_t declaredTotalBytes,
                  bool requestedPull);

}  // namespace ferrovel::BulkAcceptanceGate
