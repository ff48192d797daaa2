// The jump coordinator against fake dependencies and a fake switcher, in virtual time.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "FerrovelApp/JumpCoordinator/JumpCoordinator.h"
#include "FerrovelApp/Settings/SettingsKey.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "platform/Foundation/Defaults.h"
#include "testsupport/Nanoseconds.h"

namespace ferrovel {

// googletest looks this function up by argument type, so it has to stand in the namespace that
// holds JumpCoordinator, not in the unnamed one below. With it a failed comparison of states
// prints their description instead of raw bytes.
void PrintTo(const JumpCoordinator::State& state, std::ostream* os) {
    *os << state.description();
}

namespace {

using State = JumpCoordinator::State;
using Origin = JumpCoordinator::SwitcherOrigin;

using ferrovel::nanoseconds::ms;
using ferrovel::nanoseconds::second;
// Marks a time that does not come. from() tests for it explicitly, so a Mac with this value stays
// unconnected or unplaced whatever the clock says.
constexpr uint64_t never = UINT64_MAX;

// Stands in for the panel: it keeps what it was asked to show and draws nothing. A test plays the
// user by calling hide() or the callbacks inherited from the interface, such as onSelect.
class FakeSwitcher final : public JumpSwitcherPanelControlling {
public:
    struct Shown {
        std::vector<JumpSwitcherPeer> peers;
        std::string hotkeyDisplay;
    };
    // One entry for each show(), oldest first and not cleared by hide(), so its size counts how
    // often the panel was opened during a test.
    std::vector<Shown> shown;
    // Counts every hide() call, even one that finds the panel closed, so zero proves that nobody
    // tried to close it.
    int hides = 0;
    bool open = false;

    void show(std::vector<JumpSwitcherPeer> peers, std::string hotkeyDisplay) override {
        shown.push_back({std::move(peers), std::move(hotkeyDisplay)});
        open = true;
    }
    // The same path serves the coordinator closing the panel and a user dismissing it. The
    // callback runs inside the call, so the coordinator is entered again before hide() returns;
    // open is cleared first so that the callback already finds a closed panel.
    void hide() override {
        ++hides;
        open = false;
        if (onDismiss)
            onDismiss();
    }
};

// The Macs around this one ("self", named "Studio") and everything the coordinator asks of its owner.
class JumpWorld {
public:
    // The one source of time: now(), the coordinator's timers and its main queue all come from
    // this factory. Time moves when a test calls advance(), so a sixty second wait costs no real
    // time.
    std::shared_ptr<platform::ManualDispatchQueueFactory> queues =
        std::make_shared<platform::ManualDispatchQueueFactory>();
    // Shared with the coordinator, so the fake and the callbacks set on it survive when a test
    // destroys the coordinator.
    std::shared_ptr<FakeSwitcher> switcher = std::make_shared<FakeSwitcher>();
    std::vector<PinnedPeer> paired;
    // From when (uptime) a Mac's link is input-ready and when it is in the composed layout.
    std::map<std::string, uint64_t> connectedFrom, placedFrom;
    // Machine ids with a given trait. A connected Mac need not be added to online, because
    // isOnline below also says yes for a link that is up.
    std::set<std::string> online, wakeable, coolingDown, refusing;
    // Handed back for any Mac that is woken. Left empty, it means that no wake attempt was made,
    // which the coordinator reports as a failure.
    std::optional<WakeAttemptToken> wakeToken;
    bool paused = false, forced = false, controlled = false, forwardSucceeds = true;

    // Every state reported through onStateChange, in order and with repeats kept. The starting
    // idle state is not among them unless it is reported.
    std::vector<State> states;
    std::vector<uint64_t> stateTimes;  // when each state was reported
    // Each call that acts, with the virtual time it came at: "connect B", "wake B", "jump B",
    // "release", "forward B to C".
    std::vector<std::pair<std::string, uint64_t>> calls;
    // Counts of the calls that ask for a new layout and of those that read it. Together they show
    // how often the coordinator polled. Asking changes nothing here: placement depends on
    // placedFrom alone.
    int reconfigures = 0, placementReads = 0;

    // Declared last, so it is destroyed before the queues, switcher and records that its
    // dependencies use. It is a pointer so that a test can drop the coordinator and keep the
    // world.
    std::unique_ptr<JumpCoordinator> coordinator;

    // Built in the body, when all fields already have their initial values, since dependencies()
    // reads queues. The callbacks keep the address of this world, so a JumpWorld must stay where
    // it was constructed.
    JumpWorld() { coordinator = std::make_unique<JumpCoordinator>(dependencies(), switcher); }

    // The order of these calls is the paired order that the switcher rows follow. All peers share
    // one fingerprint, as the tests tell them apart by id.
    void pair(const std::string& id) { paired.push_back({id, TLSFingerprint{{1, 2, 3}}, id + "-device"}); }
    // A paired Mac that is connected and placed now.
    void ready(const std::string& id) {
        pair(id);
        connectedFrom[id] = 0;
        placedFrom[id] = 0;
    }
    uint64_t now() const { return queues->clock()->uptimeNanos(); }
    // Runs the work that is due now and leaves the clock alone: a jump held back by 50 ms is still
    // pending afterwards.
    void run() { queues->runUntilIdle(); }
    void advance(uint64_t nanos) { queues->advance(nanos); }
    const State& state() const { return coordinator->state(); }
    std::vector<std::string> callNames() const {
        std::vector<std::string> names;
        for (const auto& [name, at] : calls)
            names.push_back(name);
        return names;
    }
    // Gives the time of the first call with this name; later repeats do not show. An empty result
    // means it was not called, which lets a case table state "no jump" as nullopt and compare
    // directly.
    std::optional<uint64_t> timeOf(const std::string& call) const {
        for (const auto& [name, at] : calls) {
            if (name == call)
                return at;
        }
        return std::nullopt;
    }
    // Searches the whole history, because a failure clears itself after 2.5 seconds and the
    // current state would then no longer show it.
    bool everFailed() const {
        for (const State& s : states) {
            if (s.is<State::Failed>())
                return true;
        }
        return false;
    }

private:
    // The start time is inclusive, and an id without an entry counts as not there. With a start of
    // 1,100 ms the answer is no at 1,000 ms and yes at 1,100 ms and later.
    bool from(const std::map<std::string, uint64_t>& times, const std::string& id) const {
        const auto it = times.find(id);
        return it != times.end() && it->second != never && now() >= it->second;
    }

    // The callbacks read the world's fields at each call instead of copying them now, so a test
    // can pause sharing or connect a Mac halfway through and the coordinator sees it at its next
    // question.
    JumpCoordinator::Dependencies dependencies() {
        JumpCoordinator::Dependencies d;
        d.selfMachineID = [] { return std::string("self"); };
        d.selfDisplayName = [] { return std::string("Studio"); };
        d.pairedPeers = [this] { return paired; };
        d.displayName = [](const PinnedPeer& peer) { return "Mac " + peer.machineID; };
        d.isConnected = [this](const std::string& id) { return from(connectedFrom, id); };
        d.isOnline = [this](const std::string& id) { return online.contains(id) || from(connectedFrom, id); };
        d.isInputSharingPaused = [this] { return paused; };
        d.composedPlacement = [this]() -> std::optional<LayoutPlacement> {
            // Counted before the outcome is known, so a read that finds no layout is counted too.
            ++placementReads;
            LayoutPlacement placement;
            for (const auto& [id, at] : placedFrom) {
                if (from(placedFrom, id))
                    placement.machines[MachineID(id)] = Machine{MachineID(id), {}};
            }
            // With no other Mac placed there is no layout at all. This Mac is added after the
            // check; added earlier, it would keep the map from ever being empty.
            if (placement.machines.empty())
                return std::nullopt;
            placement.machines[MachineID("self")] = Machine{MachineID("self"), {}};
            return placement;
        };
        d.reconfigureMesh = [this] { ++reconfigures; };
        d.requestJump = [this](const std::string& id) {
            // Logged before the answer, so a refused jump still appears among the calls.
            calls.emplace_back("jump " + id, now());
            return !refusing.contains(id);
        };
        d.wake = [this](const PinnedPeer& peer) {
            // Logged even when no token is returned, so a test can see that the coordinator asked
            // although no attempt came of it.
            calls.emplace_back("wake " + peer.machineID, now());
            return wakeToken;
        };
        d.isWakeCoolingDown = [this](const std::string& id) { return coolingDown.contains(id); };
        d.hasWakeEndpoint = [this](const PinnedPeer& peer) { return wakeable.contains(peer.machineID); };
        d.connect = [this](const std::string& id) { calls.emplace_back("connect " + id, now()); };
        // Delayed work goes to the manual main queue, which makes the coordinator's polls,
        // deadlines and resets follow advance().
        d.schedule = JumpCoordinator::scheduleOn(queues->mainQueue());
        d.queues = queues;
        d.jumpHotkeyDisplay = [] { return std::string("🌐J"); };
        d.forceSwitcher = [this] { return forced; };
        d.isBeingControlled = [this] { return controlled; };
        d.releaseControlFromPeer = [this] { calls.emplace_back("release", now()); };
        d.forwardJumpSelection = [this](const std::string& target, const std::string& controller) {
            calls.emplace_back("forward " + target + " to " + controller, now());
            return forwardSucceeds;
        };
        d.onStateChange = [this](const State& s) {
            // Both lists grow together, so stateTimes[i] is the time at which states[i] was
            // reported.
            states.push_back(s);
            stateTimes.push_back(now());
        };
        return d;
    }
};

std::vector<std::string> rowIds(const std::vector<JumpSwitcherPeer>& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows)
        out.push_back(row.id);
    return out;
}

// Each case sorts the paired Macs by how they can be reached and then presses the hotkey once.
// Exactly one reachable Mac, whether connected or wakeable, is acted on at once; none, several or
// the forced setting open the panel, which lists unreachable Macs as well.
TEST(JumpCoordinator, TheHotkeyJumpsToTheOneReachableMacAndOtherwiseShowsEveryRow) {
    struct Case {
        const char* name;
        std::vector<std::string> connected, discovered, wakeable, unreachable;
        bool forced;
        // What the hotkey set going without a panel, or the rows the panel shows.
        std::optional<std::string> firstCall;
        std::vector<std::string> rows;
    };
    const Case cases[] = {
        {"one connected Mac", {"B"}, {}, {}, {"C"}, false, "jump B", {}},
        {"one wakeable Mac", {}, {}, {"B"}, {"C"}, false, "wake B", {}},
        {"one Mac, forced", {"B"}, {}, {}, {}, true, std::nullopt, {"self", "B"}},
        {"two reachable Macs", {"B"}, {"C"}, {}, {}, false, std::nullopt, {"self", "B", "C"}},
        {"none reachable", {}, {}, {}, {"C", "D"}, false, std::nullopt, {"self", "C", "D"}},
        {"nothing paired", {}, {}, {}, {}, false, std::nullopt, {"self"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JumpWorld world;
        for (const auto& id : c.connected)
            world.ready(id);
        for (const auto& id : c.discovered) {
            world.pair(id);
            world.online.insert(id);
        }
        for (const auto& id : c.wakeable) {
            world.pair(id);
            world.wakeable.insert(id);
            // Without a token the wake would fail at once; with one the coordinator stays in its
            // waiting state.
            world.wakeToken = WakeAttemptToken{id, 1};
        }
        for (const auto& id : c.unreachable)
            world.pair(id);
        world.forced = c.forced;

        world.coordinator->toggleSwitcher(Origin::local());
        world.run();
        if (c.firstCall) {
            EXPECT_TRUE(world.switcher->shown.empty());
            // The exact state differs by case: the connected Mac has been jumped to and the state
            // is idle again, while the wakeable one is still being waited for. The check therefore
            // just rules out the panel.
            EXPECT_FALSE(world.state().is<State::ShowingSwitcher>());
            ASSERT_FALSE(world.calls.empty());
            EXPECT_EQ(world.calls[0].first, *c.firstCall);
        } else {
            ASSERT_EQ(world.switcher->shown.size(), 1u);
            EXPECT_EQ(rowIds(world.switcher->shown[0].peers), c.rows);
            EXPECT_EQ(world.switcher->shown[0].hotkeyDisplay, "🌐J");
            EXPECT_EQ(world.state(), State::showingSwitcher());
            EXPECT_TRUE(world.calls.empty());
        }
    }
}

// Paired as D, C, E, B, F, the rows come out as B and F (connected), C (discovered), then D and E.
// E can be woken, yet that does not move it ahead of D: within each group the paired order holds.
TEST(JumpCoordinator, RowsListThisMacFirstThenConnectedDiscoveredAndTheRestInPairedOrder) {
    JumpWorld world;
    for (const char* id : {"D", "C", "E", "B", "F"})
        world.pair(id);
    world.connectedFrom["B"] = 0;
    world.connectedFrom["F"] = 0;
    world.online.insert("C");
    world.wakeable.insert("E");
    const auto rows = world.coordinator->switcherPeers();
    EXPECT_EQ(rowIds(rows), (std::vector<std::string>{"self", "B", "F", "C", "D", "E"}));
    // After the id and name the flags say: this Mac, connected, online, waking, can be woken. This
    // Mac counts as connected and online although neither the link times nor the online set
    // mention it.
    EXPECT_EQ(rows[0], (JumpSwitcherPeer{"self", "Studio", true, true, true, false, false}));
    EXPECT_EQ(rows[1], (JumpSwitcherPeer{"B", "Mac B", false, true, true, false, false}));
    EXPECT_EQ(rows[3], (JumpSwitcherPeer{"C", "Mac C", false, false, true, false, false}));
    EXPECT_EQ(rows[5], (JumpSwitcherPeer{"E", "Mac E", false, false, false, false, true}));
}

TEST(JumpCoordinator, TheHotkeyWhileOpenClosesThePanelAndDismissalReturnsToIdle) {
    JumpWorld world;
    // Two reachable Macs are needed here: with one, the hotkey would act on it directly and no
    // panel would open.
    world.ready("B");
    world.ready("C");
    world.coordinator->toggleSwitcher(Origin::controller("C"), "⌃⌥J");
    EXPECT_EQ(world.switcher->shown.at(0).hotkeyDisplay, "⌃⌥J") << "the controlling Mac's glyphs";
    EXPECT_EQ(world.coordinator->switcherOrigin(), Origin::controller("C"));

    // The origin of the second press does not matter: a local press closes the panel that the
    // controlling Mac opened, and the origin falls back to local with it.
    world.coordinator->toggleSwitcher(Origin::local());
    EXPECT_EQ(world.state(), State::idle());
    EXPECT_FALSE(world.switcher->open);
    EXPECT_EQ(world.coordinator->switcherOrigin(), Origin::local());
    EXPECT_EQ(world.switcher->shown.size(), 1u) << "closing opens nothing";

    // Escape or a click elsewhere: the panel's own dismissal.
    world.coordinator->toggleSwitcher(Origin::controller("C"));
    world.switcher->hide();
    EXPECT_EQ(world.state(), State::idle());
    EXPECT_EQ(world.coordinator->switcherOrigin(), Origin::local());

    // Paused: the hotkey does nothing at all.
    world.paused = true;
    world.coordinator->toggleSwitcher(Origin::local());
    // Still two: the first opening and the one that was dismissed. The press made while paused
    // added none.
    EXPECT_EQ(world.switcher->shown.size(), 2u);
    EXPECT_EQ(world.state(), State::idle());
    world.run();
    EXPECT_TRUE(world.calls.empty());
}

// Three jumps are refused for different reasons: to this Mac itself, to an id that is not paired,
// and to a good target while sharing is paused. The pause comes last so that it cannot be what
// stops the first two.
TEST(JumpCoordinator, JumpsThatCannotApplyChangeNothingNotEvenAnOpenPanel) {
    JumpWorld world;
    world.ready("B");
    world.ready("C");
    world.coordinator->toggleSwitcher(Origin::local());
    ASSERT_EQ(world.state(), State::showingSwitcher());
    // Taken after the panel opened, so any later report, even one that repeats the same state,
    // would make the count differ.
    const size_t reported = world.states.size();

    world.coordinator->jump("self");
    world.coordinator->jump("stranger");
    world.paused = true;
    world.coordinator->jump("B");
    world.run();

    EXPECT_EQ(world.state(), State::showingSwitcher());
    EXPECT_TRUE(world.switcher->open);
    EXPECT_EQ(world.switcher->hides, 0);
    EXPECT_EQ(world.states.size(), reported);
    EXPECT_TRUE(world.calls.empty());
}

// When the link and the placement are both there at the first look, one recompose, one read and
// one request are enough, and no timer is left on the queue.
TEST(JumpCoordinator, AJumpToAConnectedPlacedMacAsksOnceAndWaitsForNothing) {
    JumpWorld world;
    world.ready("B");
    world.coordinator->jump("B");
    world.run();
    EXPECT_EQ(world.callNames(), (std::vector<std::string>{"jump B"}));
    EXPECT_EQ(world.reconfigures, 1);
    EXPECT_EQ(world.placementReads, 1);
    EXPECT_EQ(world.queues->nextDeadlineNanos(), std::nullopt) << "no timer";
    EXPECT_EQ(world.states, (std::vector<State>{State::jumping("B", "Mac B"), State::idle()}));
}

// The coordinator looks every 250 ms, so a Mac placed at 1,100 ms is found at 1,250 ms. One placed
// at 4,900 ms is caught by the look at the 5 second deadline itself, and one placed at 5,100 ms
// comes too late.
TEST(JumpCoordinator, AConnectedMacIsPolledUntilPlacedOrForFiveSeconds) {
    struct Case {
        uint64_t placedAt;
        std::optional<uint64_t> jumpedAt;
        const char* failure;
    };
    const Case cases[] = {
        {1'100 * ms, 1'250 * ms, nullptr},
        {4'900 * ms, 5'000 * ms, nullptr},  // the last look at the deadline still finds it
        {5'100 * ms, std::nullopt, "Mac B is not in the display layout yet"},
        {never, std::nullopt, "Mac B is not in the display layout yet"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.placedAt);
        JumpWorld world;
        world.ready("B");
        // Overrides the placement time set by ready(), which leaves B connected from the start and
        // missing from the layout until then.
        world.placedFrom["B"] = c.placedAt;
        world.coordinator->jump("B");
        world.run();
        // Past the 5 second deadline but short of 7.5 seconds, when the failure would be cleared,
        // so the failed state can still be read.
        world.advance(6 * second);
        EXPECT_EQ(world.timeOf("jump B"), c.jumpedAt);
        if (c.failure) {
            EXPECT_EQ(world.state(), State::failed(c.failure));
            // Polls at 0, 0.25 ... 4.75 s recompose; the look at 5 s does not.
            EXPECT_EQ(world.reconfigures, 20);
            EXPECT_EQ(world.placementReads, 21);
        } else {
            EXPECT_EQ(world.state(), State::idle());
            EXPECT_FALSE(world.everFailed());
        }
    }
}

// A Mac that is online without a link is asked to connect once, at time zero, and then looked for
// every 250 ms: a link at 12,100 ms is used at 12,250 ms. Placement starts at the same moment, so
// no second wait follows.
TEST(JumpCoordinator, ADiscoveredMacIsConnectedOnceAndAwaitedThirtySeconds) {
    struct Case {
        uint64_t connectsAt;
        std::optional<uint64_t> jumpedAt;
    };
    for (const Case& c : {Case{12'100 * ms, 12'250 * ms}, Case{never, std::nullopt}}) {
        SCOPED_TRACE(c.connectsAt);
        JumpWorld world;
        world.pair("B");
        world.online.insert("B");
        world.connectedFrom["B"] = c.connectsAt;
        world.placedFrom["B"] = c.connectsAt;
        world.coordinator->jump("B");
        world.run();
        EXPECT_EQ(world.state(), State::jumping("B", "Mac B"));
        // Covers the 30 second deadline and the 2.5 seconds until the failure clears, so the final
        // idle state is in the list.
        world.advance(33 * second);
        EXPECT_EQ(world.timeOf("connect B"), 0u);
        EXPECT_EQ(world.timeOf("jump B"), c.jumpedAt);
        if (c.jumpedAt) {
            // The jumping state is expected twice, since a wait for a link and the jump after it
            // are reported separately even though the two states are equal.
            EXPECT_EQ(world.states, (std::vector<State>{State::jumping("B", "Mac B"),
                                                        State::jumping("B", "Mac B"), State::idle()}));
        } else {
            EXPECT_EQ(world.states,
                      (std::vector<State>{State::jumping("B", "Mac B"),
                                          State::failed("Could not connect to Mac B"), State::idle()}));
            EXPECT_EQ(world.stateTimes[1], 30 * second);
            EXPECT_EQ(world.callNames(), (std::vector<std::string>{"connect B"}));
        }
    }
}

// A Mac that is neither connected nor online is woken and given sixty seconds. A wake without a
// token fails at time zero, and the cooling down flag changes the text from a plain failure to
// advice to try again.
TEST(JumpCoordinator, AnotherMacIsWokenAndAwaitedSixtySeconds) {
    struct Case {
        const char* name;
        bool token;
        bool coolingDown;
        uint64_t connectsAt;
        std::optional<uint64_t> jumpedAt;
        const char* failure;
        uint64_t failedAt;
    };
    const Case cases[] = {
        {"woken", true, false, 40 * second + 100 * ms, 40 * second + 250 * ms, nullptr, 0},
        {"never came", true, false, never, std::nullopt, "Could not wake Mac B", 60 * second},
        {"cooling down", false, true, never, std::nullopt,
         "Could not wake Mac B just now. Try again in a few seconds.", 0},
        {"no attempt", false, false, never, std::nullopt, "Could not wake Mac B", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JumpWorld world;
        world.pair("B");
        world.wakeable.insert("B");
        if (c.token)
            world.wakeToken = WakeAttemptToken{"B", 7};
        if (c.coolingDown)
            world.coolingDown.insert("B");
        world.connectedFrom["B"] = c.connectsAt;
        world.placedFrom["B"] = c.connectsAt;
        world.coordinator->jump("B");
        world.run();
        // The latest failure comes at 60 seconds and clears at 62.5, so 63 seconds lets every case
        // finish.
        world.advance(63 * second);
        ASSERT_FALSE(world.states.empty());
        // Waking is reported first in all cases, even where no attempt is made and the failure
        // follows at the same virtual time.
        EXPECT_EQ(world.states[0], State::waking("B", "Mac B"));
        EXPECT_EQ(world.timeOf("wake B"), 0u);
        EXPECT_EQ(world.timeOf("connect B"), std::nullopt) << "a woken Mac dials in itself";
        EXPECT_EQ(world.timeOf("jump B"), c.jumpedAt);
        if (c.failure) {
            ASSERT_EQ(world.states.size(), 3u);
            EXPECT_EQ(world.states[1], State::failed(c.failure));
            EXPECT_EQ(world.stateTimes[1], c.failedAt);
            EXPECT_EQ(world.states[2], State::idle());
            EXPECT_EQ(world.stateTimes[2], c.failedAt + 2'500 * ms);
        } else {
            EXPECT_EQ(world.states, (std::vector<State>{State::waking("B", "Mac B"),
                                                        State::jumping("B", "Mac B"), State::idle()}));
        }
    }
}

// Opening the panel replaces a wait in progress. The row list still marks B as waking, but the
// wait itself must neither fail nor jump once the panel is up.
TEST(JumpCoordinator, OpeningTheSwitcherWhileWakingShowsTheMacWakingAndEndsTheWaitSilently) {
    JumpWorld world;
    world.pair("B");
    world.wakeable.insert("B");
    world.wakeToken = WakeAttemptToken{"B", 1};
    world.ready("C");
    world.coordinator->jump("B");
    world.run();
    world.advance(10 * second);
    ASSERT_EQ(world.state(), State::waking("B", "Mac B"));

    world.coordinator->toggleSwitcher(Origin::local());
    ASSERT_EQ(world.switcher->shown.size(), 1u);
    const auto& rows = world.switcher->shown[0].peers;
    EXPECT_EQ(rowIds(rows), (std::vector<std::string>{"self", "C", "B"}));
    EXPECT_TRUE(rows[2].isWaking);
    EXPECT_FALSE(rows[1].isWaking);
    EXPECT_EQ(world.state(), State::showingSwitcher());

    world.connectedFrom["B"] = 0;  // too late: that wait is over
    // Takes the clock from 10 to 70 seconds, past the 60 second point at which the abandoned wait
    // would have failed.
    world.advance(60 * second);
    EXPECT_EQ(world.state(), State::showingSwitcher());
    EXPECT_FALSE(world.everFailed());
    EXPECT_EQ(world.timeOf("jump B"), std::nullopt);
}

// The panel was opened by C, which controls this Mac. Choosing C itself just releases control;
// choosing B passes the choice to C, and the failure text appears if that cannot be delivered. In
// none of the cases does this Mac jump.
TEST(JumpCoordinator, AChoiceForTheControllingMacIsHandedBack) {
    struct Case {
        const char* target;
        bool forwardSucceeds;
        std::vector<std::string> calls;
        State after;
    };
    const Case cases[] = {
        {"C", true, {"release"}, State::idle()},
        {"B", true, {"forward B to C"}, State::idle()},
        {"B", false, {"forward B to C"}, State::failed("Could not jump to Mac B from here")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        JumpWorld world;
        world.ready("B");
        world.ready("C");
        world.forwardSucceeds = c.forwardSucceeds;
        world.coordinator->toggleSwitcher(Origin::controller("C"), "⌃⌥J");
        world.switcher->onSelect(c.target);
        // Checked before run(), so the state, the origin and the closed panel must already be
        // settled when the selection callback returns.
        EXPECT_EQ(world.state(), c.after);
        EXPECT_EQ(world.coordinator->switcherOrigin(), Origin::local());
        EXPECT_FALSE(world.switcher->open);
        world.run();
        EXPECT_EQ(world.callNames(), c.calls) << "nothing jumps from here";
    }

    // With one reachable Mac the controller's hotkey hands it back without a panel.
    JumpWorld single;
    single.ready("B");
    // C is paired but neither connected, online nor wakeable, which leaves B as the one reachable
    // Mac.
    single.pair("C");
    single.coordinator->toggleSwitcher(Origin::controller("C"), "⌃⌥J");
    single.run();
    EXPECT_TRUE(single.switcher->shown.empty());
    EXPECT_EQ(single.callNames(), (std::vector<std::string>{"forward B to C"}));
}

// Control is released at time zero and the jump is requested at exactly 50 ms. The two steps of 49
// and 1 ms show that it comes neither earlier nor later.
TEST(JumpCoordinator, WhenControlledTheJumpFollowsTheRelease50MillisecondsLater) {
    JumpWorld world;
    world.ready("B");
    world.controlled = true;
    world.coordinator->jump("B");
    world.run();
    EXPECT_EQ(world.callNames(), (std::vector<std::string>{"release"}));
    world.advance(49 * ms);
    EXPECT_EQ(world.timeOf("jump B"), std::nullopt);
    world.advance(1 * ms);
    EXPECT_EQ(world.timeOf("jump B"), 50 * ms);
    EXPECT_EQ(world.state(), State::idle());
}

// Each failure starts its own 2.5 second reset, and a reset clears whatever failure is showing. B
// fails at 0 s and C at 1 s, so C's text disappears at 2.5 s, after 1.5 seconds on show.
TEST(JumpCoordinator, ARefusedJumpFailsAndFailuresClearAtTheFirstDeadline) {
    JumpWorld world;
    world.ready("B");
    world.ready("C");
    world.refusing = {"B", "C"};
    world.coordinator->jump("B");
    world.run();
    EXPECT_EQ(world.state(), State::failed("Jump to Mac B failed"));
    world.advance(1 * second);
    world.coordinator->jump("C");
    world.run();
    EXPECT_EQ(world.state(), State::failed("Jump to Mac C failed"));
    world.advance(1'499 * ms);
    EXPECT_EQ(world.state(), State::failed("Jump to Mac C failed"));
    world.advance(1 * ms);
    EXPECT_EQ(world.state(), State::idle()) << "the first failure's reset clears the second";
    const size_t reported = world.states.size();
    // Reaches 3.5 s, when the reset started by C's failure is due. The state is idle by then and
    // nothing may be reported.
    world.advance(1 * second);
    EXPECT_EQ(world.states.size(), reported) << "the second reset finds nothing to clear";
}

// B is connected but never placed, so a jump to it waits on its poll timer. Replacing that jump
// and cancelling it are the two ways to end the wait, and neither may show a failure.
TEST(JumpCoordinator, ANewJumpOrCancelEndsAWaitingJumpWithoutAText) {
    JumpWorld world;
    world.ready("B");
    world.placedFrom["B"] = never;
    world.ready("C");
    world.coordinator->jump("B");
    world.run();
    world.advance(2 * second);
    world.coordinator->jump("C");
    world.run();
    EXPECT_EQ(world.timeOf("jump C"), 2 * second);
    // Read after the jump to C has done its own recompose, so any growth from here on could come
    // from B's old wait alone.
    const int polls = world.reconfigures;
    world.advance(10 * second);
    EXPECT_FALSE(world.everFailed());
    EXPECT_EQ(world.reconfigures, polls) << "the old wait polls no more";

    world.coordinator->jump("B");
    world.run();
    world.coordinator->cancel();
    // Idle is expected as soon as cancel() returns, with no queue run in between.
    EXPECT_EQ(world.state(), State::idle());
    world.advance(10 * second);
    EXPECT_FALSE(world.everFailed());
    EXPECT_EQ(world.queues->nextDeadlineNanos(), std::nullopt);
}

// The coordinator goes away while the reset of its failure is still queued and the switcher still
// holds its callbacks. All of them must do nothing when they come due later, instead of reaching
// the destroyed object.
TEST(JumpCoordinator, AGoneCoordinatorLeavesItsCallbacksAndResetInert) {
    JumpWorld world;
    world.ready("B");
    world.refusing = {"B"};
    world.coordinator->jump("B");
    world.run();
    ASSERT_TRUE(world.state().is<State::Failed>());
    world.coordinator.reset();
    world.advance(3 * second);
    world.switcher->onSelect("B");
    world.switcher->onDismiss();
    world.run();
    EXPECT_EQ(world.callNames(), (std::vector<std::string>{"jump B"}));
}

// Without a stored value, or with one that cannot be read as a hotkey, the display falls back to
// the default. The function takes the settings store as an argument, so no coordinator is needed.
TEST(JumpCoordinator, TheLiveHotkeyDisplayReadsTheStoredJumpHotkey) {
    struct Case {
        std::optional<std::string> stored;
        const char* display;
    };
    const Case cases[] = {
        {std::nullopt, "Super+J"},
        {"5|k", "Ctrl+Super+K"},
        {"not a hotkey", "Super+J"},
        {"4|§", "Super+J"},  // a key outside the key table does not bind
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored.value_or("absent"));
        platform::InMemoryDefaultsStore defaults;
        // For the first case the key stays absent, which is not the same as storing an empty text.
        if (c.stored)
            defaults.set(SettingsKey::jumpHotkey, platform::DefaultsValue(*c.stored));
        EXPECT_EQ(JumpCoordinator::liveJumpHotkeyDisplay(defaults), c.display);
    }
}

}  // namespace
}  // namespace ferrovel
