/*
 * Turns pairing steps and pairing events into fixed text, each name spelled exactly like its
 * enumerator. Both lookups are pure: they read no session state and never consult the transition
 * table. The results are string literals, so callers may keep the pointers and must not free them.
 */
#include "FerrovelNet/Session/PairingStep.h"

namespace ferrovel {

const char* pairingStepName(PairingStep step) {
    switch (step) {
        case PairingStep::confirming:
            return "confirming";
        case PairingStep::pinning:
            return "pinning";
        case PairingStep::pinningPeerConfirmed:
            return "pinningPeerConfirmed";
        case PairingStep::pinningPeerRefused:
            return "pinningPeerRefused";
        case PairingStep::refusedMidPin:
            return "refusedMidPin";
        case PairingStep::localConfirmed:
            return "localConfirmed";
        case PairingStep::peerConfirmed:
            return "peerConfirmed";
        case PairingStep::bothConfirmed:
            return "bothConfirmed";
        case PairingStep::pivoting:
            return "pivoting";
        case PairingStep::expired:
            return "expired";
    }
    // Reached only by a value outside the enumerators, such as a cast from 10. The switch has no
    // default, so compiler warnings for unhandled enumerators can point out a newly added step.
    return "unknown";
}

const char* pairingStepEventName(PairingStepEvent event) {
    switch (event) {
        case PairingStepEvent::started:
            return "started";
        case PairingStepEvent::pinWriteBegan:
            return "pinWriteBegan";
        case PairingStepEvent::peerConfirmReceived:
            return "peerConfirmReceived";
        case PairingStepEvent::peerRefusalReceived:
            return "peerRefusalReceived";
        case PairingStepEvent::pinWritten:
            return "pinWritten";
        case PairingStepEvent::pinWriteAbandoned:
            return "pinWriteAbandoned";
        case PairingStepEvent::pivotDecided:
            return "pivotDecided";
        // The step of the same name gives identical text, so output that mixes steps and events
        // must say which one it prints.
        case PairingStepEvent::expired:
            return "expired";
        case PairingStepEvent::linkReset:
            return "linkReset";
    }
    return "unknown";
}

}  // namespace ferrovel
