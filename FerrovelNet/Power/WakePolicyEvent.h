#pragma once
#include <cstdint>
#include <string>
#include <utility>

namespace ferrovel {

// One thing that happened which the automatic wake policy weighs. The first nine kinds concern one peer
// (peerID); hasSession is read only for peerSessionChanged.
struct WakePolicyEvent {
    enum class Kind : uint8_t {
        peerSessionChanged,       // a peer's connection status changed
        peerBecameUnresponsive,   // the health check newly finds the peer's session quiet
        peerBecameResponsive,     // its session is heard again and is connected or better
        peerSessionForgotten,     // the peer was unpaired or its record dropped
        selfInitiatedTeardown,    // this Mac is about to tear down and redial the peer itself
        peerAnnouncedQuit,        // the peer said its application is quitting
        manualWake,               // the user (or the offline-seam preflight) started a wake
        edgeCrossWakeIntent,      // the pointer crossed toward a peer quiet for more than 8 s
        burstReachedNoInterface,  // an attempt's burst reached no interface
        systemResumed,            // this Mac resumed from sleep
        networkPathSatisfied,     // the network path became usable again
        appLaunched,              // the launch gate opened
        localActivity,            // someone used this Mac
        settingsChanged,          // a wake setting changed
        tick,                     // the armed tick fired
    };
    Kind kind = Kind::tick;
    std::string peerID;
    bool hasSession = false;
    bool operator==(const WakePolicyEvent&) const = default;

    static WakePolicyEvent forPeer(Kind kind, std::string peerID) { return {kind, std::move(peerID), false}; }
    static WakePolicyEvent sessionChanged(std::string peerID, bool hasSession) {
        return {Kind::peerSessionChanged, std::move(peerID), hasSession};
    }
    static WakePolicyEvent general(Kind kind) { return {kind, {}, false}; }
};

}  // namespace ferrovel
