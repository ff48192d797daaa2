#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <utility>

#include "FerrovelNet/Session/LinkState.h"
#include "FerrovelNet/Session/PeerSessionCore.h"

namespace ferrovel {
namespace {

using S = LinkState;
using E = LinkEvent;

constexpr S allStates[] = {S::down,       S::reestablishing, S::controlUp,
                           S::reliableUp, S::waitingForUdp,  S::inputReady};
constexpr E allEvents[] = {E::controlEstablished, E::reliableReady,    E::udpWaitStarted, E::udpWaitEnded,
                           E::inputDeclared,      E::controlReadopted, E::linkReset};

// Every step that can happen, by event; any other (state, event) pair is refused.
const std::map<std::pair<S, E>, S>& expectedSteps() {
    static const std::map<std::pair<S, E>, S> steps = [] {
        std::map<std::pair<S, E>, S> m;
        // Control comes up from nothing or after a re-adoption; a repeat changes nothing.
        m[{S::down, E::controlEstablished}] = S::controlUp;
        m[{S::reestablishing, E::controlEstablished}] = S::controlUp;
        for (S s : {S::controlUp, S::reliableUp, S::waitingForUdp, S::inputReady})
            m[{s, E::controlEstablished}] = s;
        // Reliable input counts once control is up; a stale report before that changes nothing.
        m[{S::down, E::reliableReady}] = S::down;
        m[{S::reestablishing, E::reliableReady}] = S::reestablishing;
        m[{S::controlUp, E::reliableReady}] = S::reliableUp;
        for (S s : {S::reliableUp, S::waitingForUdp, S::inputReady})
            m[{s, E::reliableReady}] = s;
        // The wait for UDP starts only with both connections ready and nothing declared.
        m[{S::reliableUp, E::udpWaitStarted}] = S::waitingForUdp;
        // A wait that ends without declaring leaves a waiting link where it was before the wait.
        m[{S::waitingForUdp, E::udpWaitEnded}] = S::reliableUp;
        for (S s : {S::down, S::reestablishing, S::controlUp, S::reliableUp, S::inputReady})
            m[{s, E::udpWaitEnded}] = s;
        // Readiness is declared once, from both connections ready.
        m[{S::reliableUp, E::inputDeclared}] = S::inputReady;
        m[{S::waitingForUdp, E::inputDeclared}] = S::inputReady;
        // A new control connection on an established link runs its steps again.
        for (S s : {S::reestablishing, S::controlUp, S::reliableUp, S::waitingForUdp, S::inputReady})
            m[{s, E::controlReadopted}] = S::reestablishing;
        for (S s : allStates)
            m[{s, E::linkReset}] = S::down;
        return m;
    }();
    return steps;
}

TEST(PeerSessionLinkState, EveryEventFromEveryState) {
    for (S state : allStates) {
        for (E event : allEvents) {
            SCOPED_TRACE(std::string(linkEventName(event)) + " in " + linkStateName(state));
            auto found = expectedSteps().find({state, event});
            auto next = linkTransition(state, event);
            if (found == expectedSteps().end()) {
                EXPECT_FALSE(next.has_value()) << "expected a refusal, got " << linkStateName(*next);
            } else {
                ASSERT_TRUE(next.has_value()) << "refused";
                EXPECT_EQ(*next, found->second) << linkStateName(*next);
            }
        }
    }
}

TEST(PeerSessionLinkState, TheCoreReadsItsReadinessFromTheState) {
    struct Row {
        S state;
        bool established, control, reliable, waiting, ready;
    };
    for (auto row : {Row{S::down, false, false, false, false, false},
                     Row{S::reestablishing, false, true, false, false, false},
                     Row{S::controlUp, true, true, false, false, false},
                     Row{S::reliableUp, true, true, true, false, false},
                     Row{S::waitingForUdp, true, true, true, true, false},
                     Row{S::inputReady, true, true, true, false, true}}) {
        SCOPED_TRACE(linkStateName(row.state));
        PeerSessionCore core;
        core.link = row.state;
        EXPECT_EQ(core.sessionControlEstablished(), row.established);
        EXPECT_EQ(core.controlChannelReady(), row.control);
        EXPECT_EQ(core.reliableChannelReady(), row.reliable);
        EXPECT_EQ(core.inputReadyUdpWaitPending(), row.waiting);
        EXPECT_EQ(core.inputReady(), row.ready);
    }
}

#ifndef NDEBUG
TEST(PeerSessionLinkStateDeathTest, AnImpossibleStepStopsABuildWithAssertions) {
    PeerSessionCore core;
    EXPECT_DEATH(core.advanceLink(LinkEvent::inputDeclared), "impossible link transition");
}
#else
TEST(PeerSessionLinkState, AnImpossibleStepIsRefusedAndKeptForTheLog) {
    PeerSessionCore core;
    EXPECT_FALSE(core.advanceLink(LinkEvent::inputDeclared));
    EXPECT_EQ(core.link, LinkState::down);
    ASSERT_TRUE(core.refusedLinkStep);
    EXPECT_EQ(core.refusedLinkStep->second, LinkEvent::inputDeclared);
}
#endif

}  // namespace
}  // namespace ferrovel
