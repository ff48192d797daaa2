#pragma once
// Where a pairing stands between its exchange and the pivot to a pin-verified session: both sides'
// confirmations, this Mac's pin write with what the peer did meanwhile, the pivot decided once, or the
// attempt expired. Every change goes through pairingTransition over the table below; a pair the table
// does not name is impossible and is refused.
#include <array>
#include <cstdint>
#include <optional>

namespace ferrovel {

enum class PairingStep : uint8_t {
    confirming,            // neither side confirmed, no pin being written
    pinning,               // this Mac writes the peer's pin (its Pair press); the peer has not confirmed
    pinningPeerConfirmed,  // writing, and the peer confirmed meanwhile
    pinningPeerRefused,    // writing, and the peer refused meanwhile: the writer takes the pin back off
    refusedMidPin,         // a link reset cut the write off after the peer refused; the writer reports it
    localConfirmed,        // this Mac's pin written, the peer's confirm awaited
    peerConfirmed,         // the peer confirmed, this Mac's Pair press awaited
    bothConfirmed,         // both confirmed, the pivot not decided yet
    pivoting,              // the pivot is decided (once); the unpinned link belongs to it
    expired,               // the attempt expired: nothing of it may pivot
};
inline constexpr size_t pairingStepCount = 10;

enum class PairingStepEvent : uint8_t {
    started,              // a fresh exchange on a pairing link
    pinWriteBegan,        // this Mac's confirmation starts writing the peer's pin
    peerConfirmReceived,  // the peer's confirm was accepted by the exchange
    peerRefusalReceived,  // the peer refused while the pin was being written and before it was recorded
    pinWritten,           // the pin write finished with the pairing still on
    pinWriteAbandoned,    // the pin write finished and found the pairing gone
    pivotDecided,         // both confirmed: the pivot takes the attempt
    expired,              // the attempt's lifetime ran out
    linkReset,            // the link's channels are gone; a write in flight no longer counts
};
inline constexpr size_t pairingStepEventCount = 9;

const char* pairingStepName(PairingStep step);
const char* pairingStepEventName(PairingStepEvent event);

namespace pairingtable {
using S = PairingStep;
inline constexpr std::optional<S> no = std::nullopt;
// Rows: the step now; columns: started, pinWriteBegan, peerConfirmReceived, peerRefusalReceived,
// pinWritten, pinWriteAbandoned, pivotDecided, expired, linkReset. `no`: impossible.
// A write's end that a reset or a new exchange overtook is stale and changes nothing, as is a confirm
// after the pivot or a reset with no write in flight.
inline constexpr std::array<std::array<std::optional<S>, pairingStepEventCount>, pairingStepCount> table{{
    /* confirming           */
    {S::confirming, S::pinning, S::peerConfirmed, no, S::confirming, S::confirming, no, S::expired,
     S::confirming},
    /* pinning              */
    {S::confirming, no, S::pinningPeerConfirmed, S::pinningPeerRefused, S::localConfirmed, S::confirming, no,
     no, S::confirming},
    /* pinningPeerConfirmed */
    {S::confirming, no, S::pinningPeerConfirmed, S::pinningPeerRefused, S::bothConfirmed, S::peerConfirmed,
     no, no, S::peerConfirmed},
    /* pinningPeerRefused   */
    {S::confirming, no, S::pinningPeerRefused, S::pinningPeerRefused, S::refusedMidPin, S::confirming, no, no,
     S::refusedMidPin},
    /* refusedMidPin        */
    {S::confirming, no, S::refusedMidPin, no, S::refusedMidPin, S::confirming, no, S::expired,
     S::refusedMidPin},
    /* localConfirmed       */
    {S::confirming, no, S::bothConfirmed, no, S::localConfirmed, S::localConfirmed, no, S::expired,
     S::localConfirmed},
    /* peerConfirmed        */
    {S::confirming, S::pinningPeerConfirmed, S::peerConfirmed, no, S::peerConfirmed, S::peerConfirmed, no,
     S::expired, S::peerConfirmed},
    /* bothConfirmed        */
    {S::confirming, no, S::bothConfirmed, no, S::bothConfirmed, S::bothConfirmed, S::pivoting, S::expired,
     S::bothConfirmed},
    /* pivoting             */
    {S::confirming, no, S::pivoting, no, S::pivoting, S::pivoting, no, S::expired, S::pivoting},
    /* expired              */
    {S::confirming, no, S::expired, no, S::expired, S::expired, no, S::expired, S::expired},
}};
}  // namespace pairingtable

// The step after `event`, or none when the event cannot happen at `step`.
constexpr std::optional<PairingStep> pairingTransition(PairingStep step, PairingStepEvent event) {
    return pairingtable::table[static_cast<size_t>(step)][static_cast<size_t>(event)];
}

}  // namespace ferrovel
