/*
 * Maps a transfer's origin to the setting that decides it. Only the clipboard case also looks at
 * the declared size and at requestedPull.
 */
#include "FerrovelApp/Model/BulkAcceptanceGate.h"

#include "FerrovelApp/Clipboard/ClipboardBridgeSettings.h"
#include "FerrovelApp/Settings/FerrovelSettings.h"

namespace ferrovel::BulkAcceptanceGate {

bool shouldAccept(const platform::DefaultsStore& defaults, BulkOrigin origin, uint64_t declaredTotalBytes,
                  bool requestedPull) {
    switch (origin) {
        case BulkOrigin::drag:
            return FerrovelSettings::fileDragAcrossScreens(defaults);
        case BulkOrigin::notchDrop:
            return FerrovelSettings::transferAutoAccept(defaults);
        case BulkOrigin::nativeDragRepresentation:
            return false;
        case BulkOrigin::clipboard:
            if (!FerrovelSettings::transferAutoAccept(defaults))
                return false;
            // The limit is inclusive: a total equal to it passes, one byte more needs
            // requestedPull.
            return requestedPull ||
                   declaredTotalBytes <=
                       static_cast<uint64_t>(ClipboardBridgeSettings::clipboardLimit(defaults));
    }
    // Reached only by a value outside the enumerators above, which is refused.
    return false;
}

}  // namespace ferrovel::BulkAcceptanceGate
