/*
 * Maps an exit reason to constant text spelled like its enumerator; a value outside the
 * enumeration gets "unknown", so the result is never null and needs no freeing.
 */
#include "FerrovelNet/EdgeCrossing/ExitReason.h"

namespace ferrovel {

const char* exitReasonName(ExitReason reason) {
    switch (reason) {
        case ExitReason::geometricReturn:
            return "geometricReturn";
        case ExitReason::hotkey:
            return "hotkey";
        case ExitReason::handoff:
            return "handoff";
        case ExitReason::channelLost:
            return "channelLost";
        case ExitReason::controlLost:
            return "controlLost";
        case ExitReason::suspend:
            return "suspend";
    }
    return "unknown";
}

}  // namespace ferrovel
