#pragma once
#include <cstdint>
#include <optional>

namespace ferrovel {

// How far the link to one peer has come, as the user sees it. Raw values 0-5 in this order.
enum class PeerStatus : uint8_t {
    discovered = 0,  // known, but no authenticated link is up
    pairing = 1,     // a pairing exchange is running
    paired = 2,      // pairing finished; the peer is pinned
    connected = 3,   // the control channel is up
    inputReady = 4,  // the link carries input both ways
    remote = 5,      // this Mac is driving the peer
};

std::optional<PeerStatus> peerStatusFromRaw(uint8_t raw);
// True for inputReady and remote.
bool isEstablished(PeerStatus status);
// The case name ("discovered", "inputReady", ...).
const char* peerStatusName(PeerStatus status);

// How ready a peer says its own link is, from its heartbeat.
enum class LinkReadiness : uint8_t { unknown = 0, notReady = 1, ready = 2 };

// A heartbeat byte: 1 and 2 select notReady and ready, anything else reads as unknown.
LinkReadiness linkReadinessFromHeartbeat(uint8_t raw);

// What a peer's heartbeat says about its display.
enum class PeerDisplayState : uint8_t { unknown = 0, awake = 1, asleep = 2 };

// No value for 3 or more.
std::optional<PeerDisplayState> peerDisplayStateFromRaw(uint8_t raw);
// A heartbeat byte: 1 and 2 select awake and asleep, anything else reads as unknown.
PeerDisplayState peerDisplayStateFromHeartbeat(uint8_t raw);
const char* peerDisplayStateName(PeerDisplayState state);

// What a peer's heartbeat says about its input sharing.
enum class PeerInputSharingState : uint8_t { unknown = 0, active = 1, paused = 2 };

// No value for 3 or more.
std::optional<PeerInputSharingState> peerInputSharingStateFromRaw(uint8_t raw);
// A heartbeat byte: 1 and 2 select active and paused, anything else reads as unknown.
PeerInputSharingState peerInputSharingStateFromHeartbeat(uint8_t raw);
const char* peerInputSharingStateName(PeerInputSharingState state);

}  // namespace ferrovel
