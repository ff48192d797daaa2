#pragma once
// The features this Mac tells every peer it supports, before the owner's withheld mask is applied.
#include <cstdint>

#include "FerrovelCore/Wire/CapabilityFlags.h"

namespace ferrovel {

namespace AdvertisedCapabilities {

// Every flag this build serves. The retired session preferences and the second native drag handoff
// version are never offered.
inline constexpr uint64_t served =
    CapabilityFlags::clipboard | CapabilityFlags::arrangement | CapabilityFlags::bulk |
    CapabilityFlags::perDisplayArrangement | CapabilityFlags::lazyFileTransfer |
    CapabilityFlags::richClipboardText | CapabilityFlags::wakeOnLAN | CapabilityFlags::meshSleepSync |
    CapabilityFlags::notchDrop | CapabilityFlags::reliableFastInput | CapabilityFlags::returnGlow |
    CapabilityFlags::remoteJumpSwitcher | CapabilityFlags::nativeDragHandoffV1 | CapabilityFlags::drive |
    CapabilityFlags::remoteJumpSwitcherSelection | CapabilityFlags::meshArrangement |
    CapabilityFlags::meshIntroduction | CapabilityFlags::pairingRefusalReason |
    CapabilityFlags::compressedClipboardText | CapabilityFlags::meshSettings |
    CapabilityFlags::networkContext | CapabilityFlags::dragGesture | CapabilityFlags::loginWindowKey |
    CapabilityFlags::lockScreenSync | CapabilityFlags::pointerLockState | CapabilityFlags::sleepSync |
    CapabilityFlags::dragGesturePieces;

// What an owner advertises: the served flags minus the ones it withholds (the login-window agent
// withholds what it cannot serve). Each owner keeps its own mask.
inline constexpr uint64_t minus(uint64_t withheld) {
    return served & ~withheld;
}

}  // namespace AdvertisedCapabilities

}  // namespace ferrovel
