#pragma once
#include <cstdint>

// The optional features a Mac advertises to each peer in its `capabilities` message. A capability set
// is a plain 64-bit value; a feature is present when its bit is set. Bits without a name here carry no
// meaning: receivers ignore them and senders leave them clear.
namespace ferrovel::CapabilityFlags {

inline constexpr uint64_t clipboard = 1ull << 0;
inline constexpr uint64_t arrangement = 1ull << 1;
inline constexpr uint64_t bulk = 1ull << 2;
inline constexpr uint64_t perDisplayArrangement = 1ull << 3;
// Retired: never advertised, never tested.
inline constexpr uint64_t retiredSessionPreferences = 1ull << 4;
inline constexpr uint64_t lazyFileTransfer = 1ull << 5;
inline constexpr uint64_t richClipboardText = 1ull << 6;
inline constexpr uint64_t wakeOnLAN = 1ull << 7;
inline constexpr uint64_t meshSleepSync = 1ull << 8;
inline constexpr uint64_t notchDrop = 1ull << 9;
inline constexpr uint64_t reliableFastInput = 1ull << 10;
inline constexpr uint64_t returnGlow = 1ull << 11;
inline constexpr uint64_t remoteJumpSwitcher = 1ull << 12;
inline constexpr uint64_t nativeDragHandoffV1 = 1ull << 13;
// A second version of native drag handoff; not part of the set the application advertises.
inline constexpr uint64_t nativeDragHandoffV2 = 1ull << 14;
inline constexpr uint64_t drive = 1ull << 17;
inline constexpr uint64_t remoteJumpSwitcherSelection = 1ull << 19;
inline constexpr uint64_t meshArrangement = 1ull << 20;
inline constexpr uint64_t meshIntroduction = 1ull << 21;
inline constexpr uint64_t pairingRefusalReason = 1ull << 24;
inline constexpr uint64_t compressedClipboardText = 1ull << 25;
inline constexpr uint64_t meshSettings = 1ull << 27;
inline constexpr uint64_t networkContext = 1ull << 28;
inline constexpr uint64_t dragGesture = 1ull << 30;
inline constexpr uint64_t loginWindowKey = 1ull << 31;
inline constexpr uint64_t lockScreenSync = 1ull << 32;
inline constexpr uint64_t pointerLockState = 1ull << 33;
inline constexpr uint64_t sleepSync = 1ull << 34;
// The peer takes a drag gesture message too long for one control frame as dragGesturePiece frames.
inline constexpr uint64_t dragGesturePieces = 1ull << 35;

// What a peer connected with its login-window key may keep of its advertised set: the session
// intersects the peer's capabilities with this mask.
inline constexpr uint64_t loginWindowSessionAllowed =
    arrangement | perDisplayArrangement | reliableFastInput | meshArrangement | pairingRefusalReason;

// True when the set holds every bit of the feature (a feature needing two flags needs both).
inline constexpr bool supports(uint64_t set, uint64_t feature) {
    return (set & feature) == feature;
}

}  // namespace ferrovel::CapabilityFlags
