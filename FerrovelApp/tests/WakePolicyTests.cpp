// The wake policy as a pure reducer: events in, effects out, the app model's tick played by the rig.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "FerrovelApp/WakeCoordinator/WakePolicy.h"
#include "testsupport/TraceCapture.h"

namespace ferrovel {

// GoogleTest finds this overload by argument-dependent lookup, so it has to sit in the effect's
// own namespace and outside the unnamed one. Failed comparisons of effect lists then print each
// description.
void PrintTo(const WakePolicyEffect& effect, std::ostream* os) {
    *os << effect.description();
}

namespace {

using Kind = WakePolicyEvent::Kind;
using Effect = WakePolicyEffect;

constexpr uint64_t secs = 1'000'000'000ull;
constexpr uint64_t millis = 1'000'000ull;
// The origin lies well above zero because the clock is unsigned. A step at -500 s becomes 9'500 s,
// where an origin of zero would wrap around.
constexpr uint64_t policyOrigin = 10'000 * secs;

// These four helpers fill the same flags in different ways. The first flag is set for the
// connected and the unresponsive peer, the second only for the unresponsive one, the fourth only
// for the stale one, and the third is true throughout.
WakePolicyPeer peerOffline(const std::string& id) {
    return {id, false, false, true, false};
}
WakePolicyPeer connectedPeer(const std::string& id) {
    return {id, true, false, true, false};
}
WakePolicyPeer unresponsive(const std::string& id) {
    return {id, true, true, true, false};
}
WakePolicyPeer staleOffline(const std::string& id) {
    return {id, false, false, true, true};
}

WakePolicyEvent peerUp(const std::string& id) {
    return WakePolicyEvent::sessionChanged(id, true);
}
WakePolicyEvent peerDown(const std::string& id) {
    return WakePolicyEvent::sessionChanged(id, false);
}
WakePolicyEvent policyEvent(Kind kind, const std::string& id) {
    return WakePolicyEvent::forPeer(kind, id);
}
WakePolicyEvent policyEvent(Kind kind) {
    return WakePolicyEvent::general(kind);
}

// These texts are compared word for word with the policy's trace, so rewording a reason in the
// policy means changing it here too.
const char* const notADropEdge = "not a drop edge (churn, or a teardown we started)";
const char* const episodeSpent = "an unresponsive episode already spent this drop";
const char* const nobodyHere = "no resume intent and nobody has touched this Mac recently";
const char* const alreadyArmed = "a wake schedule is already armed";

// Builds the whole traced line, not just the reason, because the tests compare complete messages,
// peer ID and punctuation included.
std::string refusal(const std::string& id, const char* reason) {
    return "policy peer=" + id + " session lost but armed nothing — " + reason;
}

// The policy with the app model's side played: a clock, the paired Macs, and the one tick, which the
// rig fires as its clock passes it. Every wake effect is recorded with its instant.
class PolicyRig {
public:
    // A start before the origin suits scripts that begin before it.
    explicit PolicyRig(uint64_t start = policyOrigin) : now(start) {}
    // The policy's callbacks capture this rig's address. A copied rig would carry a policy that
    // still reads the clock and peers of the original, so copying is ruled out.
    PolicyRig(const PolicyRig&) = delete;
    PolicyRig& operator=(const PolicyRig&) = delete;

    // The clock, the switch and the peer list are declared ahead of the policy because members are
    // initialised in declaration order and the policy's callbacks read all three.
    uint64_t now;
    bool enabled = true;
    std::vector<WakePolicyPeer> peers;
    // The callbacks read the members at the moment of the call, so a test can assign to them
    // directly between two events and the policy sees the new values at its next look.
    WakePolicy policy{[this] { return enabled; }, [this] { return peers; }, [this] { return now; }};
    // An absolute instant, while the effect carries a delay. Empty means that no tick is pending.
    std::optional<uint64_t> tickAt;
    // This list grows over the whole run, whereas the next member holds only the effects of the
    // latest event.
    std::vector<std::pair<uint64_t, std::string>> wakes;
    std::vector<Effect> last;

    // Feeds one event to the policy and carries out the effects as the app would. A schedule
    // effect overwrites the pending tick, so there is at most one. Whatever is neither a wake nor
    // a schedule counts as a cancel, and an empty list leaves the pending tick as it was.
    std::vector<Effect> handle(const WakePolicyEvent& e) {
        last = policy.handle(e);
        for (const Effect& effect : last) {
            if (const std::string* id = effect.wakePeerID())
                wakes.emplace_back(now, *id);
            else if (const auto* tick = std::get_if<Effect::ScheduleTick>(&effect.value))
                tickAt = now + tick->afterNanos;
            else
                tickAt.reset();
        }
        return last;
    }
    // Moves the clock to the instant, firing the tick each time it falls due on the way.
    void runUntil(uint64_t instant) {
        // The bound is inclusive, so a tick due exactly at the instant still fires. The guard
        // stops a policy that keeps asking for a tick with no delay, which would otherwise loop
        // forever.
        for (int guard = 0; tickAt && *tickAt <= instant; ++guard) {
            ASSERT_LT(guard, 1000) << "the tick never settles";
            // The clock stops at the tick's own due time, not at the target, so that wakes are
            // recorded at exact instants and the next delay counts from there.
            now = *tickAt;
            // Cleared before the event is handled, because a tick fires once. Clearing afterwards
            // would wipe out the tick the policy has just scheduled.
            tickAt.reset();
            handle(policyEvent(Kind::tick));
        }
        // The clock never runs backwards here. An instant already passed leaves it where it is.
        now = std::max(now, instant);
    }
    // Moves the clock to a moment counted in seconds from the origin (negative: before it).
    void moveTo(double secondsFromOrigin) {
        // Rounding to whole milliseconds keeps floating-point error out of the boundary cases:
        // -299.999 becomes -299'999 ms even if the product falls slightly short. The sum is done
        // in signed arithmetic so that negative offsets work, giving 9'700.001 s on the clock.
        const int64_t offsetMs = std::llround(secondsFromOrigin * 1000);
        runUntil(static_cast<uint64_t>(static_cast<int64_t>(policyOrigin) +
                                       offsetMs * static_cast<int64_t>(millis)));
    }
    // Replaces the entry with the same ID in place, or appends a new one, so that a Mac going from
    // connected to offline does not end up in the list twice.
    void setPeer(const WakePolicyPeer& peer) {
        for (WakePolicyPeer& known : peers) {
            if (known.peerID == peer.peerID) {
                known = peer;
                return;
            }
        }
        peers.push_back(peer);
    }
    // When the peer was woken, in milliseconds after the origin.
    std::vector<int64_t> wakeTimesMs(const std::string& id) const {
        // Both instants are made signed before the subtraction, so a wake before the origin comes
        // out negative instead of as a huge number.
        std::vector<int64_t> times;
        for (const auto& [instant, peerID] : wakes) {
            if (peerID == id)
                times.push_back((static_cast<int64_t>(instant) - static_cast<int64_t>(policyOrigin)) /
                                static_cast<int64_t>(millis));
        }
        return times;
    }
};

// A step at a moment counted from the origin, in seconds (negative: before it).
struct Timed {
    double at;
    std::function<void(PolicyRig&)> act;
};

Timed timedAt(double seconds, WakePolicyEvent e) {
    // The event is captured by value because the step runs long after the arguments of this call
    // are gone.
    return {seconds, [e](PolicyRig& rig) { rig.handle(e); }};
}
Timed timedAt(double seconds, WakePolicyPeer peer, WakePolicyEvent e) {
    return {seconds, [peer, e](PolicyRig& rig) {
                // The peer's new state goes in before the event, since the policy consults the
                // peer list while it handles the event.
                rig.setPeer(peer);
                rig.handle(e);
            }};
}

// Steps must be given in ascending time. Moving the clock first lets ticks that fall due on the
// way, or at the very moment of the step, run ahead of the step itself.
void play(PolicyRig& rig, const std::vector<Timed>& steps) {
    for (const Timed& step : steps) {
        rig.moveTo(step.at);
        step.act(rig);
    }
}

// A rig started here can reach every step the scripts place before the origin, the earliest being
// at -500 s. Started at the origin, its clock could not go back and those steps would all run at
// 0.
constexpr uint64_t early = policyOrigin - 1000 * secs;

// Plays whole scripts against the full list of wake times. A list must match exactly, so a
// missing, extra or shifted wake fails the case.
TEST(WakePolicy, Timelines) {
    const std::string desk = "m-desk";
    // Someone is at this Mac and the desk Mac is linked before the origin.
    const std::vector<Timed> inUse = {timedAt(-10, policyEvent(Kind::localActivity)),
                                      timedAt(-5, connectedPeer(desk), peerUp(desk))};
    struct Case {
        const char* what;
        std::vector<Timed> steps;
        std::vector<int64_t> wakesMs;
    };
    // Puts the common opening in front of a case's own steps. Those start at 0 or later, so the
    // joined list stays in time order.
    const auto with = [&](std::vector<Timed> steps) {
        std::vector<Timed> all = inUse;
        all.insert(all.end(), steps.begin(), steps.end());
        return all;
    };
    // A full budget has four attempts, 45, 75 and 120 s apart, hence 0, 45, 120 and 240 s. A
    // resume or launch holds the first one back until the network path returns, and the resume
    // without a path event goes ahead after 2 s. Manual and edge-cross wakes yield only the three
    // follow-ups, as the policy emits no immediate wake for them. A refund adds one attempt 240 s
    // after the last, at 480 s, and is granted once. Re-arming at 2 s restarts the whole sequence:
    // 2, 47, 122 and 242 s.
    const Case cases[] = {
        {"a drop while in use",
         with({timedAt(0, peerOffline(desk), peerDown(desk))}),
         {0, 45'000, 120'000, 240'000}},
        {"an unresponsive peer",
         with({timedAt(0, unresponsive(desk), policyEvent(Kind::peerBecameUnresponsive, desk))}),
         {0, 45'000, 120'000, 240'000}},
        {"the user returns after 300 s",
         {timedAt(-300, peerOffline(desk), policyEvent(Kind::localActivity)),
          timedAt(0, policyEvent(Kind::localActivity))},
         {0, 45'000, 120'000, 240'000}},
        {"a resume, the path back at 1 s",
         {timedAt(0, peerOffline(desk), policyEvent(Kind::systemResumed)),
          timedAt(1, policyEvent(Kind::networkPathSatisfied))},
         {1'000, 46'000, 121'000, 241'000}},
        {"a resume without a path event",
         {timedAt(0, peerOffline(desk), policyEvent(Kind::systemResumed))},
         {2'000, 47'000, 122'000, 242'000}},
        {"the launch, the path back at 0.5 s",
         {timedAt(0, peerOffline(desk), policyEvent(Kind::appLaunched)),
          timedAt(0.5, policyEvent(Kind::networkPathSatisfied))},
         {500, 45'500, 120'500, 240'500}},
        {"a manual wake's follow-ups",
         {timedAt(0, peerOffline(desk), policyEvent(Kind::manualWake, desk))},
         {45'000, 120'000, 240'000}},
        {"an edge-cross wake's follow-ups",
         {timedAt(0, peerOffline(desk), policyEvent(Kind::edgeCrossWakeIntent, desk))},
         {45'000, 120'000, 240'000}},
        {"a manual wake with one refund",
         {timedAt(0, peerOffline(desk), policyEvent(Kind::manualWake, desk)),
          timedAt(1, policyEvent(Kind::burstReachedNoInterface, desk))},
         {45'000, 120'000, 240'000, 480'000}},
        {"two refunds give one",
         {timedAt(0, peerOffline(desk), policyEvent(Kind::manualWake, desk)),
          timedAt(1, policyEvent(Kind::burstReachedNoInterface, desk)),
          timedAt(50, policyEvent(Kind::burstReachedNoInterface, desk))},
         {45'000, 120'000, 240'000, 480'000}},
        {"a drop with one refund",
         with({timedAt(0, peerOffline(desk), peerDown(desk)),
               timedAt(1, policyEvent(Kind::burstReachedNoInterface, desk))}),
         {0, 45'000, 120'000, 240'000, 480'000}},
        {"no refund while four attempts are still owed",
         {timedAt(0, peerOffline(desk), policyEvent(Kind::systemResumed)),
          timedAt(1, policyEvent(Kind::burstReachedNoInterface, desk))},
         {2'000, 47'000, 122'000, 242'000}},
        {"the session coming back ends the budget",
         with(
             {timedAt(0, peerOffline(desk), peerDown(desk)), timedAt(50, connectedPeer(desk), peerUp(desk))}),
         {0, 45'000}},
        {"the Mac answering again ends the budget",
         with({timedAt(0, unresponsive(desk), policyEvent(Kind::peerBecameUnresponsive, desk)),
               timedAt(50, connectedPeer(desk), policyEvent(Kind::peerBecameResponsive, desk))}),
         {0, 45'000}},
        {"a session up while still unresponsive keeps the budget",
         with({timedAt(0, unresponsive(desk), policyEvent(Kind::peerBecameUnresponsive, desk)),
               timedAt(50, peerUp(desk))}),
         {0, 45'000, 120'000, 240'000}},
        {"an announced quit ends the budget",
         with({timedAt(0, peerOffline(desk), peerDown(desk)),
               timedAt(50, policyEvent(Kind::peerAnnouncedQuit, desk))}),
         {0, 45'000}},
        {"unpairing ends the budget",
         with({timedAt(0, peerOffline(desk), peerDown(desk)),
               timedAt(50, policyEvent(Kind::peerSessionForgotten, desk))}),
         {0, 45'000}},
        {"a Mac whose endpoints go stale is dropped at the next tick",
         with({timedAt(0, peerOffline(desk), peerDown(desk)),
               timedAt(50, staleOffline(desk), policyEvent(Kind::settingsChanged))}),
         {0, 45'000}},
        {"a path event re-arms a budget armed 2 s ago or more",
         with({timedAt(0, peerOffline(desk), peerDown(desk)),
               timedAt(2, policyEvent(Kind::networkPathSatisfied))}),
         {0, 2'000, 47'000, 122'000, 242'000}},
        {"a path event leaves a budget armed less than 2 s ago",
         with({timedAt(0, peerOffline(desk), peerDown(desk)),
               timedAt(1.999, policyEvent(Kind::networkPathSatisfied))}),
         {0, 45'000, 120'000, 240'000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own rig, because budgets, recent use and session states would carry
        // over.
        PolicyRig rig(early);
        play(rig, c.steps);
        // Far past the latest expected wake at 480 s, so an attempt too many would show up in the
        // list.
        rig.moveTo(2'000);
        EXPECT_EQ(rig.wakeTimesMs(desk), c.wakesMs);
        EXPECT_FALSE(rig.tickAt) << "a spent budget cancels the tick";
        // An empty pending tick alone could also mean that the last tick ran and nothing followed.
        // The last effect shows that the policy asked for the cancel explicitly.
        EXPECT_EQ(rig.last.back(), Effect::cancelTick());
    }
}

// Each case sets up a history, then the same loss happens at the origin. Either a budget is armed
// and the first wake goes out at once, or nothing is armed and exactly one reason is traced.
TEST(WakePolicy, WhenASessionLossArmsABudget) {
    const std::string desk = "m-desk";
    struct Case {
        const char* what;
        std::vector<Timed> steps;  // the loss itself follows at the origin
        const char* refused;       // the reason traced, or none when a budget is armed
    };
    // The session has to be up beforehand, or the loss at the origin would not be a change from up
    // to down.
    const Timed linked = timedAt(-500, connectedPeer(desk), peerUp(desk));
    // The two time limits differ at their edges: use exactly 300 s ago no longer counts, while a
    // resume exactly 15 s ago still does. One resume covers one loss, so the second loss is
    // refused although it comes only 10 s after the resume, the loss at -9 s having been covered
    // already.
    const Case cases[] = {
        {"used 299.999 s ago", {linked, timedAt(-299.999, policyEvent(Kind::localActivity))}, nullptr},
        {"used exactly 300 s ago", {linked, timedAt(-300, policyEvent(Kind::localActivity))}, nobodyHere},
        {"never used", {linked}, nobodyHere},
        {"10 s after a resume with the session up",
         {linked, timedAt(-10, policyEvent(Kind::systemResumed))},
         nullptr},
        {"exactly 15 s after that resume", {linked, timedAt(-15, policyEvent(Kind::systemResumed))}, nullptr},
        {"16 s after that resume", {linked, timedAt(-16, policyEvent(Kind::systemResumed))}, nobodyHere},
        {"a second loss after one resume",
         {linked, timedAt(-10, policyEvent(Kind::systemResumed)),
          timedAt(-9, peerOffline(desk), peerDown(desk)), timedAt(-8, connectedPeer(desk), peerUp(desk))},
         nobodyHere},
        {"a teardown this Mac started",
         {linked, timedAt(-10, policyEvent(Kind::localActivity)),
          timedAt(-1, policyEvent(Kind::selfInitiatedTeardown, desk))},
         notADropEdge},
        {"a teardown mark is used up by the next change",
         {linked, timedAt(-10, policyEvent(Kind::localActivity)),
          timedAt(-3, policyEvent(Kind::selfInitiatedTeardown, desk)),
          timedAt(-2, peerOffline(desk), peerDown(desk)), timedAt(-1, connectedPeer(desk), peerUp(desk))},
         nullptr},
        {"an announced quit",
         {linked, timedAt(-10, policyEvent(Kind::localActivity)),
          timedAt(-1, policyEvent(Kind::peerAnnouncedQuit, desk))},
         notADropEdge},
        {"down twice",
         {linked, timedAt(-10, policyEvent(Kind::localActivity)),
          timedAt(-400, peerOffline(desk), peerDown(desk))},
         notADropEdge},
        {"an unresponsive episode already spent",
         {linked, timedAt(-10, policyEvent(Kind::localActivity)),
          timedAt(-5, unresponsive(desk), policyEvent(Kind::peerBecameUnresponsive, desk))},
         episodeSpent},
        {"a budget already armed",
         {linked, timedAt(-10, peerOffline(desk), policyEvent(Kind::localActivity)),
          timedAt(-5, policyEvent(Kind::manualWake, desk))},
         alreadyArmed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PolicyRig rig(early);
        std::vector<Timed> steps = c.steps;
        // Cases may list their steps out of order, as the one with two losses does by naming -10 s
        // before -400 s. Unsorted, the earlier step would run with the clock already at -10 s. The
        // stable sort keeps the listed order for steps at the same moment.
        std::stable_sort(steps.begin(), steps.end(),
                         [](const Timed& a, const Timed& b) { return a.at < b.at; });
        play(rig, steps);
        rig.moveTo(0);
        // The history may have caused wakes of its own, such as the one at -9 s in the case with a
        // second loss. Only those caused by the final loss should count.
        rig.wakes.clear();
        // Capturing starts after the history has been played, so the messages checked below belong
        // to the final loss alone.
        testsupport::TraceCapture trace;
        rig.setPeer(peerOffline(desk));
        rig.handle(peerDown(desk));
        if (c.refused) {
            EXPECT_EQ(trace.messages("wake"), std::vector<std::string>{refusal(desk, c.refused)});
            EXPECT_TRUE(rig.wakeTimesMs(desk).empty());
        } else {
            // Arming leaves no message in this category; only a refusal does.
            EXPECT_TRUE(trace.messages("wake").empty());
            EXPECT_EQ(rig.wakeTimesMs(desk), std::vector<int64_t>{0});
        }
    }
}

// A Mac with stale endpoints is passed over without the trace line that the refusals in the
// previous test leave, even though the recent use and the drop would otherwise arm a budget.
TEST(WakePolicy, ALossOfAMacNotWorthWakingArmsNothingSilently) {
    testsupport::TraceCapture trace;
    PolicyRig rig(early);
    play(rig, {timedAt(-10, policyEvent(Kind::localActivity)),
               timedAt(-5, connectedPeer("m-desk"), peerUp("m-desk"))});
    rig.setPeer(staleOffline("m-desk"));
    EXPECT_EQ(rig.handle(peerDown("m-desk")), std::vector<Effect>{Effect::cancelTick()});
    EXPECT_TRUE(trace.messages("wake").empty());
    EXPECT_FALSE(rig.policy.budget("m-desk"));
}

// Use after a long quiet arms the Macs that are offline and have fresh endpoints. The quiet is
// measured from the previous activity, so the very first one has nothing to be measured against.
TEST(WakePolicy, TheUsersReturnArmsEveryEligibleMacAndTheFirstUseNothing) {
    struct Case {
        const char* what;
        double quietSeconds;
        bool arms;
    };
    // Exactly 300 s already counts as a return. It is the other side of the limit for a loss,
    // where use 300 s ago is no longer recent.
    const Case cases[] = {{"300 s of quiet", 300, true}, {"299.999 s of quiet", 299.999, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PolicyRig rig;
        // Listed out of order on purpose, with one connected and one stale peer that must be left
        // out.
        rig.peers = {peerOffline("m-c"), connectedPeer("m-b"), peerOffline("m-a"), staleOffline("m-d")};
        EXPECT_EQ(rig.handle(policyEvent(Kind::localActivity)), std::vector<Effect>{Effect::cancelTick()})
            << "the very first activity arms nothing";
        // The clock can be moved directly because the first activity left no tick pending that
        // would have to fire on the way.
        rig.now += static_cast<uint64_t>(std::llround(c.quietSeconds * 1000)) * millis;
        const std::vector<Effect> effects = rig.handle(policyEvent(Kind::localActivity));
        if (c.arms) {
            EXPECT_EQ(effects, (std::vector<Effect>{Effect::wake("m-a"), Effect::wake("m-c"),
                                                    Effect::scheduleTick(45 * secs)}))
                << "in ascending peer-ID order, one tick for both";
        } else {
            EXPECT_EQ(effects, std::vector<Effect>{Effect::cancelTick()});
        }
    }
}

// Both kinds of intent arm the same follow-ups, but only the manual budget is checked against the
// peer list again when its attempt falls due.
TEST(WakePolicy, AnEdgeCrossBudgetOutlivesStaleEndpointsAManualOneDoesNot) {
    PolicyRig rig;
    rig.peers = {peerOffline("m-a"), unresponsive("m-b")};
    rig.handle(policyEvent(Kind::manualWake, "m-a"));
    rig.handle(policyEvent(Kind::edgeCrossWakeIntent, "m-b"));
    // The whole list is one tick: neither intent makes the policy send a wake at once, and both
    // budgets are next due at the same moment.
    EXPECT_EQ(rig.last, std::vector<Effect>{Effect::scheduleTick(45 * secs)});
    // An edge-cross intent leaves an armed budget alone.
    rig.now += 10 * secs;
    rig.handle(policyEvent(Kind::edgeCrossWakeIntent, "m-b"));
    // Re-arming would have moved this to 10 s after the origin and the first follow-up from 45 to
    // 55 s.
    EXPECT_EQ(rig.policy.budget("m-b")->armedAtNanos, policyOrigin);

    // No event announces the change. The policy meets the stale entries when the tick fires at 45
    // s, drops the budget of m-a and still wakes m-b.
    rig.peers = {staleOffline("m-a"), staleOffline("m-b")};
    rig.runUntil(policyOrigin + 45 * secs);
    EXPECT_EQ(rig.wakes, (std::vector<std::pair<uint64_t, std::string>>{{policyOrigin + 45 * secs, "m-b"}}));
    EXPECT_FALSE(rig.policy.budget("m-a"));
    rig.peers = {};
    rig.runUntil(policyOrigin + 1000 * secs);
    EXPECT_EQ(rig.wakeTimesMs("m-b"), (std::vector<int64_t>{45'000, 120'000, 240'000}))
        << "even once the peer is gone from the list";
}

// A connected Mac and an unknown ID both yield a cancel rather than a budget.
TEST(WakePolicy, AManualWakeArmsOnlyAMacWorthWaking) {
    PolicyRig rig;
    rig.peers = {connectedPeer("m-linked"), peerOffline("m-asleep")};
    EXPECT_EQ(rig.handle(policyEvent(Kind::manualWake, "m-linked")),
              std::vector<Effect>{Effect::cancelTick()});
    EXPECT_EQ(rig.handle(policyEvent(Kind::manualWake, "m-unknown")),
              std::vector<Effect>{Effect::cancelTick()});
    EXPECT_EQ(rig.handle(policyEvent(Kind::manualWake, "m-asleep")),
              std::vector<Effect>{Effect::scheduleTick(45 * secs)});
    // A second manual wake replaces the budget.
    rig.now += 30 * secs;
    // Had the first budget stayed, 30 s into it the answer would be a tick in 15 s. A delay of 45
    // s shows that the count began anew.
    EXPECT_EQ(rig.handle(policyEvent(Kind::manualWake, "m-asleep")),
              std::vector<Effect>{Effect::scheduleTick(45 * secs)});
}

// The budgets are armed in an order that is neither alphabetical nor that of the peer list, so
// only sorting by ID gives the expected result.
TEST(WakePolicy, WakesDueAtOneTickComeInPeerIDOrder) {
    PolicyRig rig;
    rig.peers = {peerOffline("m-zinc"), peerOffline("m-attic"), peerOffline("m-mill")};
    rig.handle(policyEvent(Kind::manualWake, "m-zinc"));
    rig.handle(policyEvent(Kind::manualWake, "m-mill"));
    rig.handle(policyEvent(Kind::manualWake, "m-attic"));
    rig.now += 45 * secs;
    // The tick is sent by hand to get at its effects. The next attempt is due 120 s after arming,
    // which is 75 s from here, and the schedule comes after the wakes.
    EXPECT_EQ(rig.handle(policyEvent(Kind::tick)),
              (std::vector<Effect>{Effect::wake("m-attic"), Effect::wake("m-mill"), Effect::wake("m-zinc"),
                                   Effect::scheduleTick(75 * secs)}));
}

// With several budgets running, the single tick has to follow whichever is due first, not the one
// armed first or handled last.
TEST(WakePolicy, TheTickNamesTheEarliestDueBudget) {
    PolicyRig rig(early);
    // m-b's full budget fired 70 s and 25 s ago and is next due in 50 s; m-a's follow-up in 10 s.
    play(rig,
         {timedAt(-80, policyEvent(Kind::localActivity)), timedAt(-75, connectedPeer("m-b"), peerUp("m-b")),
          timedAt(-70, peerOffline("m-b"), peerDown("m-b")),
          timedAt(-35, peerOffline("m-a"), policyEvent(Kind::manualWake, "m-a"))});
    // On the way to the origin the tick at -25 s fires and sends m-b's second wake. Its third is
    // due 120 s after the loss at -70 s, thus at 50 s, while m-a, armed at -35 s, is due at 10 s.
    rig.moveTo(0);
    // This event sends no wake here and makes the policy state its tick again, which puts the
    // chosen delay in plain view.
    EXPECT_EQ(rig.handle(policyEvent(Kind::settingsChanged)),
              std::vector<Effect>{Effect::scheduleTick(10 * secs)});
}

TEST(WakePolicy, SwitchingAutomaticWakingOffDropsEveryBudgetButKeepsTrackOfSessions) {
    PolicyRig rig;
    rig.peers = {peerOffline("m-desk")};
    rig.handle(policyEvent(Kind::localActivity));
    // The peer list still says offline. The policy follows sessions by these events, while the
    // list decides whether a Mac is worth waking, so the manual wake below can arm.
    rig.handle(peerUp("m-desk"));
    rig.handle(policyEvent(Kind::manualWake, "m-desk"));
    rig.enabled = false;
    // Changing the switch does nothing by itself; the budgets go when the next event is handled.
    EXPECT_EQ(rig.handle(policyEvent(Kind::tick)), std::vector<Effect>{Effect::cancelTick()});
    EXPECT_FALSE(rig.policy.budget("m-desk"));
    // An empty list differs from a cancel: the budgets went with the event before, so the policy
    // has no effect to give.
    EXPECT_EQ(rig.handle(policyEvent(Kind::systemResumed)), std::vector<Effect>{})
        << "nothing left to cancel";
    // Sessions are still followed while off: the loss below is a drop edge once waking is back on.
    rig.handle(peerDown("m-desk"));
    // Brings the session up again while waking is off. If the policy ignored this, the loss after
    // switching on would look like a second one in a row and be refused.
    rig.handle(peerUp("m-desk"));
    rig.enabled = true;
    rig.now += 1 * secs;
    // The use at the start is only 1 s old, so this loss arms a full budget with its first wake at
    // once.
    EXPECT_EQ(rig.handle(peerDown("m-desk")),
              (std::vector<Effect>{Effect::wake("m-desk"), Effect::scheduleTick(45 * secs)}));

    // A teardown this Mac starts while off still marks the next loss as its own.
    rig.enabled = false;
    rig.handle(peerUp("m-desk"));
    rig.handle(policyEvent(Kind::selfInitiatedTeardown, "m-desk"));
    rig.enabled = true;
    testsupport::TraceCapture trace;
    rig.handle(peerDown("m-desk"));
    EXPECT_EQ(trace.messages("wake"), std::vector<std::string>{refusal("m-desk", notADropEdge)});
}

// Compares an earlier set with a later one. An ID only in the later set is newly unresponsive, one
// only in the earlier set has recovered, and m-c, present in both, appears in neither result.
TEST(WakePolicy, UnresponsivePeerChanges) {
    const auto [newly, recovered] =
        WakePolicy::unresponsivePeerChanges({"m-a", "m-b", "m-c"}, {"m-c", "m-d", "m-a0"});
    // The ID m-a0 begins with m-a yet is a different peer, so IDs must be compared whole.
    EXPECT_EQ(newly, (std::set<std::string>{"m-a0", "m-d"}));
    EXPECT_EQ(recovered, (std::set<std::string>{"m-a", "m-b"}));
    const auto [none, neither] = WakePolicy::unresponsivePeerChanges({"m-a"}, {"m-a"});
    EXPECT_TRUE(none.empty());
    EXPECT_TRUE(neither.empty());
}

}  // namespace
}  // namespace ferrovel
