#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "FerrovelNet/Session/PairingStep.h"
#include "FerrovelNet/Session/PeerSessionCore.h"

namespace ferrovel {
namespace {

using S = PairingStep;
using E = PairingStepEvent;

constexpr S allSteps[] = {S::confirming,    S::pinning,        S::pinningPeerConfirmed, S::pinningPeerRefused,
                          S::refusedMidPin, S::localConfirmed, S::peerConfirmed,        S::bothConfirmed,
                          S::pivoting,      S::expired};
constexpr E allEvents[] = {
    E::started,    E::pinWriteBegan,     E::peerConfirmReceived, E::peerRefusalReceived,
    E::pinWritten, E::pinWriteAbandoned, E::pivotDecided,        E::expired,
    E::linkReset};
constexpr S writing[] = {S::pinning, S::pinningPeerConfirmed, S::pinningPeerRefused};

bool isWriting(S s) {
    return s == S::pinning || s == S::pinningPeerConfirmed || s == S::pinningPeerRefused;
}

// Every step that can happen, by event; any other (step, event) pair is refused.
const std::map<std::pair<S, E>, S>& expectedSteps() {
    static const std::map<std::pair<S, E>, S> steps = [] {
        std::map<std::pair<S, E>, S> m;
        // A fresh exchange starts over from anywhere.
        for (S s : allSteps)
            m[{s, E::started}] = S::confirming;
        // The pin write starts from a step where this Mac has not confirmed and no write runs.
        m[{S::confirming, E::pinWriteBegan}] = S::pinning;
        m[{S::peerConfirmed, E::pinWriteBegan}] = S::pinningPeerConfirmed;
        // The peer's confirm is remembered; a refusal already heard or a pivot decided wins over it.
        for (S s : allSteps)
            m[{s, E::peerConfirmReceived}] = s;
        m[{S::confirming, E::peerConfirmReceived}] = S::peerConfirmed;
        m[{S::pinning, E::peerConfirmReceived}] = S::pinningPeerConfirmed;
        m[{S::localConfirmed, E::peerConfirmReceived}] = S::bothConfirmed;
        // A refusal is recorded only while the pin is being written.
        for (S s : writing)
            m[{s, E::peerRefusalReceived}] = S::pinningPeerRefused;
        // The write's end: this Mac's confirmation, unless a reset or a new exchange overtook it.
        for (S s : allSteps) {
            m[{s, E::pinWritten}] = s;
            m[{s, E::pinWriteAbandoned}] = s;
        }
        m[{S::pinning, E::pinWritten}] = S::localConfirmed;
        m[{S::pinningPeerConfirmed, E::pinWritten}] = S::bothConfirmed;
        m[{S::pinningPeerRefused, E::pinWritten}] = S::refusedMidPin;
        // An abandoned write leaves nothing of this Mac's confirmation; the refusal is reported with it.
        m[{S::pinning, E::pinWriteAbandoned}] = S::confirming;
        m[{S::pinningPeerConfirmed, E::pinWriteAbandoned}] = S::peerConfirmed;
        m[{S::pinningPeerRefused, E::pinWriteAbandoned}] = S::confirming;
        m[{S::refusedMidPin, E::pinWriteAbandoned}] = S::confirming;
        // The pivot is decided once, from both confirmed.
        m[{S::bothConfirmed, E::pivotDecided}] = S::pivoting;
        // The lifetime never cuts a pin write off.
        for (S s : allSteps)
            if (!isWriting(s))
                m[{s, E::expired}] = S::expired;
        // A reset takes a write in flight away and keeps the rest.
        for (S s : allSteps)
            m[{s, E::linkReset}] = s;
        m[{S::pinning, E::linkReset}] = S::confirming;
        m[{S::pinningPeerConfirmed, E::linkReset}] = S::peerConfirmed;
        m[{S::pinningPeerRefused, E::linkReset}] = S::refusedMidPin;
        return m;
    }();
    return steps;
}

TEST(PeerSessionPairingStep, EveryEventFromEveryStep) {
    for (S step : allSteps) {
        for (E event : allEvents) {
            SCOPED_TRACE(std::string(pairingStepEventName(event)) + " at " + pairingStepName(step));
            auto found = expectedSteps().find({step, event});
            auto next = pairingTransition(step, event);
            if (found == expectedSteps().end()) {
                EXPECT_FALSE(next.has_value()) << "expected a refusal, got " << pairingStepName(*next);
            } else {
                ASSERT_TRUE(next.has_value()) << "refused";
                EXPECT_EQ(*next, found->second) << pairingStepName(*next);
            }
        }
    }
}

TEST(PeerSessionPairingStep, TheCoreReadsTheConfirmationsFromTheStep) {
    struct Row {
        S step;
        bool local, peer, writing, refused, pivotStarted, writeAllowed;
    };
    for (auto row : {Row{S::confirming, false, false, false, false, false, true},
                     Row{S::pinning, false, false, true, false, false, false},
                     Row{S::pinningPeerConfirmed, false, true, true, false, false, false},
                     Row{S::pinningPeerRefused, false, false, true, true, false, false},
                     Row{S::refusedMidPin, false, false, false, true, false, false},
                     Row{S::localConfirmed, true, false, false, false, false, false},
                     Row{S::peerConfirmed, false, true, false, false, false, true},
                     Row{S::bothConfirmed, true, true, false, false, false, false},
                     Row{S::pivoting, true, true, false, false, true, false},
                     Row{S::expired, false, false, false, false, true, false}}) {
        SCOPED_TRACE(pairingStepName(row.step));
        PeerSessionCore core;
        core.pairingStep = row.step;
        EXPECT_EQ(core.localSasConfirmed(), row.local);
        EXPECT_EQ(core.peerSasConfirmed(), row.peer);
        EXPECT_EQ(core.localPinPersistenceInFlight(), row.writing);
        EXPECT_EQ(core.peerRefusedDuringPinPersistence(), row.refused);
        EXPECT_EQ(core.pinVerifiedReconnectStarted(), row.pivotStarted);
        EXPECT_EQ(core.pinWriteAllowed(), row.writeAllowed);
    }
}

#ifndef NDEBUG
TEST(PeerSessionPairingStepDeathTest, AnImpossibleStepStopsABuildWithAssertions) {
    PeerSessionCore core;
    EXPECT_DEATH(core.advancePairing(PairingStepEvent::pivotDecided), "impossible pairing transition");
}
#else
TEST(PeerSessionPairingStep, AnImpossibleStepIsRefusedAndKeptForTheLog) {
    PeerSessionCore core;
    EXPECT_FALSE(core.advancePairing(PairingStepEvent::pivotDecided));
    EXPECT_EQ(core.pairingStep, PairingStep::confirming);
    ASSERT_TRUE(core.refusedPairingStep);
    EXPECT_EQ(core.refusedPairingStep->second, PairingStepEvent::pivotDecided);
}
#endif

}  // namespace
}  // namespace ferrovel
