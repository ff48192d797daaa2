/*
 * Plays whole drags through several reducers joined by a simulated bus, from the first seam until
 * nothing is left. A test issues seams and user inputs, moves time on with runFor, then reads the
 * reducers and the log kept for each Mac. Time has to pass between steps, because messages and
 * deadlines take effect only while the bus runs. The closing checks therefore follow the mouse-up
 * and a long run of 60 or 120 seconds.
 */
#include <gtest/gtest.h>

#include <random>

#include "FerrovelCore/tests/DragGestureBus.h"
#include "FerrovelCore/tests/DragGestureTestSupport.h"

using namespace drag_test;
using drag_bus::DragGestureBus;

namespace {

constexpr uint64_t kMs = 1'000'000;
constexpr uint64_t kSecond = 1'000'000'000;

const std::vector<MachineID> kFour = {A, B, C, D};

// What every run must leave behind once the drains are reported.
void expectSettled(const DragGestureBus& bus) {
    for (const MachineID& mac : bus.macs()) {
        SCOPED_TRACE(mac.raw);
        EXPECT_TRUE(bus.reducer(mac).nodes().empty()) << bus.reducer(mac).nodes().size() << " nodes left";
        EXPECT_EQ(bus.reducer(mac).tapState(), DragGestureTapState::closed());
        EXPECT_TRUE(bus.log(mac).openClaims.empty()) << "a claimControl without its release";
    }
}

// Every Mac that applied an end of the gesture applied the same one.
void expectOneOutcome(const DragGestureBus& bus, const DragSessionID& g, const DragGestureOutcome& outcome) {
    for (const MachineID& mac : bus.macs()) {
        SCOPED_TRACE(mac.raw);
        const auto& ended = bus.log(mac).ended;
        // A Mac without an entry passes silently, so a test that requires a certain Mac to have
        // ended must check that separately.
        if (ended.contains(g)) {
            EXPECT_EQ(ended.at(g), outcome);
        }
    }
}

// Hops the controller's drag to `to` and lets the hop settle.
void hopTo(DragGestureBus& bus, const MachineID& controller, const MachineID& to) {
    // The departing Mac is asked of the bus, so successive calls follow the drag: A to B, then B
    // to C. The wait below must outlast the hop, or the next seam would meet one still pending.
    bus.seam(controller, bus.dragHost(controller, controller), to);
    bus.runFor(500 * kMs);
}

const DragSessionID kFirst{1, 1};  // the bus names its first gesture so

TEST(DragGestureTrip, AroundThreeMacsAndDropAtHome) {
    DragGestureBus bus(kFour);
    hopTo(bus, A, B);
    EXPECT_EQ(bus.reducer(B).hostedGestureID(), kFirst);
    EXPECT_EQ(bus.reducer(A).nodes().at(kFirst).record.generation, 1u);
    hopTo(bus, A, C);
    EXPECT_EQ(bus.reducer(C).hostedGestureID(), kFirst);
    EXPECT_FALSE(bus.reducer(B).hostedGestureID());
    hopTo(bus, A, A);
    const DragGestureRecord& rec = bus.reducer(A).nodes().at(kFirst).record;
    EXPECT_EQ(rec.host, A);
    // Each completed hop adds one: 1 on B, 2 on C, 3 back on A.
    EXPECT_EQ(rec.generation, 3u);
    // B and C remain participants after the drag has left them, since they must still learn the
    // outcome. The return to A adds no second entry.
    EXPECT_EQ(rec.participants, (std::vector<MachineID>{A, B, C}));
    // Three hops make only two claims, because the last one lands on the controller itself.
    EXPECT_EQ(bus.log(A).claims, 2) << "B, then C";

    bus.apply(A, I::PhysicalMouseUp{});
    bus.runFor(60 * kSecond);
    const DragGestureOutcome dropped = DragGestureOutcome::Dropped{DragOperation::copy, Point{7, 8}};
    EXPECT_EQ(bus.log(A).finished.at(kFirst), dropped) << "finished where the drag was shown";
    expectOneOutcome(bus, kFirst, dropped);
    EXPECT_EQ(bus.log(B).ended.at(kFirst), dropped);
    EXPECT_EQ(bus.log(C).ended.at(kFirst), dropped);
    EXPECT_FALSE(bus.log(D).ended.contains(kFirst)) << "D never took part";
    expectSettled(bus);
}

TEST(DragGestureTrip, DropOnTheThirdMac) {
    DragGestureBus bus(kFour);
    hopTo(bus, A, B);
    hopTo(bus, A, C);
    bus.apply(A, I::PhysicalMouseUp{});
    bus.runFor(60 * kSecond);
    const DragGestureOutcome dropped = DragGestureOutcome::Dropped{DragOperation::copy, Point{7, 8}};
    EXPECT_EQ(bus.log(C).finished.at(kFirst), dropped);
    EXPECT_EQ(bus.log(A).finished.at(kFirst), dropped) << "the source finishes its serving";
    expectOneOutcome(bus, kFirst, dropped);
    expectSettled(bus);
}

TEST(DragGestureTrip, EscapeDuringAHop) {
    DragGestureBus bus(kFour);
    hopTo(bus, A, B);
    bus.seam(A, B, C);
    bus.runFor(3 * kMs);  // the prepare is on its way
    ASSERT_TRUE(bus.reducer(A).hasPendingHop());
    bus.apply(A, I::Escape{});
    bus.runFor(60 * kSecond);
    expectOneOutcome(bus, kFirst, DragGestureOutcome::Cancelled{DragCancelReason::user});
    EXPECT_TRUE(bus.log(B).ended.contains(kFirst));
    // Escape ends the drag but not the button press, so the release has to follow before
    // everything can count as settled.
    bus.apply(A, I::PhysicalMouseUp{});
    bus.runFor(60 * kSecond);
    expectSettled(bus);
}

TEST(DragGestureTrip, HostLinkLostDuringAHop) {
    DragGestureBus bus(kFour);
    hopTo(bus, A, B);
    bus.seam(A, B, C);
    // Far shorter than the 500 ms that hopTo allows, so the link drops while the hop is still
    // under way.
    bus.runFor(5 * kMs);
    bus.dropLink(A, B);
    bus.runFor(60 * kSecond);
    const DragGestureOutcome lost = DragGestureOutcome::Cancelled{DragCancelReason::peerLost};
    EXPECT_EQ(bus.log(A).ended.at(kFirst), lost);
    EXPECT_EQ(bus.log(B).ended.at(kFirst), lost) << "the host ends when its controller's link goes";
    bus.apply(A, I::PhysicalMouseUp{});
    bus.runFor(60 * kSecond);
    expectSettled(bus);
}

TEST(DragGestureTrip, PrepareTimesOutOnASlowLink) {
    // The drag is on B; A controls it. B's answers take longer than the 2 s prepare window.
    DragGestureBus bus(kFour);
    // A prepare and its answer need 1.5 s each way, 3 s in all, which exceeds the 2 s window.
    bus.setDelay(A, B, 1500 * kMs);
    bus.seam(A, B, C);
    bus.runFor(10 * kSecond);
    // The reason is read from the AbortHop that A sent. The absence of a pending hop would not be
    // enough, as a completed hop leaves none either.
    bool timedOut = false;
    for (const E& effect : bus.log(A).effects) {
        if (const auto* f = std::get_if<E::Send>(&effect.value)) {
            if (const auto* abort = std::get_if<M::AbortHop>(&f->message.value)) {
                timedOut = timedOut || abort->reason == DragHopRefusal::timeout;
            }
        }
    }
    EXPECT_TRUE(timedOut);
    EXPECT_FALSE(bus.reducer(A).hasPendingHop());
    bus.apply(A, I::PhysicalMouseUp{});
    bus.runFor(60 * kSecond);
    expectSettled(bus);
}

TEST(DragGestureTrip, SeededRunsSettle) {
    int drops = 0, cancels = 0, hops = 0, refusedHops = 0;
    for (uint32_t seed = 1; seed <= 200; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        // Gives 0 to n - 1 for a positive n. mt19937 yields the same sequence everywhere, and the
        // plain remainder keeps it so, unlike the standard distributions. An added or moved pick
        // changes all later draws of a seed, and with them the totals checked at the end.
        auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
        const size_t macCount = 3 + static_cast<size_t>(pick(2));
        const std::vector<MachineID> macs(kFour.begin(),
                                          kFour.begin() + static_cast<std::ptrdiff_t>(macCount));
        DragGestureBus bus(macs);
        for (size_t i = 0; i < macs.size(); ++i) {
            for (size_t j = i + 1; j < macs.size(); ++j) {
                // About one link in eight draws from 1 to 2500 ms, the others from 1 to 40 ms.
                // Above 1000 ms a round trip outlasts the 2 s prepare window, so timeouts occur
                // too.
                bus.setDelay(macs[i], macs[j],
                             (1 + static_cast<uint64_t>(pick(pick(8) == 0 ? 2500 : 40))) * kMs);
            }
        }
        const MachineID controller = A;
        const MachineID origin = macs[static_cast<size_t>(pick(static_cast<int>(macs.size())))];
        const int seams = 1 + pick(5);
        const bool loseLink = pick(3) == 0;
        // Ranges from 0 to seams. With 3 seams, a 3 is never reached by the loop, and that run
        // keeps all its links.
        const int lossAt = pick(seams + 1);
        for (int s = 0; s < seams; ++s) {
            if (loseLink && s == lossAt) {
                const MachineID a = macs[static_cast<size_t>(pick(static_cast<int>(macs.size())))];
                MachineID b = macs[static_cast<size_t>(pick(static_cast<int>(macs.size())))];
                // A and B are part of every run, so this always yields a second Mac different from
                // a.
                if (a == b)
                    b = a == A ? B : A;
                bus.dropLink(a, b);
            }
            const MachineID to = macs[static_cast<size_t>(pick(static_cast<int>(macs.size())))];
            bus.seam(controller, bus.dragHost(controller, origin), to);
            // Between 0 and 3999 ms, so the next seam may arrive during a hop or after it. The
            // destination may also be the Mac that already shows the drag.
            bus.runFor(static_cast<uint64_t>(pick(4000)) * kMs);
        }
        // The Mac that shows the drag when the button goes up.
        const MachineID shownAt = bus.dragHost(controller, origin);
        // Has to be read before the mouse-up, since the run that follows empties the nodes.
        const bool anyLive = !bus.reducer(controller).nodes().empty();
        bus.apply(controller, I::PhysicalMouseUp{});
        bus.runFor(120 * kSecond);
        expectSettled(bus);
        // After a lost link, Macs may end the drag each on their own, so agreement is demanded
        // only of runs without a loss.
        if (!loseLink && anyLive) {
            std::optional<DragGestureOutcome> agreed;
            for (const MachineID& mac : macs) {
                for (const auto& [g, outcome] : bus.log(mac).ended) {
                    if (!agreed)
                        agreed = outcome;
                    EXPECT_EQ(outcome, *agreed) << mac.raw;
                }
            }
            if (agreed && std::holds_alternative<DragGestureOutcome::Dropped>(agreed->value)) {
                EXPECT_FALSE(bus.log(shownAt).finished.empty()) << "the drop finishes on " << shownAt.raw;
            }
        }
        // Counts claims and releases, not hops as such: one claim with its release adds two.
        for (const E& effect : bus.log(controller).effects) {
            if (effect.kind() == E::Kind::claimControl || effect.kind() == E::Kind::releaseControl)
                ++hops;
            if (const auto* f = std::get_if<E::Feedback>(&effect.value)) {
                if (f->feedback.kind() == F::Kind::hopRefused)
                    ++refusedHops;
            }
        }
        for (const auto& [g, outcome] : bus.log(controller).ended) {
            ++(std::holds_alternative<DragGestureOutcome::Dropped>(outcome.value) ? drops : cancels);
        }
        // Stops at the first failing seed to keep the output short. The totals below can then fail
        // as well, merely because fewer runs were counted.
        if (HasFailure())
            break;
    }
    // The runs cover drops, cancellations, completed hops and refusals, not only quiet endings.
    EXPECT_GT(drops, 100);
    EXPECT_GT(cancels, 5);
    EXPECT_GT(hops, 200);
    EXPECT_GT(refusedHops, 15);
}

}  // namespace
