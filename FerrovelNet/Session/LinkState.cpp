#include "FerrovelNet/Session/LinkState.h"

namespace ferrovel {

const char* linkStateName(LinkState state) {
    switch (state) {
        case LinkState::down:
            return "down";
        case LinkState::reestablishing:
            return "reestablishing";
        case LinkState::controlUp:
            return "controlUp";
        case LinkState::reliableUp:
            return "reliableUp";
        case LinkState::waitingForUdp:
            return "waitingForUdp";
        case LinkState::inputReady:
            return "inputReady";
    }
    return "unknown";
}

const char* linkEventName(LinkEvent event) {
    switch (event) {
        case LinkEvent::controlEstablished:
            return "controlEstablished";
        case LinkEvent::reliableReady:
            return "reliableReady";
        case LinkEvent::udpWaitStarted:
            return "udpWaitStarted";
        case LinkEvent::udpWaitEnded:
            return "udpWaitEnded";
        case LinkEvent::inputDeclared:
            return "inputDeclared";
        case LinkEvent::controlReadopted:
            return "controlReadopted";
        case LinkEvent::linkReset:
            return "linkReset";
    }
    return "unknown";
}

}  // namespace ferrovel
