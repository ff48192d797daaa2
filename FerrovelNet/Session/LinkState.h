#pragma once
// The life cycle of a session's link inside the session phase: the control connection comes up, then
// the reliable-input connection, then (after a bounded wait for the motion path where the session
// prefers it) input readiness. Every change goes through linkTransition over the table below; a pair
// the table does not name is impossible and is refused.
#include <array>
#include <cstdint>
#include <optional>

namespace ferrovel {

enum class LinkState : uint8_t {
    down,            // no control connection established on this link (dialing, waiting, or reset)
    reestablishing,  // a new control connection was adopted on an established link; its steps run again
    controlUp,       // the control connection is established, reliable input is not ready yet
    reliableUp,      // both connections ready, input readiness not declared
    waitingForUdp,   // both ready, waiting (bounded) for the motion path before declaring readiness
    inputReady,      // input may flow
};
inline constexpr size_t linkStateCount = 6;

enum class LinkEvent : uint8_t {
    controlEstablished,  // the first control-ready of an establishment, or a repeat of it
    reliableReady,       // the reliable-input connection became ready (dialed or adopted)
    udpWaitStarted,      // readiness waits for the motion path
    udpWaitEnded,        // the wait ended without declaring (stale generation, or the link moved on)
    inputDeclared,       // input readiness declared
    controlReadopted,    // the peer's new control connection replaces the established one
    linkReset,           // the link's channels are gone (loss, teardown, restart, pairing)
};
inline constexpr size_t linkEventCount = 7;

// What evaluateInputReady decided under the lock (declared and wait move the link).
enum class InputReadyDecision : uint8_t { notApplicable, declared, wait, alreadyWaiting };
// What the end of the 75 ms UDP wait decided.
enum class UdpWaitDecision : uint8_t { cleared, declared, evaluateAgain };

const char* linkStateName(LinkState state);
const char* linkEventName(LinkEvent event);

namespace linktable {
using S = LinkState;
inline constexpr std::optional<S> no = std::nullopt;
// Rows: the state now; columns: controlEstablished, reliableReady, udpWaitStarted, udpWaitEnded,
// inputDeclared, controlReadopted, linkReset. `no`: impossible.
// A reliable-ready report of a connection that a reset already took away is stale and changes nothing,
// as does a control-ready repeat or the end of a wait that no longer runs.
inline constexpr std::array<std::array<std::optional<S>, linkEventCount>, linkStateCount> table{{
    /* down           */ {S::controlUp, S::down, no, S::down, no, no, S::down},
    /* reestablishing */
    {S::controlUp, S::reestablishing, no, S::reestablishing, no, S::reestablishing, S::down},
    /* controlUp      */ {S::controlUp, S::reliableUp, no, S::controlUp, no, S::reestablishing, S::down},
    /* reliableUp     */
    {S::reliableUp, S::reliableUp, S::waitingForUdp, S::reliableUp, S::inputReady, S::reestablishing,
     S::down},
    /* waitingForUdp  */
    {S::waitingForUdp, S::waitingForUdp, no, S::reliableUp, S::inputReady, S::reestablishing, S::down},
    /* inputReady     */ {S::inputReady, S::inputReady, no, S::inputReady, no, S::reestablishing, S::down},
}};
}  // namespace linktable

// The state after `event`, or none when the event cannot happen in `state`.
constexpr std::optional<LinkState> linkTransition(LinkState state, LinkEvent event) {
    return linktable::table[static_cast<size_t>(state)][static_cast<size_t>(event)];
}

}  // namespace ferrovel
