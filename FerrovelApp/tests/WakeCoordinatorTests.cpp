// The wake coordinator in virtual time, against a recording packet sender, and once through the real
// packet sender over a recording datagram transport.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "FerrovelApp/WakeCoordinator/WakeCoordinator.h"
#include "FerrovelApp/tests/ManualWakeTimerScheduler.h"
#include "FerrovelNet/tests/RecordingWakeTransport.h"
#include "platform/Log/Logger.h"
#include "testsupport/TraceCapture.h"

namespace ferrovel {
namespace {

// The manual queues count in nanoseconds; the tests multiply by this to write their delays in
// milliseconds.
constexpr uint64_t msNanos = 1'000'000;

// Two endpoints of one Mac. The rig stores them in this order, and a burst is expected to carry
// them in the same order.
const WireWakeEndpoint deskEthernet(Bytes{0x02, 0x00, 0x5e, 0x10, 0x00, 0x01}, WakeInterfaceKind::ethernet);
const WireWakeEndpoint deskWifi(Bytes{0x02, 0x00, 0x5e, 0x10, 0x00, 0x02}, WakeInterfaceKind::wifi);

// Each peer gets the same fingerprint, so peers differ only by their id and the name built from
// it.
PinnedPeer pinned(const std::string& id) {
    return PinnedPeer{id, TLSFingerprint{Bytes(32, 7)}, "Mac " + id};
}

// The instant is the same in each record, so what a test varies is the endpoint list and the stale
// flag.
StoredWakeEndpoints endpointsRecord(std::vector<WireWakeEndpoint> endpoints, bool stale = false) {
    return StoredWakeEndpoints{std::move(endpoints), ProfileInstant{800'000'000}, stale};
}

// A coordinator for the Mac "m-desk" on manual timers, with a sender that keeps each burst's
// completion for the test to answer.
class WakeRig {
public:
    // One call of sendPackets. The rig does not run the completion, so an attempt hears of an
    // outcome only when a test calls it, at a moment the test picks.
    struct Burst {
        std::vector<WireWakeEndpoint> endpoints;
        WakeCoordinator::BurstCompletion completion;
    };

    // Supplies both the coordinator's clock and its timers, so one advance moves the two together.
    std::shared_ptr<ManualWakeTimerScheduler> timers = std::make_shared<ManualWakeTimerScheduler>();
    // This flag and the record below are read each time the coordinator asks, so a test can change
    // them between two wakes.
    bool featureOn = true;
    std::optional<StoredWakeEndpoints> stored = endpointsRecord({deskEthernet, deskWifi});
    std::vector<Burst> bursts;
    std::vector<std::string> dials;
    // Filled together with dials, so the same index in both lists belongs to the same dial.
    std::vector<std::function<void(bool)>> dialCompletions;
    std::vector<WakeAttemptToken> cameOnline;
    std::vector<WakeAttemptToken> reachedNoInterface;
    int changes = 0;
    // Declared last and so released first, while the members that its callbacks write to still
    // exist.
    std::shared_ptr<WakeCoordinator> coordinator;

    // The callbacks capture this, so a rig has to stay where it was built. With withDial false,
    // deps.dial is left as an empty function.
    explicit WakeRig(bool withDial = true) {
        WakeCoordinator::Dependencies deps;
        deps.featureEnabled = [this] { return featureOn; };
        deps.endpoints = [this](const PinnedPeer& peer) {
            // A peer with another id has no record, whatever `stored` holds.
            return peer.machineID == "m-desk" ? stored : std::nullopt;
        };
        deps.sendPackets = [this](const std::vector<WireWakeEndpoint>& endpoints,
                                  WakeCoordinator::BurstCompletion completion) {
            bursts.push_back({endpoints, std::move(completion)});
        };
        if (withDial) {
            deps.dial = [this](const std::string& peerID, std::function<void(bool)> completion) {
                dials.push_back(peerID);
                dialCompletions.push_back(std::move(completion));
            };
        }
        deps.now = timers->now();
        deps.timers = timers;
        coordinator = WakeCoordinator::make(std::move(deps));
        // The hooks are set before any wake, so a test misses no report of an attempt.
        coordinator->onAttemptInputReady = [this](const WakeAttemptToken& token) {
            cameOnline.push_back(token);
        };
        coordinator->onBurstReachedNoInterface = [this](const WakeAttemptToken& token) {
            reachedNoInterface.push_back(token);
        };
        coordinator->onChange = [this] { ++changes; };
    }

    // Answers the token of the running attempt, or none when the coordinator refuses, as it does
    // during a cooldown, with the feature off or without a usable record.
    std::optional<WakeAttemptToken> wake(WakeReason reason = WakeReason::manual) {
        return coordinator->wake(pinned("m-desk"), reason);
    }
};

// The table compares states by name, so a failed check prints the names and not enum numbers.
const char* stateName(WakeAttemptState state) {
    return wakeAttemptStateName(state);
}

// One step of a scripted sequence against the rig's Mac.
struct WakeStep {
    // featureOff, noRecord, emptyRecord and staleRecord call nothing on the coordinator. They
    // change what its dependencies answer, so they take effect at a later wake step.
    enum class Op {
        wake,
        advance,
        status,
        reappear,
        forget,
        cancelAll,
        ownerCancel,
        featureOff,
        noRecord,
        emptyRecord,
        staleRecord,
        dialFails,
    };
    // `seconds` is read by advance alone, `status` and `unresponsive` by status alone; the other
    // steps leave them at their defaults.
    Op op;
    double seconds = 0;
    PeerStatus status = PeerStatus::inputReady;
    bool unresponsive = false;
};

WakeStep wake() {
    return {WakeStep::Op::wake};
}
WakeStep afterSeconds(double seconds) {
    return {WakeStep::Op::advance, seconds};
}
// The 0 fills `seconds`, because the braces set the members in the order of their declaration.
WakeStep statusStep(PeerStatus status, bool unresponsive = false) {
    return {WakeStep::Op::status, 0, status, unresponsive};
}
// For steps without an argument. An advance made this way would move the clock by 0 seconds.
WakeStep op(WakeStep::Op op) {
    return {op};
}

// Runs each script on a fresh rig and compares the end state, plus the tokens gathered on the way.
// A time limit therefore takes two cases, one on each side: at 29.999 s the attempt is still
// waking, at 30 s it has timed out.
TEST(WakeCoordinator, StateTable) {
    using Op = WakeStep::Op;
    using enum WakeAttemptState;
    // Marks a refused wake in the tokens column. A script without a wake step has an empty list
    // instead.
    constexpr std::optional<uint64_t> none;
    struct Case {
        const char* what;
        std::vector<WakeStep> steps;
        WakeAttemptState state;
        bool waking;
        // A column of its own, because the state does not settle it: online has a cooldown after
        // an attempt but none when the Mac came online by itself, and idle has one after cancelAll
        // but none after forget.
        bool coolingDown;
        // The number of attempts that started. It is checked against the dials too.
        size_t bursts;
        // The generation each wake step answered with, none for no token.
        std::vector<std::optional<uint64_t>> tokens;
        // Defaulted, since only the two cases in which a status ends an attempt expect a report.
        size_t cameOnline = 0;
    };
    // clang-format off
    const Case cases[] = {
        // what, steps, state, waking, cooling down, bursts, tokens, came online
        {"a wake starts an attempt", {wake()}, waking, true, false, 1, {1}},
        {"the same peer twice gives one burst and one token", {wake(), wake()}, waking, true, false, 1, {1, 1}},
        {"the deadline has not passed at 29.999 s", {wake(), afterSeconds(29.999)}, waking, true, false, 1, {1}},
        {"the deadline passes at 30 s", {wake(), afterSeconds(30)}, timedOut, false, true, 1, {1}},
        {"a refusal during the cooldown keeps timedOut", {wake(), afterSeconds(30), afterSeconds(9.999), wake()},
         timedOut, false, true, 1, {1, none}},
        {"after the cooldown the next generation starts", {wake(), afterSeconds(30), afterSeconds(10), wake()},
         waking, true, false, 2, {1, 2}},
        {"wake-on-LAN off", {op(Op::featureOff), wake()}, unavailable, false, false, 0, {none}},
        {"wake-on-LAN off beats the cooldown", {wake(), afterSeconds(30), op(Op::featureOff), wake()},
         unavailable, false, true, 1, {1, none}},
        {"no stored record", {op(Op::noRecord), wake()}, unavailable, false, false, 0, {none}},
        {"a record without endpoints", {op(Op::emptyRecord), wake()}, unavailable, false, false, 0, {none}},
        {"stale endpoints", {op(Op::staleRecord), wake()}, staleAddress, false, false, 0, {none}},
        {"input-ready ends the attempt", {wake(), statusStep(PeerStatus::inputReady)}, online, false, true, 1, {1}, 1},
        {"remote ends the attempt", {wake(), statusStep(PeerStatus::remote)}, online, false, true, 1, {1}, 1},
        {"input-ready while wake-unresponsive keeps the attempt", {wake(), statusStep(PeerStatus::inputReady, true)},
         waking, true, false, 1, {1}},
        {"connected is not online yet", {wake(), statusStep(PeerStatus::connected)}, waking, true, false, 1, {1}},
        {"a failed dial changes nothing", {wake(), op(Op::dialFails)}, waking, true, false, 1, {1}},
        {"input-ready without an attempt: online, no cooldown", {statusStep(PeerStatus::inputReady)},
         online, false, false, 0, {}},
        {"online falls back to idle when the session goes",
         {statusStep(PeerStatus::inputReady), statusStep(PeerStatus::discovered)}, idle, false, false, 0, {}},
        {"timedOut stays through a later status", {wake(), afterSeconds(30), statusStep(PeerStatus::discovered)},
         timedOut, false, true, 1, {1}},
        {"a reappearance replaces the deadline by 45 s", {wake(), afterSeconds(20), op(Op::reappear), afterSeconds(44.999)},
         waking, true, false, 1, {1}},
        {"the grace ends 45 s after the reappearance", {wake(), afterSeconds(20), op(Op::reappear), afterSeconds(45)},
         timedOut, false, true, 1, {1}},
        {"one grace only", {wake(), afterSeconds(20), op(Op::reappear), afterSeconds(10), op(Op::reappear), afterSeconds(35)},
         timedOut, false, true, 1, {1}},
        {"a reappearance without an attempt does nothing", {op(Op::reappear)}, idle, false, false, 0, {}},
        {"cancelAll shows idle with a cooldown", {wake(), op(Op::cancelAll)}, idle, false, true, 1, {1}},
        {"an owner's cancellation shows idle with a cooldown", {wake(), op(Op::ownerCancel)},
         idle, false, true, 1, {1}},
        {"forget drops the attempt without a cooldown", {wake(), op(Op::forget), afterSeconds(30)},
         idle, false, false, 1, {1}},
        {"forget clears the cooldown", {wake(), afterSeconds(30), op(Op::forget), wake()}, waking, true, false, 2, {1, 2}},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WakeRig rig;
        std::vector<std::optional<uint64_t>> tokens;
        for (const WakeStep& step : c.steps) {
            switch (step.op) {
                case Op::wake: {
                    const std::optional<WakeAttemptToken> token = rig.wake();
                    if (token) {
                        EXPECT_EQ(token->peerID, "m-desk");
                    }
                    // Refusals are recorded as well, so the list has one entry for each wake step
                    // and its order tells which wake was refused.
                    tokens.push_back(token ? std::optional(token->generation) : none);
                    break;
                }
                case Op::advance:
                    // Time moves only in these steps, and they add up: after the timeout at 30 s
                    // the cooldown lasts 10 s, so a further 9.999 s still meets a refusal and a
                    // further 10 s does not.
                    rig.timers->advanceSeconds(step.seconds);
                    break;
                case Op::status:
                    // The third argument matters for the result: input-ready with it set leaves
                    // the attempt waking, and without it the attempt ends online.
                    rig.coordinator->peerStatusChanged("m-desk", step.status, step.unresponsive);
                    break;
                case Op::reappear:
                    // The first reappearance in an attempt moves the deadline to 45 s from that
                    // moment, and a second one leaves it there. In "one grace only" they come at
                    // 20 s and 30 s, and the attempt has timed out by 65 s, not 75 s.
                    rig.coordinator->peerReappearedOnBonjour("m-desk");
                    break;
                case Op::forget:
                    rig.coordinator->forget("m-desk");
                    break;
                case Op::cancelAll:
                    rig.coordinator->cancelAll();
                    break;
                case Op::ownerCancel: {
                    // Needs an earlier wake step, since back() on an empty list is undefined. The
                    // token is rebuilt from the generation which that wake answered.
                    const WakeAttemptToken token{"m-desk", tokens.back().value_or(0)};
                    ASSERT_TRUE(rig.coordinator->isCurrent(token));
                    // An owner cancels with two calls: one ends the attempt, the other names the
                    // state to show. The cooldown the case expects has to come from these, as no
                    // time passes.
                    rig.coordinator->endAttempt("m-desk");
                    rig.coordinator->setState(idle, "m-desk");
                    break;
                }
                case Op::featureOff:
                    rig.featureOn = false;
                    break;
                case Op::noRecord:
                    rig.stored.reset();
                    break;
                case Op::emptyRecord:
                    // The record exists but its list is empty, unlike noRecord; both are expected
                    // to end as unavailable without a burst.
                    rig.stored = endpointsRecord({});
                    break;
                case Op::staleRecord:
                    // An endpoint is present, so what refuses this wake is the stale flag and not
                    // an empty list.
                    rig.stored = endpointsRecord({deskEthernet}, true);
                    break;
                case Op::dialFails:
                    // back() needs a dial to have been made. A failed ASSERT leaves the whole
                    // test, so the cases after this one would not run.
                    ASSERT_FALSE(rig.dialCompletions.empty());
                    rig.dialCompletions.back()(false);
                    break;
            }
        }
        EXPECT_STREQ(stateName(rig.coordinator->state("m-desk")), stateName(c.state));
        EXPECT_EQ(rig.coordinator->isWaking("m-desk"), c.waking);
        EXPECT_EQ(rig.coordinator->isCoolingDown("m-desk"), c.coolingDown);
        EXPECT_EQ(rig.bursts.size(), c.bursts);
        EXPECT_EQ(rig.dials.size(), c.bursts) << "every attempt dials once";
        EXPECT_EQ(tokens, c.tokens);
        // Counts the reports; that a report carries the right token is checked in the next test.
        EXPECT_EQ(rig.cameOnline.size(), c.cameOnline);
        // An attempt is recorded exactly while the state reads waking.
        EXPECT_EQ(rig.coordinator->isWaking("m-desk"), rig.coordinator->state("m-desk") == waking);
    }
}

// Follows one token from the wake through the burst, the dial and the trace to the report, after
// which it is no longer current.
TEST(WakeCoordinator, AnAttemptSendsTheStoredEndpointsAndReportsItsTokenWhenTheMacComesOnline) {
    // Created before the wake, so that the attempt's start line is captured.
    testsupport::TraceCapture trace;
    WakeRig rig;
    const std::optional<WakeAttemptToken> token = rig.wake(WakeReason::offlineSeam);
    ASSERT_TRUE(token);
    // A new coordinator numbers its attempts from 1.
    EXPECT_EQ(*token, (WakeAttemptToken{"m-desk", 1}));
    ASSERT_EQ(rig.bursts.size(), 1u);
    EXPECT_EQ(rig.bursts[0].endpoints, (std::vector<WireWakeEndpoint>{deskEthernet, deskWifi}));
    EXPECT_EQ(rig.dials, std::vector<std::string>{"m-desk"});
    EXPECT_EQ(trace.messages("wake"),
              std::vector<std::string>{"start peer=m-desk reason=offlineSeam endpoints=2"});

    // From waking, this status ends the attempt and reports its token within the call; no timer
    // has to run.
    rig.coordinator->peerStatusChanged("m-desk", PeerStatus::inputReady, false);
    EXPECT_EQ(rig.cameOnline, std::vector<WakeAttemptToken>{*token});
    EXPECT_FALSE(rig.coordinator->isCurrent(*token));
    // Coming online again later is no second report.
    rig.coordinator->peerStatusChanged("m-desk", PeerStatus::remote, false);
    EXPECT_EQ(rig.cameOnline.size(), 1u);
}

TEST(WakeCoordinator, DeadlinesAndTheGraceAreTraced) {
    testsupport::TraceCapture trace;
    WakeRig rig;
    rig.wake();
    rig.timers->advanceSeconds(5);
    rig.coordinator->peerReappearedOnBonjour("m-desk");
    // Must leave no trace line, because an attempt gets its grace once.
    rig.coordinator->peerReappearedOnBonjour("m-desk");
    // The grace runs from 5 s to 50 s, so this advance also passes the first deadline at 30 s. A
    // single timeout line shows that only the later one took effect.
    rig.timers->advanceSeconds(45);
    EXPECT_EQ(trace.messages("wake"),
              (std::vector<std::string>{
                  "start peer=m-desk reason=manual endpoints=2",
                  "peer m-desk reappeared on Bonjour while waking — the packet worked; holding the attempt "
                  "open 45s for the handshake",
                  "timeout peer=m-desk gen=1",
              }));
    // The first deadline, replaced by the grace, never fired on its own.
    rig.timers->advanceSeconds(100);
    EXPECT_EQ(trace.messages("wake").size(), 3u);
}

// A burst is reported when none of its datagrams left, which includes a burst with nothing to
// send. One success in six is enough to keep it quiet. Reported or not, the attempt goes on.
TEST(WakeCoordinator, BurstsThatReachNoInterfaceAreReportedAndTheAttemptRuns) {
    struct Case {
        const char* what;
        WakeBurstOutcome outcome;
        bool reported;
        // Null where no trace line is expected. It is read only in the reported branch, since a
        // std::string cannot be built from null.
        const char* trace;
    };
    // The expected text spells ENETUNREACH as 101, its number on Linux.
    const Case cases[] = {
        {"nothing to send",
         {0, 0, std::nullopt},
         true,
         "burst peer=m-desk attempted=0 failed=0 reachedWire=false cause=none"},
        {"every datagram failed",
         {6, 6, WakeSocketError{"sendto", ENETUNREACH}},
         true,
         "burst peer=m-desk attempted=6 failed=6 reachedWire=false cause=sendto errno 101"},
        {"one of six left", {6, 5, WakeSocketError{"sendto", ENETUNREACH}}, false, nullptr},
        {"all left", {6, 0, std::nullopt}, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TraceCapture trace;
        platform::LogCapture log;
        WakeRig rig;
        const std::optional<WakeAttemptToken> token = rig.wake();
        // Drops the attempt's start line, so that what is left comes from the completion.
        trace.clear();
        rig.bursts.at(0).completion(c.outcome);
        EXPECT_EQ(rig.reachedNoInterface.size(), c.reported ? 1u : 0u);
        if (c.reported) {
            EXPECT_EQ(rig.reachedNoInterface[0], *token);
            EXPECT_EQ(trace.messages("wake"), std::vector<std::string>{c.trace});
            // Stops before the cause, so the same text fits both reported cases.
            const std::string logged = "wake burst reached no interface (attempted " +
                                       std::to_string(c.outcome.attempted) + ", failed " +
                                       std::to_string(c.outcome.failed) + ", first failure ";
            EXPECT_TRUE(log.contains(logged)) << ::testing::PrintToString(log.lines());
            EXPECT_TRUE(log.contains("error [app.ferrovel.app:wake]")) << ::testing::PrintToString(log.lines());
        } else {
            EXPECT_TRUE(trace.messages("wake").empty());
            EXPECT_FALSE(log.contains("reached no interface"));
        }
        EXPECT_TRUE(rig.coordinator->isCurrent(*token)) << "the attempt runs on until its deadline";
    }
}

// The first attempt starts at 0 s and ends at once, the second starts at 10 s when the cooldown is
// over. Their deadlines would fall at 30 s and 40 s, so a leftover of the first would show as a
// timeout that comes too early.
TEST(WakeCoordinator, LateCompletionsAndDeadlinesOfAnOlderAttemptDoNothing) {
    WakeRig rig;
    const WakeAttemptToken first = *rig.wake();
    rig.coordinator->peerStatusChanged("m-desk", PeerStatus::inputReady, false);
    // Takes the state from online back to idle. The cooldown started by the line above is still
    // running.
    rig.coordinator->peerStatusChanged("m-desk", PeerStatus::discovered, false);
    // Exactly the length of the cooldown. Any less and the next wake would answer no token, which
    // the dereference below relies on.
    rig.timers->advanceSeconds(10);
    const WakeAttemptToken secondOne = *rig.wake();
    EXPECT_EQ(secondOne.generation, first.generation + 1);

    // A default outcome counts as one that reached no interface, as the second burst shows below.
    // The silence here therefore comes from the outdated attempt and not from the outcome.
    rig.bursts.at(0).completion(WakeBurstOutcome{});
    EXPECT_TRUE(rig.reachedNoInterface.empty()) << "the first attempt's burst is no longer current";
    rig.bursts.at(1).completion(WakeBurstOutcome{});
    EXPECT_EQ(rig.reachedNoInterface, std::vector<WakeAttemptToken>{secondOne});

    // The first attempt's deadline (30 s after it started, 20 s from here) was cancelled with it; the
    // second's falls 30 s after it started.
    rig.timers->advanceSeconds(29.999);
    EXPECT_EQ(rig.coordinator->state("m-desk"), WakeAttemptState::waking);
    // Now at 40 s, which is 30 s after the second attempt started.
    rig.timers->advanceSeconds(0.001);
    EXPECT_EQ(rig.coordinator->state("m-desk"), WakeAttemptState::timedOut);
}

// onChange follows changes of the visible state, not calls: a repeated refusal, a state set again
// and a second forget each leave the count as it was.
TEST(WakeCoordinator, ObserversHearOnlyRealChanges) {
    WakeRig rig;
    rig.featureOn = false;
    // The wake is refused, but the state moves from idle to unavailable, which is the one change
    // counted below.
    rig.wake();
    rig.wake();
    EXPECT_EQ(rig.changes, 1) << "unavailable twice is one change";
    // The public setter keeps to the same rule when given the state already held.
    rig.coordinator->setState(WakeAttemptState::unavailable, "m-desk");
    EXPECT_EQ(rig.changes, 1);

    rig.featureOn = true;
    // Moves from unavailable to waking. A refusal starts no cooldown, so this wake can follow at
    // once.
    rig.wake();
    EXPECT_EQ(rig.changes, 2);
    // Drops the attempt and its state in one go, so observers hear one change and not two.
    rig.coordinator->forget("m-desk");
    EXPECT_EQ(rig.changes, 3);
    // The entry itself has to be gone; an idle entry left in the map would fail here.
    EXPECT_TRUE(rig.coordinator->stateByPeer().empty());
    rig.coordinator->forget("m-desk");
    EXPECT_EQ(rig.changes, 3) << "forgetting nothing changes nothing";
}

TEST(WakeCoordinator, CancelAllEndsEveryAttemptAndADialIsOptional) {
    // Without a dial the coordinator has to test for it before the call, because calling an empty
    // std::function throws.
    WakeRig rig(false);
    rig.wake();
    EXPECT_TRUE(rig.dials.empty());
    // A second peer, online through its status alone. It tells ending the running attempts apart
    // from resetting every state.
    rig.coordinator->peerStatusChanged("m-lab", PeerStatus::inputReady, false);
    rig.coordinator->cancelAll();
    EXPECT_EQ(rig.coordinator->state("m-desk"), WakeAttemptState::idle);
    EXPECT_TRUE(rig.coordinator->isCoolingDown("m-desk"));
    EXPECT_EQ(rig.coordinator->state("m-lab"), WakeAttemptState::online) << "no attempt ran for it";
    EXPECT_FALSE(rig.coordinator->isCoolingDown("m-lab"));
    // Well past the 30 s deadline, so a timer that was left behind would show as timedOut.
    rig.timers->advanceSeconds(60);
    EXPECT_EQ(rig.coordinator->state("m-desk"), WakeAttemptState::idle) << "its deadline went with it";
}

TEST(WakeCoordinator, NothingRunsForACoordinatorThatIsGone) {
    WakeRig rig;
    rig.wake();
    WakeCoordinator::BurstCompletion completion = rig.bursts.at(0).completion;
    const std::weak_ptr<WakeCoordinator> weak = rig.coordinator;
    // Drops the rig's reference. The rig still keeps the burst's and the dial's completions, so a
    // strong reference in either would keep the coordinator alive.
    rig.coordinator.reset();
    EXPECT_TRUE(weak.expired()) << "its completions and deadlines hold it weakly";
    EXPECT_FALSE(rig.timers->queues()->nextDeadlineNanos()) << "its deadline was cancelled";
    // Called after the coordinator is gone, this has to return without reaching a hook. The rig is
    // still there and would record the report.
    completion(WakeBurstOutcome{});
    rig.timers->advanceSeconds(60);
    EXPECT_TRUE(rig.reachedNoInterface.empty());
}

// Returns the address in network byte order, as inet_pton writes it. The limited broadcast,
// 0xFFFFFFFF, is the same in either order.
uint32_t ipv4(const char* text) {
    in_addr address{};
    ::inet_pton(AF_INET, text, &address);
    return address.s_addr;
}

// The real packet sender, its bursts on a queue of a manual factory, over a transport that records
// instead of sending, behind a coordinator on the same factory's main queue and clock.
struct RecordedSender {
    std::shared_ptr<platform::ManualDispatchQueueFactory> queues =
        std::make_shared<platform::ManualDispatchQueueFactory>();
    std::shared_ptr<RecordingWakeTransport> transport = std::make_shared<RecordingWakeTransport>();
    // The interface indexes and the broadcast addresses both differ, so a datagram that pairs one
    // route's address with the other's interface is noticed.
    std::vector<WakeIPv4Route> routes{{3, ipv4("192.0.2.255")}, {5, ipv4("198.51.100.255")}};
    std::shared_ptr<WakePacketSender> sender;
    std::shared_ptr<WakeCoordinator> coordinator;

    explicit RecordedSender(std::optional<WakeSocketError> failWith = std::nullopt) {
        // Set before any wake, so the whole attempt runs with the given error.
        transport->failWith = std::move(failWith);
        std::shared_ptr<platform::DispatchQueue> burstQueue = queues->makeQueue("app.ferrovel.wake.burst");
        sender = std::make_shared<WakePacketSender>(
            transport, [this] { return routes; },
            [burstQueue](uint64_t delayMs, std::function<void()> block) {
                // The sender gives its delay in milliseconds and the queue takes nanoseconds: 200
                // becomes 200'000'000.
                burstQueue->asyncAfter(delayMs * msNanos, std::move(block));
            });
        // Built on the same factory, so one advance of `queues` moves the bursts and the attempt's
        // deadline in step.
        auto timers = std::make_shared<ManualWakeTimerScheduler>(queues);
        WakeCoordinator::Dependencies deps;
        deps.featureEnabled = [] { return true; };
        // Any peer has this one endpoint, which leaves the routes as the only thing that
        // multiplies the datagrams.
        deps.endpoints = [](const PinnedPeer&) { return std::optional(endpointsRecord({deskEthernet})); };
        // Joins the two halves: the sender works on the burst queue, and its outcome comes back to
        // the coordinator on the main queue.
        deps.sendPackets = WakeCoordinator::sendingThrough(sender, queues->mainQueue());
        deps.now = timers->now();
        deps.timers = timers;
        coordinator = WakeCoordinator::make(std::move(deps));
    }
};

TEST(WakeCoordinator, OneAttemptSendsThreeBurstsOfMagicPacketsToEveryRoute) {
    RecordedSender recorded;
    ASSERT_TRUE(recorded.coordinator->wake(pinned("m-desk"), WakeReason::manual));

    const Bytes magic = WakePacketSender::magicPacket(deskEthernet);
    // Six bytes of 0xFF, then sixteen copies of the six-byte MAC address: 6 + 16 * 6 = 102.
    ASSERT_EQ(magic.size(), 102u);
    EXPECT_EQ(Bytes(magic.begin(), magic.begin() + 6), Bytes(6, 0xFF));
    // Copy i fills the bytes from 6 + 6 * i up to, but not including, 12 + 6 * i: the first is 6
    // to 11, the last 96 to 101.
    for (size_t i = 0; i < 16; ++i)
        EXPECT_EQ(Bytes(magic.begin() + 6 + 6 * i, magic.begin() + 12 + 6 * i),
                  Bytes(deskEthernet.mac().begin(), deskEthernet.mac().end()));

    // Each burst: both ports of the directed and the limited broadcast of both routes.
    std::multiset<std::tuple<uint32_t, uint16_t, uint32_t>> oneBurst;
    // Two routes, two destinations and two ports make 8 datagrams a burst. The multiset ignores
    // the order they are sent in but still counts duplicates.
    for (const WakeIPv4Route& route : recorded.routes) {
        for (const uint32_t destination : {route.directedBroadcast, 0xFFFFFFFFu}) {
            for (const uint16_t port : {uint16_t(9), uint16_t(7)})
                oneBurst.insert({destination, port, route.interfaceIndex});
        }
    }
    // Gathers what was sent from index `from` on, so passing the number already sent picks out the
    // newest burst. Each datagram's bytes are checked on the way.
    const auto burstSince = [&](size_t from) {
        std::multiset<std::tuple<uint32_t, uint16_t, uint32_t>> seen;
        const std::vector<SentWakeDatagram> sent = recorded.transport->sent();
        for (size_t i = from; i < sent.size(); ++i) {
            EXPECT_EQ(sent[i].bytes, magic);
            seen.insert({sent[i].destination, sent[i].port, sent[i].interfaceIndex});
        }
        return seen;
    };

    platform::ManualDispatchQueueFactory& queues = *recorded.queues;
    // Runs what is due without moving the clock, so whatever is sent here had no delay.
    queues.runUntilIdle();
    EXPECT_EQ(burstSince(0), oneBurst) << "the first burst goes at once";
    // Stops 1 ms short of the second burst, and the next advance reaches it. The third is
    // bracketed in the same way.
    queues.advance(199 * msNanos);
    EXPECT_EQ(recorded.transport->sent().size(), oneBurst.size());
    queues.advance(1 * msNanos);
    EXPECT_EQ(burstSince(oneBurst.size()), oneBurst) << "the second 200 ms later";
    queues.advance(199 * msNanos);
    EXPECT_EQ(recorded.transport->sent().size(), 2 * oneBurst.size());
    queues.advance(1 * msNanos);
    EXPECT_EQ(burstSince(2 * oneBurst.size()), oneBurst) << "the third 400 ms after the first";
    // Brings the clock to 10.4 s, long after the last burst but short of the 30 s deadline, so the
    // attempt still reads as waking.
    queues.advance(10'000 * msNanos);
    EXPECT_EQ(recorded.transport->sent().size(), 3 * oneBurst.size()) << "and no more";
    EXPECT_TRUE(recorded.coordinator->isWaking("m-desk"));
}

TEST(WakeCoordinator, TheSendersOutcomeReachesTheCoordinatorOnTheMainQueue) {
    RecordedSender recorded(WakeSocketError{"sendto", ENETDOWN});
    // Gets one entry for each report, so the last comparison checks both that there was exactly
    // one and that it ran on the main queue.
    std::vector<bool> onMain;
    recorded.coordinator->onBurstReachedNoInterface = [&](const WakeAttemptToken&) {
        onMain.push_back(recorded.queues->mainQueue()->isCurrent());
    };
    recorded.coordinator->wake(pinned("m-desk"), WakeReason::manual);
    // The bursts are due at 0, 200 and 400 ms, so two of them have failed by now and the outcome
    // is still open.
    recorded.queues->advance(399 * msNanos);
    EXPECT_TRUE(onMain.empty()) << "the outcome comes after the last burst";
    // At 400 ms the last burst runs on its own queue and posts the outcome to the main queue; this
    // one advance has to run both.
    recorded.queues->advance(1 * msNanos);
    EXPECT_EQ(onMain, std::vector<bool>{true});
}

TEST(SystemWakeTimerScheduler, RunsOnceOnTheMainQueueUnlessCancelled) {
    auto queues = std::make_shared<platform::ManualDispatchQueueFactory>();
    SystemWakeTimerScheduler scheduler(queues->mainQueue());
    std::vector<std::string> ran;
    // The handle is held to the end of the test, because letting go of it would cancel the timer.
    const auto kept =
        scheduler.schedule(1.5, [&] { ran.push_back(queues->mainQueue()->isCurrent() ? "main" : "?"); });
    const auto cancelled = scheduler.schedule(1, [&] { ran.push_back("cancelled"); });
    cancelled->cancel();
    // A second cancel has to be harmless.
    cancelled->cancel();
    {
        // The handle dies with this block, long before its time, and that alone cancels the timer.
        // A caller has to keep the handle for as long as it wants the timer to run.
        const auto dropped = scheduler.schedule(1, [&] { ran.push_back("dropped"); });
    }
    // A negative delay counts as zero, so this is due at the runUntilIdle below, ahead of timers
    // that were scheduled earlier.
    const auto soon = scheduler.schedule(-3, [&] { ran.push_back("soon"); });
    queues->runUntilIdle();
    EXPECT_EQ(ran, std::vector<std::string>{"soon"});
    // Passes 1 s, when the cancelled and the dropped timer would have run, and stops 1 ms before
    // the kept one at 1.5 s.
    queues->advance(1'499 * msNanos);
    EXPECT_EQ(ran, std::vector<std::string>{"soon"});
    queues->advance(1 * msNanos);
    // Far beyond the due time, to show that the timer does not repeat.
    queues->advance(10'000 * msNanos);
    EXPECT_EQ(ran, (std::vector<std::string>{"soon", "main"}));
    // Cancelling a timer that has already run is allowed too.
    kept->cancel();

    // Seconds become nanoseconds, clamped to what uint64_t can hold: negative values and NaN give
    // 0, values too large give UINT64_MAX. The clamp matters because C++ leaves the conversion of
    // such a double undefined. In nanoseconds, 1e300 s exceeds even the range of a double.
    EXPECT_EQ(SystemWakeTimerScheduler::delayNanos(30), 30'000'000'000ull);
    EXPECT_EQ(SystemWakeTimerScheduler::delayNanos(0.25), 250'000'000ull);
    EXPECT_EQ(SystemWakeTimerScheduler::delayNanos(-1), 0u);
    EXPECT_EQ(SystemWakeTimerScheduler::delayNanos(std::nan("")), 0u);
    EXPECT_EQ(SystemWakeTimerScheduler::delayNanos(1e300), UINT64_MAX);
}

}  // namespace
}  // namespace ferrovel
