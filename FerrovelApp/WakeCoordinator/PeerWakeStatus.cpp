/*
 * Reduces the connection, the wake attempt and the stored addresses to one status kind, and
 * answers from that kind what to show: text, explanation, tone, colour and the state of the wake
 * button. derive makes the choice, and the other methods read only `kind` and, for a Mac that is
 * not responding, `wakeable`. A new kind therefore needs a place in each switch over `kind`.
 */
#include "FerrovelApp/WakeCoordinator/PeerWakeStatus.h"

namespace ferrovel {

PeerWakeStatus PeerWakeStatus::derive(bool connected, bool unresponsive, WakeAttemptState attempt,
                                      const std::optional<StoredWakeEndpoints>& stored) {
    // Only a running attempt and a timed-out one say anything here; a Mac that answers is online
    // whatever the coordinator holds.
    if (connected && !unresponsive)
        return {Kind::online};
    // A connected Mac that does not respond shows a running attempt first. A timed-out attempt is
    // not shown here; the result is notResponding, with `wakeable` telling whether a stored
    // address can be used.
    if (connected) {
        if (attempt == WakeAttemptState::waking)
            return {Kind::waking};
        const bool usable = stored && !stored->endpoints.empty() && !stored->isStale;
        return {Kind::notResponding, usable};
    }
    // The attempt goes before the stored addresses, so a timed-out one shows didNotWakeInTime even
    // if the record is stale.
    if (attempt == WakeAttemptState::waking)
        return {Kind::waking};
    if (attempt == WakeAttemptState::timedOut)
        return {Kind::didNotWakeInTime};
    if (!stored)
        return {Kind::noAddressLearned};
    // Staleness is tested before emptiness: a stale record without endpoints gives addressStale,
    // not noAddressLearned.
    if (stored->isStale)
        return {Kind::addressStale};
    if (stored->endpoints.empty())
        return {Kind::noAddressLearned};
    return {Kind::possiblyAsleep};
}

std::string PeerWakeStatus::text() const {
    switch (kind) {
        case Kind::notResponding:
            return "Not responding…";
        case Kind::online:
            return "Online";
        case Kind::waking:
            return "Waking…";
        case Kind::possiblyAsleep:
            return "Offline / possibly asleep";
        case Kind::addressStale:
            return "Wake address stale";
        case Kind::noAddressLearned:
            return "No wake address learned yet";
        case Kind::didNotWakeInTime:
            return "Didn’t wake in time";
    }
    return {};
}

// None means that the status text needs no further line. For notResponding that depends on
// `wakeable`: only a Mac without a usable address gets a sentence.
std::optional<std::string> PeerWakeStatus::explanation() const {
    switch (kind) {
        case Kind::notResponding:
            if (!wakeable)
                return "No usable wake address is available yet.";
            return std::nullopt;
        case Kind::addressStale:
            return "Re-learns on next connect.";
        case Kind::noAddressLearned:
            return "Connect once locally to learn a wake address.";
        case Kind::didNotWakeInTime:
            return "It may be shut down rather than asleep. Enable “Wake for network access” in System Settings on "
                   "the other Mac. Ethernet is most reliable.";
        case Kind::online:
        case Kind::waking:
        case Kind::possiblyAsleep:
            return std::nullopt;
    }
    return std::nullopt;
}

// A stale address counts as waiting, while a missing one counts as offline.
StatusTone PeerWakeStatus::tone() const {
    switch (kind) {
        case Kind::online:
            return StatusTone::online;
        case Kind::possiblyAsleep:
        case Kind::noAddressLearned:
            return StatusTone::offline;
        case Kind::notResponding:
        case Kind::waking:
        case Kind::addressStale:
        case Kind::didNotWakeInTime:
            return StatusTone::waiting;
    }
    return StatusTone::waiting;
}

// Goes through tone(), so text colour and tone cannot disagree; a tone other than online or
// offline gets amber.
BrandEntry PeerWakeStatus::textColor() const {
    switch (tone()) {
        case StatusTone::online:
            return BrandEntry::greenInk;
        case StatusTone::offline:
            return BrandEntry::ink3;
        default:
            return BrandEntry::amberInk;
    }
}

// Showing and enabling are separate: noAddressLearned shows the button but wakeNowEnabled keeps it
// disabled, and addressStale hides it.
bool PeerWakeStatus::showsWakeNow() const {
    switch (kind) {
        case Kind::notResponding:
        case Kind::possiblyAsleep:
        case Kind::noAddressLearned:
        case Kind::didNotWakeInTime:
            return true;
        case Kind::online:
        case Kind::waking:
        case Kind::addressStale:
            return false;
    }
    return false;
}

// Each kind that can be enabled here is also one that showsWakeNow shows, so the two must be
// changed together.
bool PeerWakeStatus::wakeNowEnabled() const {
    switch (kind) {
        case Kind::notResponding:
            return wakeable;
        case Kind::possiblyAsleep:
        case Kind::didNotWakeInTime:
            return true;
        default:
            return false;
    }
}

}  // namespace ferrovel
