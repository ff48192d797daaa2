#pragma once
#include "FerrovelDriveMountKit/Store/DriveStoreError.h"

namespace ferrovel {

// The store error that a failed system call of the serving side stands for; total: an errno the
// table does not name (0 included) is unsupported.
DriveStoreError storeErrorForErrno(int hostErrno);

// The same, after writing the trace line "host errno=<n> (<system text>) → <case>" under the category
// "drive". Every serving-side system call failure goes through here before it is thrown.
DriveStoreError tracedStoreError(int hostErrno);

}  // namespace ferrovel
