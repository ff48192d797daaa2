/*
 * Turns raw bytes into peer state enums, and the enums into fixed names. The FromRaw functions
 * answer none for a byte above the last accepted state, while the FromHeartbeat functions fall
 * back to unknown, so an unlisted heartbeat byte still yields a state.
 */
#include "FerrovelNet/Status/PeerStatus.h"

namespace ferrovel {

std::optional<PeerStatus> peerStatusFromRaw(uint8_t raw) {
    // Only the upper end is checked, so remote must stay the highest enumerator with no gaps below
    // it; a state added after it would be refused here.
    if (raw > static_cast<uint8_t>(PeerStatus::remote))
        return std::nullopt;
    return static_cast<PeerStatus>(raw);
}

bool isEstablished(PeerStatus status) {
    return status == PeerStatus::inputReady || status == PeerStatus::remote;
}

const char* peerStatusName(PeerStatus status) {
    switch (status) {
        case PeerStatus::discovered:
            return "discovered";
        case PeerStatus::pairing:
            return "pairing";
        case PeerStatus::paired:
            return "paired";
        case PeerStatus::connected:
            return "connected";
        case PeerStatus::inputReady:
            return "inputReady";
        case PeerStatus::remote:
            return "remote";
    }
    // Reached only by a value that names no enumerator; without a default label, compilers can
    // warn when a new state lacks a case.
    return "unknown";
}

LinkReadiness linkReadinessFromHeartbeat(uint8_t raw) {
    // 0 and 3 both become unknown; only 1 and 2 are cast.
    if (raw == 1 || raw == 2)
        return static_cast<LinkReadiness>(raw);
    return LinkReadiness::unknown;
}

std::optional<PeerDisplayState> peerDisplayStateFromRaw(uint8_t raw) {
    if (raw > static_cast<uint8_t>(PeerDisplayState::asleep))
        return std::nullopt;
    return static_cast<PeerDisplayState>(raw);
}

PeerDisplayState peerDisplayStateFromHeartbeat(uint8_t raw) {
    return peerDisplayStateFromRaw(raw).value_or(PeerDisplayState::unknown);
}

const char* peerDisplayStateName(PeerDisplayState state) {
    switch (state) {
        case PeerDisplayState::unknown:
            return "unknown";
        case PeerDisplayState::awake:
            return "awake";
        case PeerDisplayState::asleep:
            return "asleep";
    }
    return "unknown";
}

std::optional<PeerInputSharingState> peerInputSharingStateFromRaw(uint8_t raw) {
    if (raw > static_cast<uint8_t>(PeerInputSharingState::paused))
        return std::nullopt;
    return static_cast<PeerInputSharingState>(raw);
}

PeerInputSharingState peerInputSharingStateFromHeartbeat(uint8_t raw) {
    // For a byte above paused the inner call gives none, which becomes unknown here.
    return peerInputSharingStateFromRaw(raw).value_or(PeerInputSharingState::unknown);
}

const char* peerInputSharingStateName(PeerInputSharingState state) {
    switch (state) {
        case PeerInputSharingState::unknown:
            return "unknown";
        case PeerInputSharingState::active:
            return "active";
        case PeerInputSharingState::paused:
            return "paused";
    }
    return "unknown";
}

}  // namespace ferrovel
