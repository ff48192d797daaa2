/*
 * Turns the kind of a control origin into a fixed name; for a drag gesture the name does not say
 * which drag it is.
 */
#include "FerrovelNet/EdgeCrossing/ControlFeedOrigin.h"

namespace ferrovel {

const char* ControlFeedOrigin::traceLabel() const {
    switch (kind()) {
        case Kind::dragGesture:
            return "dragGesture";
        case Kind::ordinary:
            return "ordinary";
        case Kind::nativeDragHandoff:
            return "nativeDragHandoff";
        case Kind::nativeDragHandoffReturn:
            return "nativeDragHandoffReturn";
    }
    return "unknown";
}

}  // namespace ferrovel
