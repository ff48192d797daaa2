#pragma once
#include <cstdint>

#include "FerrovelCore/Codec/BinaryReader.h"
#include "FerrovelCore/Codec/BinaryWriter.h"

namespace ferrovel {

// The kind byte of every control message. Numbers not listed are not kinds of this protocol and are
// refused as unknown tags; new messages take new numbers.
enum class ControlKind : uint8_t {
    hello = 1,
    pairRequest = 2,
    pairResponse = 3,
    pairConfirm = 4,
    pairResult = 5,
    clipboardUpdate = 6,
    capabilities = 7,
    heartbeat = 8,
    pairCommit = 9,
    pairReveal = 10,
    pairSasConfirm = 11,
    sessionKeyOffer = 12,
    sessionKeyAccept = 13,
    udpProbe = 19,
    udpProbeAck = 20,
    motionEndpoint = 21,
    displaySet = 22,
    arrangement = 23,
    unpair = 24,
    controlClaim = 25,
    controlRelease = 26,
    displayArrangement = 27,
    clipboardOffer = 29,
    clipboardRequest = 30,
    clipboardBundle = 31,
    clipboardBundleOffer = 32,
    wakeEndpoints = 33,
    meshActivity = 34,
    notchDropPayload = 35,
    notchDropReceipt = 36,
    edgeApproachHint = 37,
    peerWillSleep = 39,
    jumpSwitcherToggle = 40,
    peerWillQuit = 41,
    dragHandoff = 42,
    wakeDisplay = 43,
    jumpSwitcherSelection = 47,
    meshArrangement = 48,
    screenIdentitySet = 49,
    meshRoster = 50,
    pairingRefused = 54,
    clipboardBundleV2 = 55,
    clipboardBundleOfferV2 = 56,
    meshSettings = 58,
    networkContext = 59,
    dragGesture = 61,
    loginWindowKey = 62,
    lockScreen = 63,
    pointerLockState = 64,
    sleepNow = 65,
    dragGesturePiece = 66,
};

}  // namespace ferrovel

// Declares what every payload struct of a control kind carries: its kind, its case name (the trace
// label) and its payload codec. The payload decoder also applies the kind's trailing-byte rule.
#define FERROVEL_CONTROL_KIND(Type, caseNameText)                                                 \
    static constexpr ::ferrovel::ControlKind controlKind = ::ferrovel::ControlKind::caseNameText; \
    static constexpr const char* caseName = #caseNameText;                                        \
    bool operator==(const Type&) const = default;                                                 \
    void encodePayload(::ferrovel::BinaryWriter& writer) const;                                   \
    static Type decodePayload(::ferrovel::BinaryReader& reader)
